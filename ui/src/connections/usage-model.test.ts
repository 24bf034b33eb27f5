import { describe, expect, it } from 'vitest';
import { HOUR_MS, dayStarts, splitFlag, usageView } from './usage-model';

// Noon of a local day, so day edges are plain whatever the machine's zone.
const now = new Date(2026, 2, 10, 12, 0, 0).getTime();
const hourAt = (daysAgo: number, hour: number) => String(Math.floor(new Date(2026, 2, 10 - daysAgo, hour, 30).getTime() / HOUR_MS));

describe('usageView', () => {
  it('adds each hour to its local day, newest first, and ignores hours before the first day', () => {
    const v = usageView(
      {
        [hourAt(0, 1)]: { up: 1, down: 2, directUp: 10, directDown: 20, locations: { '🇩🇪 Germany': [1, 2] } },
        [hourAt(0, 11)]: { up: 100, down: 0, directUp: 0, directDown: 0 },
        [hourAt(6, 23)]: { up: 5, down: 5, directUp: 0, directDown: 0, locations: { '…': [4, 6] } },
        // Seven days back is outside a week.
        [hourAt(7, 23)]: { up: 1000, down: 1000, directUp: 1000, directDown: 1000, locations: { Old: [1000, 1000] } },
      },
      now,
      7,
    );
    expect(v.days.length).toBe(7);
    expect(v.days[0]).toMatchObject({ vpn: 103, direct: 30 });
    expect(v.days[6]).toMatchObject({ vpn: 10, direct: 0 });
    expect(v.days.slice(1, 6).every((d) => d.vpn === 0 && d.direct === 0)).toBe(true);
    expect([v.vpn, v.direct]).toEqual([113, 30]);
    expect(v.largestDay).toBe(133);
    expect(v.locations).toEqual([
      { name: '…', bytes: 10 },
      { name: '🇩🇪 Germany', bytes: 3 },
    ]);
  });

  it('a month reaches further back', () => {
    const v = usageView({ [hourAt(20, 5)]: { up: 7, down: 0, directUp: 0, directDown: 1 } }, now, 30);
    expect([v.vpn, v.direct]).toEqual([7, 1]);
    expect(usageView({ [hourAt(20, 5)]: { up: 7, down: 0, directUp: 0, directDown: 1 } }, now, 7).vpn).toBe(0);
  });

  const empties: { name: string; hours: Record<string, never> | Record<string, object> }[] = [
    { name: 'no hours', hours: {} },
    { name: 'hours of zeros', hours: { [hourAt(1, 3)]: { up: 0, down: 0, directUp: 0, directDown: 0, locations: { X: [0, 0] } } } },
    { name: 'only a future day', hours: { [hourAt(-2, 3)]: { up: 5, down: 5, directUp: 5, directDown: 5 } } },
  ];
  for (const c of empties) {
    it(`both totals 0: ${c.name}`, () => {
      const v = usageView(c.hours, now, 7);
      expect([v.vpn, v.direct, v.largestDay, v.locations.length]).toEqual([0, 0, 0, 0]);
    });
  }

  it('keeps the top eight locations by bytes', () => {
    const locations: Record<string, [number, number]> = {};
    for (let i = 1; i <= 10; i++) locations[`L${i}`] = [i, i];
    const v = usageView({ [hourAt(0, 2)]: { up: 1, down: 1, directUp: 0, directDown: 0, locations } }, now, 7);
    expect(v.locations.map((l) => l.name)).toEqual(['L10', 'L9', 'L8', 'L7', 'L6', 'L5', 'L4', 'L3']);
  });

  it('days are calendar days ending today', () => {
    const s = dayStarts(now, 3);
    expect(s.map((t) => new Date(t).getDate())).toEqual([10, 9, 8]);
    expect(new Date(s[0]).getHours()).toBe(0);
  });
});

describe('splitFlag', () => {
  const cases: { name: string; input: string; country: string | null; rest: string }[] = [
    { name: 'a flag pair', input: '🇩🇪 Germany', country: 'de', rest: 'Germany' },
    { name: 'no flag', input: 'Germany', country: null, rest: 'Germany' },
    { name: 'a single indicator is not a flag', input: '🇩 Germany', country: null, rest: '🇩 Germany' },
    { name: 'the other locations', input: '…', country: null, rest: '…' },
  ];
  for (const c of cases) it(c.name, () => expect(splitFlag(c.input)).toEqual({ country: c.country, rest: c.rest }));
});
