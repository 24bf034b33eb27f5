// Before a connect: other VPN clients and a foreign system proxy are offered to the user to end or to
// skip. A skipped set is not asked about again while the interface stays loaded; callers that ask at
// the same time share one run.
import type { ConflictReport } from '../generated/contract';
import type { Operations } from '../ops';
import type { Conflicts } from './state';


export function conflictSignature(c: Conflicts): string {
  const names = c.processes.map((p) => p.name.toLowerCase()).sort();
  return [...names, c.proxy ?? ''].join('|');
}

export type ConflictAnswer = 'resolved' | 'skip' | 'cancel';

export interface ConflictDeps {
  ops: Pick<Operations, 'detectConflicts' | 'resolveConflicts'>;
  // Shows the dialog (or hides it with null).
  show: (c: Conflicts | null) => void;
}

export interface ConflictCheck {
  // True when the connect may go ahead.
  run(): Promise<boolean>;
  // The dialog's buttons. `kill` answers the failed names (empty when all ended); a command failure
  // rejects and the dialog stays.
  kill(): Promise<string[]>;
  skip(): void;
  cancel(): void;
}

export function createConflictCheck(deps: ConflictDeps): ConflictCheck {
  let skipped: string | null = null;
  let running: Promise<boolean> | null = null;
  let open: { c: Conflicts; done: (a: ConflictAnswer) => void } | null = null;

  const finish = (a: ConflictAnswer) => {
    const o = open;
    if (!o) return;
    open = null;
    if (a !== 'cancel') skipped = conflictSignature(o.c);
    deps.show(null);
    o.done(a);
  };

  const once = async (): Promise<boolean> => {
    let report: ConflictReport | null = null;
    try {
      report = await deps.ops.detectConflicts();
    } catch {
      return true;
    }
    const processes = Array.isArray(report?.processes) ? report!.processes : [];
    const proxy = typeof report?.foreignProxy === 'string' ? report!.foreignProxy : null;
    if (processes.length === 0 && proxy === null) return true;
    const c: Conflicts = { processes, proxy };
    if (skipped !== null && conflictSignature(c) === skipped) return true;
    const answer = await new Promise<ConflictAnswer>((done) => {
      open = { c, done };
      deps.show(c);
    });
    return answer !== 'cancel';
  };

  return {
    run() {
      if (!running) running = once().finally(() => (running = null));
      return running;
    },
    async kill() {
      const o = open;
      if (!o) return [];
      const res = (await deps.ops.resolveConflicts(
        o.c.processes.map((p) => p.pid),
        o.c.proxy !== null,
      )) as { failed?: [string, string][] } | null;
      const failed = (res?.failed ?? []).map((f) => (Array.isArray(f) ? String(f[0]) : String(f)));
      if (failed.length === 0) finish('resolved');
      return failed;
    },
    skip: () => finish('skip'),
    cancel: () => finish('cancel'),
  };
}
