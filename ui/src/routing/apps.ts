// The split-tunnelling program list: names picked from the running programs or from files.

export interface AppEntry {
  name: string;
  title: string;
  path: string;
  icon: string | null;
}

export function appEntries(v: unknown): AppEntry[] {
  if (!Array.isArray(v)) return [];
  const text = (x: unknown) => (typeof x === 'string' ? x : '');
  return v
    .filter((e): e is Record<string, unknown> => !!e && typeof e === 'object' && typeof (e as { name?: unknown }).name === 'string')
    .map((e) => ({ name: text(e.name), title: text(e.title), path: text(e.path), icon: typeof e.icon === 'string' && e.icon ? e.icon : null }));
}

// The part after the last "/" or "\".
export function baseName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
}

export function filterApps(apps: AppEntry[], query: string): AppEntry[] {
  const q = query.trim().toLowerCase();
  if (!q) return apps;
  return apps.filter((a) => [a.title, a.name, a.path].some((f) => f.toLowerCase().includes(q)));
}

export function listed(text: string): Set<string> {
  return new Set(
    text
      .split('\n')
      .map((l) => l.trim().toLowerCase())
      .filter((l) => l),
  );
}

// Appends names not yet in the text (case-insensitive), one per line.
export function appendNames(text: string, names: string[]): string {
  const have = listed(text);
  const add: string[] = [];
  for (const n of names.map((x) => x.trim()).filter((x) => x)) {
    if (have.has(n.toLowerCase())) continue;
    have.add(n.toLowerCase());
    add.push(n);
  }
  if (add.length === 0) return text;
  const base = text.replace(/\s+$/, '');
  return (base ? base + '\n' : '') + add.join('\n');
}
