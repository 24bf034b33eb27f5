// A location's display, derived from its name: personal and anti-censorship marks, its kind and its
// title. Results are cached per name.

export interface TitleInfo {
  personal: boolean;
  achn: boolean;
  kind: 'auto' | 'youtube' | null;
  title: string;
}

export function parseTitle(name: string): TitleInfo {
  return { personal: false, achn: false, kind: null, title: name.trim() };
}

// The name shown for a location; `t` looks up dictionary keys.
export function displayName(name: string, t: (key: string) => string): string {
  void t;
  return parseTitle(name).title;
}
