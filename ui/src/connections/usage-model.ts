// Traffic usage by day and location, from the hour buckets of `traffic_usage`.

export const HOUR_MS = 3_600_000;
export const OTHER = '…';
export const TOP_LOCATIONS = 8;

interface Bucket {
  up?: number;
  down?: number;
  directUp?: number;
  directDown?: number;
  locations?: Record<string, [number, number]>;
}

export interface UsageDay {
  // Local midnight that starts the day.
  start: number;
  vpn: number;
  direct: number;
}

export interface UsageView {
  vpn: number;
  direct: number;
  // Newest first.
  days: UsageDay[];
  // Both parts of every bar are scaled to this.
  largestDay: number;
  // The biggest first, at most TOP_LOCATIONS.
  locations: { name: string; bytes: number }[];
}

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 0);

// The `hours` map of the answer; anything unreadable is empty.
export function readHours(answer: unknown): Record<string, Bucket> {
  const hours = (answer as { hours?: unknown } | null)?.hours;
  return hours && typeof hours === 'object' ? (hours as Record<string, Bucket>) : {};
}

// Local calendar days ending today: `count` of them, the first starting at local midnight.
export function dayStarts(now: number, count: number): number[] {
  const d = new Date(now);
  d.setHours(0, 0, 0, 0);
  const out: number[] = [];
  for (let i = 0; i < count; i++) {
    const day = new Date(d.getFullYear(), d.getMonth(), d.getDate() - i);
    out.push(day.getTime());
  }
  return out; // today first
}

export function usageView(hours: Record<string, Bucket>, now: number, dayCount: number): UsageView {
  const starts = dayStarts(now, dayCount);
  const days: UsageDay[] = starts.map((start) => ({ start, vpn: 0, direct: 0 }));
  // The end of today, so hours later than now but today still count.
  const todayEnd = new Date(new Date(starts[0]).setDate(new Date(starts[0]).getDate() + 1)).getTime();
  const first = starts[starts.length - 1];
  const locations = new Map<string, number>();
  for (const [key, b] of Object.entries(hours)) {
    const at = Number(key) * HOUR_MS;
    if (!Number.isFinite(at) || at < first || at >= todayEnd || !b) continue;
    const day = days.find((d) => at >= d.start);
    if (!day) continue;
    day.vpn += num(b.up) + num(b.down);
    day.direct += num(b.directUp) + num(b.directDown);
    for (const [name, pair] of Object.entries(b.locations ?? {})) {
      const bytes = Array.isArray(pair) ? num(pair[0]) + num(pair[1]) : 0;
      locations.set(name, (locations.get(name) ?? 0) + bytes);
    }
  }
  const top = [...locations.entries()]
    .filter(([, bytes]) => bytes > 0)
    .sort((a, b) => b[1] - a[1] || a[0].localeCompare(b[0]))
    .slice(0, TOP_LOCATIONS)
    .map(([name, bytes]) => ({ name, bytes }));
  return {
    vpn: days.reduce((s, d) => s + d.vpn, 0),
    direct: days.reduce((s, d) => s + d.direct, 0),
    days,
    largestDay: Math.max(0, ...days.map((d) => d.vpn + d.direct)),
    locations: top,
  };
}

// A leading flag (two regional-indicator letters) and the rest of the name.
export function splitFlag(name: string): { country: string | null; rest: string } {
  const cps = [...name];
  const ri = (c: string | undefined) => {
    const cp = c?.codePointAt(0) ?? 0;
    return cp >= 0x1f1e6 && cp <= 0x1f1ff ? String.fromCharCode(cp - 0x1f1e6 + 97) : null;
  };
  const a = ri(cps[0]);
  const b = ri(cps[1]);
  if (!a || !b) return { country: null, rest: name };
  return { country: a + b, rest: cps.slice(2).join('').trim() };
}
