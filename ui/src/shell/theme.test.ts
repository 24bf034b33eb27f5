// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import { accentOf, applyTheme, contrast, customAccent, modeOf, parseHex, type Rgb } from './theme';

const NIGHT: Rgb = [17, 20, 22];
const WHITE: Rgb = [255, 255, 255];

describe('contrast', () => {
  it('follows the WCAG luminance ratio', () => {
    expect(contrast([0, 0, 0], WHITE)).toBeCloseTo(21, 5);
    expect(contrast(WHITE, WHITE)).toBeCloseTo(1, 5);
    // #777 on white is the usual borderline example.
    expect(contrast([0x77, 0x77, 0x77], WHITE)).toBeCloseTo(4.48, 2);
  });
});

describe('custom accent', () => {
  const colours = ['#000000', '#1a237e', '#ff0000', '#fbbc05', '#ffffff', '#123456', '#7c3aed'];
  it.each(colours)('%s reads on the night surface', (hex) => {
    const v = customAccent(parseHex(hex)!, 'night');
    expect(contrast(parseHex(v['--acc'])!, NIGHT)).toBeGreaterThanOrEqual(4.5);
    expect(contrast(parseHex(v['--action-bg'])!, NIGHT)).toBeGreaterThanOrEqual(1.6);
  });
  it.each(colours)('%s reads on the day surface', (hex) => {
    const v = customAccent(parseHex(hex)!, 'day');
    expect(contrast(parseHex(v['--acc'])!, WHITE)).toBeGreaterThanOrEqual(4.5);
  });

  it('keeps a colour that already contrasts and darkens --acc-d by a quarter', () => {
    const v = customAccent([0xfb, 0xbc, 0x05], 'night');
    expect(v['--acc']).toBe('#fbbc05');
    expect(v['--acc-d']).toBe('#bc8d04');
    // Dark ink on a light accent, white on a dark one.
    expect(v['--acc-fg']).toBe('#0b0e10');
    expect(customAccent([0x1a, 0x23, 0x7e], 'day')['--acc-fg']).toBe('#ffffff');
  });

  it('moves in steps of 0.04 towards white', () => {
    // Pure black on the night surface needs many steps; the result is a grey on the step grid.
    const acc = parseHex(customAccent([0, 0, 0], 'night')['--acc'])!;
    const t = acc[0] / 255;
    expect(Math.abs(t / 0.04 - Math.round(t / 0.04))).toBeLessThan(0.05);
    // One step fewer would not have been enough.
    const before = Math.round((t - 0.04) * 255);
    expect(contrast([before, before, before], NIGHT)).toBeLessThan(4.5);
  });
});

describe('mode and accent choice', () => {
  it('maps the theme setting', () => {
    expect(modeOf('system', true)).toBe('day');
    expect(modeOf('system', false)).toBe('night');
    expect(modeOf('day', false)).toBe('day');
    expect(modeOf('night', true)).toBe('night');
    expect(modeOf('', true)).toBe('night');
  });

  const cases = [
    { accent: 'custom', accentColor: '#12345', id: 'mono', vars: false },
    { accent: 'custom', accentColor: null, id: 'mono', vars: false },
    { accent: 'custom', accentColor: '#12345G', id: 'mono', vars: false },
    { accent: 'custom', accentColor: '#a1B2c3', id: 'custom', vars: true },
    { accent: 'violet', accentColor: '#a1b2c3', id: 'violet', vars: false },
    { accent: '', accentColor: null, id: 'q58', vars: false },
  ];
  it.each(cases)('$accent $accentColor -> $id', (c) => {
    const a = accentOf({ accent: c.accent, accentColor: c.accentColor }, 'night');
    expect(a.id).toBe(c.id);
    expect(!!a.vars).toBe(c.vars);
  });

  it('puts the mode, the accent and its variables on the root and removes them again', () => {
    const root = document.createElement('html');
    applyTheme(root, { theme: 'day', accent: 'custom', accentColor: '#336699' }, false);
    expect(root.getAttribute('data-mode')).toBe('day');
    expect(root.getAttribute('data-accent')).toBe('custom');
    expect(root.style.getPropertyValue('--acc')).toMatch(/^#[0-9a-f]{6}$/);
    applyTheme(root, { theme: 'night', accent: 'custom', accentColor: '#12345' }, false);
    expect(root.getAttribute('data-mode')).toBe('night');
    expect(root.getAttribute('data-accent')).toBe('mono');
    expect(root.style.getPropertyValue('--acc')).toBe('');
  });

  it('a valid colour gives an --acc that reaches 4.5 on night surfaces', () => {
    const root = document.createElement('html');
    applyTheme(root, { theme: 'night', accent: 'custom', accentColor: '#202020' }, false);
    const acc = parseHex(root.style.getPropertyValue('--acc'))!;
    expect(contrast(acc, NIGHT)).toBeGreaterThanOrEqual(4.5);
  });
});
