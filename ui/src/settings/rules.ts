// The settings screen's rules, kept apart from the components so they can be checked on their own:
// which tabs show, what the typed fields save, the LAN password, the DNS picker's choices.
import type { DnsPreset, DnsSettings, Settings } from '../generated/contract';

export const TABS = ['general', 'subscription', 'connection', 'dns', 'ping', 'about'] as const;
export type Tab = (typeof TABS)[number];
const ADVANCED_TABS: ReadonlySet<Tab> = new Set(['dns', 'ping']);

// Below this width the tab row becomes a drop-down.
export const TAB_DROPDOWN_BELOW = 672;

export function visibleTabs(advanced: boolean): Tab[] {
  return TABS.filter((t) => advanced || !ADVANCED_TABS.has(t));
}

// The tab to show: one that disappeared (advanced turned off) gives way to the first.
export function shownTab(tab: Tab, advanced: boolean): Tab {
  return visibleTabs(advanced).includes(tab) ? tab : 'general';
}

// Accents this build offers, then the user's own colour.
export const ACCENTS = [
  { id: 'q58', color: '#fbbc05' },
  { id: 'mono', color: null },
  { id: 'violet', color: '#7c3aed' },
  { id: 'blue', color: '#2563eb' },
  { id: 'green', color: '#22c55e' },
  { id: 'amber', color: '#f97316' },
] as const;
export const DEFAULT_CUSTOM_ACCENT = '#14b8a6';

// Refresh interval in hours: digits only, at most three while typing.
export function intervalInput(text: string): string {
  return text.replace(/\D/g, '').slice(0, 3);
}

// What a committed interval saves: nothing usable leaves it to the provider (null); a week at most.
export function intervalValue(text: string): number | null {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  if (!Number.isInteger(n) || n < 1) return null;
  return Math.min(168, n);
}

export const DEFAULT_INTERVAL_HOURS = 12;

export function providerInterval(meta: unknown): number {
  const v = (meta as { updateIntervalHours?: unknown } | null)?.updateIntervalHours;
  return typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : DEFAULT_INTERVAL_HOURS;
}

export function portInput(text: string): string {
  return text.replace(/\D/g, '').slice(0, 5);
}

function port(text: string): number | null {
  if (!/^\d{1,5}$/.test(text)) return null;
  const n = Number(text);
  return n >= 1024 && n <= 65535 ? n : null;
}

// Both ports valid and different from each other.
export function portsValid(socks: string, http: string): boolean {
  const s = port(socks);
  const h = port(http);
  return s !== null && h !== null && s !== h;
}

export function portsApplicable(socks: string, http: string, saved: { socks: number; http: number }): boolean {
  return portsValid(socks, http) && (Number(socks) !== saved.socks || Number(http) !== saved.http);
}

export const MTU_PRESETS = [1500, 1420, 1380, 1280] as const;

export function mtuInput(text: string): string {
  return text.replace(/\D/g, '').slice(0, 4);
}

export function mtuValue(text: string): number | null {
  if (!/^\d{1,4}$/.test(text)) return null;
  const n = Number(text);
  return n >= 1280 && n <= 9000 ? n : null;
}

export const PASSWORD_ALPHABET = 'abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789';
export const PASSWORD_LENGTH = 16;
// The largest multiple of the alphabet's size below 256: bytes from here on would favour the
// first characters, so they are drawn again.
const PASSWORD_LIMIT = 256 - (256 % PASSWORD_ALPHABET.length);

export type ByteSource = () => number;

export function cryptoBytes(): ByteSource {
  let buf = new Uint8Array(0);
  let at = 0;
  return () => {
    if (at >= buf.length) {
      buf = new Uint8Array(64);
      crypto.getRandomValues(buf);
      at = 0;
    }
    return buf[at++];
  };
}

export function newLanPassword(next: ByteSource = cryptoBytes()): string {
  let out = '';
  while (out.length < PASSWORD_LENGTH) {
    const b = next() & 255;
    if (b >= PASSWORD_LIMIT) continue;
    out += PASSWORD_ALPHABET[b % PASSWORD_ALPHABET.length];
  }
  return out;
}

// "<scheme>//<host>/••••••": the link's secret part is never shown.
export function maskedUrl(url: string): string {
  const dots = '••••••';
  try {
    const u = new URL(url.trim());
    if (!u.host) return dots;
    return `${u.protocol}//${u.host}/${dots}`;
  } catch {
    return dots;
  }
}

export function pingUrlValid(text: string): boolean {
  return /^https?:\/\/\S+$/i.test(text);
}

export function splitDomains(text: string): string[] {
  return text.split(/[\s,]+/).filter((s) => s.length > 0);
}

export function sameList(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((v, i) => v === b[i]);
}

// Kill switch off takes strict mode with it, in the same save.
export function killSwitchChange<S extends Pick<Settings, 'killSwitch' | 'strictKillSwitch'>>(s: S, on: boolean): S {
  return on ? { ...s, killSwitch: true } : { ...s, killSwitch: false, strictKillSwitch: false };
}

export function toggleIn<T extends string>(list: readonly T[], id: T, on: boolean): T[] {
  const rest = list.filter((x) => x !== id);
  return on ? [...rest, id] : rest;
}

// --- DNS ---

export type { DnsPreset, DnsSettings };

export type DnsRole = 'remote' | 'direct';
export type Transport = 'DoH' | 'UDP' | 'TCP';
export const TRANSPORT_ORDER: Transport[] = ['DoH', 'UDP', 'TCP'];

export function transportOf(address: string): Transport {
  const a = address.trim().toLowerCase();
  if (a.startsWith('https')) return 'DoH';
  if (a.startsWith('tcp')) return 'TCP';
  return 'UDP';
}

const IPV4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;

// Whether the server's host is an IP address: the direct role cannot resolve a name first.
export function hostIsIp(address: string): boolean {
  let rest = address.trim();
  const scheme = rest.indexOf('://');
  if (scheme >= 0) rest = rest.slice(scheme + 3);
  const slash = rest.indexOf('/');
  if (slash >= 0) rest = rest.slice(0, slash);
  if (rest.startsWith('[')) return rest.includes(']');
  const colons = rest.split(':').length - 1;
  if (colons > 1) return true;
  const host = colons === 1 ? rest.slice(0, rest.indexOf(':')) : rest;
  return IPV4.test(host);
}

export function asPresets(list: unknown): DnsPreset[] {
  if (!Array.isArray(list)) return [];
  return list.filter(
    (p): p is DnsPreset =>
      !!p && typeof p === 'object' && typeof (p as DnsPreset).address === 'string' && typeof (p as DnsPreset).name === 'string',
  );
}

export interface PresetGroup {
  name: string;
  note: string | null;
  variants: DnsPreset[];
}

// The role's presets grouped by name in their first order, each group's variants in transport order.
export function presetGroups(presets: DnsPreset[], role: DnsRole): PresetGroup[] {
  const groups: PresetGroup[] = [];
  const byName = new Map<string, PresetGroup>();
  for (const p of presets) {
    if (p.role !== role) continue;
    let g = byName.get(p.name);
    if (!g) {
      g = { name: p.name, note: p.note ?? null, variants: [] };
      byName.set(p.name, g);
      groups.push(g);
    }
    if (!g.note && p.note) g.note = p.note;
    g.variants.push(p);
  }
  const rank = (p: DnsPreset) => TRANSPORT_ORDER.indexOf(transportOf(p.address));
  for (const g of groups) g.variants = g.variants.map((p, i) => ({ p, i })).sort((a, b) => rank(a.p) - rank(b.p) || a.i - b.i).map((x) => x.p);
  return groups;
}

export function hostOfAddress(address: string): string {
  let rest = address.trim();
  const scheme = rest.indexOf('://');
  if (scheme >= 0) rest = rest.slice(scheme + 3);
  const slash = rest.indexOf('/');
  return slash >= 0 ? rest.slice(0, slash) : rest;
}

export type ServerLabel = { kind: 'preset'; name: string; transport: Transport } | { kind: 'custom'; address: string };

export function serverLabel(address: string, presets: DnsPreset[], role: DnsRole): ServerLabel {
  const p = presets.find((x) => x.role === role && x.address === address) ?? presets.find((x) => x.address === address);
  return p ? { kind: 'preset', name: p.name, transport: transportOf(p.address) } : { kind: 'custom', address };
}

// Removing an own server: a role that used it falls back to its first preset.
export function removeCustomServer(dns: DnsSettings, address: string, presets: DnsPreset[]): DnsSettings {
  const next: DnsSettings = { ...dns, custom: dns.custom.filter((a) => a !== address) };
  for (const role of ['remote', 'direct'] as const) {
    if (dns[role] !== address) continue;
    const first = presets.find((p) => p.role === role);
    if (first) next[role] = first.address;
  }
  return next;
}

// An added server joins the list once and becomes the role's server.
export function addCustomServer(dns: DnsSettings, address: string, role: DnsRole): DnsSettings {
  const custom = dns.custom.includes(address) ? dns.custom : [...dns.custom, address];
  return { ...dns, custom, [role]: address };
}

// The stored server when it is neither a preset nor an own entry (shown below the lists).
export function strayServer(dns: DnsSettings, presets: DnsPreset[], role: DnsRole): string | null {
  const a = dns[role];
  if (presets.some((p) => p.role === role && p.address === a)) return null;
  if (dns.custom.includes(a)) return null;
  return a;
}

export function asDns(v: unknown): DnsSettings {
  const d = (v ?? {}) as Partial<DnsSettings>;
  return {
    remote: typeof d.remote === 'string' ? d.remote : '',
    direct: typeof d.direct === 'string' ? d.direct : '',
    autoSwitch: d.autoSwitch !== false,
    custom: Array.isArray(d.custom) ? d.custom.filter((x): x is string => typeof x === 'string') : [],
  };
}

// --- Licences ---

export interface LicenceItem {
  name: string;
  version: string;
  license: string;
  url: string;
  text: number[];
}

export interface LicenceGroup {
  id: string;
  items: LicenceItem[];
}

export interface Licences {
  target: string;
  groups: LicenceGroup[];
  texts: string[];
}

export function parseLicences(v: unknown): Licences | null {
  if (!v || typeof v !== 'object') return null;
  const r = v as Record<string, unknown>;
  if (!Array.isArray(r.groups) || !Array.isArray(r.texts)) return null;
  const groups: LicenceGroup[] = [];
  for (const g of r.groups) {
    if (!g || typeof g !== 'object' || typeof g.id !== 'string' || !Array.isArray(g.items)) return null;
    groups.push({
      id: g.id,
      items: (g.items as unknown[])
        .filter((i): i is Record<string, unknown> => !!i && typeof i === 'object' && typeof (i as LicenceItem).name === 'string')
        .map((i) => ({
          name: String(i.name),
          version: typeof i.version === 'string' ? i.version : '',
          license: typeof i.license === 'string' ? i.license : '',
          url: typeof i.url === 'string' ? i.url : '',
          text: Array.isArray(i.text) ? i.text.filter((n): n is number => typeof n === 'number') : [],
        })),
    });
  }
  return { target: typeof r.target === 'string' ? r.target : '', groups, texts: r.texts.map((t) => String(t)) };
}

// Items whose name or licence holds the text, case-insensitive; groups left empty drop out.
export function filterLicences(groups: LicenceGroup[], query: string): LicenceGroup[] {
  const q = query.trim().toLowerCase();
  if (!q) return groups.filter((g) => g.items.length > 0);
  return groups
    .map((g) => ({ ...g, items: g.items.filter((i) => i.name.toLowerCase().includes(q) || i.license.toLowerCase().includes(q)) }))
    .filter((g) => g.items.length > 0);
}

export interface LicenceBadges {
  shown: string[];
  // Badges left out: counted as "+n".
  more: number;
  all: string[];
}

// The badges of a licence field. Debian's and npm's expressions ("A and B", "A or B",
// "X with Y exception", SPDX's upper-case forms) become the licence names alone, so that no English
// words show in either language: alternatives share one badge ("A / B"), an exception stays in the
// text. At most `max` badges, the rest counted.
export function licenceBadges(license: string, max = 2): LicenceBadges {
  const all = license
    .replace(/[()]/g, ' ')
    .split(/\s+and\s+/i)
    .map((term) =>
      term
        .split(/\s+or\s+/i)
        .map((name) => name.replace(/\s+with\s+.*$/i, '').trim())
        .filter((name) => name !== '')
        .join(' / '),
    )
    .filter((badge) => badge !== '');
  const shown = all.length > max ? all.slice(0, max) : all;
  return { shown, more: all.length - shown.length, all };
}
