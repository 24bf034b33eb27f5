// The statistics tab: the snapshot as read (null, absent and empty alike), the samples kept for
// the charts, and how durations read.
import type { OpenConnections, ProcessUsage } from '../generated/contract';

// The program's statistics snapshot as read: a figure it did not give is null.
export interface Snapshot {
  app: ProcessUsage | null;
  core: ProcessUsage | null;
  open: OpenConnections | null;
  geoBytes: number | null;
  startedAt: number | null;
  nextRefreshAt: number | null;
}

const n = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

function usage(v: unknown): ProcessUsage | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  const cpu = n(o.cpu);
  const memory = n(o.memory);
  if (cpu === null && memory === null) return null;
  return { cpu: cpu ?? 0, memory: memory ?? 0 };
}

function open(v: unknown): OpenConnections | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  const f = [n(o.tcp), n(o.udp), n(o.proxy), n(o.direct)];
  if (f.every((x) => x === null)) return null;
  return { tcp: f[0] ?? 0, udp: f[1] ?? 0, proxy: f[2] ?? 0, direct: f[3] ?? 0 };
}

export function readSnapshot(answer: unknown): Snapshot {
  const o = (answer && typeof answer === 'object' ? answer : {}) as Record<string, unknown>;
  return {
    app: usage(o.app),
    core: usage(o.core),
    open: open(o.open),
    geoBytes: n(o.geoBytes),
    startedAt: n(o.startedAt),
    nextRefreshAt: n(o.nextRefreshAt),
  };
}

export interface Sample {
  at: number;
  appCpu: number | null;
  coreCpu: number | null;
  appMemory: number | null;
  coreMemory: number | null;
}

export const SAMPLES_KEEP_MS = 90_000;
export const CHART_MS = 60_000;

export function addSample(samples: readonly Sample[], s: Snapshot, at: number): Sample[] {
  const next = samples.filter((x) => x.at > at - SAMPLES_KEEP_MS && x.at < at);
  next.push({ at, appCpu: s.app?.cpu ?? null, coreCpu: s.core?.cpu ?? null, appMemory: s.app?.memory ?? null, coreMemory: s.core?.memory ?? null });
  return next;
}

// "<h> h <mm> min", "<m> min" or "<s> s" with the dictionary's unit words.
export function durationParts(ms: number): { h?: number; mm?: string; m?: number; s?: number } {
  const total = Math.max(0, Math.floor(ms / 1000));
  if (total >= 3600) {
    const h = Math.floor(total / 3600);
    return { h, mm: String(Math.floor((total % 3600) / 60)).padStart(2, '0') };
  }
  if (total >= 60) return { m: Math.floor(total / 60) };
  return { s: total };
}

export function formatDuration(ms: number, t: (key: string) => string): string {
  const p = durationParts(ms);
  if (p.h !== undefined) return `${p.h} ${t('stats.h')} ${p.mm} ${t('stats.min')}`;
  if (p.m !== undefined) return `${p.m} ${t('stats.min')}`;
  return `${p.s} ${t('stats.sec')}`;
}

// The next automatic refresh: off, soon (under a minute) or in a duration.
export function nextRefresh(at: number | null, now: number): { key: 'stats.nextRefresh.off' | 'stats.nextRefresh.soon' | 'stats.in'; ms?: number } {
  if (at === null) return { key: 'stats.nextRefresh.off' };
  const left = at - now;
  if (left < 60_000) return { key: 'stats.nextRefresh.soon' };
  return { key: 'stats.in', ms: left };
}
