/// <reference types="node" />
// The frame and every global dialog, night and day, Russian and English: each one shows under the
// policy, and its screenshot is kept for a person to look at (artefacts).
import { afterEach, describe, expect, it } from 'vitest';
import { startApp, type App } from './harness';

let app: App | undefined;
afterEach(async () => {
  await app?.close();
  app = undefined;
});

const dialog = (a: App, kind: string) => a.page.locator(`[data-dialog="${kind}"] [role="dialog"]`);

const looks: { mode: 'night' | 'day'; lang: 'ru' | 'en' }[] = [
  { mode: 'night', lang: 'ru' },
  { mode: 'day', lang: 'ru' },
  { mode: 'night', lang: 'en' },
  { mode: 'day', lang: 'en' },
];

describe('looks', () => {
  for (const look of looks) {
    it(`shows the frame and the global dialogs, ${look.mode}, ${look.lang}`, async () => {
      const name = (what: string) => `${what}-${look.mode}-${look.lang}`;
      let settings: Record<string, unknown> = {};
      app = await startApp({
        before: async (a) => {
          const snapshot = (await (await a.post('/invoke', { cmd: 'get_snapshot', args: {} })).json()) as Record<string, unknown>;
          settings = { ...(snapshot.settings as Record<string, unknown>), theme: look.mode, language: look.lang };
          await a.answer('get_snapshot', {
            value: { ...snapshot, settings, whatsNew: { version: '0.3.10', notes: '- Faster start\n- Clearer errors' } },
            times: 1,
          });
          await a.answer('detect_conflicts', {
            value: { processes: [{ pid: 4242, name: 'Clash Verge.exe' }], foreignProxy: '127.0.0.1:7890' },
            times: 1,
          });
        },
      });
      await app.ready();
      await expect.poll(() => app!.page.getAttribute('html', 'data-mode')).toBe(look.mode);
      await expect.poll(() => app!.page.getAttribute('html', 'lang')).toBe(look.lang);

      await dialog(app, 'conflicts').waitFor();
      await app.screenshot(name('conflicts'));
      await dialog(app, 'conflicts').locator('button.ghost').click();

      await dialog(app, 'whatsNew').waitFor();
      await app.screenshot(name('whats-new'));
      await dialog(app, 'whatsNew').locator('button.primary').click();
      await dialog(app, 'whatsNew').waitFor({ state: 'detached' });
      await app.screenshot(name('frame'));

      await app.emit('deep-link-import', 'https://sub.example.com/s/abc');
      await dialog(app, 'import').waitFor();
      await app.screenshot(name('import'));
      await dialog(app, 'import').locator('button.ghost').click();
      await dialog(app, 'import').waitFor({ state: 'detached' });

      await app.emit('update-available', { version: '0.4.0', notes: '- Faster start', date: '2026-12-01T00:00:00Z' });
      await dialog(app, 'update').waitFor();
      await app.screenshot(name('update'));
    });
  }
});
