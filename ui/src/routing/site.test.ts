import { describe, expect, it } from 'vitest';
import { coveringEntry, dnsLines, factLines, noteLines, probeLines, reasonLine, type Line, type Rule } from './site';

const rule = (r: Partial<Rule>): Rule => ({ field: 'domain', entry: null, outboundTag: 'proxy', ...r });

describe('reasonLine', () => {
  const cases: { name: string; rule: Partial<Rule>; want: Line }[] = [
    { name: 'no rule matched', rule: { field: 'default', ruleIndex: null }, want: { key: 'site.reason.default' } },
    {
      name: "the user's list, shown without domain:",
      rule: { field: 'domain', entry: 'domain:example.org', custom: true },
      want: { key: 'site.reason.custom', vars: { entry: 'example.org' } },
    },
    {
      name: 'matched by a resolved address',
      rule: { field: 'ip', entry: 'geoip:ru', byResolvedIp: true, matchedIp: '203.0.113.7' },
      want: { key: 'site.reason.byIp', vars: { ip: '203.0.113.7', entry: 'geoip:ru' } },
    },
    { name: 'a domain rule of the mode', rule: { field: 'domain', entry: 'geosite:category-ru' }, want: { key: 'site.reason.match' } },
    { name: 'an address rule of the mode', rule: { field: 'ip', entry: 'geoip:private' }, want: { key: 'site.reason.match' } },
    { name: 'a port rule', rule: { field: 'port' }, want: { key: 'site.reason.port' } },
    { name: 'a rule for every connection', rule: { field: 'network' }, want: { key: 'site.reason.catchAll' } },
    { name: 'a rule for an inbound', rule: { field: 'inbound' }, want: { key: 'site.reason.catchAll' } },
  ];
  for (const c of cases) it(c.name, () => expect(reasonLine(rule(c.rule))).toEqual(c.want));
});

describe('factLines and noteLines', () => {
  const keys = (ls: Line[]) => ls.map((l) => (l.vars ? `${l.key} ${JSON.stringify(l.vars)}` : l.key));
  const cases: { name: string; rule: Partial<Rule>; facts: string[]; notes: string[] }[] = [
    {
      name: 'a numbered rule to an outbound, in a mode',
      rule: { ruleIndex: 0, outboundTag: 'direct', nodeName: 'Germany', mode: 'smart', split: 'off' },
      facts: ['site.rule.number {"n":1}', 'site.rule.outbound {"tag":"direct"}', 'site.rule.node {"name":"Germany"}', 'routing.smart'],
      notes: [],
    },
    {
      name: "a balancer of the provider's panel",
      rule: { ruleIndex: 4, outboundTag: 'best', balancer: true, mode: 'panel', panel: true },
      facts: ['site.rule.number {"n":5}', 'site.rule.balancer {"tag":"best"}', 'site.rule.panel'],
      notes: [],
    },
    {
      name: 'the default route has no number',
      rule: { field: 'default', ruleIndex: null, outboundTag: 'proxy', mode: 'global' },
      facts: ['site.rule.outbound {"tag":"proxy"}', 'routing.global'],
      notes: [],
    },
    {
      name: 'every note',
      rule: {
        ruleIndex: 2,
        loopback: ['chain-a', 'chain-b'],
        approximate: true,
        split: 'bypass',
        domainHidden: true,
        ipsIgnored: true,
        notes: [
          { index: 0, code: 'geo_missing', detail: 'geosite:nope' },
          { index: 3, code: 'protocol', detail: null },
        ],
      },
      facts: ['site.rule.number {"n":3}', 'site.rule.outbound {"tag":"proxy"}'],
      notes: [
        'site.rule.loopback {"chain":"chain-a → chain-b"}',
        'site.rule.approximate',
        'site.rule.split.bypass',
        'site.rule.domainHidden',
        'site.rule.ipsIgnored',
        'site.note.geo_missing {"n":1,"detail":"geosite:nope"}',
        'site.note.protocol {"n":4,"detail":""}',
      ],
    },
  ];
  for (const c of cases)
    it(c.name, () => {
      expect(keys(factLines(rule(c.rule)))).toEqual(c.facts);
      expect(keys(noteLines(rule(c.rule)))).toEqual(c.notes);
    });
});

describe('probe and DNS lines', () => {
  it('probes', () => {
    expect(probeLines({ outcome: 'ok', status: 200, ms: 84 })).toEqual([
      { key: 'site.status.ok' },
      { key: 'site.probe.ok', vars: { status: 200, ms: 84 } },
    ]);
    expect(probeLines({ outcome: 'not_connected' })[1]).toEqual({ key: 'site.probe.not_connected' });
    expect(probeLines({ outcome: 'failed', error: 'reset' })[1].key).toBe('site.error.reset');
    expect(probeLines({ outcome: 'failed', error: 'strange' })[1].key).toBe('site.error.other');
    expect(probeLines({ outcome: 'failed', error: null })[1].key).toBe('site.error.other');
  });

  const cases: { name: string; report: Parameters<typeof dnsLines>[0]; want: string[] }[] = [
    { name: 'addresses', report: { host: 'example.org', dns: { ips: ['192.0.2.1', '192.0.2.2'] } }, want: ['site.dns.ips 192.0.2.1, 192.0.2.2 ok'] },
    { name: 'an address given: no DNS lines', report: { host: '192.0.2.1', isIp: true, dns: { ips: ['192.0.2.1'] } }, want: [] },
    { name: 'a DNS error', report: { host: 'example.org', dns: { ips: [], error: 'not_found' } }, want: ['site.dns.not_found  warn'] },
    {
      name: 'a stub answer through the tunnel',
      report: { host: 'example.org', dns: { ips: ['0.0.0.0'], suspicion: 'stub', viaTunnel: true } },
      want: ['site.dns.stub 0.0.0.0 warn', 'site.dns.viaTunnel undefined ok'],
    },
  ];
  for (const c of cases)
    it(c.name, () => expect(dnsLines(c.report).map((l) => `${l.key} ${l.vars?.ips} ${l.warn ? 'warn' : 'ok'}`)).toEqual(c.want));
});

describe('coveringEntry', () => {
  const cases: { host: string; list: string[]; want: string }[] = [
    { host: 'www.example.org', list: ['geosite:youtube', 'domain:example.org'], want: 'example.org' },
    { host: 'example.org', list: ['example.org'], want: 'example.org' },
    { host: 'example.org', list: ['www.example.org'], want: 'example.org' },
    { host: 'badexample.org', list: ['example.org', 'badexample.org'], want: 'badexample.org' },
    { host: '192.0.2.1', list: ['192.0.2.1/32'], want: '192.0.2.1' },
    { host: 'new.example.net', list: [], want: 'new.example.net' },
  ];
  for (const c of cases) it(`${c.host} in ${c.list.join(',')}`, () => expect(coveringEntry(c.host, c.list)).toBe(c.want));
});
