// @vitest-environment happy-dom
import { afterEach, beforeAll, expect, it } from 'vitest';
import { render } from 'preact';
import { ShellContext } from '../app/context';
import { loadScreen } from '../screens/lazy';
import { fakeBridge } from '../testing/fake-bridge';
import { frames, startedShell } from '../testing/shell';
import { Home } from './home';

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
  // No location has a latency: nothing to suggest, so "another location" opens the picker.
  bridge.answer('diagnose_speed', () => ({
    measurements: { connected: true },
    verdict: { primary: 'server_route', actions: ['other_location'] },
  }));
  const shell = await startedShell(bridge, {
    connection: { status: 'connected', nodeId: null, auto: true, since: Date.now(), exit: null },
  });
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
