// The graph's samples: what `traffic_history` answers, appended to what the graph holds.

export interface TrafficPoint {
  at: number;
  down: number;
  up: number;
  directDown: number;
  directUp: number;
}

export const RANGES = [1, 2, 5, 10] as const;
export const KEEP_MS = 10 * 60_000;
// The legend shows rates only while the newest sample is younger than this.
export const FRESH_MS = 3000;

const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 0);

export function readPoints(answer: unknown): TrafficPoint[] {
  if (!Array.isArray(answer)) return [];
  const out: TrafficPoint[] = [];
  for (const r of answer) {
    if (!r || typeof r !== 'object') continue;
    const o = r as Record<string, unknown>;
    if (typeof o.at !== 'number') continue;
    out.push({ at: o.at, down: n(o.down), up: n(o.up), directDown: n(o.directDown), directUp: n(o.directUp) });
  }
  return out;
}

// Only points newer than the newest held are added; what is older than ten minutes goes.
export function appendPoints(held: readonly TrafficPoint[], answer: readonly TrafficPoint[], now: number): TrafficPoint[] {
  const newest = held.length ? held[held.length - 1].at : -Infinity;
  const added = answer.filter((p) => p.at > newest).sort((a, b) => a.at - b.at);
  const cut = now - KEEP_MS;
  const kept = held.filter((p) => p.at >= cut);
  if (added.length === 0 && kept.length === held.length) return held as TrafficPoint[];
  return [...kept, ...added.filter((p) => p.at >= cut)];
}

export function isFresh(newest: { at: number } | null, now: number): boolean {
  return newest !== null && now - newest.at < FRESH_MS;
}
