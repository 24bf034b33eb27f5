// @vitest-environment happy-dom
import { afterEach, expect, it, vi } from 'vitest';

afterEach(() => {
  vi.restoreAllMocks();
});

// The window preloads every screen at start-up; a formatter, collator or name table built while a
// module loads maps the engine's locale data into a window that may never show it (~2.5 MB of the
// web process for one date format). They are made on first use. The imports transform the whole
// interface inside the test, which on a busy machine takes well beyond Vitest's default 5 s.
it('loading the interface and every screen builds no locale object', async () => {
  const kinds = ['DateTimeFormat', 'NumberFormat', 'Collator', 'DisplayNames', 'PluralRules', 'RelativeTimeFormat', 'ListFormat'] as const;
  const built: string[] = [];
  for (const kind of kinds) {
    const original = Intl[kind] as unknown as new (...a: unknown[]) => object;
    vi.spyOn(Intl, kind).mockImplementation(function (this: unknown, ...a: unknown[]) {
      built.push(kind);
      return new original(...a);
    } as never);
  }
  await import('../app/app');
  const { screenLoaders } = await import('./lazy');
  await Promise.all(Object.values(screenLoaders).map((load) => load()));
  expect(built).toEqual([]);
}, 120_000);
