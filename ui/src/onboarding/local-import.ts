// Adding up the answers of import_local_configs over several texts (files chosen at once).
export interface SkippedEntry {
  name: string;
  reason: string;
  code: string;
}

export interface ImportTotal {
  added: number;
  updated: number;
  dropped: number;
  skipped: SkippedEntry[];
}

export const emptyTotal = (): ImportTotal => ({ added: 0, updated: 0, dropped: 0, skipped: [] });

const count = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

function skippedOf(v: unknown): SkippedEntry[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter((s): s is Record<string, unknown> => !!s && typeof s === 'object')
    .map((s) => ({ name: String(s.name ?? ''), reason: String(s.reason ?? ''), code: String(s.code ?? '') }));
}

export function addAnswer(total: ImportTotal, answer: unknown): ImportTotal {
  const a = (answer && typeof answer === 'object' ? answer : {}) as Record<string, unknown>;
  return {
    added: total.added + count(a.added),
    updated: total.updated + count(a.updated),
    dropped: total.dropped + count(a.dropped),
    skipped: [...total.skipped, ...skippedOf(a.skipped)],
  };
}

// Nothing refused and nothing left out: there is nothing to tell beyond the list itself.
export function clean(total: ImportTotal): boolean {
  return total.dropped === 0 && total.skipped.length === 0;
}

// The name a file gives its configurations: without the .conf or .txt it was chosen by.
export function fileNameOf(name: string): string {
  return name.replace(/\.(conf|txt)$/i, '');
}

export interface Piece {
  text: string;
  fileName: string | null;
}

interface ChosenFile {
  name: string;
  text(): Promise<string>;
}

// The texts of the chosen files, each read on its own: a file that cannot be read (gone since it
// was chosen, locked, too large for a string) gives the first failure, and the others still go in.
export async function readChosen(files: ChosenFile[]): Promise<{ pieces: Piece[]; failure: unknown }> {
  let failure: unknown = null;
  const read = await Promise.all(
    files.map(async (f): Promise<Piece | null> => {
      try {
        return { text: await f.text(), fileName: fileNameOf(f.name).trim() || null };
      } catch (e) {
        failure ??= e;
        return null;
      }
    }),
  );
  return { pieces: read.filter((p): p is Piece => p !== null), failure };
}
