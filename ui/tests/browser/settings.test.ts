/// <reference types="node" />
// The settings screen against the real program: fields that save through save_settings, the local
// configurations through their real commands, the update check, the licences and quitting; every tab
// and the licences dialog photographed night and day, Russian and English, wide and narrow.
import fs from 'node:fs';
import path from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { startApp, type App } from './harness';
import { expected, expectedError } from './texts';

let app: App | undefined;
afterEach(async () => {
  await app?.close();
  app = undefined;
});

const fixture = (name: string): unknown => JSON.parse(fs.readFileSync(path.resolve(__dirname, '../fixtures', name + '.json'), 'utf8'));

const ALPHABET = 'abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789';

const WIREGUARD = `[Interface]
PrivateKey = AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=
Address = 10.7.0.2/32

[Peer]
PublicKey = ISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0A=
AllowedIPs = 0.0.0.0/0
Endpoint = 203.0.113.10:51820
`;

async function openSettings(a: App) {
  // Home, routing, connections, settings, log.
  await a.page.locator('.nav .nav-item').nth(3).click();
  await a.page.locator('[data-settings]').waitFor();
}

const tab = (a: App, id: string) => a.page.locator(`[data-tab="${id}"]`);
const body = (a: App, id: string) => a.page.locator(`[data-tab-body="${id}"]`);
const saves = async (a: App) => (await a.invokes()).filter((i) => i.cmd === 'save_settings').map((i) => (i.args as { settings: Record<string, any> }).settings);
const invoked = async (a: App, cmd: string) => (await a.invokes()).filter((i) => i.cmd === cmd);
const dialog = (a: App, kind: string) => a.page.locator(`[data-dialog="${kind}"] [role="dialog"]`);

// Snapshot of the program with some members replaced (service state, connection).
async function snapshotWith(a: App, extra: Record<string, unknown>, settings: Record<string, unknown> = {}) {
  const snap = (await (await a.post('/invoke', { cmd: 'get_snapshot', args: {} })).json()) as Record<string, any>;
  return { ...snap, ...extra, settings: { ...snap.settings, ...settings } };
}

const LOOKS = [
  { mode: 'night', lang: 'ru' },
  { mode: 'day', lang: 'ru' },
  { mode: 'night', lang: 'en' },
  { mode: 'day', lang: 'en' },
] as const;

describe('settings', () => {
  it('saves typed fields, the kill switch, the LAN password and DNS choices through the program', async () => {
    app = await startApp({
      settings: { advanced: true, killSwitch: true, strictKillSwitch: true },
      before: async (a) => {
        await a.answer('get_snapshot', { value: await snapshotWith(a, { service: { installed: true, running: true } }), times: 1 });
        await a.answer('service_check', { value: fixture('service_check-outdated') });
        // A direct check would query the server; the answer is scripted to stay on this machine.
        await a.answer('test_dns', { value: 12 });
      },
    });
    await app.ready();
    await openSettings(app);
    const page = app.page;
    expect(await page.locator('[role="tab"]').allTextContents()).toEqual(
      ['general', 'subscription', 'connection', 'dns', 'ping', 'about'].map((id) => expected('ru', 'settings.tab.' + id)),
    );

    // The own accent: first the default colour, then a typed one, applied at once and saved once.
    const general = body(app, 'general');
    await general.locator('.set-swatch[data-value="custom"]').click();
    await expect.poll(async () => (await app!.programSettings()).accentColor).toBe('#14b8a6');
    expect((await app.programSettings()).accent).toBe('custom');
    const savesBefore = (await saves(app)).length;
    await general.locator('[data-hex]').fill('7c3aed');
    await expect.poll(() => page.getAttribute('html', 'data-accent')).toBe('custom');
    await expect.poll(async () => (await app!.programSettings()).accentColor).toBe('#7c3aed');
    expect((await saves(app)).slice(savesBefore).map((x) => x.accentColor)).toEqual(['#7c3aed']);

    // Interval: above a week saves a week, zero and empty leave it to the provider.
    await tab(app, 'subscription').click();
    const interval = body(app, 'subscription').locator('[data-field="interval"]');
    expect(await interval.getAttribute('placeholder')).toBe('12');
    await interval.fill('200');
    await interval.press('Enter');
    await expect.poll(async () => (await app!.programSettings()).subscription).toMatchObject({ intervalHours: 168 });
    expect(await interval.inputValue()).toBe('168');
    await interval.fill('0');
    await interval.blur();
    await expect.poll(async () => ((await app!.programSettings()).subscription as any).intervalHours).toBeNull();
    expect(await interval.inputValue()).toBe('');

    // Ports.
    await tab(app, 'connection').click();
    const conn = body(app, 'connection');
    const socks = conn.locator('[data-field="socksPort"]');
    const http = conn.locator('[data-field="httpPort"]');
    const apply = conn.locator('[data-action="apply-ports"]');
    await http.fill('10808');
    expect(await apply.isDisabled()).toBe(true);
    await http.fill('80');
    expect(await apply.isDisabled()).toBe(true);
    await socks.fill('10810');
    await http.fill('10811');
    expect(await apply.isDisabled()).toBe(false);
    await apply.click();
    await expect.poll(async () => (await app!.programSettings()).socksPort).toBe(10810);
    expect((await app.programSettings()).httpPort).toBe(10811);

    // The service answers "outdated": the row offers the repair.
    await expect.poll(() => conn.locator('[data-row="service-state"]').textContent()).toContain(expected('ru', 'service.health.outdated'));

    // Kill switch off while strict: one save with both off.
    const before = (await saves(app)).length;
    await conn.locator('[data-setting="killSwitch"]').click();
    await expect.poll(async () => (await app!.programSettings()).killSwitch).toBe(false);
    const after = (await saves(app)).slice(before);
    expect(after).toHaveLength(1);
    expect(after[0]).toMatchObject({ killSwitch: false, strictKillSwitch: false });
    expect(await conn.locator('[data-setting="strictKillSwitch"]').isDisabled()).toBe(true);

    // LAN access with a password of the alphabet.
    await conn.locator('[data-setting="allowLan"]').click();
    await conn.locator('[data-setting="lanPassword"]').click();
    await expect.poll(async () => (await app!.programSettings()).lanPassword).toMatch(new RegExp(`^[${ALPHABET}]{16}$`));
    const first = (await app.programSettings()).lanPassword;
    await conn.locator('[data-action="new-password"]').click();
    await expect.poll(async () => (await app!.programSettings()).lanPassword).not.toBe(first);
    await conn.locator('[data-lan-panel]').waitFor();
    expect(await invoked(app, 'lan_address')).not.toHaveLength(0);

    // DNS: add an own direct server, then remove it: the direct server falls back to the first preset.
    await tab(app, 'dns').click();
    const presets = ((await (await app.post('/invoke', { cmd: 'get_snapshot', args: {} })).json()) as { dnsPresets: { role: string; address: string }[] }).dnsPresets;
    const firstDirect = presets.find((p) => p.role === 'direct')!.address;
    await body(app, 'dns').locator('[data-dns-role="direct"]').click();
    const picker = dialog(app, 'dnsPicker');
    await picker.locator('[data-action="dns-show-form"]').click();
    await picker.locator('#dns-custom-address').fill('192.0.2.53');
    await picker.locator('[data-action="dns-check"]').click();
    await expect.poll(() => picker.locator('[data-dns-result]').textContent()).toBe(expected('ru', 'dns.checkOk', { ms: 12 }));
    expect((await invoked(app, 'test_dns')).at(-1)!.args).toEqual({ address: '192.0.2.53', direct: true });
    await picker.locator('[data-action="dns-add"]').click();
    await picker.waitFor({ state: 'detached' });
    await expect.poll(async () => (await app!.programSettings()).dns).toMatchObject({ direct: '192.0.2.53', custom: ['192.0.2.53'] });
    expect(await body(app, 'dns').locator('[data-dns-role="direct"]').textContent()).toContain('192.0.2.53');
    await body(app, 'dns').locator('[data-dns-role="direct"]').click();
    await picker.locator('[data-dns-custom="192.0.2.53"] [data-action="dns-remove"]').click();
    await expect.poll(async () => (await app!.programSettings()).dns).toMatchObject({ direct: firstDirect, custom: [] });
    await page.keyboard.press('Escape');
    await picker.waitFor({ state: 'detached' });

    // Advanced off on the DNS tab: back to general, DNS and ping gone.
    await page.locator('[data-setting="advanced"]').click();
    await body(app, 'general').waitFor();
    expect(await tab(app, 'dns').count()).toBe(0);
    expect(await tab(app, 'ping').count()).toBe(0);
    await expect.poll(async () => (await app!.programSettings()).advanced).toBe(false);
  });

  it('shows the masked link and renames and deletes local configurations through the program', async () => {
    app = await startApp({ settings: { subscriptionUrl: 'https://sub.example.com/s/0123456789abcdef' } });
    const seeded = (await (await app.post('/invoke', { cmd: 'import_local_configs', args: { text: WIREGUARD, fileName: 'home.conf' } })).json()) as {
      added: number;
      configs: { id: string; name: string }[];
    };
    expect(seeded.added).toBe(1);
    const id = seeded.configs[0].id;
    await app.ready();
    await openSettings(app);
    await tab(app, 'subscription').click();
    const sub = body(app, 'subscription');
    expect(await sub.locator('[data-sub-url]').textContent()).toBe('https://sub.example.com/••••••');
    expect(await sub.textContent()).not.toContain('0123456789abcdef');

    const item = sub.locator(`[data-local="${id}"]`);
    await item.waitFor();
    expect(await item.textContent()).toContain('203.0.113.10:51820');
    await item.locator('[data-action="rename"]').click();
    const field = item.locator('[data-rename]');
    await field.fill('Дом');
    await field.press('Enter');
    await expect.poll(() => item.locator('[data-local-name]').textContent()).toBe('Дом');
    expect((await invoked(app, 'rename_local_config')).at(-1)!.args).toEqual({ id, name: 'Дом' });
    const listed = (await (await app.post('/invoke', { cmd: 'local_configs', args: {} })).json()) as { id: string; name: string }[];
    expect(listed.map((c) => c.name)).toEqual(['Дом']);

    // Escape leaves the name as it was.
    await item.locator('[data-action="rename"]').click();
    await item.locator('[data-rename]').fill('Другое');
    await item.locator('[data-rename]').press('Escape');
    expect(await item.locator('[data-local-name]').textContent()).toBe('Дом');

    await item.locator('[data-action="delete"]').click();
    const confirm = dialog(app, 'deleteLocal');
    expect(await confirm.locator('p').textContent()).toBe(expected('ru', 'local.deleteConfirm', { name: 'Дом' }));
    await confirm.locator('[data-confirm]').click();
    await item.waitFor({ state: 'detached' });
    await expect.poll(() => sub.locator('.set-empty').textContent()).toBe(expected('ru', 'local.empty'));
    expect((await invoked(app, 'delete_local_config')).map((i) => i.args)).toEqual([{ id }]);
    expect(await (await app.post('/invoke', { cmd: 'local_configs', args: {} })).json()).toEqual([]);
  });

  it('checks for updates, lists licences once and asks before quitting while connected', async () => {
    app = await startApp();
    let licenceFetches = 0;
    app.page.on('request', (r) => {
      if (new URL(r.url()).pathname === '/licenses.json') licenceFetches++;
    });
    await app.ready();
    await openSettings(app);
    await tab(app, 'about').click();
    const about = body(app, 'about');
    const updateState = about.locator('[data-update-state]');

    // The build carries no update key: the program refuses the check.
    await about.locator('[data-action="check-update"]').click();
    await expect.poll(() => updateState.getAttribute('data-update-state')).toBe('error');
    expect(await updateState.textContent()).toBe(expectedError('updater_disabled', ''));
    // An answer of null: this is the newest version.
    await app.answer('check_update', { value: null, times: 1 });
    await about.locator('[data-action="check-update"]').click();
    await expect.poll(() => updateState.textContent()).toBe(expected('ru', 'update.upToDate'));

    // Licences: fetched once however often the dialog opens; a search matching nothing says so.
    await about.locator('[data-action="licences"]').click();
    const lic = dialog(app, 'licenses');
    await lic.locator('[data-licence-group]').first().waitFor();
    await app.page.keyboard.press('Escape');
    await lic.waitFor({ state: 'detached' });
    await about.locator('[data-action="licences"]').click();
    await lic.locator('[data-licence-group]').first().waitFor();
    expect(licenceFetches).toBe(1);
    await lic.locator('[data-licence-search]').fill('no-such-licence-zz');
    await expect.poll(() => lic.locator('[data-licence-nothing]').textContent()).toBe(expected('ru', 'licenses.nothing'));
    expect(await lic.locator('[data-licence-group]').count()).toBe(0);
    await app.page.keyboard.press('Escape');
    await lic.waitFor({ state: 'detached' });

    // Quitting while connected asks first; the real quit would end the program under test.
    await app.answer('quit_app', { value: null });
    await app.emit('connection', { status: 'connected' });
    await about.locator('[data-action="quit"]').click();
    const ask = dialog(app, 'quit');
    await ask.waitFor();
    expect(await ask.locator('.dialog-title').textContent()).toBe(expected('ru', 'settings.quitConfirm.title'));
    expect(await ask.locator('p').textContent()).toBe(expected('ru', 'settings.quitConfirm.text'));
    expect(await invoked(app, 'quit_app')).toHaveLength(0);
    await ask.locator('[data-confirm]').click();
    await expect.poll(async () => (await invoked(app!, 'quit_app')).length).toBe(1);
  });

  for (const { mode, lang } of LOOKS) {
    it(`looks finished on every tab, wide and narrow, ${mode}, ${lang}`, async () => {
      app = await startApp({
        settings: { advanced: true, allowLan: true, subscriptionUrl: 'https://sub.example.com/s/abc', theme: mode, language: lang },
        before: async (a) => {
          await a.answer('get_snapshot', { value: await snapshotWith(a, { service: { installed: true, running: true } }), times: 1 });
          await a.answer('service_check', { value: fixture('service_check-ok') });
        },
      });
      await app.post('/invoke', { cmd: 'import_local_configs', args: { text: WIREGUARD, fileName: 'home.conf' } });
      await app.ready();
      const page = app.page;
      await expect.poll(() => page.getAttribute('html', 'lang')).toBe(lang);
      await expect.poll(() => page.getAttribute('html', 'data-mode')).toBe(mode);
      await openSettings(app);
      for (const width of [1160, 380]) {
        await page.setViewportSize({ width, height: 780 });
        const name = (what: string) => `settings-${what}-${mode}-${lang}-${width}`;
        for (const id of ['general', 'subscription', 'connection', 'dns', 'ping', 'about']) {
          // Narrow screens pick the tab from a drop-down.
          if (width === 380) await page.locator('[data-tab-select]').selectOption(id);
          else await tab(app, id).click();
          await body(app, id).waitFor();
          if (id === 'connection') await body(app, id).locator('[data-lan-panel]').waitFor();
          if (id === 'subscription') await body(app, id).locator('[data-local-list]').waitFor();
          // No sideways scrolling at any width.
          expect(await page.evaluate(() => document.querySelector('.page')!.scrollWidth <= document.querySelector('.page')!.clientWidth)).toBe(true);
          await app.screenshot(name(id));
          if (id === 'general' || id === 'subscription' || id === 'connection') {
            // The long tabs: their end too.
            await page.evaluate(() => document.querySelector('.page')!.scrollTo(0, 1e6));
            await app.screenshot(name(id + '-end'));
            await page.evaluate(() => document.querySelector('.page')!.scrollTo(0, 0));
          }
          if (id === 'dns') {
            await body(app, id).locator('[data-dns-role="direct"]').click();
            await dialog(app, 'dnsPicker').locator('[data-dns-group]').first().waitFor();
            await app.screenshot(name('dns-picker'));
            await page.keyboard.press('Escape');
            await dialog(app, 'dnsPicker').waitFor({ state: 'detached' });
          }
        }
        await body(app, 'about').locator('[data-action="licences"]').click();
        const lic = dialog(app, 'licenses');
        await lic.locator('[data-licence-group]').first().waitFor();
        await lic.locator('.lic-head').first().click();
        await app.screenshot(name('licenses'));
        // Every row reads in two lines at most (the name, then the version and the badges), nothing
        // runs past the list's edge, and no badge speaks English in the Russian dialog.
        const rows = await lic.evaluate((d) => {
          const list = d.querySelector('[data-licence-scroll]')!.getBoundingClientRect();
          return Array.from(d.querySelectorAll<HTMLElement>('.lic-item')).map((li) => {
            const head = li.querySelector('.lic-head')!.getBoundingClientRect();
            const line = li.querySelector('.lic-name')!.getBoundingClientRect().height;
            const right = Math.max(...Array.from(li.querySelectorAll('.lic-head *')).map((e) => e.getBoundingClientRect().right));
            const badges = Array.from(li.querySelectorAll('.set-badge')).map((b) => b.textContent ?? '');
            return { name: li.dataset.licence, lines: (head.height - 14) / line, inside: right <= list.right + 0.5, badges };
          });
        });
        expect(rows.length).toBeGreaterThan(10);
        for (const r of rows) {
          expect(r.lines, r.name).toBeLessThan(2.5);
          expect(r.inside, r.name).toBe(true);
          for (const b of r.badges) expect(b, r.name).not.toMatch(/\b(and|or|with|see|text)\b/i);
        }
        // The list scrolls under the fixed search: its last row comes into sight.
        const scroll = lic.locator('[data-licence-scroll]');
        expect(await scroll.evaluate((e) => e.scrollHeight > e.clientHeight)).toBe(true);
        await scroll.evaluate((e) => e.scrollTo(0, e.scrollHeight));
        expect(await scroll.evaluate((e) => e.scrollTop)).toBeGreaterThan(0);
        const sight = await lic.evaluate((d) => {
          const list = d.querySelector('[data-licence-scroll]')!.getBoundingClientRect();
          const search = d.querySelector('[data-licence-search]')!.getBoundingClientRect();
          const items = d.querySelectorAll('.lic-item');
          const last = items[items.length - 1].getBoundingClientRect();
          return { search: search.top >= 0 && search.bottom <= list.top, last: last.bottom <= list.bottom + 1 && last.top >= list.top };
        });
        expect(sight).toEqual({ search: true, last: true });
        await app.screenshot(name('licenses-end'));
        await page.keyboard.press('Escape');
        await lic.waitFor({ state: 'detached' });
      }
    });
  }
});
