// Runs that outlive their dialog: the UDP line test, the speed diagnosis and what the repairs told
// us. One plain record per kind of run, held by this module while the interface stays loaded, so
// closing a dialog and opening it again finds the run where it is.
import type { Bridge } from '../bridge';
import type { Operations } from '../ops';
import { UDP_SECONDS, type UdpReport } from './texts';

export interface Cell<T> {
  get(): T;
  set(patch: Partial<T>): void;
  subscribe(fn: () => void): () => void;
}

export function cell<T extends object>(initial: T): Cell<T> {
  let value = initial;
  const subs = new Set<() => void>();
  return {
    get: () => value,
    set(patch) {
      value = { ...value, ...patch };
      for (const fn of [...subs]) fn();
    },
    subscribe(fn) {
      subs.add(fn);
      return () => subs.delete(fn);
    },
  };
}

type Listen = Bridge['listen'];

export interface UdpRun {
  // Unix ms when the running test ends; null while none runs.
  end: number | null;
  report: UdpReport | null;
  error: unknown;
}

export const udpRun = cell<UdpRun>({ end: null, report: null, error: null });

// A second start while one runs is ignored.
export async function startUdp(op: Pick<Operations, 'udpCheck'>, now: () => number = Date.now): Promise<void> {
  if (udpRun.get().end !== null) return;
  udpRun.set({ end: now() + UDP_SECONDS * 1000, error: null });
  try {
    const report = await op.udpCheck(UDP_SECONDS);
    udpRun.set({ end: null, report, error: null });
  } catch (e) {
    udpRun.set({ end: null, error: e });
  }
}

export interface SpeedRun {
  running: boolean;
  // Steps named by progress events, each once, in arrival order.
  steps: string[];
  report: SpeedReport | null;
  error: unknown;
}

export interface SpeedReport {
  measurements: Record<string, unknown>;
  verdict: { primary: string; actions?: string[]; notes?: string[] };
  durationMs?: number;
}

export const speedRun = cell<SpeedRun>({ running: false, steps: [], report: null, error: null });

// Starts a run unless one is going; opening the dialog during a run joins it. The progress event is
// listened to only while a run goes.
export async function startSpeed(op: Pick<Operations, 'diagnoseSpeed'>, listen: Listen): Promise<void> {
  if (speedRun.get().running) return;
  speedRun.set({ running: true, steps: [], report: null, error: null });
  const unlisten = listen('speed-diag-progress', (p) => {
    const step = (p as { step?: unknown } | null)?.step;
    const cur = speedRun.get();
    if (typeof step === 'string' && cur.running && !cur.steps.includes(step)) speedRun.set({ steps: [...cur.steps, step] });
  });
  try {
    const report = await op.diagnoseSpeed();
    speedRun.set({ running: false, report });
  } catch (e) {
    // The steps reached stay.
    speedRun.set({ running: false, error: e });
  } finally {
    unlisten();
  }
}

// An answer of `repair_system` asked for a restart; remembered while the interface stays loaded.
export const repairRun = cell<{ reboot: boolean }>({ reboot: false });
