// The interface's record: the program's snapshot plus what only the interface knows.
import type { LogEntry, Snapshot, TrafficRate } from '../generated/contract';

export type Json = Record<string, unknown>;

export interface NumberedLog extends LogEntry {
  seq: number;
}

export interface Conflicts {
  processes: { pid: number; name: string }[];
  proxy: string | null;
}

export interface ToastAction {
  label: string;
  run: () => void;
}

// The snapshot's members keep its types (ui/src/generated/contract.ts).
export interface State extends Snapshot {
  traffic: TrafficRate | null;
  refreshing: boolean;
  pendingImport: string | null;
  toast: string | null;
  toastAction: ToastAction | null;
  conflicts: Conflicts | null;
  updateProgress: { downloaded: number; total: number | null } | null;
  updateOpen: boolean;
  updateError: unknown;
  blocks: Json;
}

export function stateFromSnapshot(snap: Snapshot, pendingImport: string | null): State {
  return {
    ...snap,
    traffic: null,
    refreshing: false,
    pendingImport,
    toast: null,
    toastAction: null,
    conflicts: null,
    updateProgress: null,
    updateOpen: false,
    updateError: null,
    blocks: {},
  };
}
