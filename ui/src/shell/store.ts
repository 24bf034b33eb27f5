// A small store: shallow merges, subscribers told after each change, and a view without the
// once-a-second `traffic` member that is rebuilt only when another member changes.
export interface Store<S extends object> {
  get(): S;
  // The state without `traffic`; the same object until another member changes.
  quiet(): Omit<S, 'traffic'>;
  set(change: Partial<S>): void;
  subscribe(fn: (s: S) => void): () => void;
}

export function createStore<S extends object>(initial: S): Store<S> {
  let state = initial;
  let quietView: Omit<S, 'traffic'> | null = null;
  const subs = new Set<(s: S) => void>();
  return {
    get: () => state,
    quiet() {
      if (!quietView) {
        const { traffic: _drop, ...rest } = state as S & { traffic?: unknown };
        void _drop;
        quietView = rest as Omit<S, 'traffic'>;
      }
      return quietView;
    },
    set(change) {
      const keys = Object.keys(change);
      if (keys.length === 0) return;
      if (keys.some((k) => k !== 'traffic')) quietView = null;
      state = { ...state, ...change };
      for (const fn of [...subs]) fn(state);
    },
    subscribe(fn) {
      subs.add(fn);
      return () => subs.delete(fn);
    },
  };
}
