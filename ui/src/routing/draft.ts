// Unsaved edits of the rules and applications tabs. They are kept in memory under a key made of the
// stored values they were made against, so they survive leaving the screen and coming back, and are
// dropped when the stored values changed meanwhile.
import type { Settings } from '../generated/contract';

export type Tab = 'mode' | 'rules' | 'apps';
export type SplitMode = 'off' | 'bypass' | 'only';

export interface Stored {
  customDirect: string[];
  customProxy: string[];
  splitApps: string[];
  split: SplitMode;
}

export interface Draft {
  direct: string;
  proxy: string;
  apps: string;
  split: SplitMode;
  tab: Tab;
}

const strings = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);

export function splitMode(v: unknown): SplitMode {
  return v === 'bypass' || v === 'only' ? v : 'off';
}

export function storedOf(s: Settings | null | undefined): Stored {
  const route: Partial<Settings['route']> = s?.route ?? {};
  return {
    customDirect: strings(route.customDirect),
    customProxy: strings(route.customProxy),
    splitApps: strings(s?.splitApps),
    split: splitMode(s?.split),
  };
}

export function draftKey(s: Stored): string {
  return JSON.stringify([s.customDirect, s.customProxy, s.splitApps, s.split]);
}

// Lines trimmed, empty lines dropped: what a save stores.
export function linesOf(text: string): string[] {
  return text
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '');
}

export function fresh(s: Stored, tab: Tab = 'mode'): Draft {
  return {
    direct: s.customDirect.join('\n'),
    proxy: s.customProxy.join('\n'),
    apps: s.splitApps.join('\n'),
    split: s.split,
    tab,
  };
}

const same = (a: string[], b: string[]) => a.length === b.length && a.every((x, i) => x === b[i]);

export function rulesDirty(d: Draft, s: Stored): boolean {
  return !same(linesOf(d.direct), s.customDirect) || !same(linesOf(d.proxy), s.customProxy);
}

export function appsDirty(d: Draft, s: Stored): boolean {
  return d.split !== s.split || !same(linesOf(d.apps), s.splitApps);
}

// The bar's text for what is unsaved, or null.
export function unsavedKey(d: Draft, s: Stored): string | null {
  const r = rulesDirty(d, s);
  const a = appsDirty(d, s);
  if (r && a) return 'routing.unsavedBoth';
  if (r) return 'routing.unsaved';
  if (a) return 'routing.unsavedApps';
  return null;
}

// The settings of one Apply: the four members in one record.
export function applied(cur: Settings, d: Draft): Settings {
  return {
    ...cur,
    route: { ...cur.route, customDirect: linesOf(d.direct), customProxy: linesOf(d.proxy) },
    splitApps: linesOf(d.apps),
    split: d.split,
  };
}

export interface DraftMemory {
  // The edits made against these stored values, or null (edits made against others are dropped).
  take(s: Stored): Draft | null;
  // Keeps the edits while they differ from the stored values, forgets them otherwise.
  keep(s: Stored, d: Draft): void;
}

export function draftMemory(): DraftMemory {
  let held: { key: string; draft: Draft } | null = null;
  return {
    take(s) {
      if (held && held.key !== draftKey(s)) held = null;
      return held ? held.draft : null;
    },
    keep(s, d) {
      held = rulesDirty(d, s) || appsDirty(d, s) ? { key: draftKey(s), draft: d } : null;
    },
  };
}

// One memory per running interface.
const memories = new WeakMap<object, DraftMemory>();
export function memoryFor(owner: object): DraftMemory {
  let m = memories.get(owner);
  if (!m) {
    m = draftMemory();
    memories.set(owner, m);
  }
  return m;
}
