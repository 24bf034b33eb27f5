// The arithmetic of our charts: value-axis steps, time ticks, where the line breaks, and which
// point a pointer or an arrow key selects. Times are Unix milliseconds.

export const KIB = 1024;
// Two points further apart than this are not joined: the samples stopped in between.
export const GAP_MS = 2500;

// A round step not below `raw`: 1, 2, 2.5, 5 or 10 times a power of ten. Byte values are first
// brought into the largest unit of 1024 not above them, so steps read 256 B, 2.5 KB or 5 MB.
export function niceStep(raw: number, bytes: boolean): number {
  if (!(raw > 0) || !Number.isFinite(raw)) return 1;
  let unit = 1;
  if (bytes) while (unit * KIB <= raw) unit *= KIB;
  const v = raw / unit;
  let ten = Math.pow(10, Math.floor(Math.log10(v)));
  if (ten * 10 <= v) ten *= 10;
  else if (ten > v) ten /= 10;
  for (const m of [1, 2, 2.5, 5, 10]) {
    // Rounding noise (0.1 * 3) must not skip the right multiple.
    if (m * ten >= v * (1 - 1e-12)) return m * ten * unit;
  }
  return 10 * ten * unit;
}

export interface ValueAxis {
  top: number;
  step: number;
  // From 0 up to `top`, one per step.
  ticks: number[];
}

// Top = max(minTop, largest); step = nice(top / 4), or top / 2 in compact charts; the axis ends
// at the first multiple of the step that is not below the top.
export function valueAxis(largest: number, minTop: number, opts: { bytes: boolean; compact?: boolean }): ValueAxis {
  const top = Math.max(minTop, Number.isFinite(largest) ? largest : 0);
  const step = niceStep(top / (opts.compact ? 2 : 4), opts.bytes);
  const end = Math.ceil(top / step - 1e-9) * step;
  const ticks: number[] = [];
  for (let i = 0; i * step <= end + step * 1e-9; i++) ticks.push(i * step);
  return { top: end, step, ticks };
}

export const TICK_SECONDS = [5, 10, 15, 30, 60, 120, 300] as const;

// Multiples of `every` seconds inside [start, end].
function ticksEvery(start: number, end: number, everyMs: number): number[] {
  const out: number[] = [];
  for (let t = Math.ceil(start / everyMs) * everyMs; t <= end; t += everyMs) out.push(t);
  return out;
}

// The first interval that gives at most max(2, width / 90) ticks over the range (the widest one
// when none does).
export function timeTicks(start: number, end: number, width: number): { every: number; ticks: number[] } {
  const most = Math.max(2, Math.floor(width / 90));
  for (const s of TICK_SECONDS) {
    const ticks = ticksEvery(start, end, s * 1000);
    if (ticks.length <= most) return { every: s, ticks };
  }
  const s = TICK_SECONDS[TICK_SECONDS.length - 1];
  return { every: s, ticks: ticksEvery(start, end, s * 1000) };
}

export interface Timed {
  at: number;
}

export interface Layout<P extends Timed> {
  // Runs of points drawn as one line each.
  runs: P[][];
  // Spans without samples: between runs, before the first and after the last point.
  gaps: [number, number][];
}

// The points inside the range (and up to GAP_MS before it, so the line enters from the edge),
// split where two neighbours are more than GAP_MS apart. Points are sorted by time.
export function layoutPoints<P extends Timed>(points: readonly P[], start: number, end: number): Layout<P> {
  const shown = points.filter((p) => p.at >= start - GAP_MS && p.at <= end);
  const runs: P[][] = [];
  const gaps: [number, number][] = [];
  if (shown.length === 0) return { runs, gaps: [[start, end]] };
  if (shown[0].at - start > GAP_MS) gaps.push([start, shown[0].at]);
  let run: P[] = [shown[0]];
  for (let i = 1; i < shown.length; i++) {
    const prev = shown[i - 1];
    const p = shown[i];
    if (p.at - prev.at > GAP_MS) {
      runs.push(run);
      gaps.push([prev.at, p.at]);
      run = [];
    }
    run.push(p);
  }
  runs.push(run);
  const last = shown[shown.length - 1].at;
  if (end - last > GAP_MS) gaps.push([last, end]);
  return { runs, gaps };
}

// Index of the point nearest to `at`, when it is within GAP_MS; -1 otherwise.
export function nearestPoint(points: readonly Timed[], at: number): number {
  let best = -1;
  let bestDistance = Infinity;
  for (let i = 0; i < points.length; i++) {
    const d = Math.abs(points[i].at - at);
    if (d < bestDistance) {
      best = i;
      bestDistance = d;
    }
  }
  return bestDistance <= GAP_MS ? best : -1;
}

// Arrow keys walk the points shown; from nothing selected they start at the newest.
export function stepSelection(selected: number, count: number, key: string): number {
  if (count === 0) return -1;
  if (selected < 0 || selected >= count) return key === 'Home' ? 0 : count - 1;
  if (key === 'ArrowLeft') return Math.max(0, selected - 1);
  if (key === 'ArrowRight') return Math.min(count - 1, selected + 1);
  if (key === 'Home') return 0;
  if (key === 'End') return count - 1;
  return selected;
}

// "HH:MM:SS" of the local time.
export function clockLabel(at: number): string {
  const d = new Date(at);
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}
