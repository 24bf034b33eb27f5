// The view's local storage, which may be refused (private windows, policies): reads give null,
// writes are dropped.
export function readKey(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeKey(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Nothing to keep it in: the mark shows again next time.
  }
}
