// The interface's log list: the last 1000 entries, numbered, newest last. Lines pushed by events wait
// in a pending list that is flushed every 250 ms, never while the interface is hidden or a re-fetch
// of the whole list is running.
import type { LogEntry } from '../generated/contract';
import type { NumberedLog } from './state';

export const LOG_LIMIT = 1000;
export const LOG_FLUSH_MS = 250;

export const logId = (e: LogEntry): string => `${e.ts}\u0000${e.source}\u0000${e.text}`;

export interface LogList {
  entries(): NumberedLog[];
  // From `get_logs`: replaces the list and drops pending lines it already holds.
  replace(all: LogEntry[]): void;
  // From a `log` event.
  push(e: LogEntry): void;
  flush(): void;
  pending(): LogEntry[];
  // Set while hidden or while a re-fetch runs.
  setHeld(held: boolean): void;
  subscribe(fn: () => void): () => void;
  dispose(): void;
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(id: unknown): void;
}

export const realTimers: Timers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (id) => clearTimeout(id as ReturnType<typeof setTimeout>),
};

export function createLogList(timers: Timers = realTimers): LogList {
  let list: NumberedLog[] = [];
  let pending: LogEntry[] = [];
  let seq = 0;
  let held = false;
  let timer: unknown = null;
  const subs = new Set<() => void>();
  const tell = () => {
    for (const fn of [...subs]) fn();
  };
  const numbered = (e: LogEntry): NumberedLog => ({ ts: e.ts, source: e.source, text: e.text, seq: ++seq });
  const schedule = () => {
    if (timer !== null || held || pending.length === 0) return;
    timer = timers.setTimeout(() => {
      timer = null;
      if (!held) api.flush();
    }, LOG_FLUSH_MS);
  };
  const api: LogList = {
    entries: () => list,
    pending: () => pending,
    replace(all) {
      const kept = all.slice(-LOG_LIMIT);
      list = kept.map(numbered);
      const known = new Set(kept.map(logId));
      pending = pending.filter((e) => !known.has(logId(e)));
      tell();
    },
    push(e) {
      pending.push(e);
      if (pending.length > LOG_LIMIT) pending = pending.slice(-LOG_LIMIT);
      schedule();
    },
    flush() {
      if (timer !== null) {
        timers.clearTimeout(timer);
        timer = null;
      }
      if (pending.length === 0) return;
      const merged = list.concat(pending.map(numbered));
      pending = [];
      list = merged.length > LOG_LIMIT ? merged.slice(-LOG_LIMIT) : merged;
      tell();
    },
    setHeld(h) {
      held = h;
      if (held && timer !== null) {
        timers.clearTimeout(timer);
        timer = null;
      }
      if (!held) schedule();
    },
    subscribe(fn) {
      subs.add(fn);
      return () => subs.delete(fn);
    },
    dispose() {
      if (timer !== null) timers.clearTimeout(timer);
      timer = null;
      subs.clear();
    },
  };
  return api;
}
