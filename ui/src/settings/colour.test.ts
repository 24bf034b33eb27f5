import { describe, expect, it } from 'vitest';
import { hexInput, hexToHsv, hsvToHex } from './colour';

describe('accent colour', () => {
  it.each(['#14b8a6', '#fbbc05', '#7c3aed', '#000000', '#ffffff', '#ff0000', '#00ff00', '#0000ff', '#808080'])(
    '%s survives the trip through hue, saturation and brightness',
    (hex) => {
      expect(hsvToHex(hexToHsv(hex)!)).toBe(hex);
    },
  );
  it('reads the pure hues at their angles', () => {
    expect(hexToHsv('#ff0000')!.h).toBe(0);
    expect(hexToHsv('#00ff00')!.h).toBe(120);
    expect(hexToHsv('#0000ff')!.h).toBe(240);
    expect(hsvToHex({ h: 360, s: 1, v: 1 })).toBe('#ff0000');
  });
  it.each([
    ['#14B8A6', '14B8A6'],
    ['zz12g3', '123'],
    ['1234567', '123456'],
  ])('the field keeps hex digits of %s: %s', (typed, kept) => {
    expect(hexInput(typed)).toBe(kept);
  });
});
