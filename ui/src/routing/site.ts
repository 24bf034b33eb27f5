// What the site check shows: the answer of check_site turned into dictionary keys and their values.
// The component only looks the keys up.

export type Vars = Record<string, string | number>;
export interface Line {
  key: string;
  vars?: Vars;
  warn?: boolean;
}

export interface Probe {
  outcome?: string;
  status?: number | null;
  ms?: number | null;
  error?: string | null;
}

export interface RuleNote {
  index?: number;
  code?: string;
  detail?: string | null;
}

export interface Rule {
  ruleIndex?: number | null;
  field?: string;
  entry?: string | null;
  byResolvedIp?: boolean;
  matchedIp?: string | null;
  outboundTag?: string;
  balancer?: boolean;
  target?: string;
  loopback?: string[];
  notes?: RuleNote[];
  custom?: boolean;
  nodeName?: string;
  mode?: string;
  panel?: boolean;
  approximate?: boolean;
  split?: string;
  domainHidden?: boolean;
  ipsIgnored?: boolean;
}

export interface SiteReport {
  host: string;
  isIp?: boolean;
  dns?: { ips?: string[]; error?: string | null; suspicion?: string | null; viaTunnel?: boolean } | null;
  direct?: Probe | null;
  vpn?: Probe | null;
  rule?: Rule | null;
  ruleError?: string | null;
  verdict?: string | null;
  action?: string | null;
}

const PROBE_ERRORS = ['dns', 'timeout', 'reset', 'tls', 'refused', 'blocked', 'other'];

export function probeLines(p: Probe | null | undefined): Line[] {
  const outcome = p?.outcome ?? 'failed';
  const head: Line = { key: 'site.status.' + outcome };
  if (outcome === 'ok') return [head, { key: 'site.probe.ok', vars: { status: p?.status ?? '—', ms: p?.ms ?? '—' } }];
  if (outcome === 'not_connected') return [head, { key: 'site.probe.not_connected' }];
  const err = p?.error && PROBE_ERRORS.includes(p.error) ? p.error : 'other';
  return [head, { key: 'site.error.' + err, warn: true }];
}

export function dnsLines(r: SiteReport): Line[] {
  if (r.isIp || !r.dns) return [];
  const ips = (r.dns.ips ?? []).join(', ');
  const out: Line[] = [];
  if (r.dns.error) out.push({ key: 'site.dns.' + r.dns.error, vars: { ips }, warn: true });
  else if (r.dns.suspicion) out.push({ key: 'site.dns.' + r.dns.suspicion, vars: { ips }, warn: true });
  else out.push({ key: 'site.dns.ips', vars: { ips } });
  if (r.dns.viaTunnel) out.push({ key: 'site.dns.viaTunnel' });
  return out;
}

const plainEntry = (e: string) => (e.toLowerCase().startsWith('domain:') ? e.slice(7) : e);

export function reasonLine(rule: Rule): Line {
  const entry = rule.entry ?? '';
  if (rule.field === 'default') return { key: 'site.reason.default' };
  if (rule.custom && entry) return { key: 'site.reason.custom', vars: { entry: plainEntry(entry) } };
  if (rule.byResolvedIp) return { key: 'site.reason.byIp', vars: { ip: rule.matchedIp ?? '?', entry } };
  if (rule.field === 'domain' || rule.field === 'ip') return { key: 'site.reason.match' };
  if (rule.field === 'port') return { key: 'site.reason.port' };
  return { key: 'site.reason.catchAll' };
}

export function factLines(rule: Rule): Line[] {
  const out: Line[] = [];
  if (typeof rule.ruleIndex === 'number') out.push({ key: 'site.rule.number', vars: { n: rule.ruleIndex + 1 } });
  if (rule.outboundTag) out.push({ key: rule.balancer ? 'site.rule.balancer' : 'site.rule.outbound', vars: { tag: rule.outboundTag } });
  if (rule.nodeName) out.push({ key: 'site.rule.node', vars: { name: rule.nodeName } });
  if (rule.panel) out.push({ key: 'site.rule.panel' });
  else if (rule.mode) out.push({ key: 'routing.' + rule.mode });
  return out;
}

export function noteLines(rule: Rule): Line[] {
  const out: Line[] = [];
  if (rule.loopback && rule.loopback.length > 0) out.push({ key: 'site.rule.loopback', vars: { chain: rule.loopback.join(' → ') } });
  if (rule.approximate) out.push({ key: 'site.rule.approximate' });
  if (rule.split === 'bypass' || rule.split === 'only') out.push({ key: 'site.rule.split.' + rule.split });
  if (rule.domainHidden) out.push({ key: 'site.rule.domainHidden' });
  if (rule.ipsIgnored) out.push({ key: 'site.rule.ipsIgnored' });
  for (const n of rule.notes ?? [])
    if (n.code) out.push({ key: 'site.note.' + n.code, vars: { n: (n.index ?? 0) + 1, detail: n.detail ?? '' } });
  return out;
}

// After add_route_rule: the entry of the saved list that now covers the host (equal to it or a parent
// domain, shown without "domain:"), else the host itself.
export function coveringEntry(host: string, list: readonly string[]): string {
  const h = host.toLowerCase().replace(/\.$/, '');
  for (const raw of list) {
    const e = plainEntry(raw.trim()).toLowerCase().replace(/\.$/, '');
    if (e && (h === e || h.endsWith('.' + e))) return plainEntry(raw.trim());
  }
  return host;
}
