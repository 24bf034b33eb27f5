// The interface's record: the program's snapshot plus what only the interface knows.
import type { Snapshot, TrafficRate } from '../generated/contract';

export type Json = Record<string, unknown>;

export interface Settings extends Json {
  language?: string;
  theme?: string;
  accent?: string;
  accentColor?: string | null;
  sidebarWidth?: number | null;
  subscriptionUrl?: string | null;
}

export interface LogEntry {
  ts: number | string;
  source: string;
  text: string;
}

export interface NumberedLog extends LogEntry {
  seq: number;
}

export interface UpdateInfo extends Json {
  version: string;
  notes?: string | null;
  date?: string | null;
}

export interface WhatsNew {
  version: string;
  notes: string;
  code?: number;
}

export interface Conflicts {
  processes: { pid: number; name: string }[];
  proxy: string | null;
}

export interface ToastAction {
  label: string;
  run: () => void;
}

// The members the snapshot gives keep its types (ui/src/generated/contract.ts); the settings keep the
// interface's looser record, which a change builds member by member, and the update offer and the
// notes of a new version the interface's own records.
export interface State extends Omit<Snapshot, 'settings' | 'whatsNew' | 'update'> {
  settings: Settings;
  whatsNew: WhatsNew | null;
  update: UpdateInfo | null;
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
