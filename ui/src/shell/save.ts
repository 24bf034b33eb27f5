// Every settings change goes through here: shown at once, sent to the program one save at a time in
// the order made, and settled when the last save in flight ends: the program's settings read again
// after any failure, else a `settings` event held meanwhile, else the last confirmed value.
import type { Operations } from '../ops';
import type { Settings } from './state';

// The interface keeps its settings in a looser type; what it saves is the program's record it read.
type SaveOps = Pick<Operations, 'getSnapshot' | 'saveSettings'>;

export interface SaveAnswer {
  settings: Settings;
  invalidRules?: unknown;
  reconnected?: boolean;
}

export interface SaverDeps {
  ops: SaveOps;
  current: () => Settings;
  apply: (s: Settings) => void;
}

export interface Saver {
  save(change: (current: Settings) => Settings): Promise<SaveAnswer>;
  // A `settings` event: applied at once unless a save is in flight, else held (the latest wins).
  onEvent(s: Settings): void;
  inFlight(): number;
}

export function createSaver(deps: SaverDeps): Saver {
  let count = 0;
  let chain: Promise<unknown> = Promise.resolve();
  let failed = false;
  let held: Settings | null = null;
  let confirmed: Settings | null = null;

  const settle = async () => {
    const hadFailure = failed;
    const event = held;
    const last = confirmed;
    failed = false;
    held = null;
    confirmed = null;
    if (hadFailure) {
      try {
        const snap = (await deps.ops.getSnapshot()) as { settings?: Settings } | null;
        // A save started while reading wins over the answer.
        if (snap && snap.settings && count === 0) deps.apply(snap.settings);
      } catch {
        // The optimistic value stays; nothing better is known.
      }
    } else if (event) deps.apply(event);
    else if (last) deps.apply(last);
  };

  return {
    inFlight: () => count,
    onEvent(s) {
      if (count > 0) held = s;
      else deps.apply(s);
    },
    async save(change) {
      const next = change(deps.current());
      count += 1;
      deps.apply(next);
      const run = chain.then(() => deps.ops.saveSettings(next as Parameters<SaveOps['saveSettings']>[0]));
      chain = run.catch(() => undefined);
      try {
        const answer = (await run) as SaveAnswer;
        if (answer && answer.settings) confirmed = answer.settings;
        return answer;
      } catch (e) {
        failed = true;
        throw e;
      } finally {
        count -= 1;
        if (count === 0) await settle();
      }
    },
  };
}
