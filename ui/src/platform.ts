// What the page can tell about where it runs: the program's window on Linux names Linux in its user
// agent; a browser test says so with the `linux` query parameter.
export interface PlatformHints {
  userAgent: string;
  search: string;
}

export function currentHints(): PlatformHints {
  if (typeof navigator === 'undefined' || typeof location === 'undefined') return { userAgent: '', search: '' };
  return { userAgent: navigator.userAgent || '', search: location.search || '' };
}

export function isLinux(h: PlatformHints = currentHints()): boolean {
  if (/linux/i.test(h.userAgent)) return true;
  return new URLSearchParams(h.search).has('linux');
}
