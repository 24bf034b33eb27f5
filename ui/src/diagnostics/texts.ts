// Which texts the diagnostics and speed diagnosis dialogs show for the program's answers. Pure:
// the program measures and judges, these functions only pick keys and values.

export type Values = Record<string, string | number>;

// A text to show: a key with its values, or data shown as it is. A clock detail also carries the
// skew in seconds, which fills {direction} and {amount}.
export type Shown = { key: string; values?: Values; skew?: number } | { literal: string };

export interface CheckItem {
  id: string;
  status: 'ok' | 'problem' | 'warning' | 'skipped' | string;
  detail?: string | number | null;
  action?: string | null;
}

const numeric = (d: unknown): number | null => {
  if (typeof d === 'number') return Number.isFinite(d) ? d : null;
  if (typeof d !== 'string' || d.trim() === '') return null;
  const n = Number(d);
  return Number.isFinite(n) ? n : null;
};

// The clock's skew as an amount: hours from 5400 s, minutes from 90 s, else seconds (rounded).
export function clockAmount(seconds: number): { plural: string; count: number } {
  const s = Math.abs(seconds);
  if (s >= 5400) return { plural: 'diag.clock.hours', count: Math.round(s / 3600) };
  if (s >= 90) return { plural: 'diag.clock.minutes', count: Math.round(s / 60) };
  return { plural: 'diag.clock.seconds', count: Math.round(s) };
}

const text = (d: unknown) => (d === null || d === undefined ? '' : String(d));

// The item's detail line, before the key's existence is checked (see `detailShown`).
export function detailText(item: CheckItem): Shown | null {
  const { id, status, detail } = item;
  const has = detail !== null && detail !== undefined && detail !== '';
  if (id === 'clock') {
    const n = numeric(detail);
    if (status === 'skipped' || n === null) return { key: 'diag.clock.skipped' };
    if (status === 'ok') return { key: 'diag.clock.ok' };
    return { key: `diag.clock.${status}`, skew: n };
  }
  if (id === 'leak' && status === 'skipped' && has) return { key: `diag.leak.skipped.${text(detail)}` };
  if (status === 'skipped') {
    if (id === 'admin') return { key: 'diag.admin.skipped' };
    if (id === 'adapter' && detail === 'system_proxy') return { key: 'diag.adapter.skipped.system_proxy' };
    return { key: 'diag.needsConnection' };
  }
  if (id === 'admin' && detail === 'service') return { key: 'diag.admin.service' };
  if (id === 'subscription' && status === 'problem') return { key: `diag.subscription.${text(detail)}` };
  if (id === 'mode' && status === 'ok') return { key: `diag.mode.ok.${text(detail)}` };
  if ((id === 'direct_dns' || id === 'connection') && status === 'ok') return has ? { literal: text(detail) } : null;
  if (id === 'tcp_tuning' && detail === 'policy') return { key: 'diag.tcp_tuning.policy' };
  return { key: `diag.${id}.${status}` };
}

export interface Lookup {
  t(key: string, values?: Values): string;
  has(key: string): boolean;
  plural(key: string, count: number, values?: Values): string;
}

// The shown detail; nothing when its key does not exist.
export function detailShown(item: CheckItem, tx: Lookup): string | null {
  const d = detailText(item);
  if (!d) return null;
  if ('literal' in d) return d.literal;
  if (!tx.has(d.key)) return null;
  if (d.skew !== undefined) {
    const a = clockAmount(d.skew);
    return tx.t(d.key, { direction: tx.t(d.skew > 0 ? 'diag.clock.ahead' : 'diag.clock.behind'), amount: tx.plural(a.plural, a.count) });
  }
  return tx.t(d.key, d.values);
}

// Whether the item offers its action; `renewLink` tells whether a renew link exists.
export function showsAction(item: CheckItem, renewLink: boolean): boolean {
  const a = item.action;
  if (!a || a === 'reinstall' || item.status === 'ok') return false;
  return a !== 'renew' || renewLink;
}

// Actions after which the checks run again.
export const RERUN_AFTER = new Set(['pick_dns', 'renew', 'refresh', 'relaunch_admin', 'connect', 'reconnect', 'fix_tcp_tuning']);

export function problemCount(items: readonly CheckItem[]): number {
  return items.filter((i) => i.status === 'problem').length;
}

// The renew link: the provider's renew page, else its web page, else the brand's portal.
export function renewLink(profile: unknown, portal: string): string | null {
  const meta = ((profile as { meta?: Record<string, unknown> } | null)?.meta ?? {}) as Record<string, unknown>;
  const tarvel = (meta.tarvel ?? {}) as Record<string, unknown>;
  for (const v of [tarvel.renewUrl, meta.webPageUrl, portal]) if (typeof v === 'string' && v.trim() !== '') return v;
  return null;
}

// UDP line test.

export interface UdpStats {
  verdict: 'good' | 'fair' | 'poor' | 'down' | string;
  loss: number;
  lost: number;
  sent: number;
  avgMs: number | null;
  jitterMs: number | null;
  spikes: number;
}

export interface UdpReport {
  direct: UdpStats | null;
  vpn: UdpStats | null;
  vpnError?: string | null;
}

const shaky = (v: string | undefined) => v === 'fair' || v === 'poor';

// The overall verdict, or none when no verdict's text is true of what was measured: a verdict
// that speaks of the direct path needs the direct path measured.
export function udpVerdict(r: UdpReport): string | null {
  const { direct, vpn } = r;
  if (!vpn) {
    if (r.vpnError !== 'not_connected') return 'vpnFailed';
    return direct ? 'notConnected' : null;
  }
  if (vpn.verdict === 'down') return direct?.verdict === 'down' ? 'allDown' : 'udpBlocked';
  if (direct?.verdict === 'down') return 'directUdpBlocked';
  if (shaky(vpn.verdict) && shaky(direct?.verdict)) return 'networkUnstable';
  if (shaky(vpn.verdict)) return direct ? 'locationUnstable' : null;
  return 'stable';
}

// What a path's head says: its verdict when it was measured ("down" when nothing came back),
// else that it was not measured.
export function pathStatusKey(stats: UdpStats | null): string {
  return stats ? 'line.status.' + stats.verdict : 'speed.notMeasured';
}

export const UDP_SECONDS = 20;

// Seconds left of a test ending at `end`: at most 20, never below 0.
export function secondsLeft(end: number, now: number): number {
  return Math.max(0, Math.min(UDP_SECONDS, Math.ceil((end - now) / 1000)));
}

// Speed diagnosis.

export const SPEED_STEPS = ['local', 'internet', 'server', 'dns', 'tunnel', 'download_direct', 'download_vpn'] as const;
const STAGE: Record<string, number> = { local: 0, internet: 0, server: 0, dns: 0, tunnel: 0, download_direct: 1, download_vpn: 2 };
const NEEDS_CONNECTION = new Set(['tunnel', 'download_vpn']);

export type StepState = 'done' | 'skipped' | 'running' | 'waiting';

export function stepState(step: string, done: readonly string[], connected: boolean): StepState {
  if (done.includes(step)) return NEEDS_CONNECTION.has(step) && !connected ? 'skipped' : 'done';
  const stage = STAGE[step] ?? 0;
  const lowerDone = SPEED_STEPS.every((s) => STAGE[s] >= stage || done.includes(s));
  return lowerDone ? 'running' : 'waiting';
}

export interface PingStats {
  sent: number;
  received: number;
  avgMs: number | null;
  jitterMs?: number | null;
}

// "speed.notMeasured", "speed.noReply", or the average with the jitter and the loss.
export function probeParts(s: PingStats | null | undefined): Shown[] {
  if (!s || !s.sent) return [{ key: 'speed.notMeasured' }];
  if (!s.received) return [{ key: 'speed.noReply' }];
  const parts: Shown[] = [{ key: 'tip.ms', values: { ms: s.avgMs ?? 0 } }];
  if (s.jitterMs !== null && s.jitterMs !== undefined) parts.push({ key: 'speed.jitter', values: { ms: s.jitterMs } });
  const percent = Math.round((1 - s.received / s.sent) * 100);
  if (percent > 0) parts.push({ key: 'speed.loss', values: { percent } });
  return parts;
}

export function dnsPart(ms: number | null | undefined): Shown {
  return ms === null || ms === undefined ? { key: 'speed.noReply' } : { key: 'tip.ms', values: { ms } };
}

// Megabits per second: no decimal from 100, else one.
export function mbit(bps: number): string {
  const v = bps / 1_000_000;
  return v >= 100 ? String(Math.round(v)) : v.toFixed(1);
}

// Bar length in percent of the larger rate, at least 2.
export function barPercent(bps: number | null | undefined, other: number | null | undefined): number {
  const a = bps ?? 0;
  const max = Math.max(a, other ?? 0);
  if (max <= 0) return 2;
  return Math.max(2, (a / max) * 100);
}

export interface HostStats {
  host: string;
  stats: PingStats | null;
}

// The best internet target: highest share of replies, then lowest average.
export function bestInternet(list: readonly HostStats[] | null | undefined): HostStats | null {
  let best: HostStats | null = null;
  const share = (h: HostStats) => (h.stats && h.stats.sent ? h.stats.received / h.stats.sent : 0);
  const avg = (h: HostStats) => h.stats?.avgMs ?? Infinity;
  for (const h of list ?? []) {
    if (!best || share(h) > share(best) || (share(h) === share(best) && avg(h) < avg(best))) best = h;
  }
  return best;
}

export function verdictHintKey(primary: string, tcpWindow: string | null | undefined): string {
  if (primary === 'tcp_window_capped' && tcpWindow === 'disabled_by_policy') return 'speed.verdict.tcp_window_capped.hint.policy';
  return `speed.verdict.${primary}.hint`;
}

export type Tone = 'ok' | 'neutral' | 'error' | 'warning';

export function verdictTone(primary: string): Tone {
  if (primary === 'all_good') return 'ok';
  if (primary === 'inconclusive') return 'neutral';
  if (primary === 'no_internet' || primary === 'vpn_unreachable') return 'error';
  return 'warning';
}

// The location with the lowest measured latency other than the current one.
export function suggestion(pings: Record<string, number | null>, nodes: readonly { id: string }[], current: string | null): string | null {
  let best: string | null = null;
  let bestMs = Infinity;
  for (const n of nodes) {
    const ms = pings[n.id];
    if (n.id === current || typeof ms !== 'number') continue;
    if (ms < bestMs) {
      best = n.id;
      bestMs = ms;
    }
  }
  return best;
}
