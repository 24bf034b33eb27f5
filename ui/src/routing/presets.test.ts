import { describe, expect, it } from 'vitest';
import { PRESETS, luminance, markInk, presetOn, togglePreset, type Preset } from './presets';

const byId = (id: string) => PRESETS.find((p) => p.id === id)!;

describe('presetOn', () => {
  const cases: { name: string; id: string; proxy: string[]; want: boolean }[] = [
    { name: 'typed by hand', id: 'youtube', proxy: ['example.org', 'geosite:youtube'], want: true },
    { name: 'case and spaces ignored', id: 'youtube', proxy: ['  GeoSite:YouTube '], want: true },
    { name: 'all entries needed', id: 'telegram', proxy: ['geosite:telegram'], want: false },
    { name: 'both entries', id: 'telegram', proxy: ['geoip:telegram', 'geosite:telegram'], want: true },
    { name: 'a similar entry is not enough', id: 'google', proxy: ['geosite:google-gemini'], want: false },
    { name: 'empty list', id: 'github', proxy: [], want: false },
  ];
  for (const c of cases) it(c.name, () => expect(presetOn(byId(c.id), c.proxy)).toBe(c.want));
});

describe('togglePreset', () => {
  // Two presets sharing an entry, to check that turning one off keeps what the other needs.
  const shared: Preset[] = [
    { id: 'a', name: 'A', entries: ['geosite:a', 'geoip:common'], color: '#000000' },
    { id: 'b', name: 'B', entries: ['geosite:b', 'geoip:common'], color: '#000000' },
  ];
  const cases: { name: string; id: string; on: boolean; proxy: string[]; all?: Preset[]; want: string[] }[] = [
    { name: 'on appends', id: 'youtube', on: true, proxy: ['example.org'], want: ['example.org', 'geosite:youtube'] },
    {
      name: 'on appends only the missing entries',
      id: 'telegram',
      on: true,
      proxy: ['GEOIP:telegram'],
      want: ['GEOIP:telegram', 'geosite:telegram'],
    },
    {
      name: 'off removes only its own entries, whatever their case',
      id: 'youtube',
      on: false,
      proxy: ['example.org', ' GeoSite:YouTube', 'geosite:google'],
      want: ['example.org', 'geosite:google'],
    },
    {
      name: 'off keeps an entry another preset that is on uses',
      id: 'a',
      on: false,
      proxy: ['geosite:a', 'geoip:common', 'geosite:b'],
      all: shared,
      want: ['geoip:common', 'geosite:b'],
    },
    {
      name: 'off removes a shared entry when the other preset is off',
      id: 'a',
      on: false,
      proxy: ['geosite:a', 'geoip:common'],
      all: shared,
      want: [],
    },
  ];
  for (const c of cases) it(c.name, () => expect(togglePreset(c.all ? c.all.find((p) => p.id === c.id)! : byId(c.id), c.on, c.proxy, c.all)).toEqual(c.want));
});

describe('mark colour', () => {
  const cases: { color: string; lum: number | null; ink: 'brand' | 'text' }[] = [
    { color: '#000000', lum: 0, ink: 'text' },
    { color: '#181717', lum: 23.21, ink: 'text' },
    // Pure red is darker than it looks: 0.2126 × 255.
    { color: '#ff0000', lum: 54.2, ink: 'text' },
    { color: '#3c3c3c', lum: 60, ink: 'brand' },
    { color: '#3b3b3b', lum: 59, ink: 'text' },
    { color: '#5865f2', lum: 108.42, ink: 'brand' },
    { color: '#FFFFFF', lum: 255, ink: 'brand' },
    { color: 'red', lum: null, ink: 'text' },
  ];
  for (const c of cases)
    it(c.color, () => {
      const l = luminance(c.color);
      if (c.lum === null) expect(l).toBeNull();
      else expect(l).toBeCloseTo(c.lum, 1);
      expect(markInk(c.color)).toBe(c.ink);
    });

  it('every preset has a usable colour and a distinct id', () => {
    expect(new Set(PRESETS.map((p) => p.id)).size).toBe(PRESETS.length);
    for (const p of PRESETS) expect(luminance(p.color), p.id).not.toBeNull();
  });
});
