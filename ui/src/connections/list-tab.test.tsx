// @vitest-environment happy-dom
import { afterEach, expect, it } from 'vitest';
import { render } from 'preact';
import { ShellContext } from '../app/context';
import { fakeBridge } from '../testing/fake-bridge';
import { frames, startedShell } from '../testing/shell';
import { ListTab } from './list-tab';

let mount: HTMLElement;

afterEach(() => {
  render(null, mount);
});

it('a list answer asked for before a clear does not bring the cleared entries back', async () => {
  document.body.innerHTML = '<div id="root"></div>';
  mount = document.getElementById('root')!;
  const bridge = fakeBridge();
  bridge.answer('clear_connections', () => null);
  const old = [{ host: 'old.example', port: 443, process: 'app.exe', route: 'proxy', count: 3, lastSeen: Date.now() }];
  bridge.answer('get_connections', () => old);
  const shell = await startedShell(bridge);
  render(
    <ShellContext.Provider value={shell}>
      <ListTab />
    </ShellContext.Provider>,
    mount,
  );
  await frames();
  expect(mount.querySelectorAll('.conn-row').length).toBe(1);

  // Connecting starts the list over; that fetch is still on its way when the user clears.
  const held = bridge.hold('get_connections');
  shell.apply('connection', { status: 'connected' });
  await frames();
  const fetch = await held;
  mount.querySelector<HTMLButtonElement>('.conn-toolbar button.ghost')!.click();
  await frames();
  document.querySelector<HTMLButtonElement>('[data-dialog="connections-clear"] .primary')!.click();
  await frames();
  expect(bridge.count('clear_connections')).toBe(1);
  expect(mount.querySelectorAll('.conn-row').length).toBe(0);

  fetch.resolve(old);
  await frames();
  expect(mount.querySelectorAll('.conn-row').length).toBe(0);
});
