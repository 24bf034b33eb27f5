// The one way the interface reaches the program: invoke a command, listen to an event, and the
// framework's own calls (window controls, file dialog, URL opener). Which transport serves them is
// chosen once at start, with no build flag, so the tested files are the shipped files:
// - window: the program's view defines `window.q58` (the script-message bridge);
// - test: the page was served by the test bridge server, which answers GET /bridge; invokes go to
//   POST /invoke and events come from GET /events on the same origin, framework calls included
//   (the server records them and answers them as a test scripted);
// - none: every invoke rejects with a value the interface never shows.

export type Unlisten = () => void;

export type BridgeKind = 'window' | 'test' | 'none';

export interface Bridge {
  // The chosen transport; 'none' until the choice is made.
  readonly kind: BridgeKind;
  // Resolves with the command's JSON result or rejects with its failure value (a CommandError
  // record, or a text when the dispatcher refused the arguments).
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen(event: string, handler: (payload: unknown) => void): Unlisten;
  // Framework calls.
  minimize(): Promise<void>;
  toggleMaximize(): Promise<void>;
  // Moves the window with the pressed pointer (the title bar's drag region).
  startDragging(): Promise<void>;
  close(): Promise<void>;
  // Several programs, filter "Programs" with the extension exe; null when cancelled.
  pickPrograms(): Promise<string[] | null>;
  openUrl(url: string): Promise<void>;
}

// What the program's view defines (platform/gtk/gtk_window.hpp).
export interface PageBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Unlisten;
}

// The framework calls as invokes: the names and arguments desktop/window/window_bridge reads.
export const frameworkCalls = {
  minimize: 'plugin:window|minimize',
  toggleMaximize: 'plugin:window|toggle_maximize',
  startDragging: 'plugin:window|start_dragging',
  close: 'plugin:window|close',
  openDialog: 'plugin:dialog|open',
  openUrl: 'plugin:opener|open_url',
} as const;

export const pickProgramsArgs = {
  multiple: true,
  filters: [{ name: 'Programs', extensions: ['exe'] }],
};

type Invoke = <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

function withFrameworkCalls(
  kind: BridgeKind,
  invoke: Invoke,
  listen: (event: string, handler: (payload: unknown) => void) => Unlisten,
): Bridge {
  const call = async (cmd: string, args?: Record<string, unknown>): Promise<void> => {
    await invoke(cmd, args);
  };
  return {
    kind,
    invoke,
    listen,
    minimize: () => call(frameworkCalls.minimize),
    toggleMaximize: () => call(frameworkCalls.toggleMaximize),
    startDragging: () => call(frameworkCalls.startDragging),
    close: () => call(frameworkCalls.close),
    pickPrograms: async () => {
      const paths = await invoke<unknown>(frameworkCalls.openDialog, pickProgramsArgs);
      if (Array.isArray(paths)) return paths.filter((p): p is string => typeof p === 'string');
      if (typeof paths === 'string') return [paths];
      return null;
    },
    openUrl: (url) => call(frameworkCalls.openUrl, { url }),
  };
}

const rejectAll = (): Promise<never> => Promise.reject(new Error('no bridge'));

export const noBridge: Bridge = {
  kind: 'none',
  invoke: () => rejectAll(),
  listen: () => () => {},
  minimize: () => rejectAll(),
  toggleMaximize: () => rejectAll(),
  startDragging: () => rejectAll(),
  close: () => rejectAll(),
  pickPrograms: () => rejectAll(),
  openUrl: () => rejectAll(),
};

export function windowBridge(page: PageBridge): Bridge {
  return withFrameworkCalls(
    'window',
    <T>(cmd: string, args: Record<string, unknown> = {}) => page.invoke(cmd, args) as Promise<T>,
    (event, handler) => page.listen(event, handler),
  );
}

// The parts of the browser the test transport uses; tests hand in fakes.
export interface HttpEnv {
  fetch: typeof fetch;
  EventSource: new (url: string) => EventSourceLike;
}

export interface EventSourceLike {
  addEventListener(type: string, listener: (e: { data?: string }) => void): void;
  removeEventListener(type: string, listener: (e: { data?: string }) => void): void;
  close(): void;
}

function parseData(data: string | undefined): unknown {
  if (data === undefined || data === '') return null;
  try {
    return JSON.parse(data);
  } catch {
    return data;
  }
}

// The transport of the test bridge server. Invokes wait until the event stream is open, so an
// event the program emits after an invoke has reached it is never missed.
export function testBridge(env: HttpEnv): Bridge {
  const events = new env.EventSource('/events');
  const open = new Promise<void>((resolve) => {
    const onOpen = () => {
      events.removeEventListener('open', onOpen);
      resolve();
    };
    events.addEventListener('open', onOpen);
  });
  const invoke: Invoke = async <T>(cmd: string, args: Record<string, unknown> = {}) => {
    await open;
    const res = await env.fetch('/invoke', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ cmd, args }),
    });
    const text = await res.text();
    if (res.status === 200) return parseData(text) as T;
    if (res.status === 422) throw parseData(text);
    throw new Error(`bridge answered ${res.status}`);
  };
  const listen = (event: string, handler: (payload: unknown) => void): Unlisten => {
    const listener = (e: { data?: string }) => handler(parseData(e.data));
    events.addEventListener(event, listener);
    return () => events.removeEventListener(event, listener);
  };
  return withFrameworkCalls('test', invoke, listen);
}

// What the choice looks at.
export interface StartEnv {
  q58?: PageBridge;
  protocol?: string;
  http?: HttpEnv;
}

export function startEnv(): StartEnv {
  const w = globalThis as unknown as { q58?: PageBridge; location?: Location; fetch?: typeof fetch; EventSource?: HttpEnv['EventSource'] };
  return {
    q58: w.q58,
    protocol: w.location?.protocol,
    http: w.fetch && w.EventSource ? { fetch: w.fetch.bind(globalThis), EventSource: w.EventSource } : undefined,
  };
}

// Served over HTTP by the test bridge server: it alone answers GET /bridge so.
async function servedByTestBridge(http: HttpEnv): Promise<boolean> {
  try {
    const res = await http.fetch('/bridge', { cache: 'no-store' });
    if (res.status !== 200) return false;
    const body = (await res.json()) as { bridge?: unknown } | null;
    return body?.bridge === 'test';
  } catch {
    return false;
  }
}

export async function chooseBridge(env: StartEnv): Promise<Bridge> {
  if (env.q58 && typeof env.q58.invoke === 'function') return windowBridge(env.q58);
  if ((env.protocol === 'http:' || env.protocol === 'https:') && env.http && (await servedByTestBridge(env.http)))
    return testBridge(env.http);
  return noBridge;
}

// A bridge usable at once whose calls go to the transport once it is chosen, in call order.
export function deferredBridge(choice: Promise<Bridge>): Bridge {
  let chosen: Bridge | null = null;
  const ready = choice.then(
    (b) => (chosen = b),
    () => (chosen = noBridge),
  );
  const via =
    <A extends unknown[], R>(f: (b: Bridge, ...a: A) => Promise<R>) =>
    (...a: A): Promise<R> =>
      ready.then((b) => f(b, ...a));
  return {
    get kind() {
      return chosen ? chosen.kind : 'none';
    },
    invoke: <T>(cmd: string, args?: Record<string, unknown>) => ready.then((b) => b.invoke<T>(cmd, args)),
    listen(event, handler) {
      let off: Unlisten | null = null;
      let cancelled = false;
      void ready.then((b) => {
        if (!cancelled) off = b.listen(event, handler);
      });
      return () => {
        cancelled = true;
        off?.();
      };
    },
    minimize: via((b) => b.minimize()),
    toggleMaximize: via((b) => b.toggleMaximize()),
    startDragging: via((b) => b.startDragging()),
    close: via((b) => b.close()),
    pickPrograms: via((b) => b.pickPrograms()),
    openUrl: via((b: Bridge, url: string) => b.openUrl(url)),
  };
}

let current: Bridge | null = null;

// Chosen on first use: the window's bridge at once when present, else after the probe.
export function bridge(): Bridge {
  if (!current) {
    const env = startEnv();
    current = env.q58 ? windowBridge(env.q58) : deferredBridge(chooseBridge(env));
  }
  return current;
}

// Tests install their own.
export function setBridge(b: Bridge | null): void {
  current = b;
}
