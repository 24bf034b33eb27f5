/// <reference types="node" />
// Start-up against the real program: the three first invokes, an event that arrives while the
// snapshot is held, ui_ready, a failed snapshot, and a deep link's import offer.
import { afterEach, describe, expect, it } from 'vitest';
import { startApp, type App } from './harness';

let app: App | undefined;
afterEach(async () => {
  await app?.close();
  app = undefined;
});

const cmds = async (a: App) => (await a.invokes()).map((i) => i.cmd);
const count = async (a: App, cmd: string) => (await cmds(a)).filter((c) => c === cmd).length;


describe('start-up', () => {
  it('asks for the snapshot, the logs and the pending import together and keeps an event that comes meanwhile', async () => {
    let settings: Record<string, unknown> = {};
    app = await startApp({
      before: async (a) => {
        settings = await a.programSettings();
        await a.hold('get_snapshot');
      },
    });
    await app.open();
    await app.waitHeld('get_snapshot');
    // All three went out before the snapshot came back.
    await expect.poll(() => cmds(app!)).toEqual(expect.arrayContaining(['get_snapshot', 'get_logs', 'take_pending_import']));
    expect(await cmds(app)).not.toContain('ui_ready');
    await app.emit('settings', { ...settings, theme: 'day' });
    await app.release('get_snapshot');
    await expect.poll(() => count(app!, 'ui_ready')).toBe(1);
    expect(await app.page.getAttribute('html', 'data-mode')).toBe('day');
    expect(await app.page.locator('.title-bar').count()).toBe(1);
    await app.screenshot('start-day-ru');
    // Once only.
    await app.page.waitForTimeout(300);
    expect(await count(app, 'ui_ready')).toBe(1);
  });

  it('invokes ui_ready and renders nothing when the snapshot fails', async () => {
    app = await startApp({ before: (a) => a.answer('get_snapshot', { rejection: { code: 'internal', message: 'x' } }) });
    await app.open();
    await expect.poll(() => count(app!, 'ui_ready')).toBe(1);
    expect(await app.page.locator('#root').innerHTML()).toBe('');
  });

  it('opens the import offer for a deep link and clears the program copy', async () => {
    app = await startApp();
    await app.open();
    await expect.poll(() => count(app!, 'ui_ready')).toBe(1);
    expect(await count(app, 'take_pending_import')).toBe(1);
    await app.emit('deep-link-import', 'https://sub.example.com/s/abc');
    const dialog = app.page.locator('[data-dialog="import"] [role="dialog"]');
    await expect.poll(() => dialog.count()).toBe(1);
    expect(await dialog.locator('.host').textContent()).toBe('sub.example.com');
    await expect.poll(() => count(app!, 'take_pending_import')).toBe(2);
    await app.screenshot('import-night-ru');
  });
});
