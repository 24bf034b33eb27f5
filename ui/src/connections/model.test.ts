import { describe, expect, it } from 'vitest';
import { arrange, connKey, formatAddress, groups, matches, readConnections, routeCounts, since, type Conn } from './model';

describe('formatAddress', () => {
  const cases: { name: string; host: string; port: number; shown: string }[] = [
    { name: 'IPv6 gets brackets', host: '2001:db8::1', port: 443, shown: '[2001:db8::1]:443' },
    { name: 'an already bracketed IPv6 is not doubled', host: '[2001:db8::1]', port: 443, shown: '[2001:db8::1]:443' },
    { name: 'IPv4', host: '192.0.2.7', port: 80, shown: '192.0.2.7:80' },
    { name: 'a name', host: 'example.com', port: 8443, shown: 'example.com:8443' },
    { name: 'mapped IPv4 is still IPv6', host: '::ffff:192.0.2.1', port: 53, shown: '[::ffff:192.0.2.1]:53' },
  ];
  for (const c of cases) it(c.name, () => expect(formatAddress(c.host, c.port)).toBe(c.shown));
});

describe('readConnections', () => {
  it('treats a null, absent or empty process alike and reads unknown routes as block', () => {
    const rows = readConnections([
      { host: 'a.example', port: 443, process: null, route: 'proxy', count: 2, lastSeen: 5 },
      { host: 'b.example', port: 443, route: 'direct', count: 1, lastSeen: 4 },
      { host: 'c.example', port: 443, process: '', route: 'reject', count: 1, lastSeen: 3 },
      { host: 'd.example', port: 443, process: 'chrome.exe', route: 'block', count: 1, lastSeen: 2 },
      { port: 1 },
      null,
    ]);
    expect(rows.map((r) => [r.host, r.process, r.route])).toEqual([
      ['a.example', null, 'proxy'],
      ['b.example', null, 'direct'],
      ['c.example', null, 'block'],
      ['d.example', 'chrome.exe', 'block'],
    ]);
    expect(connKey(rows[0])).toBe(connKey({ host: 'a.example', process: null }));
  });
  it('anything but a list is no rows', () => {
    expect(readConnections(null)).toEqual([]);
    expect(readConnections({ host: 'x' })).toEqual([]);
  });
});

const row = (host: string, process: string | null = null, extra: Partial<Conn> = {}): Conn => ({
  host,
  port: 443,
  process,
  route: 'proxy',
  count: 1,
  lastSeen: 0,
  ...extra,
});
const hosts = (l: Conn[]) => l.map((c) => `${c.host}${c.process ? '/' + c.process : ''}`);

describe('arrange', () => {
  const shown = [row('a'), row('b'), row('c')];
  const cases: { name: string; answer: Conn[]; frozen: boolean; order: string[] }[] = [
    { name: 'live: the answer order', answer: [row('c'), row('new'), row('a'), row('b')], frozen: false, order: ['c', 'new', 'a', 'b'] },
    { name: 'frozen: old rows keep their places, new ones go last', answer: [row('c'), row('new'), row('a'), row('b')], frozen: true, order: ['a', 'b', 'c', 'new'] },
    { name: 'frozen: a row that is gone drops out', answer: [row('c'), row('a')], frozen: true, order: ['a', 'c'] },
    // The same host from another program is another entry.
    { name: 'frozen: host and process make the entry', answer: [row('b', 'x.exe'), row('a'), row('b')], frozen: true, order: ['a', 'b', 'b/x.exe'] },
  ];
  for (const c of cases) it(c.name, () => expect(hosts(arrange(shown, c.answer, c.frozen))).toEqual(c.order));

  it('frozen rows carry the new figures', () => {
    const out = arrange(shown, [row('b', null, { count: 9 }), row('a'), row('c')], true);
    expect(out[1].count).toBe(9);
  });
});

describe('filters', () => {
  const list = [
    row('Example.com', 'Chrome.exe', { route: 'proxy' }),
    row('192.0.2.1', null, { route: 'direct' }),
    row('ads.example', 'game.exe', { route: 'block' }),
    row('video.example', 'chrome.exe', { route: 'direct' }),
  ];
  const cases: { name: string; route: 'all' | 'proxy' | 'direct' | 'block'; search: string; shown: string[] }[] = [
    { name: 'everything', route: 'all', search: '', shown: ['Example.com', '192.0.2.1', 'ads.example', 'video.example'] },
    { name: 'by route', route: 'direct', search: '', shown: ['192.0.2.1', 'video.example'] },
    { name: 'search in the host, any case', route: 'all', search: 'EXAMPLE.C', shown: ['Example.com'] },
    { name: 'search in the process', route: 'all', search: 'chrome', shown: ['Example.com', 'video.example'] },
    { name: 'route and search together', route: 'direct', search: 'chrome', shown: ['video.example'] },
    { name: 'blank search is no search', route: 'block', search: '  ', shown: ['ads.example'] },
  ];
  for (const c of cases) it(c.name, () => expect(list.filter((x) => matches(x, c.route, c.search)).map((x) => x.host)).toEqual(c.shown));
  it('counts per route', () => expect(routeCounts(list)).toEqual({ all: 4, proxy: 1, direct: 2, block: 1 }));
});

describe('groups and times', () => {
  it('groups of 50', () => {
    const g = groups(Array.from({ length: 120 }, (_, i) => i));
    expect(g.map((x) => x.length)).toEqual([50, 50, 20]);
    expect(g[1][0]).toBe(50);
  });
  const cases: { name: string; ago: number; key: string; count?: number }[] = [
    { name: 'seconds', ago: 59_999, key: 'time.justNow' },
    { name: 'a minute', ago: 60_000, key: 'time.minutes', count: 1 },
    { name: 'minutes', ago: 59 * 60_000, key: 'time.minutes', count: 59 },
    { name: 'hours', ago: 3 * 3_600_000 + 5, key: 'time.hours', count: 3 },
    { name: 'a clock behind the row', ago: -5000, key: 'time.justNow' },
  ];
  for (const c of cases) it(c.name, () => expect(since(1_000_000_000 - c.ago, 1_000_000_000)).toEqual(c.count === undefined ? { key: c.key } : { key: c.key, count: c.count }));
});
