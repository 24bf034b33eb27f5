/// <reference types="node" />
// The log screen in a real browser: severity marks and explanations of engine lines, copying the
// shown lines, clearing (shown and pending lines older than the clear go), and the support report
// with its toast.
import fs from 'node:fs';
import path from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { startApp, type App } from './harness';
import { expected } from './texts';

let app: App | undefined;
afterEach(async () => {
  await app?.close();
  app = undefined;
});

const fixture = (name: string) => JSON.parse(fs.readFileSync(path.resolve(__dirname, '../fixtures', name + '.json'), 'utf8'));
const invoked = async (a: App, cmd: string) => (await a.invokes()).filter((i) => i.cmd === cmd);

describe('log screen', () => {
  it('marks and explains lines, copies the shown ones, clears and saves the report', async () => {
    app = await startApp();
    await app.ready();
    await app.context.grantPermissions(['clipboard-read', 'clipboard-write']);
    const page = app.page;
    await page.locator('.nav-item').nth(4).click();
    await page.locator('[data-screen="logs"]').waitFor();

    const now = await page.evaluate(() => Date.now());
    const lines = [
      { ts: now - 3000, source: 'app', text: 'Подключение к 🇩🇪 Germany' },
      { ts: now - 2000, source: 'xray', text: 'time="2025-01-02T03:04:05Z" level=error msg="dial tcp: i/o timeout"' },
      { ts: now - 1500, source: 'sing-box', text: 'level=warn msg="slow upstream"' },
      { ts: now - 1000, source: 'app', text: 'Не удалось запустить ядро' },
    ];
    // The program's own start-up lines come first.
    const rows = page.locator('.log-line');
    const base = await rows.count();
    for (const l of lines) await app.emit('log', l);
    await expect.poll(() => rows.count()).toBe(base + 4);
    const row = (i: number) => rows.nth(base + i);

    expect(await row(1).getAttribute('data-severity')).toBe('error');
    expect(await row(1).locator('.log-explain').innerText()).toBe(
      `${expected('ru', 'logs.explain')}: ${expected('ru', 'logx.timeout', undefined, 'Ответ не пришёл вовремя: сервер недоступен, адрес блокируется или сеть пропала.')}`,
    );
    expect(await row(2).getAttribute('data-severity')).toBe('warning');
    expect(await row(3).getAttribute('data-severity')).toBe('error');
    expect(await row(3).locator('.log-explain').count()).toBe(0);
    expect(await row(0).getAttribute('data-severity')).toBeNull();
    expect(await page.locator('[data-count]').innerText()).toBe(expected('ru', 'logs.count', { count: base + 4 }));

    // Copy all, then only what the search shows.
    const time = (ts: number) =>
      page.evaluate((t) => new Intl.DateTimeFormat('ru-RU', { hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false }).format(t), ts);
    const copied = async () => page.evaluate(() => navigator.clipboard.readText());
    await page.locator('[data-action="copy"]').click();
    await page.getByText(expected('ru', 'common.copied')).waitFor();
    const all = await Promise.all(lines.map(async (l) => `${await time(l.ts)} [${l.source}] ${l.text}`));
    const copiedAll = (await copied()).split('\n');
    expect(copiedAll).toHaveLength(base + 4);
    expect(copiedAll.slice(base)).toEqual(all);

    await page.locator('.logs-search').fill('TIMEOUT');
    await expect.poll(() => rows.count()).toBe(1);
    expect(await page.locator('[data-count]').innerText()).toBe(expected('ru', 'logs.filteredCount', { count: 1, total: base + 4 }));
    expect(await page.locator('[data-action="copy"]').innerText()).toBe(expected('ru', 'logs.copyResults'));
    await page.locator('[data-action="copy"]').click();
    await expect.poll(copied).toBe(all[1]);
    await page.locator('.logs-search').fill('');

    // Hidden: new lines wait as pending. Clearing drops the pending line older than the clear and
    // keeps the newer one, which shows once the interface is visible again.
    await app.emit('window-visible', false);
    await expect.poll(() => page.evaluate(() => document.documentElement.hasAttribute('data-ui-hidden'))).toBe(true);
    await app.emit('log', { ts: now - 500, source: 'xray', text: 'pending before the clear' });
    await app.emit('log', { ts: now + 600_000, source: 'xray', text: 'pending after the clear' });
    await page.locator('[data-action="clear"]').click();
    await page.locator('[data-dialog="logs-clear"] [data-action="confirm-clear"]').click();
    await expect.poll(() => rows.count()).toBe(0);
    expect((await invoked(app, 'clear_logs')).length).toBe(1);
    await app.emit('window-visible', true);
    await expect.poll(() => page.locator('.log-text').allInnerTexts()).toEqual(['pending after the clear']);

    // The report: its name from the local time, the toast offers to show it.
    await app.answer('save_support_report', { value: fixture('save_support_report-saved'), times: 1 });
    const at = await page.evaluate(() => new Date(2025, 0, 2, 3, 4, 5).getTime());
    await page.clock.setFixedTime(at);
    await page.locator('[data-action="report"]').click();
    const toast = page.locator('.toast');
    await toast.getByText(expected('ru', 'diag.bundleSaved', { path: fixture('save_support_report-saved') })).waitFor();
    expect((await invoked(app, 'save_support_report')).map((i) => i.args)).toEqual([{ name: 'q58-vpn-report-20250102-030405.zip' }]);
    await toast.locator('.toast-action', { hasText: expected('ru', 'logs.reveal') }).click();
    await expect.poll(async () => (await invoked(app!, 'reveal_support_report')).length).toBe(1);
  });
});
