// @vitest-environment happy-dom
import { afterEach, expect, it } from 'vitest';
import { render } from 'preact';
import { ShellContext } from '../app/context';
import { createTexts } from '../i18n/texts';
import { createShell } from '../shell/shell';
import { fakeBridge, snapshot } from '../testing/fake-bridge';
import { ConnectionTab } from './connection';

const frames = async () => {
  for (let i = 0; i < 6; i++) await new Promise((r) => setTimeout(r, 20));
};

let mount: HTMLElement;

afterEach(() => {
  render(null, mount);
});

it('a health answer for a service that has stopped meanwhile is not shown', async () => {
  document.body.innerHTML = '<div id="root"></div>';
  mount = document.getElementById('root')!;
  const bridge = fakeBridge();
  bridge.answer('get_snapshot', () => snapshot({ service: { installed: true, running: true } }));
  bridge.answer('get_logs', () => []);
  bridge.answer('take_pending_import', () => null);
  const shell = createShell({ bridge, texts: createTexts({ ru: {}, loadEn: async () => ({}), linux: false }) });
  await shell.start();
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
