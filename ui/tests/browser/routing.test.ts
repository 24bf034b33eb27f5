/// <reference types="node" />
// The routing screen against the real save_settings: presets, the overlap check, unsaved edits that
// outlive a visit elsewhere, Apply, the program picker and the site check (scripted answers, and a
// check of a loopback site for real), and its looks night and day, Russian and English, wide and
// narrow.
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

type Settings = Record<string, unknown> & { route?: Record<string, unknown> };

const screen = (a: App) => a.page.locator('[data-screen="routing"]');
const nav = (a: App, i: number) => a.page.locator('.nav-item').nth(i);
async function openRouting(a: App) {
  await nav(a, 1).click();
  await screen(a).waitFor();
}
const tab = (a: App, id: string) => a.page.locator(`[data-tab-button="${id}"]`).click();
const preset = (a: App, id: string) => a.page.locator(`.rt-switch[data-name="${id}"]`);
const list = (a: App, id: string) => a.page.locator(`textarea[data-list="${id}"]`);
const overlaps = (a: App) => a.page.locator('[data-overlaps] li').allTextContents();
const saves = async (a: App) => (await a.invokes()).filter((i) => i.cmd === 'save_settings').map((i) => (i.args as { settings: Settings }).settings);
const route = async (a: App) => (await a.programSettings()).route as Record<string, unknown>;
// Arrow keys pressed in one task of the page, so a slow machine cannot let the 0.7 s hold run out
// between them; answers the modes saved by the last key. Each key waits for the render of the one
// before (a microtask), as a person's next key would.
const pressKeys = (a: App, keys: string[]) =>
  a.page.evaluate(async (keys) => {
    for (const key of keys) {
      document.activeElement?.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
      await Promise.resolve();
    }
    type Invoke = { cmd: string; args: { settings: { route: { mode: string } } } };
    const invokes = (window as unknown as { __q58Invokes: Invoke[] }).__q58Invokes;
    return invokes.filter((i) => i.cmd === 'save_settings').map((i) => i.args.settings.route.mode);
  }, keys);

describe('routing screen', () => {
  it('lists the running programs through the real list_apps', async () => {
    app = await startApp({ settings: { mode: 'tun', splitApps: [], split: 'off' } });
    // Copies of sleep in the bridge's own folder, the only processes its program list sees.
    const folder = path.join(path.dirname(app.bridge.dataDir), 'programs');
    fs.mkdirSync(folder);
    const sleepers = ['Telegram.exe', 'steam.exe'].map((name) => {
      const exe = path.join(folder, name);
      fs.copyFileSync('/bin/sleep', exe);
      fs.chmodSync(exe, 0o755);
      return spawn(exe, ['60'], { stdio: 'ignore' });
    });
    try {
      await app.ready();
      await openRouting(app);
      await tab(app, 'apps');
      await app.page.locator('[data-split="bypass"]').click();
      await app.page.locator('[data-action="pick"]').click();
      const picker = app.page.locator('[data-dialog="programs"]');
      // Names and paths only: executables here carry no description and no icon.
      for (const name of ['Telegram.exe', 'steam.exe']) {
        const row = picker.locator(`[data-program="${name}"]`);
        await row.waitFor();
        expect(await row.innerText()).toContain(path.join(folder, name));
      }
      expect(await picker.locator('[data-program] img').count()).toBe(0);
    } finally {
      for (const s of sleepers) s.kill('SIGKILL');
    }
  });

  it('turns presets on and off, checks overlaps and keeps unsaved edits across a visit home', async () => {
    app = await startApp({
      settings: {
        route: {
          mode: 'blocked_only',
          customDirect: ['mail.example.org'],
          customProxy: ['geosite:youtube', 'example.org', 'geosite:telegram', 'geoip:telegram'],
        },
      },
    });
    await app.ready();
    await openRouting(app);

    // Arrow keys hold the choice: one save of the last one; a pointer choice saves at once.
    const modeSaves = async () => (await saves(app!)).map((s) => s.route!.mode);
    await app.page.locator('[data-mode="blocked_only"]').focus();
    expect(await pressKeys(app, ['ArrowDown', 'ArrowDown'])).toEqual([]);
    expect(await app.page.locator('[data-mode="games_media"]').getAttribute('aria-checked')).toBe('true');
    await expect.poll(modeSaves).toEqual(['games_media']);
    await app.page.locator('[data-mode="blocked_only"]').click();
    await expect.poll(modeSaves).toEqual(['games_media', 'blocked_only']);
    // Back and forth with the keys to the stored mode saves nothing.
    expect(await pressKeys(app, ['ArrowDown', 'ArrowUp'])).toEqual(['games_media', 'blocked_only']);
    await app.page.locator('[data-tab-button="mode"]').focus();
    expect(await modeSaves()).toEqual(['games_media', 'blocked_only']);
    await expect.poll(async () => (await route(app!)).mode).toBe('blocked_only');

    // Typed by hand, still on; turning Telegram off removes its two entries only.
    await expect.poll(() => preset(app!, 'youtube').getAttribute('aria-checked')).toBe('true');
    expect(await preset(app, 'telegram').getAttribute('aria-checked')).toBe('true');
    expect(await preset(app, 'github').getAttribute('aria-checked')).toBe('false');
    await preset(app, 'telegram').click();
    await expect.poll(async () => (await route(app!)).customProxy).toEqual(['geosite:youtube', 'example.org']);
    await expect.poll(() => preset(app!, 'telegram').getAttribute('aria-checked')).toBe('false');
    expect(await preset(app, 'youtube').getAttribute('aria-checked')).toBe('true');
    // On again: appended, with the user's entries kept.
    await preset(app, 'telegram').click();
    await expect
      .poll(async () => (await route(app!)).customProxy)
      .toEqual(['geosite:youtube', 'example.org', 'geosite:telegram', 'geoip:telegram']);

    await tab(app, 'rules');
    const ru = (key: string) => expected('ru', key);
    await expect
      .poll(() => overlaps(app!))
      .toEqual([
        expected('ru', 'routing.overlap.shadowed', { entry: 'mail.example.org', list: ru('routing.direct'), line: 1, by: 'example.org', byList: ru('routing.proxy') }),
      ]);
    await list(app, 'direct').fill('10.0.0.0/8\n10.1.0.0/16');
    await expect
      .poll(() => overlaps(app!))
      .toEqual([expected('ru', 'routing.overlap.redundant', { entry: '10.1.0.0/16', list: ru('routing.direct'), line: 2, by: '10.0.0.0/8', byList: ru('routing.direct') })]);
    await list(app, 'direct').fill('10.1.0.0/16\n10.0.0.0/8');
    await expect
      .poll(() => overlaps(app!))
      .toEqual([expected('ru', 'routing.overlap.redundant', { entry: '10.1.0.0/16', list: ru('routing.direct'), line: 1, by: '10.0.0.0/8', byList: ru('routing.direct') })]);
    expect(await app.page.locator('[data-apply-bar] [data-status]').textContent()).toBe(ru('routing.unsaved'));
    expect(await app.page.locator('[data-action="happ"]').isDisabled()).toBe(true);

    // Presets wait for the edits.
    await tab(app, 'mode');
    expect(await preset(app, 'youtube').isDisabled()).toBe(true);
    expect(await app.page.locator('[data-section="services"] .rt-note').textContent()).toBe(ru('routing.services.draft'));

    // Home and back: the edits and their tab are still there.
    await tab(app, 'rules');
    await nav(app, 0).click();
    await screen(app).waitFor({ state: 'detached' });
    await openRouting(app);
    expect(await list(app, 'direct').inputValue()).toBe('10.1.0.0/16\n10.0.0.0/8');

    // The stored lists change while the screen is away: the edits are dropped.
    await nav(app, 0).click();
    await screen(app).waitFor({ state: 'detached' });
    const settings = (await app.programSettings()) as Settings;
    await app.emit('settings', { ...settings, route: { ...settings.route, customDirect: ['lan.example.org'] } });
    await openRouting(app);
    await expect.poll(() => app!.page.locator('[data-tab="mode"]').count()).toBe(1);
    await tab(app, 'rules');
    expect(await list(app, 'direct').inputValue()).toBe('lan.example.org');
    expect(await app.page.locator('[data-apply-bar]').count()).toBe(0);

    // And while it is open, an outside change replaces the lists too.
    await list(app, 'proxy').fill('example.net');
    await app.emit('settings', { ...settings, route: { ...settings.route, customDirect: ['other.example.org'] } });
    await expect.poll(() => list(app!, 'direct').inputValue()).toBe('other.example.org');
    expect(await list(app, 'proxy').inputValue()).toBe((settings.route!.customProxy as string[]).join('\n'));
  });

  it('picks programs and applies lists and programs in one save', async () => {
    app = await startApp({ settings: { mode: 'system_proxy', splitApps: [], split: 'off' } });
    await app.ready();
    await openRouting(app);
    await tab(app, 'apps');
    expect(await app.page.locator('[data-needs-tun]').textContent()).toBe(expected('ru', 'routing.split.needsTun'));
    await app.page.locator('[data-split="bypass"]').click();
    await list(app, 'apps').fill('telegram.EXE');

    await app.answer('list_apps', {
      value: [
        { name: 'Telegram.exe', title: 'Telegram Desktop', path: 'C:\\Users\\u\\AppData\\Roaming\\Telegram Desktop\\Telegram.exe', icon: null },
        { name: 'steam.exe', title: 'Steam', path: 'D:\\Games\\Steam\\steam.exe', icon: null },
        { name: 'Discord.exe', title: 'Discord', path: 'C:\\Users\\u\\AppData\\Local\\Discord\\Discord.exe', icon: null },
      ],
    });
    await app.page.locator('[data-action="pick"]').click();
    const picker = app.page.locator('[data-dialog="programs"]');
    await picker.locator('[data-program="steam.exe"]').waitFor();
    const box = (name: string) => picker.locator(`[data-program="${name}"] input`);
    // Already listed: checked and disabled.
    expect(await box('Telegram.exe').isChecked()).toBe(true);
    expect(await box('Telegram.exe').isDisabled()).toBe(true);
    await app.screenshot('routing-picker-night-ru-1160');
    await picker.locator('[data-search]').fill('GAMES');
    await expect.poll(() => picker.locator('[data-program]').count()).toBe(1);
    await box('steam.exe').check();
    await picker.locator('[data-action="add"]').click();
    await picker.waitFor({ state: 'detached' });
    expect(await list(app, 'apps').inputValue()).toBe('telegram.EXE\nsteam.exe');

    // Files from the framework's dialog: the names after the last separator, no duplicates.
    await app.answer('plugin:dialog|open', { value: ['C:\\Tools\\Portable App.exe', '/opt/games/STEAM.exe'] });
    await app.page.locator('[data-action="pick"]').click();
    await picker.locator('[data-action="browse"]').click();
    await picker.waitFor({ state: 'detached' });
    expect(await list(app, 'apps').inputValue()).toBe('telegram.EXE\nsteam.exe\nPortable App.exe');
    expect((await app.frameworkCalls()).filter((c) => c.cmd === 'plugin:dialog|open')).toEqual([
      { cmd: 'plugin:dialog|open', args: { multiple: true, filters: [{ name: 'Programs', extensions: ['exe'] }] } },
    ]);
    expect(await app.page.locator('[data-apply-bar] [data-status]').textContent()).toBe(expected('ru', 'routing.unsavedApps'));

    await tab(app, 'rules');
    await list(app, 'direct').fill('  example.org \n\n192.0.2.0/24');
    await list(app, 'proxy').fill('geosite:youtube');
    expect(await app.page.locator('[data-apply-bar] [data-status]').textContent()).toBe(expected('ru', 'routing.unsavedBoth'));
    const before = (await saves(app)).length;
    await app.page.locator('[data-action="apply"]').click();
    await expect.poll(() => app!.page.locator('[data-apply-bar] [data-status]').textContent()).toBe(expected('ru', 'common.saved'));
    const made = (await saves(app)).slice(before);
    expect(made).toHaveLength(1);
    expect(made[0].route!.customDirect).toEqual(['example.org', '192.0.2.0/24']);
    expect(made[0].route!.customProxy).toEqual(['geosite:youtube']);
    expect(made[0].splitApps).toEqual(['telegram.EXE', 'steam.exe', 'Portable App.exe']);
    expect(made[0].split).toBe('bypass');
    const stored = (await app.programSettings()) as Settings;
    expect([stored.route!.customDirect, stored.route!.customProxy, stored.splitApps, stored.split]).toEqual([
      ['example.org', '192.0.2.0/24'],
      ['geosite:youtube'],
      ['telegram.EXE', 'steam.exe', 'Portable App.exe'],
      'bypass',
    ]);
    // The status goes after a while; the saved text stays as typed.
    await app.page.locator('[data-apply-bar]').waitFor({ state: 'detached' });
    expect(await list(app, 'direct').inputValue()).toBe('  example.org \n\n192.0.2.0/24');

    // A save that restarted the connection and found rules the engine does not know.
    await list(app, 'proxy').fill('geosite:youtube\ngeosite:nonexistent');
    await app.answer('save_settings', {
      value: {
        settings: { ...stored, route: { ...stored.route, customProxy: ['geosite:youtube', 'geosite:nonexistent'] } },
        invalidRules: ['geosite:nonexistent', 'geosite:gone'],
        reconnected: true,
      },
      times: 1,
    });
    await app.page.locator('[data-action="apply"]').click();
    await expect.poll(() => app!.page.locator('[data-apply-bar] [data-status]').textContent()).toBe(expected('ru', 'common.reconnected'));
    expect(await app.page.locator('[data-invalid] li').allTextContents()).toEqual(['geosite:nonexistent']);

    // A failed save keeps the edits and shows why.
    await list(app, 'proxy').fill('geosite:youtube\ngeosite:netflix');
    await app.answer('save_settings', { rejection: { code: 'io', message: 'disk full' }, times: 1 });
    await app.page.locator('[data-action="apply"]').click();
    await app.page.locator('[data-apply-bar] .error-box').waitFor();
    expect(await list(app, 'proxy').inputValue()).toBe('geosite:youtube\ngeosite:netflix');
    expect(await app.page.locator('[data-apply-bar] [data-status]').textContent()).toBe(expected('ru', 'routing.unsaved'));
  });

  it("marks the rules the engine's geodata lacks, read from the cores folder", async () => {
    app = await startApp({ settings: { route: { mode: 'smart', customProxy: [] } } });
    // The engines' data files in their wire form: each entry a message whose field 1 is its code.
    const field = (bytes: Buffer) => Buffer.concat([Buffer.from([0x0a, bytes.length]), bytes]);
    const geodata = (...codes: string[]) => Buffer.concat(codes.map((c) => field(field(Buffer.from(c)))));
    const cores = path.join(path.dirname(app.bridge.dataDir), 'cores');
    fs.writeFileSync(path.join(cores, 'geosite.dat'), geodata('google', 'youtube'));
    fs.writeFileSync(path.join(cores, 'geoip.dat'), geodata('ru'));
    await app.ready();
    await openRouting(app);
    await tab(app, 'rules');
    await list(app, 'proxy').fill('geosite:netflix\nexample.com\ngeosite:youtube');
    await app.page.locator('[data-action="apply"]').click();
    await expect.poll(() => app!.page.locator('[data-invalid] li').allTextContents()).toEqual(['geosite:netflix']);
    // The real save answered it, and stored every rule as typed.
    expect((await route(app)).customProxy).toEqual(['geosite:netflix', 'example.com', 'geosite:youtube']);
    const answered = await app.post('/invoke', { cmd: 'validate_rules', args: { entries: ['geosite:netflix', 'example.com'] } });
    expect(await answered.json()).toEqual(['geosite:netflix']);
  });

  it('checks a site and adds the offered rule', async () => {
    app = await startApp({ settings: { route: { mode: 'smart', customProxy: [] } } });
    await app.ready();
    await openRouting(app);
    await app.answer('check_site', { value: siteReport() });
    await app.answer('add_route_rule', { value: { ...(await app.programSettings()), route: { mode: 'smart', customProxy: ['geosite:youtube', 'domain:example.org'] } } });
    await app.page.locator('[data-action="site"]').click();
    const dlg = app.page.locator('[data-dialog="site"]');
    await dlg.locator('[data-site-input]').fill('https://www.example.org/page');
    await dlg.locator('button[type="submit"]').click();
    await dlg.locator('[data-site-result]').waitFor();
    expect(await dlg.locator('[data-verdict]').textContent()).toBe(expected('ru', 'site.verdict.blocked_direct_rule_direct'));
    expect(await dlg.locator('[data-probe="vpn"] .rt-detail').textContent()).toBe(expected('ru', 'site.probe.ok', { status: 200, ms: 143 }));
    expect(await dlg.locator('[data-probe="direct"] .rt-detail').textContent()).toBe(expected('ru', 'site.error.reset'));
    expect(await dlg.locator('[data-rule] .rt-reason').textContent()).toBe(expected('ru', 'site.reason.match'));
    const action = dlg.locator('[data-action="site-rule"]');
    expect(await action.textContent()).toBe(expected('ru', 'site.action.proxy'));
    await app.screenshot('routing-site-check-night-ru-1160');
    await action.click();
    await expect.poll(() => dlg.locator('[data-added]').textContent()).toBe(expected('ru', 'site.added', { entry: 'example.org' }));
    expect((await app.invokes()).filter((i) => i.cmd === 'add_route_rule').map((i) => i.args)).toEqual([{ host: 'www.example.org', target: 'proxy' }]);
    expect((await app.invokes()).filter((i) => i.cmd === 'check_site').map((i) => i.args)).toEqual([{ input: 'https://www.example.org/page' }]);
  });

  it('looks finished night and day, in both languages, wide and narrow', async () => {
    app = await startApp({
      settings: {
        mode: 'system_proxy',
        route: { mode: 'games', customDirect: ['mail.example.org', '10.0.0.0/8', '10.1.0.0/16'], customProxy: ['example.org', 'geosite:youtube', 'geosite:twitter'] },
        split: 'only',
        splitApps: ['Telegram.exe', 'steam.exe'],
      },
    });
    await app.answer('check_site', { value: siteReport() });
    await app.ready();
    await openRouting(app);
    const base = (await app.programSettings()) as Settings;
    for (const mode of ['night', 'day'] as const)
      for (const lang of ['ru', 'en'] as const) {
        await app.emit('settings', { ...base, theme: mode, language: lang });
        await expect.poll(() => app!.page.getAttribute('html', 'lang')).toBe(lang);
        await expect.poll(() => app!.page.getAttribute('html', 'data-mode')).toBe(mode);
        for (const width of [1160, 380]) {
          await app.page.setViewportSize({ width, height: 780 });
          const name = (what: string) => `routing-${what}-${mode}-${lang}-${width}`;
          for (const t of ['mode', 'rules', 'apps']) {
            await tab(app, t);
            await app.page.locator(`[data-tab="${t}"]`).waitFor();
            // Nothing sticks out sideways.
            expect(await app.page.evaluate(() => {
              const page = document.querySelector('.page') as HTMLElement;
              return page.scrollWidth <= page.clientWidth;
            }), name(t)).toBe(true);
            await app.page.mouse.move(width - 2, 779);
            await app.screenshot(name(t));
            // The longer Russian texts show how the lower parts wrap.
            if (t === 'mode' && lang === 'ru') {
              await app.page.locator('[data-section="services"]').scrollIntoViewIfNeeded();
              await app.screenshot(name('services'));
            }
          }
          // The apply bar over unsaved edits.
          if (lang === 'ru') {
            await tab(app, 'rules');
            const typed = await list(app, 'proxy').inputValue();
            await list(app, 'proxy').fill(typed + '\ngeosite:netflix');
            await app.page.locator('[data-apply-bar]').scrollIntoViewIfNeeded();
            await app.screenshot(name('unsaved'));
            await list(app, 'proxy').fill(typed);
            await app.page.locator('[data-apply-bar]').waitFor({ state: 'detached' });
          }
          await app.page.locator('[data-action="site"]').click();
          const dlg = app.page.locator('[data-dialog="site"]');
          await dlg.locator('[data-site-input]').fill('www.example.org');
          await dlg.locator('button[type="submit"]').click();
          await dlg.locator('[data-site-result]').waitFor();
          await app.screenshot(name('site-check'));
          await app.page.keyboard.press('Escape');
          await dlg.waitFor({ state: 'detached' });
        }
      }
  });
});

describe('routing screen: quick rule', () => {
  // The offered rule is stored by the program's own add_route_rule; the site check's answer is
  // scripted here, since the rule is offered only from it.
  it('moves the checked host between the lists through the real add_route_rule', async () => {
    app = await startApp({ settings: { route: { mode: 'smart', customDirect: ['mail.example.net', 'www.example.org', 'domain:example.org'], customProxy: ['geosite:youtube'] } } });
    await app.ready();
    await openRouting(app);
    await tab(app, 'rules');
    expect(await list(app, 'direct').inputValue()).toBe('mail.example.net\nwww.example.org\ndomain:example.org');
    await app.answer('check_site', { value: siteReport() });
    await app.page.locator('[data-action="site"]').click();
    const dlg = app.page.locator('[data-dialog="site"]');
    await dlg.locator('[data-site-input]').fill('www.example.org');
    await dlg.locator('button[type="submit"]').click();
    await dlg.locator('[data-site-result]').waitFor();
    const action = dlg.locator('[data-action="site-rule"]');
    expect(await action.textContent()).toBe(expected('ru', 'site.action.proxy'));
    await action.click();
    // The reduced host, as the program stored it.
    await expect.poll(() => dlg.locator('[data-added]').textContent()).toBe(expected('ru', 'site.added', { entry: 'example.org' }));
    expect((await app.invokes()).filter((i) => i.cmd === 'add_route_rule').map((i) => i.args)).toEqual([{ host: 'www.example.org', target: 'proxy' }]);
    // Every equal entry left the direct list; the other kept its place.
    expect(await route(app)).toMatchObject({ customDirect: ['mail.example.net', 'www.example.org'], customProxy: ['geosite:youtube', 'example.org'] });
    await app.page.keyboard.press('Escape');
    await dlg.waitFor({ state: 'detached' });
    // The screen took the new lists from the program's "settings" event: nothing was saved from it.
    await expect.poll(() => list(app!, 'proxy').inputValue()).toBe('geosite:youtube\nexample.org');
    expect(await list(app, 'direct').inputValue()).toBe('mail.example.net\nwww.example.org');
    expect(await saves(app)).toEqual([]);
    await app.page.locator('[data-apply-bar]').waitFor({ state: 'detached' });
  });
});

function siteReport() {
  return {
    host: 'www.example.org',
    isIp: false,
    dns: { ips: ['192.0.2.10', '192.0.2.11'], error: null, suspicion: null, viaTunnel: false },
    direct: { outcome: 'failed', status: null, ms: null, error: 'reset' },
    vpn: { outcome: 'ok', status: 200, ms: 143, error: null },
    rule: {
      ruleIndex: 6,
      field: 'domain',
      entry: 'geosite:category-ru',
      byResolvedIp: false,
      matchedIp: null,
      outboundTag: 'direct',
      balancer: false,
      target: 'direct',
      loopback: [],
      domainStrategy: 'IPIfNonMatch',
      notes: [{ index: 3, code: 'geo_missing', detail: 'geosite:category-gov-ru' }],
      custom: false,
      nodeName: '🇩🇪 Germany',
      mode: 'smart',
      panel: false,
      approximate: false,
      split: 'off',
      domainHidden: false,
      ipsIgnored: false,
    },
    ruleError: null,
    verdict: 'blocked_direct_rule_direct',
    action: 'proxy',
  };
}

describe('routing screen: site check for real', () => {
  // A site on the test's loopback HTTPS servers: the bridge's door answers its name as 127.0.0.1 and
  // sends the program's direct probe and the engine's dial of it there, under a certificate the
  // bridge trusts through --ca. The provider's locations give the explanation a location.
  const host = 'site.example';
  let certs = '';
  const servers: (http.Server | https.Server)[] = [];
  // Requests as "<server> <host header> <path>".
  let hits: string[] = [];
  afterEach(async () => {
    for (const server of servers.splice(0)) {
      server.closeAllConnections();
      await new Promise((r) => server.close(r));
    }
    if (certs) fs.rmSync(certs, { recursive: true, force: true });
    certs = '';
  });

  async function listen(server: http.Server | https.Server): Promise<number> {
    servers.push(server);
    await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
    return (server.address() as net.AddressInfo).port;
  }

  // Two servers of the site under one certificate: the program's direct probe reaches the first
  // (403: a status that is not 200 still counts as the site answering), the engine the second (200).
  async function serveSite(): Promise<{ direct: number; tunnel: number; ca: string }> {
    certs = fs.mkdtempSync(path.join(os.tmpdir(), 'q58-site-tls-'));
    const at = (name: string) => path.join(certs, name);
    const openssl = (...args: string[]) => execFileSync('openssl', args, { stdio: 'ignore' });
    const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
    openssl('req', '-x509', ...ec, '-keyout', at('ca.key'), '-out', at('ca.pem'), '-days', '2', '-subj', '/CN=Q58 site test CA',
      '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
    openssl('req', ...ec, '-keyout', at('host.key'), '-out', at('host.csr'), '-subj', `/CN=${host}`);
    fs.writeFileSync(at('host.ext'), `subjectAltName=DNS:${host}\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n`);
    openssl('x509', '-req', '-in', at('host.csr'), '-CA', at('ca.pem'), '-CAkey', at('ca.key'), '-CAcreateserial',
      '-out', at('host.pem'), '-days', '2', '-extfile', at('host.ext'));
    hits = [];
    const tls = { key: fs.readFileSync(at('host.key')), cert: fs.readFileSync(at('host.pem')) };
    const serve = (name: string, status: number) =>
      https.createServer(tls, (req, res) => {
        hits.push(`${name} ${req.headers.host} ${req.url}`);
        res.statusCode = status;
        res.end('site');
      });
    return { direct: await listen(serve('direct', 403)), tunnel: await listen(serve('tunnel', 200)), ca: at('ca.pem') };
  }

  // The probe's line for an answer with `status`, whatever it took.
  const answered = (status: number) => {
    const [before, after] = expected('ru', 'site.probe.ok', { status, ms: '\u0000' }).split('\u0000');
    const quote = (t: string) => t.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    return new RegExp(`^${quote(before)}\\d+${quote(after)}$`);
  };

  async function checkSite(a: App, input: string) {
    await openRouting(a);
    await a.page.locator('[data-action="site"]').click();
    const dlg = a.page.locator('[data-dialog="site"]');
    await dlg.locator('[data-site-input]').fill(input);
    await dlg.locator('button[type="submit"]').click();
    await dlg.locator('[data-site-result]').waitFor();
    return dlg;
  }

  it('probes the site directly while disconnected and shows the rule and the verdict', async () => {
    const served = await serveSite();
    app = await startApp({
      provider: true,
      engine: { map: { [`${host}:443`]: served.direct }, engineMap: { [`${host}:443`]: served.tunnel }, ca: served.ca },
      settings: { mode: 'system_proxy', route: { mode: 'smart', customProxy: [`domain:${host}`] } },
    });
    await app.ready();
    const set = await app.post('/invoke', { cmd: 'set_subscription', args: { url: await app.providerUrl() } });
    expect(set.status).toBe(200);
    const dlg = await checkSite(app, `https://${host.toUpperCase()}/page`);
    expect((await app.invokes()).filter((i) => i.cmd === 'check_site').map((i) => i.args)).toEqual([{ input: `https://${host.toUpperCase()}/page` }]);
    // The program's probe reached the site itself, once, at its root.
    expect(hits).toEqual([`direct ${host} /`]);
    // The door answers loopback, which a public name's lookup should never give.
    expect(await dlg.locator('.rt-dns li').allTextContents()).toEqual([expected('ru', 'site.dns.stub', { ips: '127.0.0.1' })]);
    expect(await dlg.locator('[data-probe="direct"] .rt-outcome').getAttribute('class')).toBe('rt-outcome rt-ok');
    expect(await dlg.locator('[data-probe="direct"] .rt-detail').textContent()).toMatch(answered(403));
    expect(await dlg.locator('[data-probe="vpn"] .rt-outcome').getAttribute('class')).toBe('rt-outcome rt-not_connected');
    expect(await dlg.locator('[data-probe="vpn"] .rt-detail').textContent()).toBe(expected('ru', 'site.probe.not_connected'));
    // The user's own rule sends the site into the tunnel, on the provider's first location.
    expect(await dlg.locator('[data-rule] .rt-badge').textContent()).toBe(expected('ru', 'site.target.proxy'));
    expect(await dlg.locator('[data-rule] .rt-reason').textContent()).toBe(expected('ru', 'site.reason.custom', { entry: host }));
    expect(await dlg.locator('[data-rule] .rt-facts').textContent()).toContain('Germany');
    expect(await dlg.locator('[data-verdict]').getAttribute('data-verdict')).toBe('direct_ok_not_connected');
    expect(await dlg.locator('[data-verdict]').textContent()).toBe(expected('ru', 'site.verdict.direct_ok_not_connected'));
    expect(await dlg.locator('[data-action="site-rule"]').count()).toBe(0);
  });

  it('probes the site through the connected engine as well', async () => {
    const served = await serveSite();
    // The connect's own tunnel check.
    const check = await listen(
      http.createServer((_, res) => {
        res.statusCode = 204;
        res.end();
      }),
    );
    app = await startApp({
      provider: true,
      engine: {
        map: { 'www.gstatic.com:80': check, [`${host}:443`]: served.direct },
        engineMap: { [`${host}:443`]: served.tunnel },
        ca: served.ca,
      },
      settings: { mode: 'system_proxy', socksPort: await quietPort(), httpPort: await quietPort(), route: { mode: 'smart', customProxy: [`domain:${host}`] } },
    });
    await app.ready();
    const a = app;
    const set = await a.post('/invoke', { cmd: 'set_subscription', args: { url: await a.providerUrl() } });
    expect(set.status).toBe(200);
    await a.page.locator('.home').waitFor();
    await a.page.locator('.power[data-action="connect"]').click();
    await expect.poll(() => a.page.locator('[data-status-line]').textContent()).toBe('Защищено');
    const dlg = await checkSite(a, host);
    // Both probes reached the site: one directly, one through the engine's SOCKS inbound.
    expect(hits.sort()).toEqual([`direct ${host} /`, `tunnel ${host} /`]);
    for (const [which, status] of [['direct', 403], ['vpn', 200]] as const) {
      expect(await dlg.locator(`[data-probe="${which}"] .rt-outcome`).getAttribute('class'), which).toBe('rt-outcome rt-ok');
      expect(await dlg.locator(`[data-probe="${which}"] .rt-detail`).textContent(), which).toMatch(answered(status));
    }
    expect(await dlg.locator('[data-rule] .rt-reason').textContent()).toBe(expected('ru', 'site.reason.custom', { entry: host }));
    expect(await dlg.locator('[data-verdict]').getAttribute('data-verdict')).toBe('ok_both');
    expect(await dlg.locator('[data-verdict]').textContent()).toBe(expected('ru', 'site.verdict.ok_both'));
    await a.page.keyboard.press('Escape');
    await dlg.waitFor({ state: 'detached' });
    await a.page.locator('.nav .nav-item').nth(0).click();
    await a.page.locator('.power[data-action="disconnect"]').click();
    await expect.poll(() => a.page.locator('[data-status-line]').textContent()).toBe('Не защищено');
  });
});
