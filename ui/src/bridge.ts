// The one way the interface reaches the program: invoke a command, listen to an event, and the
// framework's own calls (window controls, file dialog, URL opener). Which transport serves them is
// chosen once at start: the window's script-message bridge, the test bridge server, or none (every
// invoke rejects with a value the interface never shows).

export type Unlisten = () => void;

export type BridgeKind = 'window' | 'test' | 'none';

export interface Bridge {
  kind: BridgeKind;
  // Resolves with the command's JSON result or rejects with its failure value (a CommandError
  // record, or a text when the dispatcher refused the arguments).
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen(event: string, handler: (payload: unknown) => void): Unlisten;
  // Framework calls.
  minimize(): Promise<void>;
  toggleMaximize(): Promise<void>;
  close(): Promise<void>;
  // Several programs, filter "Programs" with the extension exe; null when cancelled.
  pickPrograms(): Promise<string[] | null>;
  openUrl(url: string): Promise<void>;
}

const rejectAll = (): Promise<never> => Promise.reject(new Error('no bridge'));

export const noBridge: Bridge = {
  kind: 'none',
  invoke: () => rejectAll(),
  listen: () => () => {},
  minimize: () => rejectAll(),
  toggleMaximize: () => rejectAll(),
  close: () => rejectAll(),
  pickPrograms: () => rejectAll(),
  openUrl: () => rejectAll(),
};

let current: Bridge | null = null;

// Chosen on first use.
export function bridge(): Bridge {
  if (!current) current = noBridge;
  return current;
}

// Tests install their own.
export function setBridge(b: Bridge): void {
  current = b;
}
