/// <reference types="node" />
// The title bar's window controls are framework calls: through the test bridge they are recorded
// with the names and arguments the window's bridge reads, and answered as the test scripts.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startApp, type App } from './harness';

describe('window controls', () => {
  let app: App;
  beforeAll(async () => {
    app = await startApp();
    await app.ready();
  });
  afterAll(() => app.close());

  it('records minimise, maximise and close in the order clicked', async () => {
    await app.answer('plugin:window|close', { rejection: 'refused', times: 1 });
    for (const button of await app.page.locator('.window-controls button').all()) await button.click();
    await expect
      .poll(() => app.frameworkCalls())
      .toEqual([
        { cmd: 'plugin:window|minimize', args: {} },
        { cmd: 'plugin:window|toggle_maximize', args: {} },
        { cmd: 'plugin:window|close', args: {} },
      ]);
    // A refused close leaves the page as it was.
    expect(await app.page.locator('.title-bar').count()).toBe(1);
  });

  it('moves the window from the bar itself, not from its buttons', async () => {
    const before = (await app.frameworkCalls()).length;
    await app.page.locator('.title-bar .grow').click();
    await app.page.locator('.nav-item').first().click();
    await expect
      .poll(async () => (await app.frameworkCalls()).slice(before))
      .toEqual([{ cmd: 'plugin:window|start_dragging', args: {} }]);
  });
});
