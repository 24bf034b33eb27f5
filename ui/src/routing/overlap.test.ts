import { describe, expect, it } from 'vitest';
import { covers, overlapReports, parseEntry, shownReports, type Report } from './overlap';

describe('parseEntry', () => {
  const cases: { line: string; want: string | null }[] = [
    { line: '', want: null },
    { line: '   ', want: null },
    { line: '# example.com', want: null },
    { line: 'geosite:youtube', want: null },
    { line: 'GEOIP:ru', want: null },
    { line: 'ext:custom.dat:list', want: null },
    { line: 'regexp:^ad[0-9]+\\.', want: 'regexp' },
    { line: 'regexp:(unclosed', want: null },
    { line: 'keyword:track', want: 'keyword:track' },
    { line: 'keyword:', want: null },
    { line: 'full:WWW.Example.com.', want: 'full:www.example.com' },
    { line: '10.0.0.0/8', want: 'ip4:167772160/8' },
    { line: '10.1.2.3/8', want: 'ip4:167772160/8' },
    { line: '192.0.2.1', want: 'ip4:3221225985/32' },
    { line: '256.0.0.1/8', want: null },
    { line: '10.0.0.0/33', want: null },
    { line: '10.0.0.0/0008', want: null },
    { line: '2001:db8::/32', want: 'ip6/32' },
    { line: '2001:db8::1', want: 'ip6/128' },
    { line: '2001:db8::1::2', want: null },
    { line: '2001:db8::/129', want: null },
    { line: 'Domain:Example.ORG', want: 'domain:example.org' },
    { line: '*.example.org', want: 'domain:example.org' },
    { line: '.example.org.', want: 'domain:example.org' },
    { line: 'localhost', want: null },
    { line: 'exa mple.org', want: null },
    { line: 'https://example.org/', want: null },
  ];
  const show = (line: string): string | null => {
    const e = parseEntry(line);
    if (!e) return null;
    if (e.kind === 'ip') return e.v6 ? `ip6/${e.bits}` : `ip4:${e.net}/${e.bits}`;
    if (e.kind === 'regexp') return 'regexp';
    return `${e.kind}:${e.value}`;
  };
  for (const c of cases) it(JSON.stringify(c.line), () => expect(show(c.line)).toBe(c.want));
});

describe('covers', () => {
  const cases: { a: string; b: string; want: boolean }[] = [
    { a: 'example.org', b: 'mail.example.org', want: true },
    { a: 'example.org', b: 'example.org', want: true },
    { a: 'example.org', b: 'badexample.org', want: false },
    { a: 'mail.example.org', b: 'example.org', want: false },
    { a: 'example.org', b: 'full:www.example.org', want: true },
    { a: 'full:example.org', b: 'full:example.org', want: true },
    // A full name never covers a domain entry: the domain also matches its subdomains.
    { a: 'full:example.org', b: 'example.org', want: false },
    { a: 'keyword:ample', b: 'sub.example.org', want: true },
    { a: 'keyword:ample', b: 'full:example.org', want: true },
    { a: 'keyword:zzz', b: 'example.org', want: false },
    // A pattern covers a domain only when it also matches its subdomains.
    { a: 'regexp:example\\.org$', b: 'example.org', want: true },
    { a: 'regexp:^example\\.org$', b: 'example.org', want: false },
    { a: 'regexp:^example\\.org$', b: 'full:example.org', want: true },
    { a: 'example.org', b: 'keyword:example', want: false },
    { a: '10.0.0.0/8', b: '10.1.0.0/16', want: true },
    { a: '10.1.0.0/16', b: '10.0.0.0/8', want: false },
    { a: '10.0.0.0/8', b: '11.0.0.0/16', want: false },
    { a: '10.0.0.0/8', b: '10.200.3.4', want: true },
    { a: '0.0.0.0/0', b: '203.0.113.7', want: true },
    { a: '2001:db8::/32', b: '2001:db8:1::/48', want: true },
    { a: '2001:db8::/32', b: '2001:db9::/48', want: false },
    { a: '::/0', b: '10.0.0.0/8', want: false },
    { a: '10.0.0.0/8', b: 'example.org', want: false },
  ];
  for (const c of cases)
    it(`${c.a} covers ${c.b}: ${c.want}`, () => expect(covers(parseEntry(c.a)!, parseEntry(c.b)!)).toBe(c.want));
});

describe('overlapReports', () => {
  type Short = [Report['kind'], Report['list'], number, string, Report['byList']];
  const cases: { name: string; direct: string; proxy: string; want: Short[] }[] = [
    {
      name: 'a direct entry under a proxy domain is shadowed',
      direct: 'mail.example.org',
      proxy: 'example.org',
      want: [['shadowed', 'direct', 1, 'example.org', 'proxy']],
    },
    {
      name: 'a narrower network after a wider one is redundant',
      direct: '10.0.0.0/8\n10.1.0.0/16',
      proxy: '',
      want: [['redundant', 'direct', 2, '10.0.0.0/8', 'direct']],
    },
    {
      name: 'a narrower network before a wider one is reported too',
      direct: '10.1.0.0/16\n10.0.0.0/8',
      proxy: '',
      want: [['redundant', 'direct', 1, '10.0.0.0/8', 'direct']],
    },
    {
      name: 'of two equal entries only the second is reported',
      direct: '',
      proxy: 'example.org\nEXAMPLE.org',
      want: [['redundant', 'proxy', 2, 'example.org', 'proxy']],
    },
    {
      name: 'a proxy list entry is never shadowed by the direct list',
      direct: 'example.org',
      proxy: 'mail.example.org',
      want: [],
    },
    {
      name: 'the proxy list is looked at before the direct one',
      direct: 'example.org\nmail.example.org',
      proxy: 'keyword:mail',
      want: [
        ['shadowed', 'direct', 2, 'keyword:mail', 'proxy'],
      ],
    },
    {
      name: 'line numbers count blank lines and comments; invalid patterns are skipped',
      direct: '# mine\n\nregexp:(\nfull:a.example.org',
      proxy: 'regexp:example',
      want: [['shadowed', 'direct', 4, 'regexp:example', 'proxy']],
    },
    {
      name: 'IPv6 prefixes',
      direct: '2001:db8:5::/48',
      proxy: '2001:db8::/32\n2001:db8::1',
      want: [
        ['redundant', 'proxy', 2, '2001:db8::/32', 'proxy'],
        ['shadowed', 'direct', 1, '2001:db8::/32', 'proxy'],
      ],
    },
    {
      name: 'geo entries are not analysed',
      direct: 'geosite:youtube',
      proxy: 'geosite:youtube',
      want: [],
    },
  ];
  for (const c of cases)
    it(c.name, () =>
      expect(overlapReports(c.direct, c.proxy).map((r): Short => [r.kind, r.list, r.line, r.by, r.byList])).toEqual(c.want),
    );

  it('lists at most eight and counts the rest', () => {
    const direct = Array.from({ length: 11 }, (_, i) => `h${i}.example.org`).join('\n');
    const all = overlapReports(direct, 'example.org');
    expect(all).toHaveLength(11);
    const { shown, more } = shownReports(all);
    expect(shown.map((r) => r.line)).toEqual([1, 2, 3, 4, 5, 6, 7, 8]);
    expect(more).toBe(3);
    expect(shownReports(all.slice(0, 8)).more).toBe(0);
  });
});
