import { describe, expect, it } from 'vitest';
import { createSaver } from './save';
import type { Settings } from '../generated/contract';
import { opsOver } from '../testing/fake-bridge';
import { settingsWith } from '../testing/settings';

interface Call {
  cmd: string;
  args?: Record<string, unknown>;
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}

function harness(initial: Settings) {
  let settings = initial;
  const calls: Call[] = [];
  const saver = createSaver({
    ops: opsOver((cmd, args) => new Promise((resolve, reject) => calls.push({ cmd, args, resolve, reject }))),
    current: () => settings,
    apply: (s) => (settings = s),
  });
  return { saver, calls, settings: () => settings };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe('settings save protocol', () => {
  it('sends two quick changes one after the other, in order', async () => {
    const h = harness(settingsWith({ theme: 'night', language: 'ru' }));
    const a = h.saver.save((s) => ({ ...s, theme: 'day' }));
    const b = h.saver.save((s) => ({ ...s, language: 'en' }));
    await tick();
    // The second waits for the first.
    expect(h.calls.map((c) => c.cmd)).toEqual(['save_settings']);
    expect(h.calls[0].args).toEqual({ settings: settingsWith({ theme: 'day', language: 'ru' }) });
    // Both shown at once.
    expect(h.settings()).toEqual(settingsWith({ theme: 'day', language: 'en' }));
    h.calls[0].resolve({ settings: settingsWith({ theme: 'day', language: 'ru' }) });
    await tick();
    expect(h.calls.length).toBe(2);
    expect(h.calls[1].args).toEqual({ settings: settingsWith({ theme: 'day', language: 'en' }) });
    // Still in flight: the first confirmation does not undo the second optimistic value.
    expect(h.settings()).toEqual(settingsWith({ theme: 'day', language: 'en' }));
    h.calls[1].resolve({ settings: settingsWith({ theme: 'day', language: 'en', sidebarCompact: true }) });
    await Promise.all([a, b]);
    expect(h.settings()).toEqual(settingsWith({ theme: 'day', language: 'en', sidebarCompact: true }));
  });

  it('holds a settings event while saves are in flight and applies the latest after them', async () => {
    const h = harness(settingsWith({ theme: 'night' }));
    const a = h.saver.save((s) => ({ ...s, theme: 'day' }));
    await tick();
    h.saver.onEvent(settingsWith({ theme: 'day', sidebarWidth: 301 }));
    const b = h.saver.save((s) => ({ ...s, accent: 'blue' }));
    h.saver.onEvent(settingsWith({ theme: 'day', accent: 'blue', sidebarWidth: 302 }));
    expect(h.settings()).toEqual(settingsWith({ theme: 'day', accent: 'blue' }));
    h.calls[0].resolve({ settings: settingsWith({ theme: 'day' }) });
    await tick();
    expect(h.settings()).toEqual(settingsWith({ theme: 'day', accent: 'blue' }));
    h.calls[1].resolve({ settings: settingsWith({ theme: 'day', accent: 'blue' }) });
    await Promise.all([a, b]);
    expect(h.settings()).toEqual(settingsWith({ theme: 'day', accent: 'blue', sidebarWidth: 302 }));
    // Nothing in flight: applied at once.
    h.saver.onEvent(settingsWith({ theme: 'night' }));
    expect(h.settings()).toEqual(settingsWith({ theme: 'night' }));
  });

  it('after a failed first save ends with the program settings read again', async () => {
    const h = harness(settingsWith({ theme: 'night', accent: 'q58' }));
    const a = h.saver.save((s) => ({ ...s, theme: 'day' }));
    const b = h.saver.save((s) => ({ ...s, accent: 'blue' }));
    await tick();
    h.calls[0].reject({ code: 'io', message: 'disk full' });
    await expect(a).rejects.toEqual({ code: 'io', message: 'disk full' });
    // The second still goes.
    expect(h.calls[1].cmd).toBe('save_settings');
    h.calls[1].resolve({ settings: settingsWith({ theme: 'night', accent: 'blue' }) });
    await tick();
    expect(h.calls[2].cmd).toBe('get_snapshot');
    h.calls[2].resolve({ settings: settingsWith({ theme: 'night', accent: 'blue', advanced: true }) });
    await b;
    expect(h.settings()).toEqual(settingsWith({ theme: 'night', accent: 'blue', advanced: true }));
    expect(h.saver.inFlight()).toBe(0);
  });

  it('a failed re-read keeps what is shown', async () => {
    const h = harness(settingsWith({ theme: 'night' }));
    const a = h.saver.save((s) => ({ ...s, theme: 'day' }));
    await tick();
    h.calls[0].reject('bad argument');
    await tick();
    h.calls[1].reject(new Error('gone'));
    await expect(a).rejects.toBe('bad argument');
    expect(h.settings()).toEqual(settingsWith({ theme: 'day' }));
  });
});
