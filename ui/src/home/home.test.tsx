// @vitest-environment happy-dom
import { afterEach, beforeAll, expect, it } from 'vitest';
import { render } from 'preact';
import { ShellContext } from '../app/context';
import { createTexts } from '../i18n/texts';
import { loadScreen } from '../screens/lazy';
import { createShell } from '../shell/shell';
import { fakeBridge, snapshot } from '../testing/fake-bridge';
import { Home } from './home';

const frames = async () => {
  for (let i = 0; i < 6; i++) await new Promise((r) => setTimeout(r, 20));
};

let mount: HTMLElement;

// The screens are preloaded a moment after start-up: the speed diagnosis renders at once.
beforeAll(async () => {
  await loadScreen('speedDiagnosis');
});

afterEach(() => {
  render(null, mount);
});

it('the speed diagnosis opened from the home screen is one dialog, usable, and finds the location picker', async () => {
  document.body.innerHTML = '<div id="root"></div>';
  mount = document.getElementById('root')!;
  const bridge = fakeBridge();
  bridge.answer('get_snapshot', () =>
    snapshot({ connection: { status: 'connected', nodeId: null, auto: true, since: Date.now(), exit: null } }),
  );
  bridge.answer('get_logs', () => []);
  bridge.answer('take_pending_import', () => null);
  // No location has a latency: nothing to suggest, so "another location" opens the picker.
  bridge.answer('diagnose_speed', () => ({
    measurements: { connected: true },
    verdict: { primary: 'server_route', actions: ['other_location'] },
  }));
  const shell = createShell({ bridge, texts: createTexts({ ru: {}, loadEn: async () => ({}), linux: false }) });
  await shell.start();
  let pickers = 0;
  render(
    <ShellContext.Provider value={shell}>
      <Home compact={false} go={() => undefined} openLocations={() => pickers++} />
    </ShellContext.Provider>,
    mount,
  );
  await frames();
  mount.querySelector<HTMLButtonElement>('.speed-link')!.click();
  await frames();
  const dialogs = document.querySelectorAll('[role="dialog"]');
  expect(dialogs.length).toBe(1);
  expect(dialogs[0].hasAttribute('inert')).toBe(false);
  document.querySelector<HTMLButtonElement>('[data-action="other_location"]')!.click();
  await frames();
  expect(document.querySelectorAll('[role="dialog"]').length).toBe(0);
  expect(pickers).toBe(1);
});
