// The update dialog's rules: opening by itself once per version, the notes as lines and bullets,
// and the phase and speed of an install.
import type { UpdateInfo } from '../generated/contract';

export const PROMPTED_KEY = 'tarvel_update_prompted';

export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

// True (and the version remembered) when the dialog should open by itself now.
export function takeAutoOpen(update: Pick<UpdateInfo, 'version'> | null, otherDialogOpen: boolean, storage: KeyValueStorage | null): boolean {
  if (!update || typeof update.version !== 'string' || !update.version || otherDialogOpen) return false;
  let prompted: string | null = null;
  try {
    prompted = storage?.getItem(PROMPTED_KEY) ?? null;
  } catch {
    prompted = null;
  }
  if (prompted === update.version) return false;
  try {
    storage?.setItem(PROMPTED_KEY, update.version);
  } catch {
    // Storage refused: the dialog still opens this once.
  }
  return true;
}

export interface NoteLine {
  bullet: boolean;
  text: string;
}

export function noteLines(notes: string | null | undefined): NoteLine[] {
  if (!notes) return [];
  return notes
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l.length > 0)
    .map((l) => {
      const m = /^[-*•]\s*/.exec(l);
      return m ? { bullet: true, text: l.slice(m[0].length) } : { bullet: false, text: l };
    });
}

export type Phase = 'idle' | 'preparing' | 'downloading' | 'installing' | 'failed';

export interface Progress {
  downloaded: number;
  total: number | null;
}

export function phaseOf(progress: Progress | null, error: unknown): Phase {
  if (error) return 'failed';
  if (!progress) return 'idle';
  if (progress.total === null || progress.total === undefined) return 'preparing';
  if (progress.downloaded >= progress.total) return 'installing';
  return 'downloading';
}

export function percentOf(p: Progress): number {
  if (!p.total) return 0;
  return Math.min(100, Math.floor((p.downloaded / p.total) * 100));
}

// Bytes per second since the first progress sample; null before the first full second.
export interface SpeedMeter {
  sample(p: Progress, nowMs: number): number | null;
  reset(): void;
}

export function createSpeedMeter(): SpeedMeter {
  let first: { bytes: number; at: number } | null = null;
  return {
    sample(p, now) {
      if (!first) {
        first = { bytes: p.downloaded, at: now };
        return null;
      }
      const secs = (now - first.at) / 1000;
      if (secs < 1) return null;
      return (p.downloaded - first.bytes) / secs;
    },
    reset() {
      first = null;
    },
  };
}
