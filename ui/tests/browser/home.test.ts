/// <reference types="node" />
// The home screen in the real interface: the power button's conflict check and connect, the states
// pushed by `connection` events, the choosers saving through the real settings save, and the
// screen's looks in every state, night and day, Russian and English, wide and narrow.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { quietPort, startApp, type App } from './harness';
import { expected } from './texts';

let app: App | undefined;
afterEach(async () => {
  await app?.close();
  app = undefined;
});

const CDN_LINK = 'https://cdn1.q58vpn.example/app/resource/q58/Q58-VPN-setup.exe';

const node = (id: string, name: string, country: string) => ({
  id,
  name,
  country,
  protocol: 'vless',
  transport: 'tcp',
  security: 'reality',
  members: [],
  multiplier: null,
  panel: false,
  recommended: false,
  section: null,
  description: null,
  local: false,
});

const profile = {
  meta: {
    upload: 1_073_741_824,
    download: 4_294_967_296,
    total: 53_687_091_200,
    expire: null,
    title: 'Q58',
    announce: null,
    tarvel: { latestVersion: '0.3.11', updateUrl: CDN_LINK },
  },
  nodes: [node('de', '🇩🇪 Germany', 'DE'), node('nl', '🇳🇱 Netherlands', 'NL'), node('fi', '🇫🇮 Finland', 'FI')],
  skipped: [],
  notices: [],
  fetchedAt: Date.now() - 120_000,
  lastError: null,
};

const connected = (extra: Record<string, unknown> = {}) => ({
  status: 'connected',
  nodeId: 'de',
  mode: 'system_proxy',
  auto: false,
  since: Date.now() - 3_725_000,
  error: null,
  delayMs: 84,
  probeFailed: false,
  exit: { ip: '203.0.113.7', countryCode: 'DE' },
  via: null,
  recovering: false,
  hint: null,
  stage: null,
  attempt: 0,
  attempts: 0,
  killSwitch: false,
  ...extra,
});

const STATES: Record<string, Record<string, unknown>> = {
  disconnected: { ...connected(), status: 'disconnected', since: null, delayMs: null, exit: null },
  connecting: { ...connected(), status: 'connecting', since: null, delayMs: null, exit: null, stage: 'starting', attempt: 2, attempts: 3 },
  connected: connected(),
  error: {
    ...connected(),
    status: 'error',
    since: null,
    delayMs: null,
    exit: null,
    killSwitch: true,
    error: { code: 'core_exited', message: 'xray: failed to start: exit status 23', hint: 'tls_cert' },
  },
};

// The program's own snapshot with a profile of three locations, the chosen look and a provider
// announcing a newer version.
async function scriptSnapshot(a: App, theme: string, language: string) {
  const snapshot = (await (await a.post('/invoke', { cmd: 'get_snapshot', args: {} })).json()) as Record<string, unknown>;
  const own = snapshot.settings as Record<string, unknown>;
  const settings = { ...own, theme, language, selected: 'de', mode: 'system_proxy', route: { ...(own.route as object), mode: 'smart' } };
  await a.answer('get_snapshot', { value: { ...snapshot, settings, profile, version: '0.3.10' }, times: 1 });
  await a.answer('connect', { value: null });
  await a.answer('disconnect', { value: null });
}

const cmds = async (a: App, names: string[]) => (await a.invokes()).map((i) => i.cmd).filter((c) => names.includes(c));
const text = (a: App, sel: string) => a.page.locator(sel).innerText();

async function shoot(a: App, state: string, look: string) {
  await a.emit('connection', STATES[state]);
  await a.page.locator(`.power[data-power="${state}"]`).waitFor();
  if (state === 'connected') {
    await a.emit('traffic', { up: 15_360, down: 1_258_291, totalUp: 1, totalDown: 2, directUp: 0, directDown: 0 });
    await a.page.locator('[data-stat="down"]').filter({ hasText: /1[.,]20/ }).waitFor();
  }
  for (const width of [1160, 380]) {
    await a.page.setViewportSize({ width, height: 780 });
    await a.page.locator(`.home[data-layout="${width < 760 ? 'compact' : 'full'}"]`).waitFor();
    await a.screenshot(`home-${state}-${look}-${width}`);
  }
  await a.page.setViewportSize({ width: 1160, height: 780 });
}

describe('home', () => {
  it('ends a conflicting program through the real conflict check, then connects', async () => {
    app = await startApp({ before: (a) => scriptSnapshot(a, 'night', 'ru') });
    await app.ready();
    const a = app;
    await a.page.locator('.home').waitFor();
    // The start-up check is over: a connect while it runs shares its answer, from before the
    // conflicting program started.
    await expect.poll(() => a.answered()).toContain('detect_conflicts');
    // A copy of sleep named as a VPN client, inside the bridge's own folder: the only processes its
    // checks see, so bridges side by side never meet each other's.
    const folder = path.join(path.dirname(a.bridge.dataDir), 'elsewhere');
    fs.mkdirSync(folder);
    const exe = path.join(folder, 'openvpn.exe');
    fs.copyFileSync('/bin/sleep', exe);
    fs.chmodSync(exe, 0o755);
    const sleeper = spawn(exe, ['60'], { stdio: 'ignore' });
    const ended = new Promise((r) => sleeper.once('exit', r));
    try {
      // Until it has started its own file, the check sees the fork of this test's process.
      const running = () => {
        try {
          return fs.readlinkSync(`/proc/${sleeper.pid}/exe`);
        } catch {
          return '';
        }
      };
      await expect.poll(running).toBe(exe);
      await a.page.locator('.power[data-action="connect"]').click();
      const conflicts = a.page.locator('[data-dialog="conflicts"] [role="dialog"]');
      await conflicts.waitFor();
      expect(await conflicts.innerText()).toContain('openvpn.exe');
      expect(await conflicts.innerText()).toContain(`PID ${sleeper.pid}`);
      expect(await cmds(a, ['connect'])).toEqual([]);
      await conflicts.locator('button.primary').click();
      await ended;
      await expect.poll(() => cmds(a, ['resolve_conflicts', 'connect'])).toEqual(['resolve_conflicts', 'connect']);
      await conflicts.waitFor({ state: 'detached' });
    } finally {
      sleeper.kill('SIGKILL');
    }
  });

  it('connects through the conflict check, follows the connection and saves the choosers', async () => {
    app = await startApp({ before: (a) => scriptSnapshot(a, 'night', 'ru') });
    await app.ready();
    const a = app;
    const home = a.page.locator('.home');
    await home.waitFor();
    // The start-up conflict check is over before the button is pressed: a connect while it runs
    // shares its answer.
    await expect.poll(() => a.answered()).toContain('detect_conflicts');
    expect(await cmds(a, ['detect_conflicts'])).toEqual(['detect_conflicts']);

    expect(await text(a, '[data-status-line]')).toBe('Не защищено');
    expect(await text(a, '[data-under]')).toBe('Подключиться');
    expect(await text(a, '[data-location-line]')).toContain('Germany');
    // 0.3.11 from the provider, on the brand's CDN: the badge opens that link.
    await a.page.locator('[data-badge="provider-update"]').click();
    await expect.poll(async () => JSON.stringify(await a.frameworkCalls())).toContain('Q58-VPN-setup.exe');

    await a.page.locator('.power').click();
    await expect.poll(() => cmds(a, ['detect_conflicts', 'connect'])).toEqual(['detect_conflicts', 'detect_conflicts', 'connect']);

    await a.emit('connection', STATES.connecting);
    await expect.poll(() => text(a, '[data-stage-line]')).toBe('Запускаю ядро · попытка 2 из 3');
    expect(await text(a, '[data-status-line]')).toBe('Подключение…');
    expect(await text(a, '[data-under]')).toBe('Отменить');

    const entered = connected({ delayMs: null, exit: null });
    await a.emit('connection', entered);
    await a.page.locator('.power[data-action="disconnect"]').waitFor();
    expect(await text(a, '[data-status-line]')).toBe('Защищено');
    // The time since the connection began: 1:02:05, and what the test has taken since, which a
    // busy machine makes longer.
    const under = await text(a, '[data-under]');
    expect(under).toMatch(/^\d+:\d\d:\d\d$/);
    const [h, m, sec] = under.split(':').map(Number);
    const shownSeconds = h * 3600 + m * 60 + sec;
    expect(shownSeconds).toBeGreaterThanOrEqual(3725);
    expect(shownSeconds).toBeLessThanOrEqual(Math.ceil((Date.now() - entered.since) / 1000));
    expect(await text(a, '[data-stat="exit"]')).toContain('Определяю IP…');
    await a.emit('connection', connected());
    await a.emit('traffic', { up: 512, down: 1536, totalUp: 1, totalDown: 2, directUp: 0, directDown: 0 });
    await expect.poll(() => text(a, '[data-stat="down"]')).toContain('1,50 КБ/с');
    expect(await text(a, '[data-stat="up"]')).toContain('512 Б/с');
    expect(await text(a, '[data-stat="delay"]')).toContain('84 мс');
    expect(await text(a, '[data-ip]')).toBe('203.0.113.7');
    // Hiding the address is a setting of its own.
    await a.page.locator('[data-hide-ip]').click();
    await expect.poll(() => text(a, '[data-ip]')).toBe('••.••.••.••');
    await expect.poll(async () => (await a.programSettings()).hideIp).toBe(true);

    await a.page.locator('.power').click();
    await expect.poll(() => cmds(a, ['disconnect'])).toEqual(['disconnect']);

    await a.emit('connection', connected({ probeFailed: true, hint: 'timeout' }));
    await expect.poll(() => text(a, '[data-status-line]')).toBe('Связь не подтверждена');
    await a.page.locator('[data-panel="probeFailed"]').waitFor();
    expect(await a.page.locator('.power').getAttribute('data-probe-failed')).toBe('');

    await a.emit('connection', { ...STATES.connecting, recovering: true, stage: null });
    await expect.poll(() => text(a, '[data-status-line]')).toBe('Восстанавливаю подключение…');

    // A conflicting program asks first; skipping goes on to connect.
    await a.emit('connection', STATES.disconnected);
    await a.answer('detect_conflicts', { value: { processes: [{ pid: 4242, name: 'Clash Verge.exe' }], foreignProxy: null }, times: 1 });
    await a.page.locator('.power[data-action="connect"]').click();
    const conflicts = a.page.locator('[data-dialog="conflicts"] [role="dialog"]');
    await conflicts.waitFor();
    expect(await cmds(a, ['connect'])).toEqual(['connect']);
    await conflicts.locator('button.ghost').click();
    await expect.poll(() => cmds(a, ['connect'])).toEqual(['connect', 'connect']);

    // The kill switch holds after a failure: the panel offers the internet back.
    await a.emit('connection', STATES.error);
    const error = a.page.locator('[data-panel="error"]');
    await error.waitFor();
    expect(await text(a, '[data-status-line]')).toBe('Ошибка подключения');
    expect(await error.innerText()).toContain('Блокировка интернета включена');
    await error.locator('[data-action="restore"]').click();
    await expect.poll(() => cmds(a, ['disconnect'])).toEqual(['disconnect', 'disconnect']);

    // The choosers save through the program's settings.
    await a.emit('connection', STATES.disconnected);
    await a.answer('service_check', { value: 'stopped' });
    await a.page.locator('[data-chooser="mode"] .chooser-button').click();
    await a.page.locator('[data-chooser="mode"] [data-value="tun"]').click();
    await expect.poll(async () => (await a.programSettings()).mode).toBe('tun');
    expect(await text(a, '[data-chooser="mode"] .chooser-value')).toBe('TUN');
    // Disconnected in TUN through the service: its health shows.
    await expect.poll(() => text(a, '[data-panel="service"]')).toContain('Служба остановлена.');
    await a.page.locator('[data-chooser="routing"] .chooser-button').click();
    await a.screenshot('home-routing-menu-night-ru-1160');
    await a.page.locator('[data-chooser="routing"] [data-value="global"]').click();
    await expect.poll(async () => ((await a.programSettings()).route as { mode: string }).mode).toBe('global');
    await a.page.locator('[data-chooser="routing"] .chooser-button').click();
    await a.page.locator('[data-chooser="routing"] .chooser-footer').click();
    await a.page.locator('[data-page="routing"]').waitFor();
  });

  it('connects for real: Connect on the home screen starts the engine and shows Protected', async () => {
    // The probe's address, answered on loopback; the engine reaches it through the bridge's door.
    const site = http.createServer((_, res) => {
      res.statusCode = 204;
      res.end();
    });
    await new Promise<void>((r) => site.listen(0, '127.0.0.1', r));
    try {
      app = await startApp({
        provider: true,
        engine: { map: { 'www.gstatic.com:80': (site.address() as net.AddressInfo).port } },
        settings: { mode: 'system_proxy', socksPort: await quietPort(), httpPort: await quietPort() },
      });
      await app.ready();
      const a = app;
      const res = await a.post('/invoke', { cmd: 'set_subscription', args: { url: await a.providerUrl() } });
      expect(res.status).toBe(200);
      await a.page.locator('.home').waitFor();
      await expect.poll(() => text(a, '[data-status-line]')).toBe('Не защищено');
      await a.page.locator('.power[data-action="connect"]').click();
      await a.page.locator('.power[data-action="disconnect"]').waitFor();
      await expect.poll(() => text(a, '[data-status-line]')).toBe('Защищено');
      await a.page.locator('.power[data-action="disconnect"]').click();
      await expect.poll(() => text(a, '[data-status-line]')).toBe('Не защищено');
    } finally {
      site.close();
    }
  });

  it('shows the exit address a loopback exit service answered through the engine, and the leak toast', async () => {
    // The probe's address and the plain-HTTP exit service, answered on loopback; the engine reaches
    // both through the bridge's door, and refuses the other exit services, which are not mapped.
    const exitPath = '/json/?fields=query,countryCode';
    const site = http.createServer((req, res) => {
      if (req.url === exitPath) {
        res.setHeader('content-type', 'application/json');
        res.end(JSON.stringify({ query: '203.0.113.7', countryCode: 'NL' }));
        return;
      }
      res.statusCode = 204;
      res.end();
    });
    await new Promise<void>((r) => site.listen(0, '127.0.0.1', r));
    const sitePort = (site.address() as net.AddressInfo).port;
    try {
      app = await startApp({
        provider: true,
        engine: { map: { 'www.gstatic.com:80': sitePort, 'ip-api.com:80': sitePort } },
        settings: { mode: 'system_proxy', socksPort: await quietPort(), httpPort: await quietPort() },
      });
      await app.ready();
      const a = app;
      const res = await a.post('/invoke', { cmd: 'set_subscription', args: { url: await a.providerUrl() } });
      expect(res.status).toBe(200);
      await a.page.locator('.home').waitFor();
      await a.page.locator('.power[data-action="connect"]').click();
      await expect.poll(() => text(a, '[data-status-line]')).toBe('Защищено');
      // The service's country comes lower-cased from the program; the home screen shows its flag.
      const exit = a.page.locator('[data-stat="exit"]');
      await expect.poll(() => text(a, '[data-stat="exit"] [data-ip]')).toBe('203.0.113.7');
      expect(await exit.locator('.cc').getAttribute('data-country')).toBe('nl');
      expect(await exit.locator('.cc img').getAttribute('alt')).toBe('NL');

      // The statistics tab: the same address and the country by its name.
      await a.page.locator('.nav .nav-item').nth(2).click();
      await a.page.locator('[data-conn-tab="stats"]').click();
      const fact = (key: string) =>
        a.page.locator('[data-panel="current"] .fact', { hasText: expected('ru', key) }).locator('.fact-value');
      await expect.poll(() => fact('stats.exitIp').textContent()).toBe('203.0.113.7');
      const country = await a.page.evaluate(() => new Intl.DisplayNames(['ru-RU'], { type: 'region' }).of('NL'));
      expect(await fact('stats.country').textContent()).toBe(country);

      // The leak check's toast names the families that bypass the tunnel.
      await a.emit('toast-key', ['leak.detected', 'ipv4']);
      await expect
        .poll(() => a.page.locator('.toast > span').textContent())
        .toBe(
          expected(
            'ru',
            'leak.detected',
            { detail: 'ipv4' },
            'Обнаружена утечка мимо туннеля (ipv4): программы выходят в интернет напрямую.',
          ),
        );
      await a.page.locator('.nav .nav-item').nth(0).click();
      await a.page.locator('.power[data-action="disconnect"]').click();
      await expect.poll(() => text(a, '[data-status-line]')).toBe('Не защищено');
    } finally {
      site.close();
    }
  });

  it('verifies the automatic choice by downloading through each candidate and connects the one that carried it', async () => {
    // The authority and the probe file's host certificate, made for this run only.
    const certs = fs.mkdtempSync(path.join(os.tmpdir(), 'q58-probe-tls-'));
    const at = (name: string) => path.join(certs, name);
    const openssl = (...args: string[]) => execFileSync('openssl', args, { stdio: 'ignore' });
    const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
    openssl('req', '-x509', ...ec, '-keyout', at('ca.key'), '-out', at('ca.pem'), '-days', '2', '-subj', '/CN=Q58 probe test CA',
      '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
    openssl('req', ...ec, '-keyout', at('host.key'), '-out', at('host.csr'), '-subj', '/CN=cdnjs.cloudflare.com');
    fs.writeFileSync(at('host.ext'), 'subjectAltName=DNS:cdnjs.cloudflare.com\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n');
    openssl('x509', '-req', '-in', at('host.csr'), '-CA', at('ca.pem'), '-CAkey', at('ca.key'), '-CAcreateserial',
      '-out', at('host.pem'), '-days', '2', '-extfile', at('host.ext'));

    // The probe file: answers wait until the test has seen the verifying stage, so the stage cannot
    // pass unseen; from then on every request gets the file at once.
    const file = Buffer.alloc(64 * 1024, 'q');
    let holding = true;
    const held: (() => void)[] = [];
    const files = https.createServer({ key: fs.readFileSync(at('host.key')), cert: fs.readFileSync(at('host.pem')) }, (_, res) => {
      const answer = () => {
        res.setHeader('content-length', String(file.length));
        res.end(file);
      };
      if (holding) held.push(answer);
      else answer();
    });
    // The tunnel check's address.
    const site = http.createServer((_, res) => {
      res.statusCode = 204;
      res.end();
    });
    await new Promise<void>((r) => files.listen(0, '127.0.0.1', r));
    await new Promise<void>((r) => site.listen(0, '127.0.0.1', r));
    try {
      app = await startApp({
        provider: true,
        engine: {
          map: {
            'www.gstatic.com:80': (site.address() as net.AddressInfo).port,
            'cdnjs.cloudflare.com:443': (files.address() as net.AddressInfo).port,
          },
          ca: at('ca.pem'),
          // The Netherlands' server (the provider's second location) takes no traffic.
          knobs: { refuse_connect_server: '203.0.113.12' },
        },
        settings: { mode: 'system_proxy', socksPort: await quietPort(), httpPort: await quietPort() },
      });
      await app.ready();
      const a = app;
      const res = await a.post('/invoke', { cmd: 'set_subscription', args: { url: await a.providerUrl() } });
      expect(res.status).toBe(200);
      const snapshot = await (await a.post('/invoke', { cmd: 'get_snapshot', args: {} })).json();
      const nodes = snapshot.profile.nodes as { id: string; name: string }[];
      const idOf = (name: string) => nodes.find((n) => n.name.includes(name))!.id;
      // The refresh started a ping round of its own; once it ends it replaces the whole table, the
      // seeded pings too. A round asked for now waits for that one and ends with it or after it.
      expect((await a.post('/invoke', { cmd: 'ping_all', args: {} })).status).toBe(200);
      // The refused location pings faster: only the downloads can put the other one first.
      await a.seed({ pings: { [idOf('Germany')]: 60, [idOf('Netherlands')]: 40 } });

      await a.page.locator('.home').waitFor();
      await a.page.locator('.power[data-action="connect"]').click();
      await expect.poll(() => text(a, '[data-stage-line]')).toBe(expected('ru', 'stage.verifying'));
      holding = false;
      for (const answer of held.splice(0)) answer();
      await expect.poll(() => text(a, '[data-status-line]')).toBe('Защищено');
      const location = await text(a, '[data-location-line]');
      expect(location).toContain('Germany');
      expect(location).not.toContain('Netherlands');

      // The bridge has no window, so the program sends no lines as they come: the page reads the
      // program's log when it opens.
      await a.ready();
      await a.page.locator('.home').waitFor();
      await a.page.locator('.nav .nav-item').nth(4).click();
      await a.page.locator('[data-screen="logs"]').waitFor();
      await expect
        .poll(() => a.page.locator('.log-text').allInnerTexts())
        .toContainEqual(expect.stringMatching(/^Автовыбор: пропускаю локации, где трафик замирает после первых килобайт: .*Netherlands$/));
      await a.page.locator('.nav .nav-item').nth(0).click();
      await a.page.locator('.power[data-action="disconnect"]').click();
      await expect.poll(() => text(a, '[data-status-line]')).toBe('Не защищено');
    } finally {
      holding = false;
      for (const answer of held.splice(0)) answer();
      files.close();
      site.close();
      fs.rmSync(certs, { recursive: true, force: true });
    }
  });

  it('shows the announcements: a critical one opens by itself once, a feed warning marks the button', async () => {
    app = await startApp({ before: (a) => scriptSnapshot(a, 'night', 'en') });
    await app.ready();
    const a = app;
    await a.page.locator('.home').waitFor();
    const announce = a.page.locator('[data-dialog="announce"] [role="dialog"]');
    const critical = { ...profile, meta: { ...profile.meta, announce: 'Servers move tonight', tarvel: { announceLevel: 'critical' } } };
    await a.emit('profile', critical);
    await announce.waitFor();
    expect(await announce.innerText()).toContain('Servers move tonight');
    await a.screenshot('home-announce-night-en-1160');
    await announce.locator('button.primary').click();
    await announce.waitFor({ state: 'detached' });
    // Seen: the same announcement again neither opens nor marks anything.
    const button = a.page.locator('[data-badge="announce"]');
    expect(await button.innerText()).toBe('Important');
    expect(await button.getAttribute('data-unseen')).toBeNull();
    await a.emit('profile', { ...critical, fetchedAt: Date.now() });
    await a.emit('status-feed', [{ id: 'm1', level: 'warn', text: 'Maintenance at 02:00', link: 'https://status.q58vpn.example/m1' }]);
    await expect.poll(() => button.getAttribute('data-unseen')).toBe('');
    expect(await announce.count()).toBe(0);
    await button.click();
    await announce.locator('[data-level="warn"]').waitFor();
    await announce.locator('.home-link-button').click();
    await expect.poll(async () => JSON.stringify(await a.frameworkCalls())).toContain('status.q58vpn.example/m1');
    await announce.locator('button.primary').click();
    await expect.poll(() => button.getAttribute('data-unseen')).toBeNull();
  });

  const looks: { mode: 'night' | 'day'; lang: 'ru' | 'en' }[] = [
    { mode: 'night', lang: 'ru' },
    { mode: 'day', lang: 'ru' },
    { mode: 'night', lang: 'en' },
    { mode: 'day', lang: 'en' },
  ];
  for (const look of looks) {
    it(`looks finished in every state, ${look.mode}, ${look.lang}`, async () => {
      app = await startApp({ before: (a) => scriptSnapshot(a, look.mode, look.lang) });
      await app.ready();
      await expect.poll(() => app!.page.getAttribute('html', 'data-mode')).toBe(look.mode);
      await expect.poll(() => app!.page.getAttribute('html', 'lang')).toBe(look.lang);
      await app.page.locator('.home').waitFor();
      for (const state of ['disconnected', 'connecting', 'connected', 'error']) await shoot(app, state, `${look.mode}-${look.lang}`);
      // Nothing spills sideways at 380 pixels.
      await app.page.setViewportSize({ width: 380, height: 780 });
      await app.page.locator('.home[data-layout="compact"]').waitFor();
      const overflow = () =>
        app!.page.evaluate(() => {
          const page = document.querySelector('.page') as HTMLElement;
          return page.scrollWidth - page.clientWidth;
        });
      await expect.poll(overflow).toBe(0);
    });
  }
});

describe('home: foreign system proxy', () => {
  it('offers to switch a foreign system proxy off through the real conflict check, then connects', async () => {
    app = await startApp({ before: (a) => scriptSnapshot(a, 'night', 'ru') });
    await app.ready();
    const a = app;
    await a.page.locator('.home').waitFor();
    // The start-up check is over: a connect while it runs shares its answer, from before the proxy.
    await expect.poll(() => a.answered()).toContain('detect_conflicts');
    // Another program's proxy in the bridge's WinINet stand-in, as a user's machine may have it.
    const door = async () => (await fetch(a.bridge.origin + '/control/system-proxy')).json();
    const set = await a.post('/control/system-proxy', { server: '127.0.0.1:8888', bypass: '<local>' });
    expect(set.status).toBe(200);
    expect(await door()).toEqual({ on: true, server: '127.0.0.1:8888', bypass: '<local>' });

    await a.page.locator('.power[data-action="connect"]').click();
    const conflicts = a.page.locator('[data-dialog="conflicts"] [role="dialog"]');
    await conflicts.waitFor();
    expect(await conflicts.innerText()).toContain(expected('ru', 'conflicts.proxy', { proxy: '127.0.0.1:8888' }));
    expect(await cmds(a, ['connect'])).toEqual([]);
    await conflicts.locator('button.primary').click();
    await expect.poll(() => cmds(a, ['resolve_conflicts', 'connect'])).toEqual(['resolve_conflicts', 'connect']);
    await conflicts.waitFor({ state: 'detached' });
    expect((await a.invokes()).filter((i) => i.cmd === 'resolve_conflicts').map((i) => i.args)).toEqual([{ kill: [], disableProxy: true }]);
    // Switched off, its texts left as they were.
    expect(await door()).toEqual({ on: false, server: '127.0.0.1:8888', bypass: '<local>' });
  });
});
