import { describe, expect, it } from 'vitest';
import { appendPoints, isFresh, readPoints, type TrafficPoint } from './traffic';

const pt = (at: number): TrafficPoint => ({ at, down: 1, up: 1, directDown: 0, directUp: 0 });
const ats = (l: TrafficPoint[]) => l.map((p) => p.at);

describe('appendPoints', () => {
  const now = 1_000_000;
  const cases: { name: string; held: number[]; answer: number[]; kept: number[] }[] = [
    { name: 'first answer', held: [], answer: [now - 2000, now - 1000], kept: [now - 2000, now - 1000] },
    { name: 'only newer points are added', held: [now - 2000, now - 1000], answer: [now - 1000, now], kept: [now - 2000, now - 1000, now] },
    { name: 'an empty answer changes nothing', held: [now - 1000], answer: [], kept: [now - 1000] },
    { name: 'older than ten minutes goes', held: [now - 600_001, now - 600_000], answer: [now], kept: [now - 600_000, now] },
    { name: 'an old first answer is trimmed too', held: [], answer: [now - 700_000, now - 5000], kept: [now - 5000] },
  ];
  for (const c of cases) it(c.name, () => expect(ats(appendPoints(c.held.map(pt), c.answer.map(pt), now))).toEqual(c.kept));
});

describe('legend freshness', () => {
  const cases: { name: string; age: number | null; fresh: boolean }[] = [
    { name: 'nothing held', age: null, fresh: false },
    { name: 'just now', age: 0, fresh: true },
    { name: 'almost 3 s', age: 2999, fresh: true },
    { name: '3 s old', age: 3000, fresh: false },
  ];
  for (const c of cases) it(c.name, () => expect(isFresh(c.age === null ? null : { at: 10_000 - c.age }, 10_000)).toBe(c.fresh));
});

it('reads the samples, skipping what is not one', () => {
  expect(readPoints([{ at: 5, up: 1, down: 2, directUp: 3, directDown: 4 }, { up: 1 }, null])).toEqual([{ at: 5, up: 1, down: 2, directUp: 3, directDown: 4 }]);
  expect(readPoints({})).toEqual([]);
});
