import { describe, expect, it } from 'vitest';
import { createTexts } from '../i18n/texts';
import { texts as ru } from '../i18n/ru';
import { brand } from '../brand';
import type { Settings } from '../generated/contract';
import { settingsWith } from '../testing/settings';
import {
  acceptableUpdateUrl,
  announceButton,
  announceSignature,
  announcementsOf,
  errorActions,
  panelOf,
  powerAction,
  probeFailedTexts,
  providerUpdateLink,
  serviceHealth,
  stageText,
  statusKey,
  tunNeedsAdmin,
  underButton,
  versionNewer,
  withRouteMode,
  type ConnectionView,
} from './logic';

const tx = createTexts({ ru, loadEn: async () => ({}), linux: false });

describe('status, stage and the power button', () => {
  const cases: {
    what: string;
    c: ConnectionView;
    status: string;
    stage: string | null;
    action: 'connect' | 'disconnect';
    under: string;
  }[] = [
    { what: 'disconnected', c: { status: 'disconnected' }, status: 'Не защищено', stage: null, action: 'connect', under: 'home.connect' },
    { what: 'no status at all', c: {}, status: 'Не защищено', stage: null, action: 'connect', under: 'home.connect' },
    {
      what: 'connected with a failed probe',
      c: { status: 'connected', probeFailed: true },
      status: 'Связь не подтверждена',
      stage: null,
      action: 'disconnect',
      under: 'time',
    },
    {
      what: 'recovering',
      c: { status: 'connecting', recovering: true, stage: null },
      status: 'Восстанавливаю подключение…',
      stage: null,
      action: 'disconnect',
      under: 'home.cancel',
    },
    {
      what: 'second attempt of three',
      c: { status: 'connecting', stage: 'starting', attempt: 2, attempts: 3 },
      status: 'Подключение…',
      stage: 'Запускаю ядро · попытка 2 из 3',
      action: 'disconnect',
      under: 'home.cancel',
    },
    {
      what: 'the first attempt says nothing about attempts',
      c: { status: 'connecting', stage: 'pinging', attempt: 1, attempts: 3 },
      status: 'Подключение…',
      stage: 'Ищу самую быструю локацию',
      action: 'disconnect',
      under: 'home.cancel',
    },
    {
      what: 'an attempt past the plan is not counted',
      c: { status: 'connecting', stage: 'starting', attempt: 4, attempts: 3 },
      status: 'Подключение…',
      stage: 'Запускаю ядро',
      action: 'disconnect',
      under: 'home.cancel',
    },
    {
      what: 'connected and still checking',
      c: { status: 'connected', stage: 'checking', attempt: 2, attempts: 3 },
      status: 'Защищено',
      stage: 'Проверяю связь',
      action: 'disconnect',
      under: 'time',
    },
    {
      what: 'connected with a left-over stage other than checking',
      c: { status: 'connected', stage: 'starting' },
      status: 'Защищено',
      stage: null,
      action: 'disconnect',
      under: 'time',
    },
    {
      what: 'an error connects again',
      c: { status: 'error', stage: 'starting', error: { code: 'core_failed', message: '' } },
      status: 'Ошибка подключения',
      stage: null,
      action: 'connect',
      under: 'home.connect',
    },
    {
      what: 'disconnecting',
      c: { status: 'disconnecting' },
      status: 'Отключение…',
      stage: null,
      action: 'connect',
      under: 'home.connect',
    },
  ];
  for (const c of cases) {
    it(c.what, () => {
      expect(tx.t(statusKey(c.c))).toBe(c.status);
      expect(stageText(c.c, tx)).toBe(c.stage);
      expect(powerAction(c.c)).toBe(c.action);
      expect(underButton(c.c)).toBe(c.under);
    });
  }
});

describe('the panel under the button', () => {
  const err = { code: 'core_failed', message: 'x' };
  const cases: { what: string; c: ConnectionView; settings: Pick<Settings, 'mode' | 'useService'>; panel: string }[] = [
    { what: 'probe failed', c: { status: 'connected', probeFailed: true }, settings: { mode: 'tun', useService: true }, panel: 'probeFailed' },
    { what: 'connected', c: { status: 'connected' }, settings: { mode: 'tun', useService: true }, panel: 'connected' },
    { what: 'error with a record', c: { status: 'error', error: err }, settings: { mode: 'tun', useService: true }, panel: 'error' },
    { what: 'error without a record', c: { status: 'error', error: null }, settings: { mode: 'tun', useService: true }, panel: 'none' },
    { what: 'disconnected in TUN with the service', c: { status: 'disconnected' }, settings: { mode: 'tun', useService: true }, panel: 'service' },
    { what: 'disconnected in TUN without the service', c: { status: 'disconnected' }, settings: { mode: 'tun', useService: false }, panel: 'none' },
    { what: 'disconnected as system proxy', c: { status: 'disconnected' }, settings: { mode: 'system_proxy', useService: true }, panel: 'none' },
    { what: 'connecting', c: { status: 'connecting' }, settings: { mode: 'tun', useService: true }, panel: 'none' },
  ];
  for (const c of cases) it(c.what, () => expect(panelOf(c.c, c.settings)).toBe(c.panel));

  it('takes the freeze hint as the title and any other hint as the detail', () => {
    const freeze = probeFailedTexts({ status: 'connected', probeFailed: true, hint: 'traffic_freeze' }, tx);
    expect(freeze).toEqual({ title: ru['hint.traffic_freeze'], detail: null });
    const timeout = probeFailedTexts({ status: 'connected', probeFailed: true, hint: 'timeout' }, tx);
    expect(timeout).toEqual({ title: 'Подключение есть, но трафик не проходит', detail: ru['hint.timeout'] });
    const unknown = probeFailedTexts({ status: 'connected', probeFailed: true, hint: 'no_such_hint' }, tx);
    expect(unknown).toEqual({ title: 'Подключение есть, но трафик не проходит', detail: null });
  });
});

describe('error panel actions', () => {
  const needsAdmin = { status: 'error', error: { code: 'needs_admin', message: '' } };
  const cases: {
    what: string;
    c: ConnectionView;
    strict: boolean;
    env: { linux: boolean; serviceInstalled: boolean; adminRelaunch: boolean };
    want: ReturnType<typeof errorActions>;
  }[] = [
    {
      what: 'kill switch holds',
      c: { status: 'error', killSwitch: true, error: { code: 'core_failed', message: '' } },
      strict: false,
      env: { linux: false, serviceInstalled: true, adminRelaunch: false },
      want: { killSwitchNote: 'error.killSwitchHolds', restoreInternet: true, installService: false, relaunchAsAdmin: false },
    },
    {
      what: 'strict kill switch offers no way out',
      c: { status: 'error', killSwitch: true, error: { code: 'core_failed', message: '' } },
      strict: true,
      env: { linux: false, serviceInstalled: true, adminRelaunch: false },
      want: { killSwitchNote: 'error.killSwitchHolds.strict', restoreInternet: false, installService: false, relaunchAsAdmin: false },
    },
    {
      what: 'needs admin on Windows with a limited token',
      c: needsAdmin,
      strict: false,
      env: { linux: false, serviceInstalled: false, adminRelaunch: true },
      want: { killSwitchNote: null, restoreInternet: false, installService: true, relaunchAsAdmin: true },
    },
    {
      what: 'needs admin on Windows without the relaunch',
      c: needsAdmin,
      strict: false,
      env: { linux: false, serviceInstalled: false, adminRelaunch: false },
      want: { killSwitchNote: null, restoreInternet: false, installService: true, relaunchAsAdmin: false },
    },
    {
      what: 'needs admin on Linux without the service',
      c: needsAdmin,
      strict: false,
      env: { linux: true, serviceInstalled: false, adminRelaunch: true },
      want: { killSwitchNote: null, restoreInternet: false, installService: false, relaunchAsAdmin: false },
    },
    {
      what: 'needs admin on Linux with the service installed',
      c: needsAdmin,
      strict: false,
      env: { linux: true, serviceInstalled: true, adminRelaunch: true },
      want: { killSwitchNote: null, restoreInternet: false, installService: true, relaunchAsAdmin: false },
    },
  ];
  for (const c of cases) it(c.what, () => expect(errorActions(c.c, { strictKillSwitch: c.strict }, c.env)).toEqual(c.want));
});

describe('service health', () => {
  const cases: { answer: unknown; linux: boolean; want: ReturnType<typeof serviceHealth> }[] = [
    { answer: 'ok', linux: false, want: null },
    { answer: 'unsupported', linux: true, want: null },
    { answer: 'missing', linux: false, want: null },
    { answer: 'missing', linux: true, want: { text: 'service.health.missing', repair: null } },
    { answer: 'stopped', linux: false, want: { text: 'service.health.stopped', repair: 'service.repair' } },
    { answer: 'stopped', linux: true, want: { text: 'service.health.stopped', repair: 'settings.service.install' } },
    { answer: 'outdated', linux: true, want: { text: 'service.health.outdated', repair: 'settings.service.install' } },
    { answer: 'unreachable', linux: false, want: { text: 'service.health.unreachable', repair: 'service.repair' } },
    { answer: 'unreachable', linux: true, want: { text: 'service.health.unreachable', repair: null } },
    { answer: null, linux: false, want: null },
  ];
  for (const c of cases) {
    it(`${String(c.answer)} on ${c.linux ? 'Linux' : 'Windows'}`, () => expect(serviceHealth(c.answer, c.linux)).toEqual(c.want));
  }

  it('warns about TUN unless elevated or the service stands in', () => {
    expect(tunNeedsAdmin(false, { useService: true }, { installed: false })).toBe(true);
    expect(tunNeedsAdmin(false, { useService: false }, { installed: true })).toBe(true);
    expect(tunNeedsAdmin(false, { useService: true }, { installed: true })).toBe(false);
    expect(tunNeedsAdmin(true, { useService: false }, { installed: false })).toBe(false);
  });
});

describe('provider update badge', () => {
  const host = brand.update.cdnHosts[0];
  const good = `https://${host}/app/resource/q58/Q58-setup.exe`;
  const profile = (latestVersion: unknown, updateUrl: unknown) => ({ meta: { tarvel: { latestVersion, updateUrl } } });
  const cases: { what: string; latest: unknown; url: unknown; running?: string; link: string | null }[] = [
    { what: 'a newer patch', latest: '0.3.11', url: good, link: good },
    { what: 'a newer minor with fewer parts', latest: '0.4', url: good, link: good },
    { what: 'the second CDN host, any case', latest: '0.4', url: `https://${brand.update.cdnHosts[1].toUpperCase()}/app/resource/q58/x`, link: `https://${brand.update.cdnHosts[1].toUpperCase()}/app/resource/q58/x` },
    { what: 'the same version', latest: '0.3.10', url: good, link: null },
    { what: 'an older version', latest: '0.3.9', url: good, link: null },
    { what: 'equal with a trailing zero', latest: '0.3.10.0', url: good, link: null },
    { what: 'newer than a pre-release of the same number', latest: '0.3.10', url: good, running: '0.3.10-beta.2', link: null },
    { what: 'a pre-release running, newer announced', latest: '0.3.11', url: good, running: '0.3.10-beta.2', link: good },
    { what: 'an unreadable version', latest: '0.4-rc1', url: good, link: null },
    { what: 'an explicit port', latest: '0.4', url: `https://${host}:8443/app/resource/q58/x`, link: null },
    { what: 'an explicit default port', latest: '0.4', url: `https://${host}:443/app/resource/q58/x`, link: null },
    { what: 'another path', latest: '0.4', url: `https://${host}/app/resource/other/x`, link: null },
    { what: 'the directory name as a prefix only', latest: '0.4', url: `https://${host}/app/resource/q58x/x`, link: null },
    { what: 'plain http', latest: '0.4', url: `http://${host}/app/resource/q58/x`, link: null },
    { what: 'a user in the link', latest: '0.4', url: `https://u:p@${host}/app/resource/q58/x`, link: null },
    { what: 'a foreign host', latest: '0.4', url: 'https://updates.example.com/app/resource/q58/x', link: null },
    { what: 'a host that only ends like the CDN', latest: '0.4', url: `https://evil${host}/app/resource/q58/x`, link: null },
    { what: 'no link', latest: '0.4', url: null, link: null },
    { what: 'no version', latest: null, url: good, link: null },
  ];
  for (const c of cases) {
    it(c.what, () => expect(providerUpdateLink(profile(c.latest, c.url), c.running ?? '0.3.10', brand)).toBe(c.link));
  }

  it('needs a profile with provider settings', () => {
    expect(providerUpdateLink(null, '0.3.10', brand)).toBeNull();
    expect(providerUpdateLink({ meta: {} }, '0.3.10', brand)).toBeNull();
  });

  it('compares numbers, not texts', () => {
    expect(versionNewer('0.10', '0.9')).toBe(true);
    expect(versionNewer('1', '0.99.99')).toBe(true);
    expect(versionNewer('0.9', '0.10')).toBe(false);
    expect(acceptableUpdateUrl('not a url', brand)).toBe(false);
  });
});

describe('announcements', () => {
  const profile = (announce: string | null, level: string | null, notices: string[] = []) => ({
    meta: { announce, tarvel: level ? { announceLevel: level } : {} },
    notices,
  });
  const feed = (level: string, id = 'f1') => [{ id, level, text: 'Maintenance tonight', link: null }];
  const unseen = { announce: null, feed: null };
  const cases: {
    what: string;
    profile: Record<string, unknown> | null;
    feed: Record<string, unknown>[];
    seen?: { announce: string | null; feed: string | null };
    want: ReturnType<typeof announceButton>;
  }[] = [
    { what: 'nothing to tell', profile: profile(null, null), feed: [], want: { shown: false, label: 'announce.button', unseen: false, autoOpen: false } },
    { what: 'a blank announcement is none', profile: profile('  ', 'critical'), feed: [], want: { shown: false, label: 'announce.button', unseen: false, autoOpen: false } },
    { what: 'an info announcement', profile: profile('Hello', 'info'), feed: [], want: { shown: true, label: 'announce.button', unseen: true, autoOpen: false } },
    { what: 'an announcement without a level', profile: profile('Hello', null), feed: [], want: { shown: true, label: 'announce.button', unseen: true, autoOpen: false } },
    { what: 'a warning announcement', profile: profile('Hello', 'warning'), feed: [], want: { shown: true, label: 'announce.notice', unseen: true, autoOpen: false } },
    { what: 'a critical announcement', profile: profile('Hello', 'critical'), feed: [], want: { shown: true, label: 'announce.notice', unseen: true, autoOpen: true } },
    {
      what: 'a critical announcement already seen',
      profile: profile('Hello', 'critical'),
      feed: [],
      seen: { announce: 'tarvel_announce_seen:Hello|', feed: null },
      want: { shown: true, label: 'announce.notice', unseen: false, autoOpen: false },
    },
    { what: 'notices', profile: profile(null, null, ['Two locations were dropped']), feed: [], want: { shown: true, label: 'announce.notice', unseen: true, autoOpen: false } },
    { what: 'an info feed item', profile: null, feed: feed('info'), want: { shown: true, label: 'announce.button', unseen: true, autoOpen: false } },
    { what: 'a warn feed item', profile: null, feed: feed('warn'), want: { shown: true, label: 'announce.notice', unseen: true, autoOpen: false } },
    { what: 'a feed already seen', profile: null, feed: feed('info'), seen: { announce: null, feed: 'f1' }, want: { shown: true, label: 'announce.button', unseen: false, autoOpen: false } },
    { what: 'a new feed item after the seen one', profile: null, feed: [...feed('info'), ...feed('info', 'f2')], seen: { announce: null, feed: 'f1' }, want: { shown: true, label: 'announce.button', unseen: true, autoOpen: false } },
  ];
  for (const c of cases) {
    it(c.what, () => expect(announceButton(announcementsOf(c.profile, c.feed), c.seen ?? unseen)).toEqual(c.want));
  }

  it('signs the announcement with the notices', () => {
    expect(announceSignature(announcementsOf(profile('Hi', null, ['a', 'b']), []))).toBe('tarvel_announce_seen:Hi|a|b');
    expect(announceSignature(announcementsOf(profile(null, null, ['a']), []))).toBe('tarvel_announce_seen:|a');
  });
});

describe('choosers', () => {
  it('keeps the other route members when the mode changes', () => {
    const s = settingsWith({ route: { mode: 'smart', blockAds: true, customDirect: ['a.example'], customProxy: [], callsViaVpn: false } });
    expect(withRouteMode(s, 'global')).toEqual({ ...s, route: { ...s.route, mode: 'global' } });
  });
});
