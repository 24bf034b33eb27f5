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

// The state without `traffic`: only changes of other members re-render.
export function useQuiet(): Omit<State, 'traffic'> | null {
  const shell = useShell();
  const store = shell.store;
  const [view, setView] = useState(() => store?.quiet() ?? null);
  useEffect(() => {
    if (!store) return;
    setView(store.quiet());
    return store.subscribe(() => setView(store.quiet()));
  }, [store]);
  return view;
}

export function useTraffic(): State['traffic'] {
  const shell = useShell();
  const store = shell.store;
  const [traffic, setTraffic] = useState(() => store?.get().traffic ?? null);
  useEffect(() => {
    if (!store) return;
    // A change between the first render and this effect would otherwise be lost.
    setTraffic(store.get().traffic);
    return store.subscribe((s) => setTraffic(s.traffic));
  }, [store]);
  return traffic;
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
