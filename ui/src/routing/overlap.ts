// The overlap check of the user's two rule lists: an entry that an earlier rule already decides never
// takes effect. Proxy rules are applied before direct rules, so a proxy entry covering a direct one
// shadows it; within one list an entry covered by another is redundant.

export type ListName = 'direct' | 'proxy';

export type Entry =
  | { kind: 'domain'; value: string }
  | { kind: 'full'; value: string }
  | { kind: 'keyword'; value: string }
  | { kind: 'regexp'; re: RegExp }
  | { kind: 'ip'; v6: boolean; net: bigint; bits: number };

export interface Report {
  kind: 'shadowed' | 'redundant';
  entry: string;
  list: ListName;
  // 1-based, counted over the text's lines as the user sees them.
  line: number;
  by: string;
  byList: ListName;
}

export const MAX_REPORTS = 8;

function parseV4(text: string): bigint | null {
  const parts = text.split('.');
  if (parts.length !== 4) return null;
  let n = 0n;
  for (const p of parts) {
    if (!/^\d{1,3}$/.test(p)) return null;
    const v = Number(p);
    if (v > 255) return null;
    n = (n << 8n) | BigInt(v);
  }
  return n;
}

function parseV6(text: string): bigint | null {
  if (!/^[0-9a-f:]+$/i.test(text)) return null;
  const halves = text.split('::');
  if (halves.length > 2) return null;
  const groups = (s: string) => (s === '' ? [] : s.split(':'));
  const head = groups(halves[0]);
  const tail = halves.length === 2 ? groups(halves[1]) : [];
  const all = [...head, ...tail];
  if (all.some((g) => !/^[0-9a-f]{1,4}$/i.test(g))) return null;
  if (halves.length === 1 ? all.length !== 8 : all.length > 7) return null;
  const full = [...head, ...Array(8 - all.length).fill('0'), ...tail];
  let n = 0n;
  for (const g of full) n = (n << 16n) | BigInt(parseInt(g, 16));
  return n;
}

function cut(net: bigint, bits: number, width: number): bigint {
  const shift = BigInt(width - bits);
  return (net >> shift) << shift;
}

function parseIp(text: string): Entry | null {
  const m = /^([^/]+)(?:\/(\d{1,3}))?$/.exec(text);
  if (!m) return null;
  const v4 = parseV4(m[1]);
  const v6 = v4 === null && m[1].includes(':') ? parseV6(m[1]) : null;
  if (v4 === null && v6 === null) return null;
  const width = v4 !== null ? 32 : 128;
  const bits = m[2] === undefined ? width : Number(m[2]);
  if (bits > width) return null;
  return { kind: 'ip', v6: v4 === null, net: cut((v4 ?? v6)!, bits, width), bits };
}

// One line of a list, or null when the line is not analysed (comments, geo and external lists,
// invalid patterns and anything unrecognised).
export function parseEntry(line: string): Entry | null {
  const text = line.trim();
  if (text === '' || text.startsWith('#')) return null;
  const lower = text.toLowerCase();
  if (lower.startsWith('geosite:') || lower.startsWith('geoip:') || lower.startsWith('ext:')) return null;
  if (lower.startsWith('regexp:')) {
    const pattern = text.slice(7);
    if (pattern === '') return null;
    try {
      return { kind: 'regexp', re: new RegExp(pattern) };
    } catch {
      return null;
    }
  }
  if (lower.startsWith('keyword:')) {
    const word = lower.slice(8);
    return word === '' ? null : { kind: 'keyword', value: word };
  }
  if (lower.startsWith('full:')) {
    const name = lower.slice(5).replace(/\.$/, '');
    return name === '' ? null : { kind: 'full', value: name };
  }
  const ip = parseIp(text);
  if (ip) return ip;
  let d = lower;
  if (d.startsWith('domain:')) d = d.slice(7);
  if (d.startsWith('*.')) d = d.slice(2);
  else if (d.startsWith('.')) d = d.slice(1);
  d = d.replace(/\.$/, '');
  if (!/^[a-z0-9_.-]+$/.test(d) || !d.includes('.')) return null;
  return { kind: 'domain', value: d };
}

export function covers(a: Entry, b: Entry): boolean {
  if (a.kind === 'ip' || b.kind === 'ip') {
    if (a.kind !== 'ip' || b.kind !== 'ip' || a.v6 !== b.v6 || a.bits > b.bits) return false;
    return cut(b.net, a.bits, a.v6 ? 128 : 32) === a.net;
  }
  if (b.kind !== 'domain' && b.kind !== 'full') return false;
  const s = b.value;
  switch (a.kind) {
    case 'domain':
      return s === a.value || s.endsWith('.' + a.value);
    case 'full':
      return b.kind === 'full' && s === a.value;
    case 'keyword':
      return s.includes(a.value);
    case 'regexp':
      return a.re.test(s) && (b.kind === 'full' || a.re.test('x.' + s));
  }
  return false;
}

interface Item {
  entry: Entry;
  text: string;
  line: number;
  list: ListName;
}

function items(text: string, list: ListName): Item[] {
  const out: Item[] = [];
  text.split('\n').forEach((raw, i) => {
    const entry = parseEntry(raw);
    if (entry) out.push({ entry, text: raw.trim(), line: i + 1, list });
  });
  return out;
}

// The first entry of `same` that covers `it`: an entry of the same list counts when it stands
// earlier, or later without being covered back (two equal entries report only the second).
function coveredInList(it: Item, same: Item[]): Item | null {
  for (const other of same) {
    if (other === it || !covers(other.entry, it.entry)) continue;
    if (other.line < it.line || !covers(it.entry, other.entry)) return other;
  }
  return null;
}

export function overlapReports(directText: string, proxyText: string): Report[] {
  const direct = items(directText, 'direct');
  const proxy = items(proxyText, 'proxy');
  const out: Report[] = [];
  const report = (it: Item, by: Item) =>
    out.push({
      kind: by.list === it.list ? 'redundant' : 'shadowed',
      entry: it.text,
      list: it.list,
      line: it.line,
      by: by.text,
      byList: by.list,
    });
  for (const it of proxy) {
    const by = coveredInList(it, proxy);
    if (by) report(it, by);
  }
  for (const it of direct) {
    const by = proxy.find((p) => covers(p.entry, it.entry)) ?? coveredInList(it, direct);
    if (by) report(it, by);
  }
  return out;
}

// What is listed: at most MAX_REPORTS, and how many more there are.
export function shownReports(all: Report[]): { shown: Report[]; more: number } {
  return { shown: all.slice(0, MAX_REPORTS), more: Math.max(0, all.length - MAX_REPORTS) };
}
