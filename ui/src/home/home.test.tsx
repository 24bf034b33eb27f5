// @vitest-environment happy-dom
import { afterEach, beforeAll, expect, it, vi } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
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

// An idle window costs no CPU: the connected time is the home screen's only clock, and it ticks
// only while connected.
it('the home screen runs its clock only while connected', async () => {
  document.body.innerHTML = '<div id="root"></div>';
  mount = document.getElementById('root')!;
  interface Case {
    name: string;
    connection: Record<string, unknown>;
    clocks: number;
  }
  const now = Date.UTC(2026, 11, 16, 12, 0, 0);
  const cases: Case[] = [
    { name: 'disconnected', connection: { status: 'disconnected' }, clocks: 0 },
    { name: 'connecting', connection: { status: 'connecting', stage: 'starting', attempt: 1, attempts: 3 }, clocks: 0 },
    { name: 'disconnecting', connection: { status: 'disconnecting' }, clocks: 0 },
    { name: 'error', connection: { status: 'error', error: { code: 'engine_failed', message: 'x' } }, clocks: 0 },
    { name: 'connected', connection: { status: 'connected', nodeId: null, auto: true, since: now - 65_000, exit: null }, clocks: 1 },
  ];
  for (const c of cases) {
    const bridge = fakeBridge();
    const shell = await startedShell(bridge, { connection: c.connection });
    vi.useFakeTimers({ now, toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout', 'Date'] });
    try {
      const before = vi.getTimerCount();
      act(() => {
        render(
          <ShellContext.Provider value={shell}>
            <Home compact={false} go={() => undefined} openLocations={() => undefined} />
          </ShellContext.Provider>,
          mount,
        );
      });
      expect(vi.getTimerCount() - before, c.name).toBe(c.clocks);
      if (c.clocks > 0) {
        expect(mount.querySelector('[data-time]')!.textContent, c.name).toBe('1:05');
        act(() => {
          vi.advanceTimersByTime(1000);
        });
        expect(mount.querySelector('[data-time]')!.textContent, c.name).toBe('1:06');
        // Leaving the connected state stops the clock.
        act(() => bridge.emit('connection', { status: 'disconnected' }));
        expect(mount.querySelector('[data-time]'), c.name).toBeNull();
        expect(vi.getTimerCount() - before, c.name).toBe(0);
      }
      act(() => render(null, mount));
    } finally {
      vi.useRealTimers();
    }
  }
});
