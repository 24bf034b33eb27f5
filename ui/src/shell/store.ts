// A small store: shallow merges and subscribers told after each change. Components read it by
// slice (app/context's useStore), so a change re-renders only those whose slice changed.
export interface Store<S extends object> {
  get(): S;
  set(change: Partial<S>): void;
  subscribe(fn: (s: S) => void): () => void;
}

export function createStore<S extends object>(initial: S): Store<S> {
  let state = initial;
  const subs = new Set<(s: S) => void>();
  return {
    get: () => state,
    set(change) {
      const keys = Object.keys(change);
      if (keys.length === 0) return;
      state = { ...state, ...change };
      for (const fn of [...subs]) fn(state);
    },
    subscribe(fn) {
      subs.add(fn);
      return () => subs.delete(fn);
    },
  };
}
