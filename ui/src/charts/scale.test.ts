import { describe, expect, it } from 'vitest';
import { layoutPoints, nearestPoint, niceStep, stepSelection, timeTicks, valueAxis } from './scale';

const KB = 1024;
const MB = 1024 * 1024;

describe('niceStep', () => {
  const cases: { name: string; raw: number; bytes: boolean; step: number }[] = [
    { name: 'bytes under a kilobyte stay in bytes', raw: 256, bytes: true, step: 500 },
    { name: 'just under a kilobyte', raw: 1000, bytes: true, step: 1000 },
    { name: 'exactly a kilobyte', raw: 1024, bytes: true, step: KB },
    { name: 'kilobytes round up to 5', raw: 3000, bytes: true, step: 5 * KB },
    { name: '2.5 MB is already round', raw: 2.5 * MB, bytes: true, step: 2.5 * MB },
    { name: 'just over 2.5 MB goes to 5', raw: 2.6 * MB, bytes: true, step: 5 * MB },
    { name: '9.9 KB goes to the next ten', raw: 9.9 * KB, bytes: true, step: 10 * KB },
    { name: 'percent 2.5', raw: 2.5, bytes: false, step: 2.5 },
    { name: 'percent 18.5 goes to 20', raw: 18.5, bytes: false, step: 20 },
    { name: 'a power of ten itself', raw: 1000, bytes: false, step: 1000 },
    { name: 'fractions', raw: 0.3, bytes: false, step: 0.5 },
    { name: 'a fifth is 0.2', raw: 0.2, bytes: false, step: 0.2 },
    { name: '1100 percent-like values are not divided by 1024', raw: 1100, bytes: false, step: 2000 },
  ];
  for (const c of cases) {
    it(c.name, () => expect(niceStep(c.raw, c.bytes)).toBeCloseTo(c.step, 6));
  }
});

describe('valueAxis', () => {
  const cases: { name: string; largest: number; minTop: number; bytes: boolean; compact?: boolean; top: number; step: number }[] = [
    // Nothing flows: the minimum top of the traffic graph decides.
    { name: 'idle traffic', largest: 0, minTop: KB, bytes: true, top: 1500, step: 500 },
    { name: '10 MB/s', largest: 10 * MB, minTop: KB, bytes: true, top: 10 * MB, step: 2.5 * MB },
    // A quarter of 3 MB is 768 KB: the step stays in kilobytes.
    { name: '3 MB/s', largest: 3 * MB, minTop: KB, bytes: true, top: 4000 * KB, step: 1000 * KB },
    { name: '4 MB/s', largest: 4 * MB, minTop: KB, bytes: true, top: 4 * MB, step: 1 * MB },
    { name: 'just over 4 MB/s takes 2 MB steps', largest: 4.1 * MB, minTop: KB, bytes: true, top: 6 * MB, step: 2 * MB },
    { name: 'idle processor', largest: 0.3, minTop: 5, bytes: false, compact: true, top: 5, step: 2.5 },
    { name: 'busy processor', largest: 37, minTop: 5, bytes: false, compact: true, top: 40, step: 20 },
    // 64 MB / 2 = 32 MB gives 50 MB steps, so the axis ends at 100 MB.
    { name: 'memory under the minimum', largest: 30 * MB, minTop: 64 * MB, bytes: true, compact: true, top: 100 * MB, step: 50 * MB },
    { name: 'memory above it', largest: 100 * MB, minTop: 64 * MB, bytes: true, compact: true, top: 100 * MB, step: 50 * MB },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const a = valueAxis(c.largest, c.minTop, { bytes: c.bytes, compact: c.compact });
      expect(a.step).toBeCloseTo(c.step, 6);
      expect(a.top).toBeCloseTo(c.top, 6);
      expect(a.ticks[0]).toBe(0);
      expect(a.ticks[a.ticks.length - 1]).toBeCloseTo(a.top, 6);
      expect(a.ticks.length).toBe(Math.round(a.top / a.step) + 1);
    });
  }
});

describe('timeTicks', () => {
  // Aligned to five minutes so the counts are plain.
  const S = 1_800_000_000_000;
  const cases: { name: string; seconds: number; width: number; every: number; count: number }[] = [
    { name: '2 minutes, wide', seconds: 120, width: 900, every: 15, count: 9 },
    { name: '2 minutes, narrow: at least two ticks allowed', seconds: 120, width: 100, every: 120, count: 2 },
    { name: 'a minute of statistics at 380 px', seconds: 60, width: 380, every: 30, count: 3 },
    { name: '10 minutes, wide', seconds: 600, width: 900, every: 120, count: 6 },
    { name: '1 minute, very wide: every 5 s', seconds: 60, width: 1200, every: 5, count: 13 },
    { name: 'nothing fits: the widest interval', seconds: 3600, width: 90, every: 300, count: 13 },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const r = timeTicks(S, S + c.seconds * 1000, c.width);
      expect(r.every).toBe(c.every);
      expect(r.ticks.length).toBe(c.count);
      for (const t of r.ticks) expect(t % (c.every * 1000)).toBe(0);
    });
  }
  it('ticks fall on multiples of the interval inside an unaligned range', () => {
    const r = timeTicks(S + 7_000, S + 127_000, 900);
    expect(r.ticks[0]).toBe(S + 15_000);
    expect(r.ticks[r.ticks.length - 1]).toBeLessThanOrEqual(S + 127_000);
  });
});

describe('layoutPoints', () => {
  const start = 100_000;
  const end = 160_000;
  const at = (...times: number[]) => times.map((t) => ({ at: t }));
  const every = (from: number, to: number, ms = 1000) => {
    const out: number[] = [];
    for (let t = from; t <= to; t += ms) out.push(t);
    return out;
  };
  const cases: { name: string; points: number[]; runs: number[]; gaps: [number, number][] }[] = [
    { name: 'no points: all of it is a gap', points: [], runs: [], gaps: [[start, end]] },
    { name: 'a point every second joins', points: every(start, end), runs: [61], gaps: [] },
    {
      name: 'a point 2 s before the range is drawn, 3 s before is not',
      points: [start - 3000, start - 2000, ...every(start - 1000, end)],
      runs: [63],
      gaps: [],
    },
    { name: 'exactly 2.5 s apart still joins', points: [start, start + 2500, start + 5000, ...every(start + 6000, end)], runs: [58], gaps: [] },
    {
      name: 'a 3 s pause breaks the line',
      points: [...every(start, start + 10_000), ...every(start + 13_000, end)],
      runs: [11, 48],
      gaps: [[start + 10_000, start + 13_000]],
    },
    {
      name: 'late start and early stop are gaps too',
      points: every(start + 5000, end - 4000),
      runs: [52],
      gaps: [
        [start, start + 5000],
        [end - 4000, end],
      ],
    },
    { name: 'one lone point', points: [start + 30_000], runs: [1], gaps: [[start, start + 30_000], [start + 30_000, end]] },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const l = layoutPoints(at(...c.points), start, end);
      expect(l.runs.map((r) => r.length)).toEqual(c.runs);
      expect(l.gaps).toEqual(c.gaps);
    });
  }
});

describe('selection', () => {
  const points = [{ at: 1000 }, { at: 2000 }, { at: 8000 }];
  const cases: { name: string; at: number; index: number }[] = [
    { name: 'exact', at: 2000, index: 1 },
    { name: 'nearer the second', at: 1600, index: 1 },
    { name: 'a tie takes the older', at: 1500, index: 0 },
    { name: '2.5 s away still selects', at: 5500, index: 2 },
    { name: '2.6 s away selects nothing', at: 5400, index: -1 },
    { name: 'in the middle of a long gap', at: 5000, index: -1 },
  ];
  for (const c of cases) it(c.name, () => expect(nearestPoint(points, c.at)).toBe(c.index));

  const keys: { name: string; selected: number; key: string; next: number }[] = [
    { name: 'first key starts at the newest', selected: -1, key: 'ArrowLeft', next: 2 },
    { name: 'left goes older', selected: 2, key: 'ArrowLeft', next: 1 },
    { name: 'left stops at the oldest', selected: 0, key: 'ArrowLeft', next: 0 },
    { name: 'right stops at the newest', selected: 2, key: 'ArrowRight', next: 2 },
    { name: 'Home', selected: 2, key: 'Home', next: 0 },
    { name: 'End', selected: 0, key: 'End', next: 2 },
  ];
  for (const c of keys) it(c.name, () => expect(stepSelection(c.selected, 3, c.key)).toBe(c.next));
  it('nothing to select', () => expect(stepSelection(-1, 0, 'ArrowLeft')).toBe(-1));
});
