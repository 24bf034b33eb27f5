import { describe, expect, it } from 'vitest';
import { createSpeedMeter, noteLines, percentOf, phaseOf, PROMPTED_KEY, takeAutoOpen } from './update';

function memoryStorage() {
  const m = new Map<string, string>();
  return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), m };
}

describe('update dialog opens by itself', () => {
  it('once per version and not while another dialog is open', () => {
    const st = memoryStorage();
    const v1 = { version: '0.4.0' };
    expect(takeAutoOpen(v1, true, st)).toBe(false);
    expect(st.m.has(PROMPTED_KEY)).toBe(false);
    expect(takeAutoOpen(v1, false, st)).toBe(true);
    expect(st.m.get(PROMPTED_KEY)).toBe('0.4.0');
    expect(takeAutoOpen(v1, false, st)).toBe(false);
    expect(takeAutoOpen({ version: '0.4.1' }, false, st)).toBe(true);
    expect(takeAutoOpen(null, false, st)).toBe(false);
  });
});

describe('update notes and phases', () => {
  it('turns marked lines into bullets', () => {
    expect(noteLines('Fixes:\n- one\n* two\n•three\n\n  plain  ')).toEqual([
      { bullet: false, text: 'Fixes:' },
      { bullet: true, text: 'one' },
      { bullet: true, text: 'two' },
      { bullet: true, text: 'three' },
      { bullet: false, text: 'plain' },
    ]);
    expect(noteLines(null)).toEqual([]);
  });

  const cases = [
    { p: null, err: null, phase: 'idle' },
    { p: { downloaded: 0, total: null }, err: null, phase: 'preparing' },
    { p: { downloaded: 10, total: 100 }, err: null, phase: 'downloading' },
    { p: { downloaded: 100, total: 100 }, err: null, phase: 'installing' },
    { p: { downloaded: 10, total: 100 }, err: { code: 'update_signature', message: '' }, phase: 'failed' },
  ];
  it.each(cases)('$phase', ({ p, err, phase }) => expect(phaseOf(p, err)).toBe(phase));

  it('caps the percentage and measures speed from the first sample after a second', () => {
    expect(percentOf({ downloaded: 150, total: 100 })).toBe(100);
    expect(percentOf({ downloaded: 1, total: 3 })).toBe(33);
    const m = createSpeedMeter();
    expect(m.sample({ downloaded: 1000, total: 10000 }, 0)).toBeNull();
    expect(m.sample({ downloaded: 2000, total: 10000 }, 500)).toBeNull();
    expect(m.sample({ downloaded: 5000, total: 10000 }, 2000)).toBe(2000);
  });
});
