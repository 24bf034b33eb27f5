// The running interface: the store and what feeds it (start-up, events, visibility), the log list,
// the settings save protocol, toasts and the checks that run before a connect.
import type { Bridge } from '../bridge';
import { makeOps, type Operations } from '../ops';
import type { EventName, EventPayloads, LogEntry, SavedSettings, Settings, Snapshot } from '../generated/contract';
import type { Texts } from '../i18n/texts';
import { chooseLanguage } from '../i18n/texts';
import { createStore, type Store } from './store';
import { createLogList, realTimers, type LogList, type Timers } from './logs';
import { createSaver, type Known, type Saver } from './save';
import { createConflictCheck, type ConflictCheck } from './conflicts';
import { errorLine } from './error-text';
import { applyTheme, systemLight, watchSystemTheme } from './theme';
import { stateFromSnapshot, type Json, type State, type ToastAction } from './state';

// Subscribed at start-up; `window-visible` is subscribed when the main script loads.
// The program's events ("blocks" comes only from the phone program), named as the contract names them.
export const START_EVENTS = [
  'connection',
  'traffic',
  'pings',
  'pinging',
  'ping-result',
  'profile',
  'subscriptions',
  'settings',
  'service',
  'log',
  'deep-link-import',
  'dns-switched',
  'ping-history',
  'blocks',
  'toast-key',
  'toast-vars',
  'update-available',
  'update-progress',
  'status-feed',
  'expiry-reminder',
] as const satisfies readonly (EventName | 'blocks')[];

export const TOAST_MS = 8000;
const HIDDEN_PING_MS = 250;

export interface ShellDeps {
  bridge: Bridge;
  texts: Texts;
  timers?: Timers;
  frame?: (fn: () => void) => void;
  root?: HTMLElement | null;
  viewLanguage?: string;
  documentHidden?: () => boolean;
  systemLight?: () => boolean;
  // Turns a location id into its display title for `toast-vars` (the locations list provides it).
  locationTitle?: (id: string, s: State) => string;
}

export interface Shell {
  bridge: Bridge;
  // The commands, over `bridge`.
  ops: Operations;
  texts: Texts;
  logs: LogList;
  // Null until the snapshot arrived, and for good when it failed.
  store: Store<State> | null;
  saver: Saver;
  conflictCheck: ConflictCheck;
  start(): Promise<void>;
  apply(event: string, payload: unknown): void;
  hidden(): boolean;
  setWindowVisible(v: boolean): void;
  onDocumentVisibility(): void;
  toast(text: string, action?: ToastAction | null): void;
  clearToast(): void;
  saveSettings<P extends Settings>(change: (s: Settings) => Known<P>): Promise<SavedSettings>;
  // The variant that shows a failure as a toast.
  saveSettingsToast<P extends Settings>(change: (s: Settings) => Known<P>): Promise<SavedSettings | null>;
  showError(e: unknown): void;
  // A user-started connect: the conflict check first; false when the user cancelled it.
  connect(): Promise<boolean>;
  refetchLogs(): Promise<void>;
  dispose(): void;
}

const defaultFrame = (fn: () => void) => {
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => fn());
  else setTimeout(fn, 16);
};

function asLog(p: unknown): LogEntry | null {
  if (!p || typeof p !== 'object') return null;
  const r = p as Record<string, unknown>;
  if (typeof r.text !== 'string') return null;
  return { ts: r.ts as number, source: String(r.source ?? ''), text: r.text };
}

export function createShell(deps: ShellDeps): Shell {
  const timers = deps.timers ?? realTimers;
  const frame = deps.frame ?? defaultFrame;
  const root = deps.root ?? null;
  const tx = deps.texts;
  const ops = makeOps(() => deps.bridge);
  const logs = createLogList(timers);
  const unlisten: (() => void)[] = [];
  let queue: [string, unknown][] | null = [];
  let windowVisible = true;
  let wasHidden = false;
  let logGeneration = 0;
  let refetching = false;
  let toastTimer: unknown = null;
  let pingBatch: Map<string, { delay: number | null; keep: boolean }> = new Map();
  let pingScheduled = false;

  const hidden = () => !windowVisible || !!deps.documentHidden?.();

  const shell: Shell = {
    bridge: deps.bridge,
    ops,
    texts: tx,
    logs,
    store: null,
    saver: createSaver({
      ops,
      current: () => shell.store?.get().settings ?? null,
      apply: (s) => {
        if (!shell.store) return;
        shell.store.set({ settings: s });
        themeAndLanguage(s);
      },
    }),
    conflictCheck: createConflictCheck({
      ops,
      show: (c) => shell.store?.set({ conflicts: c }),
    }),
    start,
    apply,
    hidden,
    setWindowVisible(v) {
      windowVisible = v;
      visibilityChanged();
    },
    onDocumentVisibility: () => visibilityChanged(),
    toast(text, action = null) {
      if (!shell.store) return;
      shell.store.set({ toast: text, toastAction: action });
      armToast();
    },
    clearToast() {
      if (toastTimer !== null) timers.clearTimeout(toastTimer);
      toastTimer = null;
      shell.store?.set({ toast: null, toastAction: null });
    },
    saveSettings: (change) => shell.saver.save(change),
    async saveSettingsToast(change) {
      try {
        return await shell.saver.save(change);
      } catch (e) {
        shell.showError(e);
        return null;
      }
    },
    showError: (e) => shell.toast(errorLine(tx, e)),
    async connect() {
      if (!(await shell.conflictCheck.run())) return false;
      await ops.connect();
      return true;
    },
    refetchLogs,
    dispose() {
      for (const u of unlisten) u();
      unlisten.length = 0;
      logs.dispose();
      if (toastTimer !== null) timers.clearTimeout(toastTimer);
    },
  };

  function armToast() {
    if (toastTimer !== null) timers.clearTimeout(toastTimer);
    toastTimer = null;
    if (!shell.store?.get().toast || hidden()) return;
    toastTimer = timers.setTimeout(() => {
      toastTimer = null;
      shell.store?.set({ toast: null, toastAction: null });
    }, TOAST_MS);
  }

  function themeAndLanguage(s: Settings) {
    if (root) applyTheme(root, s, (deps.systemLight ?? systemLight)());
    void tx.setLanguage(chooseLanguage(s.language, deps.viewLanguage ?? ''));
  }

  function visibilityChanged() {
    const h = hidden();
    if (root) {
      if (h) root.setAttribute('data-ui-hidden', '');
      else root.removeAttribute('data-ui-hidden');
    }
    logs.setHeld(h || refetching);
    if (h) {
      if (toastTimer !== null) timers.clearTimeout(toastTimer);
      toastTimer = null;
    } else if (wasHidden) {
      armToast();
      if (shell.store) void refetchLogs();
    }
    wasHidden = h;
  }

  async function refetchLogs() {
    const gen = ++logGeneration;
    refetching = true;
    logs.setHeld(true);
    let answer: unknown = null;
    try {
      answer = await ops.getLogs();
    } catch {
      answer = null;
    }
    // A later re-fetch supersedes this one.
    if (gen !== logGeneration) return;
    refetching = false;
    if (Array.isArray(answer)) logs.replace(answer.map(asLog).filter((e): e is LogEntry => !!e));
    logs.setHeld(hidden());
    if (!hidden()) logs.flush();
  }

  function flushPings() {
    pingScheduled = false;
    if (!shell.store || pingBatch.size === 0) return;
    const batch = pingBatch;
    pingBatch = new Map();
    const s = shell.store.get();
    const pings = { ...s.pings };
    const done = new Set<string>();
    for (const [id, r] of batch) {
      pings[id] = r.delay;
      if (!r.keep) done.add(id);
    }
    shell.store.set({ pings, pinging: (s.pinging ?? []).filter((id) => !done.has(id)) });
  }

  function schedulePings() {
    if (pingScheduled) return;
    pingScheduled = true;
    if (hidden()) timers.setTimeout(flushPings, HIDDEN_PING_MS);
    else frame(flushPings);
  }

  function toastKey(key: string, values?: Record<string, string | number>) {
    shell.toast(tx.t(key, values));
  }

  function apply(event: string, payload: unknown) {
    if (queue) {
      queue.push([event, payload]);
      return;
    }
    const store = shell.store;
    if (!store) return;
    switch (event) {
      case 'connection': {
        const c = (payload ?? {}) as State['connection'];
        store.set(c.status === 'connected' ? { connection: c } : { connection: c, traffic: null });
        break;
      }
      case 'traffic':
        store.set({ traffic: payload as EventPayloads['traffic'] | null });
        break;
      case 'profile':
        store.set({ profile: payload as EventPayloads['profile'] });
        break;
      case 'subscriptions':
        store.set({ subscriptions: (payload as EventPayloads['subscriptions']) ?? [] });
        break;
      case 'service':
        store.set({ service: payload as State['service'] });
        break;
      case 'ping-history':
        store.set({ pingHistory: (payload as State['pingHistory']) ?? {} });
        break;
      case 'blocks':
        store.set({ blocks: (payload as Json) ?? {} });
        break;
      case 'update-available':
        store.set({ update: (payload as State['update']) ?? null });
        break;
      case 'update-progress':
        store.set({ updateProgress: payload as State['updateProgress'] });
        break;
      case 'status-feed':
        store.set({ statusFeed: (payload as EventPayloads['status-feed']) ?? [] });
        break;
      case 'pings':
        flushPings();
        store.set({ pings: (payload as State['pings']) ?? {} });
        break;
      case 'pinging':
        flushPings();
        store.set({ pinging: (payload as string[]) ?? [] });
        break;
      case 'ping-result': {
        // [id, delay] or [id, delay, still pinging].
        if (!Array.isArray(payload) || typeof payload[0] !== 'string') break;
        const delay = typeof payload[1] === 'number' ? payload[1] : null;
        pingBatch.set(payload[0], { delay, keep: payload[2] === true });
        schedulePings();
        break;
      }
      case 'settings':
        if (payload && typeof payload === 'object') shell.saver.onEvent(payload as Settings);
        break;
      case 'log': {
        const e = asLog(payload);
        if (e) logs.push(e);
        break;
      }
      case 'deep-link-import':
        if (typeof payload === 'string') {
          store.set({ pendingImport: payload });
          ops.takePendingImport().catch(() => undefined);
        }
        break;
      case 'dns-switched':
        toastKey('dns.switched', { address: String(payload ?? '') });
        break;
      case 'toast-key': {
        // [key, detail], or the key alone; a text that names {detail} shows it.
        const key = Array.isArray(payload) ? payload[0] : payload;
        const detail = Array.isArray(payload) && typeof payload[1] === 'string' ? { detail: payload[1] } : undefined;
        if (typeof key === 'string') toastKey(key, detail);
        break;
      }
      case 'toast-vars': {
        if (!Array.isArray(payload) || typeof payload[0] !== 'string') break;
        const vars: Record<string, string> = {};
        const given = (payload[1] ?? {}) as Record<string, unknown>;
        for (const [k, v] of Object.entries(given)) {
          const text = String(v ?? '');
          vars[k] = deps.locationTitle ? deps.locationTitle(text, store.get()) : text;
        }
        toastKey(payload[0], vars);
        break;
      }
      case 'expiry-reminder': {
        const days = Number(payload);
        shell.toast(days <= 0 ? tx.t('expiry.today') : tx.plural('expiry.reminder', days));
        break;
      }
      default:
        break;
    }
  }

  async function start() {
    for (const ev of START_EVENTS) unlisten.push(deps.bridge.listen(ev, (p) => apply(ev, p)));
    const [snap, logAnswer, pending] = await Promise.all([
      ops.getSnapshot().then(
        (v) => ({ ok: true as const, v }),
        () => ({ ok: false as const, v: null }),
      ),
      ops.getLogs().catch(() => []),
      ops.takePendingImport().catch(() => null),
    ]);
    const snapshot = snap.ok && snap.v && typeof snap.v === 'object' ? (snap.v as Snapshot) : null;
    try {
      await tx.setLanguage(chooseLanguage(snapshot?.settings?.language, deps.viewLanguage ?? ''));
    } catch {
      // Russian stays.
    }
    if (!snapshot) {
      // Nothing to show; events have nowhere to go.
      queue = null;
      return;
    }
    shell.store = createStore(stateFromSnapshot(snapshot, typeof pending === 'string' ? pending : null));
    themeAndLanguage(shell.store.get().settings);
    const queued = queue ?? [];
    queue = null;
    for (const [ev, p] of queued) apply(ev, p);
    // The answer replaces the list and drops queued lines it already holds: a line delivered both
    // ways is listed once.
    if (Array.isArray(logAnswer)) logs.replace(logAnswer.map(asLog).filter((e): e is LogEntry => !!e));
    if (!hidden()) logs.flush();
  }

  if (root && typeof window !== 'undefined') {
    unlisten.push(
      watchSystemTheme(() => {
        const s = shell.store?.get().settings;
        if (s && s.theme === 'system') applyTheme(root, s, (deps.systemLight ?? systemLight)());
      }),
    );
  }

  return shell;
}
