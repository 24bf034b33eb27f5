// The connections list: rows as the program sends them, how they are shown, filtered, counted and
// kept in place while the user looks at one of them.

export type Route = 'proxy' | 'direct' | 'block';
export const ROUTES: readonly Route[] = ['proxy', 'direct', 'block'];

export interface Conn {
  host: string;
  port: number;
  // Unknown: null, absent or empty alike.
  process: string | null;
  route: Route;
  count: number;
  lastSeen: number;
}

// Anything the program sends, made into rows; a route other than proxy and direct reads block.
export function readConnections(answer: unknown): Conn[] {
  if (!Array.isArray(answer)) return [];
  const out: Conn[] = [];
  for (const r of answer) {
    if (!r || typeof r !== 'object') continue;
    const o = r as Record<string, unknown>;
    if (typeof o.host !== 'string') continue;
    const route: Route = o.route === 'proxy' || o.route === 'direct' ? o.route : 'block';
    out.push({
      host: o.host,
      port: Number(o.port) || 0,
      process: typeof o.process === 'string' && o.process !== '' ? o.process : null,
      route,
      count: Number(o.count) || 0,
      lastSeen: Number(o.lastSeen) || 0,
    });
  }
  return out;
}

// An entry is its host and its process.
export function connKey(c: Pick<Conn, 'host' | 'process'>): string {
  return `${c.host}\u0000${c.process ?? ''}`;
}

// "host:port", with brackets around an IPv6 address.
export function formatAddress(host: string, port: number): string {
  const bare = host.startsWith('[') && host.endsWith(']') ? host.slice(1, -1) : host;
  return bare.includes(':') ? `[${bare}]:${port}` : `${bare}:${port}`;
}

// While frozen the rows keep the positions they had; rows that are new are appended and rows the
// answer no longer holds drop out. Otherwise the answer's own order (newest first) shows.
export function arrange(shown: readonly Conn[], answer: readonly Conn[], frozen: boolean): Conn[] {
  if (!frozen) return [...answer];
  const byKey = new Map(answer.map((c) => [connKey(c), c]));
  const out: Conn[] = [];
  const placed = new Set<string>();
  for (const old of shown) {
    const k = connKey(old);
    const now = byKey.get(k);
    if (now && !placed.has(k)) {
      out.push(now);
      placed.add(k);
    }
  }
  for (const c of answer) {
    const k = connKey(c);
    if (!placed.has(k)) {
      out.push(c);
      placed.add(k);
    }
  }
  return out;
}

export type RouteFilter = 'all' | Route;

export function matches(c: Conn, route: RouteFilter, search: string): boolean {
  if (route !== 'all' && c.route !== route) return false;
  const q = search.trim().toLowerCase();
  if (!q) return true;
  return c.host.toLowerCase().includes(q) || (c.process ?? '').toLowerCase().includes(q);
}

export function routeCounts(list: readonly Conn[]): Record<RouteFilter, number> {
  const counts: Record<RouteFilter, number> = { all: list.length, proxy: 0, direct: 0, block: 0 };
  for (const c of list) counts[c.route]++;
  return counts;
}

// Rows are rendered in groups of this many, each re-rendered only when one of its rows changes.
export const GROUP = 50;

export function groups<T>(list: readonly T[], size = GROUP): T[][] {
  const out: T[][] = [];
  for (let i = 0; i < list.length; i += size) out.push(list.slice(i, i + size));
  return out;
}

export function sameRows(a: readonly Conn[], b: readonly Conn[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    const x = a[i];
    const y = b[i];
    if (x === y) continue;
    if (x.host !== y.host || x.port !== y.port || x.process !== y.process || x.route !== y.route || x.count !== y.count || x.lastSeen !== y.lastSeen)
      return false;
  }
  return true;
}

// How long ago, as the dictionary's "time" texts name it.
export function since(lastSeen: number, now: number): { key: string; count?: number } {
  const s = Math.max(0, Math.floor((now - lastSeen) / 1000));
  if (s < 60) return { key: 'time.justNow' };
  const m = Math.floor(s / 60);
  if (m < 60) return { key: 'time.minutes', count: m };
  return { key: 'time.hours', count: Math.floor(m / 60) };
}
