import { describe, expect, it } from 'vitest';
import { createTexts } from '../i18n/texts';
import { texts as ru } from '../i18n/ru';
import { texts as en } from '../i18n/en';
import {
  barPercent,
  bestInternet,
  clockAmount,
  detailShown,
  mbit,
  pathStatusKey,
  probeParts,
  renewLink,
  secondsLeft,
  showsAction,
  stepState,
  suggestion,
  udpVerdict,
  verdictHintKey,
  type CheckItem,
  type UdpStats,
} from './texts';

async function textsIn(lang: 'ru' | 'en') {
  const tx = createTexts({ ru, loadEn: async () => en, linux: false });
  await tx.setLanguage(lang);
  return tx;
}

describe('clock amount', () => {
  const cases: { name: string; seconds: number; plural: string; count: number }[] = [
    { name: 'two minutes behind', seconds: -120, plural: 'diag.clock.minutes', count: 2 },
    { name: '1.5 hours rounds to 2', seconds: 5400, plural: 'diag.clock.hours', count: 2 },
    { name: 'just under hours', seconds: 5399, plural: 'diag.clock.minutes', count: 90 },
    { name: '89 s stays in seconds', seconds: 89, plural: 'diag.clock.seconds', count: 89 },
    { name: '90 s is minutes', seconds: -90, plural: 'diag.clock.minutes', count: 2 },
  ];
  for (const c of cases) it(c.name, () => expect(clockAmount(c.seconds)).toEqual({ plural: c.plural, count: c.count }));
});

describe('check detail', () => {
  const cases: { name: string; item: CheckItem; lang: 'ru' | 'en'; shown: string | null }[] = [
    { name: 'clock behind', item: { id: 'clock', status: 'problem', detail: '-120' }, lang: 'en', shown: 'The clock is 2 minutes behind, so servers reject the connection. Turn on automatic time setting.' },
    { name: 'clock ahead in hours', item: { id: 'clock', status: 'warning', detail: 5400 }, lang: 'ru', shown: 'Часы спешат на 2 часа. Включите синхронизацию времени, пока это не мешает подключению.' },
    { name: 'clock seconds', item: { id: 'clock', status: 'warning', detail: '89' }, lang: 'en', shown: 'The clock is 89 seconds ahead. Turn on time sync before it breaks the connection.' },
    { name: 'clock unknown', item: { id: 'clock', status: 'skipped', detail: 'unknown' }, lang: 'en', shown: 'Could not check the time' },
    // A non-numeric detail reads as skipped whatever the status.
    { name: 'clock non-numeric', item: { id: 'clock', status: 'warning', detail: 'soon' }, lang: 'en', shown: 'Could not check the time' },
    { name: 'clock ok', item: { id: 'clock', status: 'ok', detail: '3' }, lang: 'en', shown: 'The time is correct' },
    { name: 'leak skipped with detail', item: { id: 'leak', status: 'skipped', detail: 'split' }, lang: 'en', shown: 'Not checked with split tunnelling' },
    { name: 'leak skipped without detail', item: { id: 'leak', status: 'skipped' }, lang: 'en', shown: 'Checked while connected' },
    { name: 'admin skipped', item: { id: 'admin', status: 'skipped' }, lang: 'en', shown: 'Not needed in system proxy mode' },
    { name: 'adapter skipped, proxy mode', item: { id: 'adapter', status: 'skipped', detail: 'system_proxy' }, lang: 'en', shown: 'Not used in system proxy mode' },
    { name: 'traffic skipped', item: { id: 'traffic', status: 'skipped' }, lang: 'en', shown: 'Checked while connected' },
    { name: 'admin through the service', item: { id: 'admin', status: 'ok', detail: 'service' }, lang: 'en', shown: 'Not needed: the service is running' },
    { name: 'subscription expired', item: { id: 'subscription', status: 'problem', detail: 'expired' }, lang: 'en', shown: 'The subscription has ended: renew it.' },
    { name: 'mode tun', item: { id: 'mode', status: 'ok', detail: 'tun' }, lang: 'en', shown: 'TUN mode' },
    { name: 'direct dns data', item: { id: 'direct_dns', status: 'ok', detail: '77.88.8.8 · 12 ms' }, lang: 'en', shown: '77.88.8.8 · 12 ms' },
    { name: 'connection name', item: { id: 'connection', status: 'ok', detail: '🇩🇪 Germany' }, lang: 'ru', shown: '🇩🇪 Germany' },
    { name: 'tcp tuning policy', item: { id: 'tcp_tuning', status: 'warning', detail: 'policy' }, lang: 'en', shown: 'Turned off by a group policy: only the computer administrator can restore it.' },
    { name: 'generic key', item: { id: 'traffic', status: 'problem' }, lang: 'en', shown: 'Traffic does not get through the VPN. Pick another location.' },
    // No "diag.cores.ok", no "diag.subscription.weird", no "diag.mode.ok.other": nothing shows.
    { name: 'missing generic key', item: { id: 'cores', status: 'ok' }, lang: 'en', shown: null },
    { name: 'missing subscription detail key', item: { id: 'subscription', status: 'problem', detail: 'weird' }, lang: 'en', shown: null },
    { name: 'missing mode key', item: { id: 'mode', status: 'ok', detail: 'other' }, lang: 'ru', shown: null },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      expect(detailShown(c.item, await textsIn(c.lang))).toBe(c.shown);
    });
  }
});

describe('check action', () => {
  const cases: { name: string; item: CheckItem; renew: boolean; shows: boolean }[] = [
    { name: 'problem with action', item: { id: 'direct_dns', status: 'problem', action: 'pick_dns' }, renew: false, shows: true },
    { name: 'reinstall is never offered', item: { id: 'cores', status: 'problem', action: 'reinstall' }, renew: true, shows: false },
    { name: 'ok hides the action', item: { id: 'connection', status: 'ok', action: 'connect' }, renew: true, shows: false },
    { name: 'renew without a link', item: { id: 'subscription', status: 'problem', action: 'renew' }, renew: false, shows: false },
    { name: 'renew with a link', item: { id: 'subscription', status: 'problem', action: 'renew' }, renew: true, shows: true },
    { name: 'no action', item: { id: 'leak', status: 'problem' }, renew: true, shows: false },
  ];
  for (const c of cases) it(c.name, () => expect(showsAction(c.item, c.renew)).toBe(c.shows));

  it('finds the renew link in order', () => {
    expect(renewLink({ meta: { tarvel: { renewUrl: 'https://a.example/r' }, webPageUrl: 'https://b.example' } }, 'https://p.example')).toBe('https://a.example/r');
    expect(renewLink({ meta: { webPageUrl: 'https://b.example' } }, 'https://p.example')).toBe('https://b.example');
    expect(renewLink(null, 'https://p.example')).toBe('https://p.example');
    expect(renewLink(null, '')).toBeNull();
  });
});

const path = (verdict: string): UdpStats => ({ verdict, loss: 0, lost: 0, sent: 80, avgMs: 30, jitterMs: 2, spikes: 0 });

describe('UDP verdict', () => {
  const cases: { name: string; direct: string | null; vpn: string | null; vpnError?: string; verdict: string | null; quoted: string | null }[] = [
    { name: 'not connected', direct: 'good', vpn: null, vpnError: 'not_connected', verdict: 'notConnected', quoted: 'Connect to compare with the VPN: only the direct path was measured.' },
    { name: 'relay refused', direct: 'good', vpn: null, vpnError: 'udp_unsupported', verdict: 'vpnFailed', quoted: 'Could not measure through the VPN: the core did not open a UDP relay. Reconnect and try again.' },
    { name: 'no vpn and no error', direct: 'good', vpn: null, verdict: 'vpnFailed', quoted: 'Could not measure through the VPN: the core did not open a UDP relay. Reconnect and try again.' },
    { name: 'vpn down, direct fine', direct: 'poor', vpn: 'down', verdict: 'udpBlocked', quoted: 'UDP does not get through the VPN: games, calls and QUIC will not work through the tunnel. Try another location or connection method.' },
    { name: 'both down', direct: 'down', vpn: 'down', verdict: 'allDown', quoted: 'UDP gets through neither directly nor via the VPN — the network or a firewall seems to block it.' },
    // Without a direct figure only what the VPN path showed is said.
    { name: 'vpn down, no direct', direct: null, vpn: 'down', verdict: 'udpBlocked', quoted: 'UDP does not get through the VPN: games, calls and QUIC will not work through the tunnel. Try another location or connection method.' },
    { name: 'direct down only', direct: 'down', vpn: 'poor', verdict: 'directUdpBlocked', quoted: 'Your network blocks UDP directly, but it gets through the VPN.' },
    { name: 'both shaky', direct: 'fair', vpn: 'poor', verdict: 'networkUnstable', quoted: 'Both direct and VPN are unstable — the network itself (Wi-Fi, ISP) is the problem. Another location will not help.' },
    { name: 'vpn shaky', direct: 'good', vpn: 'fair', verdict: 'locationUnstable', quoted: 'Direct is smooth, but through the VPN there is loss or spikes: the location is the problem. Try another one.' },
    { name: 'vpn shaky without direct', direct: null, vpn: 'poor', verdict: null, quoted: null },
    // No answer directly is a measured path: only the VPN path is missing.
    { name: 'not connected, direct down', direct: 'down', vpn: null, vpnError: 'not_connected', verdict: 'notConnected', quoted: 'Connect to compare with the VPN: only the direct path was measured.' },
    { name: 'not connected, nothing measured', direct: null, vpn: null, vpnError: 'not_connected', verdict: null, quoted: null },
    { name: 'relay refused, nothing measured', direct: null, vpn: null, vpnError: 'proxy', verdict: 'vpnFailed', quoted: 'Could not measure through the VPN: the core did not open a UDP relay. Reconnect and try again.' },
    { name: 'direct shaky, vpn good', direct: 'poor', vpn: 'good', verdict: 'stable', quoted: 'The connection is stable and UDP gets through the VPN.' },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const v = udpVerdict({ direct: c.direct ? path(c.direct) : null, vpn: c.vpn ? path(c.vpn) : null, vpnError: c.vpnError ?? null });
      expect(v).toBe(c.verdict);
      if (v !== null) expect((await textsIn('en')).t('line.verdict.' + v)).toBe(c.quoted);
    });
  }

  it('names each path by its verdict, or says it was not measured', async () => {
    const cases: { stats: UdpStats | null; ru: string; en: string }[] = [
      { stats: path('down'), ru: 'Не проходит', en: 'Down' },
      { stats: path('good'), ru: 'Хорошо', en: 'Good' },
      { stats: null, ru: 'не измерено', en: 'not measured' },
    ];
    for (const c of cases) {
      expect((await textsIn('ru')).t(pathStatusKey(c.stats))).toBe(c.ru);
      expect((await textsIn('en')).t(pathStatusKey(c.stats))).toBe(c.en);
    }
  });

  it('counts the seconds left up to 20', () => {
    expect(secondsLeft(20_000, 0)).toBe(20);
    expect(secondsLeft(30_000, 0)).toBe(20);
    expect(secondsLeft(10_000, 500)).toBe(10);
    expect(secondsLeft(1_000, 2_000)).toBe(0);
  });
});

describe('speed texts', () => {
  const probe: { name: string; stats: Parameters<typeof probeParts>[0]; shown: string }[] = [
    { name: 'nothing sent', stats: { sent: 0, received: 0, avgMs: null }, shown: 'not measured' },
    { name: 'absent', stats: null, shown: 'not measured' },
    { name: 'no reply', stats: { sent: 4, received: 0, avgMs: null }, shown: 'no reply' },
    { name: 'clean', stats: { sent: 4, received: 4, avgMs: 31, jitterMs: null }, shown: '31 ms' },
    { name: 'jitter and loss', stats: { sent: 3, received: 2, avgMs: 40, jitterMs: 7 }, shown: '40 ms · jitter 7 ms · 33% loss' },
  ];
  for (const c of probe) {
    it(c.name, async () => {
      const tx = await textsIn('en');
      expect(probeParts(c.stats).map((p) => ('literal' in p ? p.literal : tx.t(p.key, p.values))).join(' · ')).toBe(c.shown);
    });
  }

  it('writes megabits with one decimal under 100', () => {
    expect(mbit(123_456_789)).toBe('123');
    expect(mbit(99_950_000)).toBe('100.0');
    expect(mbit(8_250_000)).toBe('8.3');
  });

  it('scales bars to the larger rate, at least 2 %', () => {
    expect(barPercent(50, 100)).toBe(50);
    expect(barPercent(100, 50)).toBe(100);
    expect(barPercent(1, 1000)).toBe(2);
    expect(barPercent(null, 1000)).toBe(2);
  });

  it('picks the internet target with most replies, then the lowest average', () => {
    const best = bestInternet([
      { host: 'a', stats: { sent: 4, received: 3, avgMs: 10 } },
      { host: 'b', stats: { sent: 4, received: 4, avgMs: 50 } },
      { host: 'c', stats: { sent: 4, received: 4, avgMs: 20 } },
    ]);
    expect(best?.host).toBe('c');
    expect(bestInternet([])).toBeNull();
  });

  it('tells the policy hint of a capped window', () => {
    expect(verdictHintKey('tcp_window_capped', 'disabled_by_policy')).toBe('speed.verdict.tcp_window_capped.hint.policy');
    expect(verdictHintKey('tcp_window_capped', 'disabled')).toBe('speed.verdict.tcp_window_capped.hint');
    expect(verdictHintKey('all_good', 'disabled_by_policy')).toBe('speed.verdict.all_good.hint');
  });

  const steps: { name: string; step: string; done: string[]; connected: boolean; state: string }[] = [
    { name: 'first stage runs at once', step: 'dns', done: [], connected: true, state: 'running' },
    { name: 'direct download waits for stage 0', step: 'download_direct', done: ['local', 'internet', 'server', 'dns'], connected: true, state: 'waiting' },
    { name: 'direct download runs after stage 0', step: 'download_direct', done: ['local', 'internet', 'server', 'dns', 'tunnel'], connected: true, state: 'running' },
    { name: 'vpn download waits for the direct one', step: 'download_vpn', done: ['local', 'internet', 'server', 'dns', 'tunnel'], connected: true, state: 'waiting' },
    { name: 'tunnel done while disconnected is skipped', step: 'tunnel', done: ['tunnel'], connected: false, state: 'skipped' },
    { name: 'tunnel done while connected', step: 'tunnel', done: ['tunnel'], connected: true, state: 'done' },
    { name: 'local done while disconnected', step: 'local', done: ['local'], connected: false, state: 'done' },
  ];
  for (const c of steps) it(c.name, () => expect(stepState(c.step, c.done, c.connected)).toBe(c.state));

  it('suggests the fastest other location', () => {
    const nodes = [{ id: 'a' }, { id: 'b' }, { id: 'c' }, { id: 'd' }];
    expect(suggestion({ a: 10, b: 40, c: null, d: 30 }, nodes, 'a')).toBe('d');
    expect(suggestion({ a: 10 }, nodes, 'a')).toBeNull();
  });
});
