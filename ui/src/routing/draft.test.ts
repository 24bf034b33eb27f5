import { describe, expect, it } from 'vitest';
import type { Settings } from '../generated/contract';
import { settingsWith } from '../testing/settings';
import { applied, draftKey, draftMemory, fresh, linesOf, storedOf, unsavedKey, type Stored } from './draft';

const stored = (p: Partial<Stored> = {}): Stored => ({ customDirect: [], customProxy: [], splitApps: [], split: 'off', ...p });

describe('stored values and the key', () => {
  it('reads the four members, with defaults for missing or odd values', () => {
    // A record the program should never send, read anyway.
    const odd = (v: object) => v as Settings;
    expect(storedOf(odd({ route: { customDirect: ['a.org', 3], customProxy: ['b.org'] }, splitApps: ['x.exe'], split: 'only' }))).toEqual(
      stored({ customDirect: ['a.org'], customProxy: ['b.org'], splitApps: ['x.exe'], split: 'only' }),
    );
    expect(storedOf(odd({ split: 'sideways' }))).toEqual(stored());
    expect(storedOf(null)).toEqual(stored());
  });

  const cases: { name: string; a: Partial<Stored>; b: Partial<Stored>; same: boolean }[] = [
    { name: 'equal values', a: { customDirect: ['a.org'] }, b: { customDirect: ['a.org'] }, same: true },
    { name: 'a direct entry', a: { customDirect: ['a.org'] }, b: { customDirect: ['b.org'] }, same: false },
    { name: 'an entry moved between the lists', a: { customDirect: ['a.org'] }, b: { customProxy: ['a.org'] }, same: false },
    { name: 'the order', a: { customProxy: ['a', 'b'] }, b: { customProxy: ['b', 'a'] }, same: false },
    { name: 'programs', a: { splitApps: ['x.exe'] }, b: {}, same: false },
    { name: 'the split mode', a: { split: 'bypass' }, b: { split: 'only' }, same: false },
  ];
  for (const c of cases) it(c.name, () => expect(draftKey(stored(c.a)) === draftKey(stored(c.b))).toBe(c.same));
});

describe('unsavedKey', () => {
  const s = stored({ customDirect: ['a.org'], splitApps: ['x.exe'] });
  const cases: { name: string; edit: Partial<ReturnType<typeof fresh>>; want: string | null }[] = [
    { name: 'nothing changed', edit: {}, want: null },
    { name: 'blank lines and spaces only', edit: { direct: '\n  a.org  \n\n' }, want: null },
    { name: 'a rule', edit: { proxy: 'b.org' }, want: 'routing.unsaved' },
    { name: 'a program', edit: { apps: 'x.exe\ny.exe' }, want: 'routing.unsavedApps' },
    { name: 'the split mode', edit: { split: 'only' }, want: 'routing.unsavedApps' },
    { name: 'both', edit: { direct: '', split: 'bypass' }, want: 'routing.unsavedBoth' },
    { name: 'the tab alone', edit: { tab: 'apps' }, want: null },
  ];
  for (const c of cases) it(c.name, () => expect(unsavedKey({ ...fresh(s), ...c.edit }, s)).toBe(c.want));
});

describe('draftMemory', () => {
  it('keeps edits while they differ and drops them when the stored values changed', () => {
    const m = draftMemory();
    const s = stored({ customDirect: ['a.org'] });
    expect(m.take(s)).toBeNull();
    const edited = { ...fresh(s, 'rules'), direct: 'a.org\nb.org' };
    m.keep(s, edited);
    expect(m.take(stored({ customDirect: ['a.org'] }))).toEqual(edited);
    // Back to the stored values: nothing to keep.
    m.keep(s, fresh(s, 'rules'));
    expect(m.take(s)).toBeNull();
    m.keep(s, edited);
    expect(m.take(stored({ customDirect: ['c.org'] }))).toBeNull();
    // Dropped for good, also when the values come back.
    expect(m.take(s)).toBeNull();
  });
});

describe('applied', () => {
  it('puts the four members into one record and keeps the rest', () => {
    const cur = settingsWith({ language: 'en', route: { mode: 'smart', blockAds: true, customDirect: [], customProxy: [], callsViaVpn: true } });
    const next = applied(cur, { direct: ' a.org \n\n', proxy: 'geosite:youtube\n', apps: 'x.exe', split: 'only', tab: 'rules' });
    expect(next).toEqual({
      ...cur,
      route: { mode: 'smart', blockAds: true, customDirect: ['a.org'], customProxy: ['geosite:youtube'], callsViaVpn: true },
      split: 'only',
      splitApps: ['x.exe'],
    });
    expect(linesOf('\r\n')).toEqual([]);
  });
});
