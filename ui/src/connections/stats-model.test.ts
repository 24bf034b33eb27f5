import { describe, expect, it } from 'vitest';
import { addSample, formatDuration, nextRefresh, readSnapshot } from './stats-model';

const t = (k: string) => ({ 'stats.h': 'h', 'stats.min': 'min', 'stats.sec': 's' })[k] ?? k;

describe('readSnapshot', () => {
  // The program writes null where a figure is missing; older answers leave it out or empty.
  const cases: { name: string; answer: unknown; core: unknown; open: unknown }[] = [
    { name: 'null core and open', answer: { app: { cpu: 1, memory: 2 }, core: null, open: null }, core: null, open: null },
    { name: 'absent core and open', answer: { app: { cpu: 1, memory: 2 } }, core: null, open: null },
    { name: 'empty core and open', answer: { app: { cpu: 1, memory: 2 }, core: {}, open: {} }, core: null, open: null },
    {
      name: 'present',
      answer: { app: null, core: { cpu: 3.5, memory: 9 }, open: { tcp: 4, udp: 1, proxy: 3, direct: 2 } },
      core: { cpu: 3.5, memory: 9 },
      open: { tcp: 4, udp: 1, proxy: 3, direct: 2 },
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const s = readSnapshot(c.answer);
      expect(s.core).toEqual(c.core);
      expect(s.open).toEqual(c.open);
    });
  }
  it('nothing readable', () => expect(readSnapshot(null)).toEqual({ app: null, core: null, open: null, geoBytes: null, startedAt: null, nextRefreshAt: null }));
});

describe('samples', () => {
  it('keeps the last 90 s', () => {
    let list = addSample([], readSnapshot({ app: { cpu: 1, memory: 1 } }), 0);
    list = addSample(list, readSnapshot({ app: { cpu: 2, memory: 1 } }), 60_000);
    list = addSample(list, readSnapshot({ app: { cpu: 3, memory: 1 }, core: { cpu: 4, memory: 5 } }), 90_000);
    expect(list.map((s) => s.at)).toEqual([60_000, 90_000]);
    expect(list[1]).toEqual({ at: 90_000, appCpu: 3, coreCpu: 4, appMemory: 1, coreMemory: 5 });
    expect(list[0].coreCpu).toBeNull();
  });
});

describe('durations', () => {
  const cases: { name: string; ms: number; text: string }[] = [
    { name: 'seconds', ms: 45_999, text: '45 s' },
    { name: 'a minute', ms: 60_000, text: '1 min' },
    { name: 'minutes drop the seconds', ms: 59 * 60_000 + 59_000, text: '59 min' },
    { name: 'hours with two-digit minutes', ms: 3_600_000 + 2 * 60_000 + 5000, text: '1 h 02 min' },
    { name: 'many hours', ms: 30 * 3_600_000 + 45 * 60_000, text: '30 h 45 min' },
    { name: 'negative reads as none', ms: -5, text: '0 s' },
  ];
  for (const c of cases) it(c.name, () => expect(formatDuration(c.ms, t)).toBe(c.text));

  const refresh: { name: string; at: number | null; key: string; ms?: number }[] = [
    { name: 'off', at: null, key: 'stats.nextRefresh.off' },
    { name: 'under a minute', at: 59_999, key: 'stats.nextRefresh.soon' },
    { name: 'overdue is soon', at: -5, key: 'stats.nextRefresh.soon' },
    { name: 'a minute away', at: 60_000, key: 'stats.in', ms: 60_000 },
  ];
  for (const c of refresh) it(`next refresh: ${c.name}`, () => expect(nextRefresh(c.at, 0)).toEqual(c.ms === undefined ? { key: c.key } : { key: c.key, ms: c.ms }));
});
