import { describe, expect, it } from 'vitest';
import { displayName, locationTitleOf, parseTitle, type TitleInfo } from './title';

const t = (key: string) => `<${key}>`;

describe('parseTitle', () => {
  interface Case {
    name: string;
    want: TitleInfo;
  }
  const cases: Case[] = [
    { name: 'Germany 🔥 | Авто (personal)', want: { personal: true, achn: false, kind: 'auto', title: 'Germany' } },
    { name: 'АЧН | Авто', want: { personal: false, achn: true, kind: 'auto', title: 'Анти-ЧебурНет' } },
    { name: 'Авто', want: { personal: false, achn: false, kind: 'auto', title: 'Авто' } },
    { name: 'ачн | Germany', want: { personal: false, achn: true, kind: null, title: 'Germany' } },
    { name: 'YouTube Premium', want: { personal: false, achn: false, kind: 'youtube', title: 'YouTube Premium' } },
    // Flags, variation selectors and joiners come off both ends of each part; inner ones stay.
    { name: '🇩🇪 Germany', want: { personal: false, achn: false, kind: null, title: 'Germany' } },
    { name: '❤️‍🔥 Fast 🔥 lane ⚡️ | 🇳🇱 NL', want: { personal: false, achn: false, kind: null, title: 'Fast 🔥 lane · NL' } },
    // Any case, leading spaces, the marker removed wherever it stands.
    { name: 'Home   (ЛИЧНЫЙ) | Berlin', want: { personal: true, achn: false, kind: null, title: 'Home · Berlin' } },
    { name: 'Office (Личная)', want: { personal: true, achn: false, kind: null, title: 'Office' } },
    // A single part is never taken for the anti-censorship mark.
    { name: 'Античебурнет', want: { personal: false, achn: false, kind: null, title: 'Античебурнет' } },
    { name: 'Анти-ЧебурНет | AUTO | Riga', want: { personal: false, achn: true, kind: 'auto', title: 'Riga' } },
    // Auto wins over youtube; empty parts are dropped.
    { name: 'youtube || auto', want: { personal: false, achn: false, kind: 'auto', title: 'youtube' } },
    // Nothing but pictographs: the trimmed name.
    { name: '  🔥 | ⚡ ', want: { personal: false, achn: false, kind: null, title: '🔥 | ⚡' } },
    { name: 'autobahn', want: { personal: false, achn: false, kind: null, title: 'autobahn' } },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(parseTitle(c.name)).toEqual(c.want);
      // Cached: the same answer again.
      expect(parseTitle(c.name)).toBe(parseTitle(c.name));
    });
  }
});

describe('displayName', () => {
  const cases: { name: string; want: string }[] = [
    { name: 'Germany 🔥 | Авто (personal)', want: 'Germany · <sidebar.auto>' },
    { name: 'АЧН | Авто', want: '<node.achn.title>' },
    { name: 'Авто', want: 'Авто' },
    { name: 'auto', want: 'auto' },
    { name: 'ачн | Germany', want: '<node.achn.short> · Germany' },
    { name: 'ачн | Germany | Auto', want: '<node.achn.short> · Germany · <sidebar.auto>' },
    { name: 'YouTube Premium', want: 'YouTube Premium' },
    { name: '🇫🇮 Finland', want: 'Finland' },
  ];
  for (const c of cases) it(c.name, () => expect(displayName(c.name, t)).toBe(c.want));
});

describe('locationTitleOf', () => {
  const state = { profile: { nodes: [{ id: 'a1', name: 'ачн | Germany' }] } };
  it('names a known location and leaves anything else as it is', () => {
    expect(locationTitleOf('a1', state, t)).toBe('<node.achn.short> · Germany');
    expect(locationTitleOf('xx', state, t)).toBe('xx');
    expect(locationTitleOf('a1', { profile: null }, t)).toBe('a1');
  });
});
