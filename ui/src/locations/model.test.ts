import { describe, expect, it } from 'vitest';
import {
  bestLocation,
  buildItems,
  cardModel,
  familyLabel,
  historyStats,
  filterNodes,
  keyHint,
  keyNames,
  listView,
  matchesSearch,
  protocolLabel,
  sectionOf,
  serverPool,
  sortNodes,
  transportFamily,
  updatedText,
  type Item,
  type ListView,
  type NodeSummary,
  type Pings,
} from './model';

const t = (key: string, v?: Record<string, string | number>) => (v ? `<${key} ${JSON.stringify(v)}>` : `<${key}>`);
const plural = (key: string, n: number) => `<${key}:${n}>`;

function node(id: string, over: Partial<NodeSummary> = {}): NodeSummary {
  return {
    id,
    name: id,
    country: null,
    protocol: 'vless',
    transport: 'tcp',
    security: 'reality',
    members: 0,
    multiplier: null,
    panel: false,
    recommended: false,
    section: null,
    description: null,
    local: false,
    ...over,
  };
}

const view = (over: Partial<ListView> = {}): ListView => ({ ...listView({}), ...over });
const ids = (ns: NodeSummary[]) => ns.map((n) => n.id);

describe('sections and the automatic pool', () => {
  it('puts local and personal locations in their own sections', () => {
    expect(sectionOf(node('a', { local: true, section: 'x' }))).toBe('local');
    expect(sectionOf(node('b', { name: 'Berlin (personal)', section: 'x' }))).toBe('DEV');
    expect(sectionOf(node('c', { section: 'Games' }))).toBe('Games');
    expect(sectionOf(node('d'))).toBeNull();
  });

  interface Case {
    what: string;
    nodes: NodeSummary[];
    want: string[];
  }
  const shared = node('s');
  const mine = node('p', { name: 'p (личная)' });
  const local = node('l', { local: true });
  const localMine = node('lp', { local: true, name: 'lp (personal)' });
  const cases: Case[] = [
    { what: 'shared servers first', nodes: [local, mine, shared], want: ['s'] },
    { what: 'then anything not local', nodes: [local, mine], want: ['p'] },
    { what: 'then local ones not personal', nodes: [localMine, local], want: ['l'] },
    { what: 'else everything', nodes: [localMine], want: ['lp'] },
    { what: 'nothing', nodes: [], want: [] },
  ];
  for (const c of cases) it(c.what, () => expect(ids(serverPool(c.nodes))).toEqual(c.want));

  it('takes the best measured latency within the pool', () => {
    const pings: Pings = { s: 120, t: 80, p: 10, x: null };
    const best = bestLocation([node('s'), node('t'), node('x'), mine], pings);
    expect(best?.node.id).toBe('t');
    expect(best?.ms).toBe(80);
    expect(bestLocation([node('x')], pings)).toBeNull();
  });
});

describe('labels', () => {
  const cases: [string, string | null][] = [
    ['vless', 'VLESS'],
    ['vmess', 'VMess'],
    ['shadowsocks', 'Shadowsocks'],
    ['grpc', 'gRPC'],
    ['httpupgrade', 'HTTPUpgrade'],
    ['kcp', 'mKCP'],
    ['wireguard', 'WireGuard'],
    ['none', null],
    ['raw', null],
    ['', null],
    ['hysteria2', 'hysteria2'],
  ];
  for (const [v, want] of cases) it(`${v || 'empty'} → ${want}`, () => expect(protocolLabel(v)).toBe(want));

  it('groups transports into families', () => {
    expect(transportFamily(node('a', { protocol: 'hysteria2', transport: 'udp' }))).toBe('hysteria2');
    expect(transportFamily(node('b', { protocol: 'wireguard', transport: '' }))).toBe('wireguard');
    expect(transportFamily(node('c', { transport: 'ws' }))).toBe('ws');
    expect(transportFamily(node('d', { transport: 'raw' }))).toBe('');
    expect(familyLabel('')).toBe('TCP');
    expect(familyLabel('xhttp')).toBe('XHTTP');
  });
});

describe('search', () => {
  const de = node('de', { name: '🇩🇪 Frankfurt', country: 'DE' });
  const cases: [string, string, string, boolean][] = [
    ['name, any case', 'frank', 'en', true],
    ['country code equals', 'de', 'en', true],
    ['country code is not a part match', 'd', 'en', false],
    ['country name in English', 'germ', 'en', true],
    ['country name in Russian', 'герм', 'ru', true],
    ['empty matches', '  ', 'ru', true],
    ['other', 'paris', 'en', false],
  ];
  for (const [what, q, lang, want] of cases) it(what, () => expect(matchesSearch(de, q, lang)).toBe(want));
});

describe('sortNodes', () => {
  const nodes = [
    node('a', { name: 'Zurich', country: 'CH' }),
    node('b', { name: 'amsterdam', country: 'NL' }),
    node('c', { name: 'Berlin', country: 'DE' }),
    node('d', { name: 'Nowhere' }),
    node('e', { name: 'Hamburg', country: 'DE' }),
  ];
  const pings: Pings = { a: 300, b: null, c: 40, e: 40 };
  const cases: { sort: ListView['sort']; lang: string; want: string[] }[] = [
    { sort: 'default', lang: 'en', want: ['a', 'b', 'c', 'd', 'e'] },
    // Timeouts and unmeasured last; ties in subscription order.
    { sort: 'ping', lang: 'en', want: ['c', 'e', 'a', 'b', 'd'] },
    { sort: 'name', lang: 'en', want: ['b', 'c', 'e', 'd', 'a'] },
    // Germany, Netherlands, Switzerland; no country last.
    { sort: 'country', lang: 'en', want: ['c', 'e', 'b', 'a', 'd'] },
    // Германия, Нидерланды, Швейцария.
    { sort: 'country', lang: 'ru', want: ['c', 'e', 'b', 'a', 'd'] },
  ];
  for (const c of cases) {
    it(`${c.sort} (${c.lang})`, () => {
      expect(ids(sortNodes(nodes, c.sort, pings, c.lang))).toEqual(c.want);
    });
  }
  it('leaves its input alone', () => {
    sortNodes(nodes, 'name', pings, 'en');
    expect(ids(nodes)).toEqual(['a', 'b', 'c', 'd', 'e']);
  });
});

describe('filterNodes', () => {
  const nodes = [
    node('a', { transport: 'ws' }),
    node('b', { multiplier: 2 }),
    node('c', { multiplier: 1 }),
    node('d', { protocol: 'wireguard', transport: '' }),
  ];
  const pings: Pings = { a: null, b: 50 };
  const cases: { what: string; v: Partial<ListView>; q?: string; shown: string[]; hidden: number }[] = [
    { what: 'nothing set', v: {}, shown: ['a', 'b', 'c', 'd'], hidden: 0 },
    { what: 'timeouts', v: { hideUnavailable: true }, shown: ['b', 'c', 'd'], hidden: 1 },
    { what: 'multipliers other than 1', v: { hideMultiplied: true }, shown: ['a', 'c', 'd'], hidden: 1 },
    { what: 'transport families', v: { transports: ['', 'wireguard'] }, shown: ['b', 'c', 'd'], hidden: 1 },
    { what: 'search is not counted as hidden', v: { hideUnavailable: true }, q: 'c', shown: ['c'], hidden: 1 },
  ];
  for (const c of cases) {
    it(c.what, () => {
      const f = filterNodes(nodes, view(c.v), pings, c.q ?? '', 'en');
      expect(ids(f.shown)).toEqual(c.shown);
      expect(f.hidden).toBe(c.hidden);
    });
  }
  it('reads the saved view defensively', () => {
    expect(listView({ locations: { sort: 'weird', transports: ['ws', 3] } })).toEqual(view({ transports: ['ws'] }));
    expect(listView(null).sort).toBe('default');
  });
});

describe('buildItems', () => {
  const shape = (items: Item[]) =>
    items.map((i) => (i.kind === 'auto' ? 'AUTO' : i.kind === 'head' ? `# ${i.title} (${i.count})` : i.node.id + (i.achnMark ? '*' : '')));
  const build = (nodes: NodeSummary[], over: { v?: Partial<ListView>; fav?: string[]; sortPings?: Pings; pings?: Pings } = {}) =>
    shape(
      buildItems({
        nodes,
        view: view(over.v),
        favorites: over.fav ?? [],
        sortPings: over.sortPings ?? over.pings ?? {},
        pings: over.pings ?? {},
        query: '',
        lang: 'en',
        t,
      }).items,
    );

  it('lists a plain subscription without headers', () => {
    expect(build([node('a'), node('b')])).toEqual(['AUTO', 'a', 'b']);
    expect(build([])).toEqual([]);
  });

  it('orders auto kinds, favourites, then the rest as "all"', () => {
    expect(build([node('a'), node('b', { name: 'Авто' }), node('c')], { fav: ['c'] })).toEqual([
      'AUTO',
      'b',
      '# <sidebar.favorites> (1)',
      'c',
      '# <sidebar.all> (1)',
      'a',
    ]);
  });

  it('orders sections: unnamed first, named as they appear, then local and personal', () => {
    const nodes = [
      node('l', { local: true }),
      node('g', { section: 'Игровые' }),
      node('p', { name: 'p (personal)' }),
      node('a'),
      node('s', { section: 'Streaming' }),
      node('g2', { section: 'Игровые' }),
    ];
    expect(build(nodes)).toEqual([
      'AUTO',
      '# <sidebar.main> (1)',
      'a',
      '# Игровые (2)',
      'g',
      'g2',
      '# Streaming (1)',
      's',
      '# <local.title> (1)',
      'l',
      '# <sidebar.dev> (1)',
      'p',
    ]);
    const items = buildItems({ nodes, view: view(), favorites: [], sortPings: {}, pings: {}, query: '', lang: 'en', t }).items;
    const games = items.filter((i) => i.kind === 'head' && i.game).map((i) => (i.kind === 'head' ? i.title : ''));
    expect(games).toEqual(['Игровые']);
  });

  it('titles an all-achn unnamed group and drops the mark inside it', () => {
    expect(build([node('x', { name: 'ачн | Riga' }), node('y', { name: 'ачн | Oslo', section: 'Other' })])).toEqual([
      'AUTO',
      '# <node.achn.title> (1)',
      'x',
      '# Other (1)',
      'y*',
    ]);
  });

  it('groups by country, named countries first', () => {
    const nodes = [node('n'), node('f', { country: 'FR' }), node('d', { country: 'de' }), node('d2', { country: 'DE' })];
    expect(build(nodes, { v: { groupByCountry: true } })).toEqual([
      'AUTO',
      '# France (1)',
      'f',
      '# Germany (2)',
      'd',
      'd2',
      '# <sidebar.noCountry> (1)',
      'n',
    ]);
  });

  it('sorts by the latencies it is given, filters by the current ones', () => {
    const nodes = [node('a'), node('b'), node('c')];
    const before: Pings = { a: 300, b: 200, c: 100 };
    const now: Pings = { a: 10, b: null, c: 100 };
    expect(build(nodes, { v: { sort: 'ping', hideUnavailable: true }, sortPings: before, pings: now })).toEqual(['AUTO', 'c', 'a']);
  });
});

describe('key switcher', () => {
  it('numbers repeated names from 1 in list order', () => {
    const keys = [
      { id: '1', name: 'Home', host: 'a.example' },
      { id: '2', name: null, title: 'Provider', host: 'b.example' },
      { id: '3', name: 'Home', host: 'c.example' },
      { id: '4', name: null, title: null, host: 'd.example' },
      { id: '5', name: 'Work' },
    ];
    expect(keyNames(keys)).toEqual(['Home 1', 'Provider', 'Home 2', 'd.example', 'Work']);
  });

  const now = Date.UTC(2026, 0, 10);
  const cases: { what: string; k: Parameters<typeof keyHint>[0]; want: string }[] = [
    { what: 'never fetched', k: { id: 'a', host: 'h.example', fetchedAt: 0, locations: 0 }, want: 'h.example · <keys.notLoaded>' },
    {
      what: 'loaded with an expiry',
      k: { id: 'a', host: 'h.example', fetchedAt: 1, locations: 3, expire: now / 1000 + 86_400 * 2.5 },
      want: 'h.example · <m.key.locations:3> · <sub.daysShort {"count":3}>',
    },
    { what: 'expired', k: { id: 'a', host: '', fetchedAt: 1, locations: 0, expire: now / 1000 - 10 }, want: '<m.key.locations:0> · <m.key.expired>' },
  ];
  for (const c of cases) it(c.what, () => expect(keyHint(c.k, now, t, plural)).toBe(c.want));
});

describe('cardModel', () => {
  const now = Date.UTC(2026, 0, 10, 12);
  const day = 86_400;
  const meta = (over: Record<string, unknown>) => ({
    upload: 0,
    download: 0,
    total: 1000,
    expire: null,
    refillDate: null,
    webPageUrl: 'https://portal.example/',
    tarvel: { renewUrl: null, topupUrl: 'https://topup.example/' },
    ...over,
  });
  interface Case {
    what: string;
    m: Record<string, unknown>;
    full?: boolean;
    want: Partial<ReturnType<typeof cardModel>>;
  }
  const cases: Case[] = [
    {
      what: '95 % used, 10 days left: top-up, no renewal',
      m: { upload: 450, download: 500, expire: now / 1000 + 10 * day },
      want: { percent: 95, level: 'err', days: 10, expired: false, topupUrl: 'https://topup.example/', renewUrl: null },
    },
    { what: 'the full-size card always renews', m: { upload: 10, expire: now / 1000 + 10 * day }, full: true, want: { renewUrl: 'https://portal.example/', topupUrl: null } },
    { what: 'within 3 days: renewal, warning', m: { expire: now / 1000 + 2 * day }, want: { days: 2, daysLevel: 'warn', renewUrl: 'https://portal.example/' } },
    {
      what: 'expired: renewal, no top-up even when used up',
      m: { download: 1000, expire: now / 1000 - day, tarvel: { renewUrl: 'https://renew.example/', topupUrl: 'https://topup.example/' } },
      want: { expired: true, topupUrl: null, renewUrl: 'https://renew.example/' },
    },
    { what: 'no links at all: the portal', m: { expire: now / 1000, webPageUrl: null, tarvel: {} }, want: { expired: true, renewUrl: 'https://my.q58vpn.example/' } },
    { what: 'just above 75 % warns', m: { download: 751 }, want: { level: 'warn', topupUrl: null } },
    { what: 'exactly 75 % does not', m: { download: 750 }, want: { level: 'normal' } },
    { what: 'a sliver still shows 2 %', m: { download: 1 }, want: { bar: 2 } },
    { what: 'over the limit caps the bar', m: { download: 5000 }, want: { bar: 100, level: 'err' } },
    { what: 'unlimited: no bar, no refill, no top-up', m: { total: 0, download: 5000, refillDate: 1_800_000_000 }, want: { unlimited: true, bar: 0, refill: null, topupUrl: null } },
    { what: 'refill shown on limited traffic', m: { refillDate: 1_800_000_000 }, want: { refill: 1_800_000_000 } },
    { what: 'no expiry: forever', m: {}, want: { expire: null, days: null, expired: false, renewUrl: null } },
  ];
  for (const c of cases) {
    it(c.what, () => {
      expect(cardModel(meta(c.m), now, c.full ?? false)).toMatchObject(c.want);
    });
  }
});

describe('updatedText', () => {
  const now = Date.UTC(2026, 0, 10, 12);
  const date = (ms: number) => new Date(ms).toISOString().slice(0, 10);
  const cases: [number, string][] = [
    [59_000, '<time.justNow>'],
    [60_000, '<time.minutes:1>'],
    [59 * 60_000 + 59_000, '<time.minutes:59>'],
    [60 * 60_000, '<time.hours:1>'],
    [47 * 3_600_000 + 3_599_000, '<time.hours:47>'],
    [48 * 3_600_000, '2026-01-08'],
    [-5000, '<time.justNow>'],
  ];
  for (const [ago, want] of cases) it(`${ago} ms ago`, () => expect(updatedText(now - ago, now, t, plural, date)).toBe(want));
});

describe('historyStats', () => {
  const cases: { what: string; in: (number | null)[] | undefined; want: Omit<import('./model').History, 'values'> | null; len?: number }[] = [
    { what: 'nothing', in: undefined, want: null },
    { what: 'a single value', in: [40], want: null },
    { what: 'two values', in: [40, 61], want: { min: 40, avg: 51, max: 61, loss: 0 } },
    { what: 'timeouts count as loss only', in: [null, 100, null, 200], want: { min: 100, avg: 150, max: 200, loss: 50 } },
    { what: 'all lost', in: [null, null], want: { min: 0, avg: 0, max: 0, loss: 100 } },
    // Only the last 20: the early 1000s drop out.
    { what: 'the last twenty', in: [1000, 1000, ...Array<number>(20).fill(10)], want: { min: 10, avg: 10, max: 10, loss: 0 }, len: 20 },
  ];
  for (const c of cases) {
    it(c.what, () => {
      const h = historyStats(c.in);
      if (c.want === null) expect(h).toBeNull();
      else {
        expect(h).toMatchObject(c.want);
        if (c.len) expect(h!.values.length).toBe(c.len);
      }
    });
  }
});
