// Components reach the running shell through one context; these hooks re-render them on the changes
// they care about.
import { createContext } from 'preact';
import { useContext, useEffect, useReducer, useRef, useState } from 'preact/hooks';
import type { Operations } from '../ops';
import type { Shell } from '../shell/shell';
import type { State } from '../shell/state';
import type { NumberedLog } from '../shell/state';

export const ShellContext = createContext<Shell | null>(null);

export function useShell(): Shell {
  const s = useContext(ShellContext);
  if (!s) throw new Error('no shell');
  return s;
}

// The commands over the running shell's bridge.
export function useOps(): Operations {
  return useShell().ops;
}

// The part of the state a component shows: it re-renders when `select`'s answer changes (by
// `equal`, identity unless given), not on every change of the store. Null until the snapshot.
export function useStore<T>(select: (s: State) => T, equal: (a: T, b: T) => boolean = Object.is): T | null {
  const store = useShell().store;
  const [, bump] = useReducer((n: number) => n + 1, 0);
  const value = store ? select(store.get()) : null;
  // What the last render showed, and how to compare the next answer with it.
  const shown = useRef({ select, equal, value });
  shown.current = { select, equal, value };
  useEffect(() => {
    if (!store) return;
    const check = () => {
      const { select: pick, equal: same, value: was } = shown.current;
      // The store was there at that render, so `was` is the selector's answer.
      if (!same(was as T, pick(store.get()))) bump(1);
    };
    // A change between the first render and this effect would otherwise be lost.
    check();
    return store.subscribe(check);
  }, [store]);
  return value;
}

// For selectors that build a record: equal when each member is the same value.
export function sameMembers<T extends object>(a: T, b: T): boolean {
  if (a === b) return true;
  const keys = Object.keys(a) as (keyof T)[];
  return keys.length === Object.keys(b).length && keys.every((k) => Object.is(a[k], b[k]));
}

// Members of the state, as one object; a change of any other member does not re-render.
export function usePick<K extends keyof State>(...keys: K[]): Pick<State, K> | null {
  return useStore((s) => {
    const out = {} as Pick<State, K>;
    for (const k of keys) out[k] = s[k];
    return out;
  }, sameMembers);
}

export function useTraffic(): State['traffic'] {
  return useStore((s) => s.traffic);
}

export function useLogs(): NumberedLog[] {
  const shell = useShell();
  const [list, setList] = useState(() => shell.logs.entries());
  useEffect(() => {
    // Lines flushed between the first render and this effect would otherwise be missed.
    setList(shell.logs.entries());
    return shell.logs.subscribe(() => setList(shell.logs.entries()));
  }, [shell]);
  return list;
}

// Every mounted text re-renders when the language switches.
export function useLang(): string {
  const shell = useShell();
  const [, bump] = useReducer((n: number) => n + 1, 0);
  useEffect(() => shell.texts.subscribe(() => bump(1)), [shell]);
  return shell.texts.lang();
}

// A timer that only refreshes what is displayed: it stops while the interface is hidden.
export function useVisibleInterval(fn: () => void, ms: number): void {
  const shell = useShell();
  const saved = useRef(fn);
  saved.current = fn;
  useEffect(() => {
    const id = setInterval(() => {
      if (!shell.hidden()) saved.current();
    }, ms);
    return () => clearInterval(id);
  }, [shell, ms]);
}
