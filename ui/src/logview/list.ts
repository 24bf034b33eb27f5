// Changes the log screen makes to the shell's log list.
import type { LogList } from '../shell/logs';
import type { LogEntry } from '../generated/contract';

const msOf = (e: LogEntry) => (typeof e.ts === 'number' ? e.ts : Number(e.ts));

// Drops the shown and the pending lines older than `at` (Unix ms). The list's own `replace` drops
// pending lines it is handed, so the old pending lines go through it once before the final list.
export function dropOlderThan(list: LogList, at: number): void {
  const older = (e: LogEntry) => msOf(e) < at;
  const kept = list.entries().filter((e) => !older(e));
  const stale = list.pending().filter(older);
  if (stale.length > 0) list.replace([...kept, ...stale]);
  list.replace(kept.map((e) => ({ ts: e.ts, source: e.source, text: e.text })));
}
