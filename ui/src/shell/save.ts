// Every settings change goes through here: shown at once, sent to the program one save at a time in
// the order made, and settled when the last save in flight ends: the program's settings read again
// after any failure, else a `settings` event held meanwhile, else the last confirmed value.
import type { Operations } from '../ops';
import type { SavedSettings, Settings } from '../generated/contract';

type SaveOps = Pick<Operations, 'getSnapshot' | 'saveSettings'>;

// What a change answers: the settings with no member of their own. An object literal a callback
// answers is not checked for members the record does not have, so a misspelt member would be saved
// and read back as missing; here it has to be `never` and fails the type check.
export type Known<P> = P & Record<Exclude<keyof P, keyof Settings>, never>;

export interface SaverDeps {
  ops: SaveOps;
  // Null until the program's settings are known.
  current: () => Settings | null;
  apply: (s: Settings) => void;
}

export interface Saver {
  save<P extends Settings>(change: (current: Settings) => Known<P>): Promise<SavedSettings>;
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
        const snap = await deps.ops.getSnapshot();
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
      const current = deps.current();
      // Nothing to change before the snapshot: a change of nothing would save a partial record.
      if (!current) throw new Error('settings not loaded');
      const next = change(current);
      count += 1;
      deps.apply(next);
      const run = chain.then(() => deps.ops.saveSettings(next));
      chain = run.catch(() => undefined);
      try {
        const answer = await run;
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
