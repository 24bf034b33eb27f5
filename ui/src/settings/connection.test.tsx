// @vitest-environment happy-dom
import { afterEach, expect, it } from 'vitest';
import { render } from 'preact';
import { ShellContext } from '../app/context';
import { fakeBridge } from '../testing/fake-bridge';
import { frames, startedShell } from '../testing/shell';
import { ConnectionTab } from './connection';

let mount: HTMLElement;

afterEach(() => {
  render(null, mount);
});

it('a health answer for a service that has stopped meanwhile is not shown', async () => {
  document.body.innerHTML = '<div id="root"></div>';
  mount = document.getElementById('root')!;
  const bridge = fakeBridge();
  const shell = await startedShell(bridge, { service: { installed: true, running: true } });
  const held = bridge.hold('service_check');
  render(
    <ShellContext.Provider value={shell}>
      <ConnectionTab />
    </ShellContext.Provider>,
    mount,
  );
  const h = await held;
  bridge.emit('service', { installed: true, running: false });
  await frames();
  h.resolve('unreachable');
  await frames();
  const hint = mount.querySelector('[data-row="service-state"] .set-hint');
  expect(hint?.textContent).toBe('settings.service.stopped');
});
