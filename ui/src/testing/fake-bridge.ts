// A bridge for tests: answers are scripted per command, can be held until released, and events are
// pushed by hand.
import { noBridge, type Bridge } from '../bridge';
import { makeOps, type Operations } from '../ops';

export interface Held {
  resolve(v: unknown): void;
  reject(e: unknown): void;
}

export interface FakeBridge extends Bridge {
  calls: { cmd: string; args?: Record<string, unknown> }[];
  answer(cmd: string, fn: (args?: Record<string, unknown>) => unknown): void;
  // The next call of `cmd` waits until the returned handle settles it.
  hold(cmd: string): Promise<Held>;
  emit(event: string, payload: unknown): void;
  count(cmd: string): number;
}

export function fakeBridge(): FakeBridge {
  const answers = new Map<string, (args?: Record<string, unknown>) => unknown>();
  const holds = new Map<string, (h: Held) => void>();
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const fb: FakeBridge = {
    kind: 'test',
    calls: [],
    invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
      fb.calls.push({ cmd, args });
      const held = holds.get(cmd);
      if (held) {
        holds.delete(cmd);
        return new Promise<T>((resolve, reject) => held({ resolve: resolve as (v: unknown) => void, reject }));
      }
      const fn = answers.get(cmd);
      if (!fn) return Promise.reject({ code: 'unsupported', message: cmd });
      try {
        return Promise.resolve(fn(args) as T);
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen(event, handler) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => set!.delete(handler);
    },
    minimize: async () => void fb.calls.push({ cmd: 'plugin:window|minimize' }),
    toggleMaximize: async () => void fb.calls.push({ cmd: 'plugin:window|toggle_maximize' }),
    startDragging: async () => void fb.calls.push({ cmd: 'plugin:window|start_dragging' }),
    close: async () => void fb.calls.push({ cmd: 'plugin:window|close' }),
    pickPrograms: async () => null,
    openUrl: async (url) => void fb.calls.push({ cmd: 'plugin:opener|open_url', args: { url } }),
    answer(cmd, fn) {
      answers.set(cmd, fn);
    },
    hold(cmd) {
      return new Promise<Held>((r) => holds.set(cmd, r));
    },
    emit(event, payload) {
      for (const h of [...(listeners.get(event) ?? [])]) h(payload);
    },
    count: (cmd) => fb.calls.filter((c) => c.cmd === cmd).length,
  };
  return fb;
}

export function snapshot(over: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    settings: { language: 'ru', theme: 'night', accent: 'q58', accentColor: null, sidebarWidth: 340 },
    profile: null,
    subscriptions: [],
    connection: { status: 'disconnected' },
    pings: {},
    pinging: [],
    elevated: false,
    adminRelaunch: false,
    autostart: false,
    coresOk: true,
    version: '0.3.10',
    build: 'abcdef1',
    whatsNew: null,
    update: null,
    statusFeed: [],
    tv: false,
    dnsPresets: [],
    pingHistory: {},
    service: { installed: false, running: false },
    ...over,
  };
}

// The operations over a bridge whose invokes all go to `invoke`.
export function opsOver(invoke: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>): Operations {
  return makeOps(() => ({ ...noBridge, invoke: <T>(cmd: string, args?: Record<string, unknown>) => invoke(cmd, args) as Promise<T> }));
}
