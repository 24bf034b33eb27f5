/// <reference types="node" />
// The dialog stack in a real browser: Escape and Tab belong to the topmost dialog; the update
// dialog opens by itself once per version and not over another dialog; what's new is dismissed
// once.
import { afterEach, describe, expect, it } from 'vitest';
import { startApp, type App } from './harness';

let app: App | undefined;
afterEach(async () => {
  await app?.close();
  app = undefined;
});

const dialog = (a: App, kind: string) => a.page.locator(`[data-dialog="${kind}"] [role="dialog"]`);
const openDiagnostics = (a: App) => a.page.locator('.diag-slot button').click();
const activeIn = (a: App, kind: string) =>
  a.page.evaluate((k) => !!document.activeElement?.closest(`[data-dialog="${k}"]`), kind);
const invoked = async (a: App, cmd: string) => (await a.invokes()).filter((i) => i.cmd === cmd).length;

describe('dialogs', () => {
  it('lets only the topmost dialog take Escape and keeps Tab inside it', async () => {
    app = await startApp();
    await app.ready();
    await openDiagnostics(app);
    await dialog(app, 'diagnostics').waitFor();
    await app.emit('deep-link-import', 'https://sub.example.com/s');
    await dialog(app, 'import').waitFor();
    await app.screenshot('stacked-night-ru');
    for (let i = 0; i < 6; i++) {
      await app.page.keyboard.press('Tab');
      expect(await activeIn(app, 'import'), `Tab ${i + 1}`).toBe(true);
    }
    await app.page.keyboard.press('Shift+Tab');
    expect(await activeIn(app, 'import')).toBe(true);
    await app.page.keyboard.press('Escape');
    await dialog(app, 'import').waitFor({ state: 'detached' });
    expect(await dialog(app, 'diagnostics').count()).toBe(1);
    await app.page.keyboard.press('Escape');
    await dialog(app, 'diagnostics').waitFor({ state: 'detached' });
  });

  it('opens the update dialog by itself once per version, and not over another dialog', async () => {
    app = await startApp();
    await app.ready();
    const update = (version: string) => ({ version, notes: '- Быстрее\n- Надёжнее', date: '2026-12-01T00:00:00Z' });
    await app.emit('update-available', update('9.9.9'));
    await dialog(app, 'update').waitFor();
    expect(await app.page.evaluate(() => localStorage.getItem('tarvel_update_prompted'))).toBe('9.9.9');
    await app.screenshot('update-night-ru');
    await app.page.keyboard.press('Escape');
    await dialog(app, 'update').waitFor({ state: 'detached' });

    // The same version again, and after a reload: not by itself.
    await app.emit('update-available', update('9.9.9'));
    await app.page.waitForTimeout(500);
    expect(await dialog(app, 'update').count()).toBe(0);
    await app.page.reload();
    await app.page.locator('.title-bar').waitFor();
    await app.emit('update-available', update('9.9.9'));
    await app.page.waitForTimeout(500);
    expect(await dialog(app, 'update').count()).toBe(0);

    // A new version while another dialog is open waits for it to close.
    await openDiagnostics(app);
    await dialog(app, 'diagnostics').waitFor();
    await app.emit('update-available', update('9.9.10'));
    await app.page.waitForTimeout(500);
    expect(await dialog(app, 'update').count()).toBe(0);
    await app.page.keyboard.press('Escape');
    await dialog(app, 'update').waitFor();
    expect(await app.page.evaluate(() => localStorage.getItem('tarvel_update_prompted'))).toBe('9.9.10');
  });

  it("dismisses what's new once when it is closed", async () => {
    let snapshot: Record<string, unknown> = {};
    app = await startApp({
      before: async (a) => {
        snapshot = (await (await a.post('/invoke', { cmd: 'get_snapshot', args: {} })).json()) as Record<string, unknown>;
        await a.answer('get_snapshot', { value: { ...snapshot, whatsNew: { version: '0.3.10', notes: '- Новое' } }, times: 1 });
      },
    });
    await app.ready();
    await dialog(app, 'whatsNew').waitFor();
    await app.screenshot('whats-new-night-ru');
    await dialog(app, 'whatsNew').locator('button.primary').click();
    await dialog(app, 'whatsNew').waitFor({ state: 'detached' });
    await expect.poll(() => invoked(app!, 'dismiss_whats_new')).toBe(1);
    await app.page.waitForTimeout(300);
    expect(await invoked(app, 'dismiss_whats_new')).toBe(1);
  });
});
