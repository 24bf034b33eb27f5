// What the locations list shows, as plain functions of the profile, the settings and the pings:
// sections, the pool the automatic choice draws from, search, sort, filters, the flat list of rows
// and headers, the key switcher's names and the subscription card's rules.
import type { NodeSummary } from '../generated/contract';
import { daysLeft } from '../format/figures';
import { brand } from '../brand';
import { ACHN_AUTO_TITLE, parseTitle } from './title';

export type { NodeSummary };

export type SortKind = 'default' | 'ping' | 'name' | 'country';
export const SORTS: SortKind[] = ['default', 'ping', 'name', 'country'];

export interface ListView {
  sort: SortKind;
  groupByCountry: boolean;
  hideUnavailable: boolean;
  hideMultiplied: boolean;
  transports: string[];
}

export type Pings = Record<string, number | null>;
type T = (key: string, values?: Record<string, string | number>) => string;

export function nodesOf(profile: unknown): NodeSummary[] {
  const nodes = (profile as { nodes?: unknown } | null)?.nodes;
  return Array.isArray(nodes) ? (nodes as NodeSummary[]) : [];
}

export function listView(settings: unknown): ListView {
  const l = ((settings as { locations?: Partial<ListView> } | null)?.locations ?? {}) as Partial<ListView>;
  return {
    sort: SORTS.includes(l.sort as SortKind) ? (l.sort as SortKind) : 'default',
    groupByCountry: l.groupByCountry === true,
    hideUnavailable: l.hideUnavailable === true,
    hideMultiplied: l.hideMultiplied === true,
    transports: Array.isArray(l.transports) ? l.transports.filter((x) => typeof x === 'string') : [],
  };
}

export function sectionOf(n: NodeSummary): string | null {
  if (n.local) return 'local';
  if (parseTitle(n.name).personal) return 'DEV';
  return n.section ?? null;
}

// The first non-empty of: shared servers, all but local, local ones not personal, everything.
export function serverPool(nodes: NodeSummary[]): NodeSummary[] {
  const personal = (n: NodeSummary) => parseTitle(n.name).personal;
  for (const keep of [
    (n: NodeSummary) => !n.local && !personal(n),
    (n: NodeSummary) => !n.local,
    (n: NodeSummary) => n.local && !personal(n),
  ]) {
    const pool = nodes.filter(keep);
    if (pool.length > 0) return pool;
  }
  return nodes;
}

// The lowest measured latency within the pool.
export function bestLocation(nodes: NodeSummary[], pings: Pings): { node: NodeSummary; ms: number } | null {
  let best: { node: NodeSummary; ms: number } | null = null;
  for (const n of serverPool(nodes)) {
    const ms = pings[n.id];
    if (typeof ms === 'number' && (!best || ms < best.ms)) best = { node: n, ms };
  }
  return best;
}

const LABELS: Record<string, string> = {
  vless: 'VLESS',
  vmess: 'VMess',
  trojan: 'Trojan',
  shadowsocks: 'Shadowsocks',
  reality: 'Reality',
  tls: 'TLS',
  xhttp: 'XHTTP',
  grpc: 'gRPC',
  ws: 'WS',
  httpupgrade: 'HTTPUpgrade',
  kcp: 'mKCP',
  wireguard: 'WireGuard',
  udp: 'UDP',
};

// null: not shown ("none", "raw" and empty values).
export function protocolLabel(value: string | null | undefined): string | null {
  const v = (value ?? '').trim();
  if (v === '' || v === 'none' || v === 'raw') return null;
  return LABELS[v.toLowerCase()] ?? v;
}

// Hysteria and WireGuard are told apart by protocol, everything else by transport.
export function transportFamily(n: NodeSummary): string {
  const p = (n.protocol ?? '').toLowerCase();
  if (p.startsWith('hysteria') || p === 'wireguard') return p;
  const t = (n.transport ?? '').toLowerCase();
  return t === 'raw' || t === 'tcp' || t === 'none' ? '' : t;
}

export function familyLabel(family: string): string {
  return protocolLabel(family) ?? 'TCP';
}

export function families(nodes: NodeSummary[]): string[] {
  const seen = new Set<string>();
  for (const n of nodes) seen.add(transportFamily(n));
  return [...seen];
}

const regionNames = new Map<string, Intl.DisplayNames | null>();
const countryCache = new Map<string, string>();

// The country's name in the language; the code itself where the runtime has no name for it.
export function countryName(code: string | null | undefined, lang: string): string {
  if (!code) return '';
  const key = lang + ':' + code;
  let name = countryCache.get(key);
  if (name !== undefined) return name;
  let names = regionNames.get(lang);
  if (names === undefined) {
    try {
      names = new Intl.DisplayNames([lang === 'en' ? 'en-GB' : 'ru-RU'], { type: 'region' });
    } catch {
      names = null;
    }
    regionNames.set(lang, names);
  }
  try {
    name = names?.of(code.toUpperCase()) ?? code.toUpperCase();
  } catch {
    name = code.toUpperCase();
  }
  countryCache.set(key, name);
  return name;
}

const collators = new Map<string, Intl.Collator>();
function collator(lang: string): Intl.Collator {
  let c = collators.get(lang);
  if (!c) collators.set(lang, (c = new Intl.Collator(lang === 'en' ? 'en-GB' : 'ru-RU', { sensitivity: 'base', numeric: true })));
  return c;
}

export function matchesSearch(n: NodeSummary, query: string, lang: string): boolean {
  const q = query.trim().toLowerCase();
  if (q === '') return true;
  if (n.name.toLowerCase().includes(q)) return true;
  if (!n.country) return false;
  return n.country.toLowerCase() === q || countryName(n.country, lang).toLowerCase().includes(q);
}

// A new array; ties keep the subscription order.
export function sortNodes(nodes: NodeSummary[], sort: SortKind, pings: Pings, lang: string): NodeSummary[] {
  const order = nodes.map((n, i) => ({ n, i }));
  const coll = collator(lang);
  const title = (n: NodeSummary) => parseTitle(n.name).title;
  let cmp: (a: { n: NodeSummary; i: number }, b: { n: NodeSummary; i: number }) => number;
  if (sort === 'ping') {
    const key = (n: NodeSummary) => {
      const v = pings[n.id];
      return typeof v === 'number' ? v : Infinity;
    };
    cmp = (a, b) => key(a.n) - key(b.n) || a.i - b.i;
  } else if (sort === 'name') {
    cmp = (a, b) => coll.compare(title(a.n), title(b.n)) || a.i - b.i;
  } else if (sort === 'country') {
    const c = (n: NodeSummary) => countryName(n.country, lang);
    cmp = (a, b) => {
      const ca = c(a.n);
      const cb = c(b.n);
      // Without a country last.
      if (!ca !== !cb) return ca ? -1 : 1;
      return coll.compare(ca, cb) || coll.compare(title(a.n), title(b.n)) || a.i - b.i;
    };
  } else {
    return nodes.slice();
  }
  return order.sort(cmp).map((x) => x.n);
}

export interface Filtered {
  shown: NodeSummary[];
  // Hidden by the filters (not by the search).
  hidden: number;
}

export function filterNodes(nodes: NodeSummary[], view: ListView, pings: Pings, query: string, lang: string): Filtered {
  const fams = new Set(view.transports);
  const shown: NodeSummary[] = [];
  let hidden = 0;
  for (const n of nodes) {
    const out =
      (view.hideUnavailable && pings[n.id] === null) ||
      (view.hideMultiplied && n.multiplier != null && n.multiplier !== 1) ||
      (fams.size > 0 && !fams.has(transportFamily(n)));
    if (out) hidden++;
    else if (matchesSearch(n, query, lang)) shown.push(n);
  }
  return { shown, hidden };
}

export function filtersActive(view: ListView): boolean {
  return view.groupByCountry || view.hideUnavailable || view.hideMultiplied || view.transports.length > 0;
}

export type Item =
  | { kind: 'auto' }
  | { kind: 'head'; key: string; title: string; count: number; country?: string; game?: boolean }
  | { kind: 'row'; node: NodeSummary; achnMark: boolean };

export interface BuildInput {
  nodes: NodeSummary[];
  view: ListView;
  favorites: string[];
  // The latencies the sort uses (those from before a running ping round).
  sortPings: Pings;
  // The current latencies (the filter on timeouts).
  pings: Pings;
  query: string;
  lang: string;
  t: T;
}

export interface Built {
  items: Item[];
  hidden: number;
  // Locations shown (rows other than the automatic one).
  shown: number;
}

const GAME = /игров|game/i;

// The rows in order: the automatic row, automatic-kind locations, favourites, then the groups.
export function buildItems(p: BuildInput): Built {
  const { shown: filtered, hidden } = filterNodes(p.nodes, p.view, p.pings, p.query, p.lang);
  const sorted = sortNodes(filtered, p.view.sort, p.sortPings, p.lang);
  const fav = new Set(p.favorites);
  const autos: NodeSummary[] = [];
  const favs: NodeSummary[] = [];
  const rest: NodeSummary[] = [];
  for (const n of sorted) {
    if (parseTitle(n.name).kind === 'auto') autos.push(n);
    else if (fav.has(n.id)) favs.push(n);
    else rest.push(n);
  }
  const items: Item[] = [];
  if (p.nodes.length > 0) items.push({ kind: 'auto' });
  const row = (node: NodeSummary, achnGroup = false): Item => ({
    kind: 'row',
    node,
    achnMark: !achnGroup && parseTitle(node.name).achn,
  });
  for (const n of autos) items.push(row(n));
  if (favs.length > 0) {
    items.push({ kind: 'head', key: 'favorites', title: p.t('sidebar.favorites'), count: favs.length });
    for (const n of favs) items.push(row(n));
  }
  if (p.view.groupByCountry) {
    const groups = new Map<string, NodeSummary[]>();
    for (const n of rest) {
      const k = n.country ? n.country.toLowerCase() : '';
      let g = groups.get(k);
      if (!g) groups.set(k, (g = []));
      g.push(n);
    }
    const coll = collator(p.lang);
    const keys = [...groups.keys()].sort((a, b) => {
      if (!a !== !b) return a ? -1 : 1;
      return coll.compare(countryName(a, p.lang), countryName(b, p.lang));
    });
    for (const k of keys) {
      const g = groups.get(k)!;
      const title = k ? countryName(k, p.lang) : p.t('sidebar.noCountry');
      items.push({ kind: 'head', key: 'country:' + k, title, count: g.length, country: k || undefined });
      for (const n of g) items.push(row(n));
    }
  } else {
    const groups = new Map<string | null, NodeSummary[]>();
    groups.set(null, []);
    for (const n of rest) {
      const s = sectionOf(n);
      let g = groups.get(s);
      if (!g) groups.set(s, (g = []));
      g.push(n);
    }
    // Unnamed first, then named sections as they first appear, then local, then personal.
    const named = [...groups.keys()].filter((k): k is string => k !== null && k !== 'local' && k !== 'DEV');
    const order: (string | null)[] = [null, ...named, 'local', 'DEV'];
    const sectionsExist = order.some((k) => k !== null && (groups.get(k)?.length ?? 0) > 0);
    for (const k of order) {
      const g = groups.get(k);
      if (!g || g.length === 0) continue;
      if (k === null) {
        const allAchn = g.every((n) => parseTitle(n.name).achn);
        const title = allAchn
          ? p.t('node.achn.title')
          : sectionsExist
            ? p.t('sidebar.main')
            : favs.length > 0 || autos.length > 0
              ? p.t('sidebar.all')
              : null;
        if (title !== null) items.push({ kind: 'head', key: 'section:', title, count: g.length });
        for (const n of g) items.push(row(n, allAchn));
      } else {
        const title = k === 'local' ? p.t('local.title') : k === 'DEV' ? p.t('sidebar.dev') : k;
        items.push({ kind: 'head', key: 'section:' + k, title, count: g.length, game: GAME.test(k) });
        for (const n of g) items.push(row(n));
      }
    }
  }
  return { items, hidden, shown: filtered.length };
}

// Names of the subscription keys as the switcher lists them: name, else title, else host; repeated
// names are numbered from 1 in list order.
export interface KeySummary {
  id: string;
  name?: string | null;
  title?: string | null;
  host?: string;
  active?: boolean;
  expire?: number | null;
  used?: number;
  total?: number | null;
  locations?: number;
  fetchedAt?: number;
  lastError?: string | null;
}

export function keyNames(keys: KeySummary[]): string[] {
  const base = keys.map((k) => k.name || k.title || k.host || '');
  const count = new Map<string, number>();
  for (const b of base) count.set(b, (count.get(b) ?? 0) + 1);
  const seen = new Map<string, number>();
  return base.map((b) => {
    if ((count.get(b) ?? 0) < 2) return b;
    const n = (seen.get(b) ?? 0) + 1;
    seen.set(b, n);
    return `${b} ${n}`;
  });
}

export function keyHint(k: KeySummary, now: number, t: T, plural: (key: string, n: number) => string): string {
  const parts: string[] = [];
  if (k.host) parts.push(k.host);
  if (!k.fetchedAt && !k.locations) parts.push(t('keys.notLoaded'));
  else parts.push(plural('m.key.locations', k.locations ?? 0));
  if (k.expire) {
    const d = daysLeft(k.expire, now);
    parts.push(d > 0 ? t('sub.daysShort', { count: d }) : t('m.key.expired'));
  }
  return parts.join(' · ');
}

// The subscription card's figures and which of its buttons show.
export interface Card {
  used: number;
  total: number;
  unlimited: boolean;
  // Share used, 0–100 (and beyond when over the limit).
  percent: number;
  // Width of the bar in percent: at least 2.
  bar: number;
  level: 'normal' | 'warn' | 'err';
  // Unix seconds, or null: no end date.
  expire: number | null;
  days: number | null;
  expired: boolean;
  daysLevel: 'normal' | 'warn';
  refill: number | null;
  topupUrl: string | null;
  renewUrl: string | null;
}

interface Meta {
  upload?: number | null;
  download?: number | null;
  total?: number | null;
  expire?: number | null;
  refillDate?: number | null;
  webPageUrl?: string | null;
  tarvel?: { renewUrl?: string | null; topupUrl?: string | null } | null;
}

// `full`: the full-size card (settings), which always offers renewal.
export function cardModel(meta: unknown, now: number, full: boolean): Card {
  const m = (meta ?? {}) as Meta;
  const used = (m.upload ?? 0) + (m.download ?? 0);
  const total = m.total ?? 0;
  const unlimited = !total;
  const percent = unlimited ? 0 : (used / total) * 100;
  const level = percent > 90 ? 'err' : percent > 75 ? 'warn' : 'normal';
  const expire = m.expire ? m.expire : null;
  const days = expire !== null ? daysLeft(expire, now) : null;
  const expired = days !== null && days <= 0;
  const soon = days !== null && days >= 1 && days <= 3;
  const topup = m.tarvel?.topupUrl || null;
  const renew = m.tarvel?.renewUrl || m.webPageUrl || brand.siteUrl;
  return {
    used,
    total,
    unlimited,
    percent,
    bar: unlimited ? 0 : Math.max(2, Math.min(100, percent)),
    level: unlimited ? 'normal' : level,
    expire,
    days,
    expired,
    daysLevel: soon ? 'warn' : 'normal',
    refill: !unlimited && m.refillDate ? m.refillDate : null,
    topupUrl: topup && !unlimited && percent >= 90 && !expired ? topup : null,
    renewUrl: expired || soon || full ? renew : null,
  };
}

// "Updated" times: just now, minutes, hours (under 48), else day and short month.
export function updatedText(at: number, now: number, t: T, plural: (key: string, n: number) => string, date: (ms: number) => string): string {
  const min = Math.floor(Math.max(0, now - at) / 60_000);
  if (min < 1) return t('time.justNow');
  if (min < 60) return plural('time.minutes', min);
  const h = Math.floor(min / 60);
  if (h < 48) return plural('time.hours', h);
  return date(at);
}

export { ACHN_AUTO_TITLE };

// The tooltip's chart: the last 20 values, their minimum, average and maximum, and the share lost.
export interface History {
  values: (number | null)[];
  min: number;
  avg: number;
  max: number;
  // Percent of the values that timed out, rounded.
  loss: number;
}

export function historyStats(all: (number | null)[] | undefined): History | null {
  const values = (all ?? []).slice(-20);
  if (values.length < 2) return null;
  const ok = values.filter((v): v is number => typeof v === 'number');
  const loss = Math.round(((values.length - ok.length) / values.length) * 100);
  if (ok.length === 0) return { values, min: 0, avg: 0, max: 0, loss };
  return {
    values,
    min: Math.min(...ok),
    avg: Math.round(ok.reduce((a, b) => a + b, 0) / ok.length),
    max: Math.max(...ok),
    loss,
  };
}
