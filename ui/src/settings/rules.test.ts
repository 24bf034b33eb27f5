/// <reference types="node" />
import { webcrypto } from 'node:crypto';
import { describe, expect, it, vi } from 'vitest';
import {
  PASSWORD_ALPHABET,
  addCustomServer,
  filterLicences,
  licenceBadges,
  hostIsIp,
  intervalInput,
  intervalValue,
  killSwitchChange,
  maskedUrl,
  mtuValue,
  newLanPassword,
  pingUrlValid,
  portsApplicable,
  presetGroups,
  removeCustomServer,
  serverLabel,
  shownTab,
  splitDomains,
  strayServer,
  transportOf,
  visibleTabs,
  type DnsPreset,
  type DnsSettings,
  type Tab,
} from './rules';

describe('tabs', () => {
  it('shows DNS and ping only with advanced settings', () => {
    expect(visibleTabs(true)).toEqual(['general', 'subscription', 'connection', 'dns', 'ping', 'about']);
    expect(visibleTabs(false)).toEqual(['general', 'subscription', 'connection', 'about']);
  });
  const cases: { tab: Tab; advanced: boolean; shown: Tab }[] = [
    { tab: 'dns', advanced: false, shown: 'general' },
    { tab: 'ping', advanced: false, shown: 'general' },
    { tab: 'dns', advanced: true, shown: 'dns' },
    { tab: 'about', advanced: false, shown: 'about' },
    { tab: 'connection', advanced: false, shown: 'connection' },
  ];
  it.each(cases)('$tab with advanced $advanced shows $shown', ({ tab, advanced, shown }) => {
    expect(shownTab(tab, advanced)).toBe(shown);
  });
});

describe('refresh interval', () => {
  const cases: { text: string; saved: number | null }[] = [
    { text: '200', saved: 168 },
    { text: '168', saved: 168 },
    { text: '169', saved: 168 },
    { text: '0', saved: null },
    { text: '', saved: null },
    { text: '  ', saved: null },
    { text: '1', saved: 1 },
    { text: '007', saved: 7 },
    { text: '1.5', saved: null },
    { text: '-3', saved: null },
  ];
  it.each(cases)('"$text" saves $saved', ({ text, saved }) => {
    expect(intervalValue(text)).toBe(saved);
  });
  it('keeps at most three digits while typing', () => {
    expect(intervalInput('12a34')).toBe('123');
    expect(intervalInput('x')).toBe('');
  });
});

describe('ports', () => {
  const saved = { socks: 10808, http: 10809 };
  const cases: { socks: string; http: string; ok: boolean }[] = [
    { socks: '10808', http: '10808', ok: false },
    { socks: '80', http: '10809', ok: false },
    { socks: '10808', http: '80', ok: false },
    { socks: '10810', http: '10811', ok: true },
    { socks: '10808', http: '10809', ok: false }, // unchanged
    { socks: '1024', http: '65535', ok: true },
    { socks: '1023', http: '10809', ok: false },
    { socks: '10808', http: '65536', ok: false },
    { socks: '', http: '10809', ok: false },
  ];
  it.each(cases)('$socks and $http: applicable $ok', ({ socks, http, ok }) => {
    expect(portsApplicable(socks, http, saved)).toBe(ok);
  });
});

describe('MTU', () => {
  it.each([
    ['1280', 1280],
    ['9000', 9000],
    ['1279', null],
    ['9001', null],
    ['', null],
  ] as const)('%s gives %s', (text, v) => {
    expect(mtuValue(text)).toBe(v);
  });
});

describe('LAN password', () => {
  const bytesOf = (list: number[]) => {
    let i = 0;
    return () => list[i++ % list.length];
  };
  it('draws a byte of 224 or more again', () => {
    const p = newLanPassword(bytesOf([224, 0]));
    expect(p[0]).toBe('a');
    expect(p).toBe('a'.repeat(16));
  });
  it('maps bytes below 224 to alphabet index byte mod 56', () => {
    expect(newLanPassword(bytesOf([55]))).toBe('9'.repeat(16));
    expect(newLanPassword(bytesOf([56]))).toBe('a'.repeat(16));
    expect(newLanPassword(bytesOf([223]))).toBe('9'.repeat(16));
    expect(newLanPassword(bytesOf([255, 250, 1]))[0]).toBe('b');
  });
  it('makes 16 characters of the alphabet from the system source', () => {
    // Debian 12's Node 18 has Web Crypto as a module only; the window and a newer Node as a global.
    if (!('crypto' in globalThis)) vi.stubGlobal('crypto', webcrypto);
    try {
      const p = newLanPassword();
      expect(p).toHaveLength(16);
      for (const ch of p) expect(PASSWORD_ALPHABET).toContain(ch);
    } finally {
      vi.unstubAllGlobals();
    }
  });
  it('draws every character equally often over a full cycle of bytes', () => {
    let b = 0;
    const counts = new Map<string, number>();
    // 224 passwords of 16 take 16 full cycles of the 224 accepted bytes.
    for (let i = 0; i < 224; i++) {
      for (const ch of newLanPassword(() => b++ % 256)) counts.set(ch, (counts.get(ch) ?? 0) + 1);
    }
    expect(counts.size).toBe(56);
    expect(new Set(counts.values()).size).toBe(1);
  });
});

describe('masked subscription link', () => {
  it.each([
    ['https://sub.example.com/s/abc?token=1', 'https://sub.example.com/••••••'],
    ['https://sub.example.com:8443/x', 'https://sub.example.com:8443/••••••'],
    ['http://203.0.113.7/sub', 'http://203.0.113.7/••••••'],
    ['not a link', '••••••'],
    ['', '••••••'],
  ])('%s → %s', (url, shown) => {
    expect(maskedUrl(url)).toBe(shown);
  });
});

describe('small fields', () => {
  it.each([
    ['http://cp.cloudflare.com/generate_204', true],
    ['HTTPS://example.com', true],
    ['https://', false],
    ['ftp://example.com', false],
    ['https://exa mple.com', false],
  ] as const)('ping URL %s valid %s', (url, ok) => {
    expect(pingUrlValid(url)).toBe(ok);
  });
  it('splits custom domains at whitespace and commas', () => {
    expect(splitDomains(' a.com, b.com\nc.com,,  ')).toEqual(['a.com', 'b.com', 'c.com']);
    expect(splitDomains('')).toEqual([]);
  });
  it('turns strict mode off with the kill switch in one change', () => {
    expect(killSwitchChange({ killSwitch: true, strictKillSwitch: true, x: 1 }, false)).toEqual({ killSwitch: false, strictKillSwitch: false, x: 1 });
    expect(killSwitchChange({ killSwitch: false, strictKillSwitch: false }, true)).toEqual({ killSwitch: true, strictKillSwitch: false });
  });
});

const presets: DnsPreset[] = [
  { id: 'cf-doh', role: 'remote', name: 'Cloudflare', note: null, address: 'https://1.1.1.1/dns-query' },
  { id: 'cf-udp', role: 'remote', name: 'Cloudflare', note: null, address: '1.1.1.1' },
  { id: 'q9-tcp', role: 'remote', name: 'Quad9', note: 'safe', address: 'tcp://9.9.9.9' },
  { id: 'q9-udp', role: 'remote', name: 'Quad9', note: 'safe', address: '9.9.9.9' },
  { id: 'q9-doh', role: 'remote', name: 'Quad9', note: 'safe', address: 'https://dns.quad9.net/dns-query' },
  { id: 'ya', role: 'direct', name: 'Yandex', note: 'fast', address: '77.88.8.8' },
  { id: 'ya-doh', role: 'direct', name: 'Yandex', note: 'fast', address: 'https://77.88.8.8/dns-query' },
  { id: 'g', role: 'direct', name: 'Google', note: null, address: '8.8.8.8' },
];

describe('DNS picker', () => {
  it.each([
    ['https://dns.example/dns-query', 'DoH'],
    ['  HTTPS://x', 'DoH'],
    ['tcp://9.9.9.9', 'TCP'],
    ['TCP://9.9.9.9:53', 'TCP'],
    ['9.9.9.9', 'UDP'],
    ['udp://9.9.9.9', 'UDP'],
  ])('%s is %s', (a, tr) => {
    expect(transportOf(a)).toBe(tr);
  });

  it.each([
    ['192.0.2.1', true],
    ['192.0.2.1:53', true],
    ['udp://192.0.2.1:5353', true],
    ['https://192.0.2.1/dns-query', true],
    ['[2001:db8::1]:53', true],
    ['https://[2001:db8::1]/dns-query', true],
    ['2001:db8::1', true],
    ['https://dns.example/dns-query', false],
    ['dns.example:53', false],
    ['dns.example', false],
    ['tcp://dns.example', false],
    ['192.0.2.256', false],
  ])('%s has an IP host: %s', (a, ip) => {
    expect(hostIsIp(a)).toBe(ip);
  });

  it('groups the role’s presets by name with variants in transport order', () => {
    const groups = presetGroups(presets, 'remote');
    expect(groups.map((g) => g.name)).toEqual(['Cloudflare', 'Quad9']);
    expect(groups[1].note).toBe('safe');
    expect(groups[1].variants.map((v) => v.id)).toEqual(['q9-doh', 'q9-udp', 'q9-tcp']);
    expect(presetGroups(presets, 'direct').map((g) => g.name)).toEqual(['Yandex', 'Google']);
  });

  const dns: DnsSettings = { remote: 'https://1.1.1.1/dns-query', direct: '192.0.2.53', autoSwitch: true, custom: ['192.0.2.53', 'https://dns.example/dns-query'] };
  const removals: { what: string; remove: string; from: DnsSettings; want: Partial<DnsSettings> }[] = [
    { what: 'the current direct server', remove: '192.0.2.53', from: dns, want: { direct: '77.88.8.8', remote: dns.remote, custom: ['https://dns.example/dns-query'] } },
    { what: 'an unused entry', remove: 'https://dns.example/dns-query', from: dns, want: { direct: '192.0.2.53', remote: dns.remote, custom: ['192.0.2.53'] } },
    {
      what: 'the current remote server',
      remove: 'https://dns.example/dns-query',
      from: { ...dns, remote: 'https://dns.example/dns-query' },
      want: { remote: 'https://1.1.1.1/dns-query', direct: '192.0.2.53' },
    },
    {
      what: 'a server both roles use',
      remove: '192.0.2.53',
      from: { ...dns, remote: '192.0.2.53' },
      want: { remote: 'https://1.1.1.1/dns-query', direct: '77.88.8.8' },
    },
  ];
  it.each(removals)('removing $what', ({ remove, from, want }) => {
    expect(removeCustomServer(from, remove, presets)).toMatchObject(want);
  });

  it('adds a server once and selects it', () => {
    const once = addCustomServer(dns, '192.0.2.9', 'direct');
    expect(once.custom).toEqual([...dns.custom, '192.0.2.9']);
    expect(once.direct).toBe('192.0.2.9');
    expect(addCustomServer(once, '192.0.2.9', 'remote').custom).toEqual(once.custom);
  });

  it('labels presets and others', () => {
    expect(serverLabel('9.9.9.9', presets, 'remote')).toEqual({ kind: 'preset', name: 'Quad9', transport: 'UDP' });
    expect(serverLabel('192.0.2.53', presets, 'direct')).toEqual({ kind: 'custom', address: '192.0.2.53' });
  });

  it('finds a stored server that is neither a preset nor an own entry', () => {
    expect(strayServer({ ...dns, direct: '203.0.113.5' }, presets, 'direct')).toBe('203.0.113.5');
    expect(strayServer(dns, presets, 'direct')).toBeNull();
    expect(strayServer(dns, presets, 'remote')).toBeNull();
  });
});

describe('licences search', () => {
  const groups = [
    { id: 'cores', items: [] },
    { id: 'program', items: [{ name: 'libfmt9', version: '9', license: 'Expat', url: '', text: [] }] },
    { id: 'js', items: [{ name: 'preact', version: '10', license: 'MIT', url: '', text: [] }] },
  ];
  it.each([
    ['', ['program', 'js']],
    ['MIT', ['js']],
    ['FMT', ['program']],
    ['zzz', []],
  ])('"%s" keeps groups %j', (q, ids) => {
    expect(filterLicences(groups, q).map((g) => g.id)).toEqual(ids);
  });
});

describe('licence badges', () => {
  interface Case {
    license: string;
    shown: string[];
    more: number;
  }
  const cases: Case[] = [
    { license: 'MIT', shown: ['MIT'], more: 0 },
    { license: '', shown: [], more: 0 },
    { license: '  ', shown: [], more: 0 },
    { license: 'LGPL-2.1 or LGPL-3 or GPL-3', shown: ['LGPL-2.1 / LGPL-3 / GPL-3'], more: 0 },
    { license: 'LGPL-2+ and LGPL-2.1+ and Expat', shown: ['LGPL-2+', 'LGPL-2.1+'], more: 1 },
    {
      license: 'LGPL-2+ and LGPL-2.1+ and FSFULLR and CC0-1.0 and Janik-permissive and Iconv-PD and Mingw-PD and Old-GLib-Tests-permissive',
      shown: ['LGPL-2+', 'LGPL-2.1+'],
      more: 6,
    },
    { license: 'Expat with embedded exception', shown: ['Expat'], more: 0 },
    { license: '(MIT OR Apache-2.0)', shown: ['MIT / Apache-2.0'], more: 0 },
    { license: 'Apache-2.0 WITH LLVM-exception AND MIT', shown: ['Apache-2.0', 'MIT'], more: 0 },
    // A name that merely contains the letters of a conjunction stays whole.
    { license: 'Sandor-permissive', shown: ['Sandor-permissive'], more: 0 },
  ];
  it.each(cases)('$license', (c) => {
    const b = licenceBadges(c.license);
    expect(b.shown).toEqual(c.shown);
    expect(b.more).toBe(c.more);
    // No conjunction survives, in any case.
    for (const badge of b.all) expect(badge).not.toMatch(/\b(and|or|with)\b/i);
  });
});
