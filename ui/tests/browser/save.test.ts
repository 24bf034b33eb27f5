/// <reference types="node" />
// The settings save protocol against the real save_settings: changes reach the program one at a
// time in their order, a settings event between them does not undo the optimistic value, and a
// failed save ends with the program's settings read again. The changes are the sidebar's width
// (drag, then double-click to reset), the one setting the shell itself saves.
import { afterEach, describe, expect, it } from 'vitest';
import { startApp, type App } from './harness';
import { expectedError } from './texts';

let app: App | undefined;
afterEach(async () => {
  await app?.close();
  app = undefined;
});

const sidebarWidth = (a: App) => a.page.evaluate(() => (document.querySelector('.sidebar') as HTMLElement | null)?.style.width ?? null);
const saves = async (a: App) =>
  (await a.invokes()).filter((i) => i.cmd === 'save_settings').map((i) => (i.args as { settings: { sidebarWidth: number } }).settings.sidebarWidth);
const invoked = async (a: App, cmd: string) => (await a.invokes()).filter((i) => i.cmd === cmd).length;

// Shows the sidebar: a subscription address makes the home screen leave onboarding.
async function withSidebar(a: App): Promise<Record<string, unknown>> {
  await a.ready();
  const settings = { ...(await a.programSettings()), subscriptionUrl: 'https://sub.example.com/s' };
  await a.emit('settings', settings);
  await a.page.locator('.sidebar').waitFor();
  expect(await sidebarWidth(a)).toBe('340px');
  return settings;
}

async function drag(a: App, dx: number) {
  const box = (await a.page.locator('.sidebar-handle').boundingBox())!;
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await a.page.mouse.move(x, y);
  await a.page.mouse.down();
  await a.page.mouse.move(x + dx, y, { steps: 4 });
  await a.page.mouse.up();
}

describe('settings save protocol', () => {
  it('sends two quick changes in order and keeps the second over a settings event between them', async () => {
    app = await startApp();
    const settings = await withSidebar(app);
    await app.hold('save_settings');
    await drag(app, 60);
    await app.waitHeld('save_settings');
    expect(await sidebarWidth(app)).toBe('400px');
    // The program's own event of the first save and this one are held while saves run.
    await app.emit('settings', { ...settings, sidebarWidth: 300 });
    await app.page.waitForTimeout(300);
    expect(await sidebarWidth(app)).toBe('400px');
    await app.page.locator('.sidebar-handle').dblclick();
    expect(await sidebarWidth(app)).toBe('340px');
    // The second waits for the first.
    expect(await saves(app)).toEqual([400]);
    await app.release('save_settings');
    await expect.poll(() => saves(app!)).toEqual([400, 340]);
    await expect.poll(async () => (await app!.programSettings()).sidebarWidth).toBe(340);
  });

  it('reads the settings again when a save fails', async () => {
    app = await startApp();
    await withSidebar(app);
    await app.answer('save_settings', { rejection: { code: 'io', message: 'disk full' }, times: 1 });
    expect(await invoked(app, 'get_snapshot')).toBe(1);
    await drag(app, 60);
    await expect.poll(() => invoked(app!, 'get_snapshot')).toBe(2);
    // The program never had the address: its settings bring onboarding back.
    await app.page.locator('.sidebar').waitFor({ state: 'detached' });
    await expect.poll(() => app!.page.locator('.toast > span').textContent()).toBe(expectedError('io', 'disk full'));
  });
});
