/// <reference types="node" />
// Onboarding against the real commands: adding the loopback provider's key (typed, pasted, offered
// from the clipboard, scanned from a QR image), the WireGuard dialog with files and pasted text,
// and the routing import reached through the scanner.
import fs from 'node:fs';
import path from 'node:path';
import QRCode from 'qrcode';
import { afterEach, describe, expect, it } from 'vitest';
import { startApp, type App } from './harness';
import { expected } from './texts';

let app: App | undefined;
afterEach(async () => {
  await app?.close();
  app = undefined;
});

const onboarding = (a: App) => a.page.locator('[data-screen="onboarding"]');
const dialog = (a: App, kind: string) => a.page.locator(`[data-dialog="${kind}"] [role="dialog"]`);
const invoked = async (a: App, cmd: string) => (await a.invokes()).filter((i) => i.cmd === cmd);

async function invoke<T>(a: App, cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const res = await a.post('/invoke', { cmd, args });
  const body = await res.text();
  if (res.status !== 200) throw new Error(`${cmd}: ${res.status} ${body}`);
  return JSON.parse(body) as T;
}

// The program's live profile: what the locations list shows once onboarding has left.
async function locationNames(a: App): Promise<string[]> {
  const snap = await invoke<{ profile: { nodes?: { name: string }[] } | null }>(a, 'get_snapshot');
  return (snap.profile?.nodes ?? []).map((n) => n.name);
}

// Theme and language through the program's settings, as the settings screen would save them.
async function look(a: App, theme: 'night' | 'day', language: 'ru' | 'en') {
  const settings = await a.programSettings();
  await invoke(a, 'save_settings', { settings: { ...settings, theme, language } });
  await expect
    .poll(() => a.page.evaluate(() => [document.documentElement.dataset.mode, document.documentElement.lang]))
    .toEqual([theme, language]);
}

// The part of a key that must never show or be stored in clear.
function secretOf(url: string): string {
  const u = new URL(url);
  const secret = u.pathname + u.search;
  expect(secret.length, 'a key link carries a path').toBeGreaterThan(1);
  return secret;
}

async function expectKeyAdded(a: App, url: string) {
  await onboarding(a).waitFor({ state: 'detached' });
  await a.page.locator('[data-sidebar]').first().waitFor();
  await expect.poll(() => locationNames(a)).toEqual([
    expect.stringContaining('Germany'),
    expect.stringContaining('Netherlands'),
    expect.stringContaining('Finland'),
  ]);
  const file = fs.readFileSync(path.join(a.bridge.dataDir, 'settings.json'), 'utf8');
  expect(file).not.toContain(url);
  expect(file).not.toContain(secretOf(url));
  expect(JSON.parse(file).subscriptionUrlSealed).toEqual(expect.any(String));
}

const PRIVATE = 'AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=';
const PUBLIC = 'ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=';
const block = (endpoint: string) =>
  `[Interface]\nPrivateKey = ${PRIVATE}\nAddress = 10.8.0.2/32\n\n[Peer]\nPublicKey = ${PUBLIC}\nEndpoint = ${endpoint}\nAllowedIPs = 0.0.0.0/0\n`;
const WIREGUARD_ONLY = 'эта программа принимает только WireGuard (.conf, wireguard://, wg://)';

const qrPng = (text: string, inverted = false) =>
  QRCode.toBuffer(text, {
    type: 'png',
    width: 480,
    margin: 4,
    color: inverted ? { dark: '#ffffffff', light: '#000000ff' } : { dark: '#000000ff', light: '#ffffffff' },
  });

describe('onboarding', () => {
  it('adds a typed or pasted key: an error under the field, then the locations; looks right', async () => {
    app = await startApp({ provider: true });
    await app.ready();
    const url = await app.providerUrl();
    await onboarding(app).waitFor();
    expect(await app.page.locator('[data-sidebar]').count()).toBe(0);
    expect(await app.page.locator('[data-offer]').count()).toBe(0);

    for (const width of [1160, 380]) {
      await app.page.setViewportSize({ width, height: 780 });
      for (const [theme, language] of [
        ['night', 'ru'],
        ['day', 'ru'],
        ['night', 'en'],
        ['day', 'en'],
      ] as const) {
        await look(app, theme, language);
        const box = await onboarding(app).boundingBox();
        expect(box!.width, `${width} ${theme} ${language}`).toBeLessThanOrEqual(width);
        const overflow = await app.page.evaluate(() => {
          const page = document.querySelector('.page') as HTMLElement;
          return page.scrollWidth - page.clientWidth;
        });
        expect(overflow, `horizontal overflow at ${width} ${theme} ${language}`).toBe(0);
        await app.screenshot(`onboarding-form-${theme}-${language}-${width}`);
      }
    }
    await look(app, 'night', 'ru');
    await app.page.setViewportSize({ width: 1160, height: 780 });

    // A link of a host the program does not accept: the error shows under the field.
    const input = onboarding(app).locator('input');
    await input.fill('  https://unlisted.example.com/s/abc  ');
    await onboarding(app).locator('button[type="submit"]').click();
    await onboarding(app).locator('.error-box').waitFor();
    const sent = await invoked(app, 'set_subscription');
    expect(sent.map((i) => i.args)).toEqual([{ url: 'https://unlisted.example.com/s/abc' }]);
    await app.screenshot('onboarding-error-night-ru-1160');

    // Paste takes the program's clipboard link.
    await app.setClipboard(`  ${url}  `);
    await onboarding(app).locator('.onb-paste').click();
    await expect.poll(() => input.inputValue()).toBe(url);
    await onboarding(app).locator('button[type="submit"]').click();
    await expectKeyAdded(app, url);
  });

  it('shows the add as working while the provider holds its answer, until the locations or the time-out', async () => {
    interface Case {
      name: string;
      // The provider answers in the end; otherwise the download runs out of its 3 s.
      answers: boolean;
    }
    const cases: Case[] = [
      { name: 'the answer arrives', answers: true },
      { name: 'the download times out', answers: false },
    ];
    for (const c of cases) {
      app = await startApp({ provider: true, settings: { subscription: { timeoutSecs: 3 } } });
      await app.ready();
      const url = await app.providerUrl();
      await app.post('/control/provider-hold', { hold: true });
      const add = onboarding(app).locator('button[type="submit"]');
      await onboarding(app).locator('input').fill(url);
      await add.click();
      // Working from the first moment: busy, a spinner, no second press.
      await expect.poll(() => add.getAttribute('data-busy')).toBe('');
      expect(await add.getAttribute('aria-busy'), c.name).toBe('true');
      expect(await add.isDisabled(), c.name).toBe(true);
      expect(await add.locator('.btn-spinner').count(), c.name).toBe(1);
      if (c.answers) {
        await app.screenshot('onboarding-adding-night-ru-1160');
        await app.post('/control/provider-hold', { hold: false });
        await expectKeyAdded(app, url);
      } else {
        // A host that answered but too slowly: said so, not "cannot reach".
        const box = onboarding(app).locator('.error-box .error-text');
        await box.waitFor();
        expect(await box.textContent(), c.name).toBe(expected('ru', 'error.timeout'));
        expect(await add.getAttribute('data-busy'), c.name).toBeNull();
        expect(await add.locator('.btn-spinner').count(), c.name).toBe(0);
        await app.screenshot('onboarding-timed-out-night-ru-1160');
        await app.post('/control/provider-hold', { hold: false });
      }
      await app.close();
      app = undefined;
    }
  });

  it('offers the link found in the clipboard as its host and adds it', async () => {
    app = await startApp({ provider: true, before: async (a) => a.setClipboard(await a.providerUrl()) });
    await app.ready();
    const url = await app.providerUrl();
    const offer = app.page.locator('[data-offer]');
    await offer.waitFor();
    await expect.poll(() => offer.locator('.onb-offer-host').textContent()).toBe(`${new URL(url).host}/•••`);
    expect(await offer.textContent()).not.toContain(secretOf(url));
    await app.screenshot('onboarding-offer-night-ru-1160');
    await offer.locator('button').click();
    await expectKeyAdded(app, url);
    expect((await invoked(app, 'set_subscription')).map((i) => i.args)).toEqual([{ url }]);
  });

  it('imports WireGuard files chosen at once and tells what was skipped', async () => {
    app = await startApp();
    await app.ready();
    await onboarding(app).locator('[data-action="wireguard"]').click();
    const wg = dialog(app, 'local');
    await wg.waitFor();
    await wg.locator('input[type="file"]').setInputFiles([
      { name: 'office.conf', mimeType: 'text/plain', buffer: Buffer.from(block('198.51.100.1:51820') + '\n' + block('198.51.100.2:51820')) },
      { name: 'links.txt', mimeType: 'text/plain', buffer: Buffer.from('vless://u@203.0.113.5:443?security=tls&sni=vpn.example#Other\n') },
    ]);
    const skipped = wg.locator('.import-skipped li');
    await skipped.first().waitFor();
    expect(await skipped.allTextContents()).toEqual([`Other — ${WIREGUARD_ONLY}`]);
    expect(await wg.locator('[data-result] p').first().textContent()).toBe(
      expected('ru', 'local.result', { added: 2, updated: 0 }, 'Добавлено: 2, обновлено: 0'),
    );
    const imports = await invoked(app, 'import_local_configs');
    expect(imports.map((i) => (i.args as { fileName: unknown }).fileName)).toEqual(['office', 'links']);
    const configs = await invoke<{ name: string }[]>(app, 'local_configs');
    expect(configs.map((c) => c.name)).toEqual(['office 1', 'office 2']);
    // The two locations end onboarding; the result stays.
    await onboarding(app).waitFor({ state: 'detached' });
    expect(await wg.isVisible()).toBe(true);
    await app.screenshot('local-result-night-ru-1160');
    await app.page.setViewportSize({ width: 380, height: 780 });
    const box = await wg.boundingBox();
    expect(box!.x).toBeGreaterThanOrEqual(0);
    expect(box!.x + box!.width).toBeLessThanOrEqual(380);
    await app.screenshot('local-result-night-ru-380');
    await app.page.setViewportSize({ width: 1160, height: 780 });

    // In English the refusal reads as the English dictionary has it.
    await look(app, 'day', 'en');
    await expect
      .poll(() => skipped.allTextContents())
      .toEqual([`Other — ${expected('en', 'skip.wireguard_only', undefined, 'only WireGuard configs are accepted')}`]);
    await app.screenshot('local-result-day-en-1160');
    await wg.locator('.actions .ghost').click();
    await wg.waitFor({ state: 'detached' });
  });

  it("pastes the program's clipboard in the WireGuard dialog and the scanner, and says when it holds no text", async () => {
    app = await startApp();
    await app.ready();
    const config = block('198.51.100.3:51820');

    await onboarding(app).locator('[data-action="wireguard"]').click();
    const wg = dialog(app, 'local');
    await wg.waitFor();
    const paste = wg.locator('.local-tools button').first();
    const note = wg.locator('[data-message="local.dialog.pasteNothing"]');
    await app.setClipboard(null);
    await paste.click();
    await note.waitFor();
    expect(await note.textContent()).toBe(
      expected('ru', 'local.dialog.pasteNothing', undefined, 'Из буфера обмена нечего вставить: в нём нет текста, или программе не дали его прочитать. Вставьте в поле сочетанием Ctrl+V.'),
    );
    await app.setClipboard(config);
    await paste.click();
    await expect.poll(() => wg.locator('textarea').inputValue()).toBe(config);
    expect(await note.count()).toBe(0);
    await wg.locator('.actions .ghost').click();
    await wg.waitFor({ state: 'detached' });

    await onboarding(app).locator('[data-action="scan"]').click();
    const scanner = dialog(app, 'scanner');
    await scanner.waitFor();
    await app.setClipboard(null);
    await scanner.locator('[data-source="paste"]').click();
    await expect.poll(() => scanner.locator('[data-message]').getAttribute('data-message')).toBe('scan.pasteNothing');
    // The text is a configuration: imported (trimmed, as the scanner takes text), and the scanner closes.
    await app.setClipboard(config);
    await scanner.locator('[data-source="paste"]').click();
    await scanner.waitFor({ state: 'detached' });
    expect((await invoked(app, 'import_local_configs')).map((i) => i.args)).toEqual([{ text: config.trim(), fileName: null }]);
    expect((await invoked(app, 'clipboard_text')).length).toBe(4);
  });

  it('offers the screen as a source only where the view can capture it', async () => {
    interface Case {
      name: string;
      capture: boolean;
    }
    const cases: Case[] = [
      { name: 'a view that captures', capture: true },
      // The program's own view: no media streams at all.
      { name: 'a view without capture', capture: false },
    ];
    for (const c of cases) {
      app = await startApp({
        before: async (a) => {
          if (!c.capture) await a.page.addInitScript(() => Object.defineProperty(navigator, 'mediaDevices', { value: undefined }));
        },
      });
      await app.ready();
      await onboarding(app).locator('[data-action="scan"]').click();
      const scanner = dialog(app, 'scanner');
      await scanner.waitFor();
      await scanner.locator('[data-source]').first().waitFor();
      expect(await scanner.locator('[data-source="screen"]').count(), c.name).toBe(c.capture ? 1 : 0);
      await app.close();
      app = undefined;
    }
  });

  it('scans QR images: a routing link, nothing, a picture too large, an inverted unknown text, then a key to offer', async () => {
    app = await startApp({
      provider: true,
      before: async (a) =>
        a.answer('happ_routing_preview', {
          value: {
            name: 'Office',
            route: { mode: 'global', blockAds: true, customDirect: ['geosite:private', 'domain:example.org'], customProxy: ['geosite:youtube'], callsViaVpn: true },
            dnsRemote: '203.0.113.53',
            dnsDirect: '198.51.100.53',
            dropped: ['geosite:category-porn'],
            invalid: [],
          },
        }),
    });
    await app.ready();
    const url = await app.providerUrl();
    const scanner = dialog(app, 'scanner');
    const scan = async (name: string, png: Buffer) => {
      if (!(await scanner.isVisible())) {
        await onboarding(app!).locator('[data-action="scan"]').click();
        await scanner.waitFor();
      }
      await scanner.locator('input[type="file"]').setInputFiles({ name, mimeType: 'image/png', buffer: png });
    };

    // A routing link opens the preview; applying saves the route and the two DNS addresses.
    await scan('routing.png', await qrPng('happ://routing/onadd/eyJOYW1lIjoiT2ZmaWNlIn0='));
    const routing = dialog(app, 'routingImport');
    await routing.locator('[data-preview]').waitFor();
    expect(await routing.locator('.happ-name').textContent()).toBe('Office');
    expect(await routing.locator('.happ-facts li').allTextContents()).toEqual([
      expected('ru', 'happ.mode.global'),
      expected('ru', 'happ.lists', { proxy: 1, direct: 2 }),
      expected('ru', 'happ.ads'),
      expected('ru', 'dns.remote') + '203.0.113.53',
      expected('ru', 'dns.direct') + '198.51.100.53',
    ]);
    expect(await routing.locator('.happ-entries li').allTextContents()).toEqual(['geosite:category-porn']);
    await app.screenshot('routing-import-night-ru-1160');
    await routing.locator('button.primary').click();
    await routing.waitFor({ state: 'detached' });
    await expect.poll(() => app!.page.locator('.toast > span').textContent()).toBe(expected('ru', 'happ.applied', { name: 'Office' }, 'Профиль «Office» применён'));
    const saved = await app.programSettings();
    expect(saved.route).toMatchObject({ mode: 'global', blockAds: true, customProxy: ['geosite:youtube'] });
    expect(saved.dns).toMatchObject({ remote: '203.0.113.53', direct: '198.51.100.53' });

    // A picture without a code.
    const blank = await app.page.screenshot({ clip: { x: 0, y: 60, width: 120, height: 120 } });
    await scan('blank.png', blank);
    await expect.poll(() => scanner.locator('[data-message]').getAttribute('data-message')).toBe('scan.notFound');
    await app.screenshot('scanner-not-found-night-ru-1160');

    // A picture of 20000 × 20000 pixels: refused from its header, before it is decoded.
    const huge = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52, 0, 0, 0x4e, 0x20, 0, 0, 0x4e, 0x20, 8, 6, 0, 0, 0]);
    await scan('huge.png', huge);
    await expect.poll(() => scanner.locator('[data-message]').getAttribute('data-message')).toBe('scan.tooLarge');

    // Light on dark, holding text without a link: the program finds none in it.
    await scan('inverted.png', await qrPng('just some words', true));
    await expect.poll(() => scanner.locator('[data-message]').getAttribute('data-message')).toBe('scan.unknown');
    expect((await invoked(app, 'subscription_in_text')).map((i) => i.args)).toEqual([{ text: 'just some words' }]);

    // The program's own import link: offered through the import dialog.
    await scan('key.png', await qrPng(`q58vpn://import?url=${encodeURIComponent(url)}`));
    const offer = dialog(app, 'import');
    await offer.waitFor();
    expect(await scanner.count()).toBe(0);
    expect(await offer.locator('.host').textContent()).toBe(new URL(url).host);
    await offer.locator('button.primary').click();
    await offer.waitFor({ state: 'detached' });
    await expectKeyAdded(app, url);
  });
});
