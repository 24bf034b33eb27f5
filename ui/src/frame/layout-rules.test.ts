import { describe, expect, it } from 'vitest';
import { navCollapsed, sidebarForm, sidebarNarrow, sidebarWidth } from './layout-rules';

describe('sidebar width', () => {
  const cases = [
    { wanted: 340, win: 1400, out: 340 },
    { wanted: 100, win: 1400, out: 240 },
    { wanted: 900, win: 1400, out: 520 },
    // Never more than half the window, never leaving less than 560 for the page.
    { wanted: 500, win: 900, out: 340 },
    { wanted: 500, win: 960, out: 400 },
    { wanted: null, win: 1400, out: 340 },
  ];
  it.each(cases)('$wanted in $win -> $out', ({ wanted, win, out }) => expect(sidebarWidth(wanted, win)).toBe(out));

  it('switches forms by window width and onboarding', () => {
    expect(sidebarForm(759, false)).toBe('inline');
    expect(sidebarForm(760, false)).toBe('side');
    expect(sidebarForm(1200, true)).toBe('hidden');
    expect(sidebarNarrow(279, 1200)).toBe(true);
    expect(sidebarNarrow(300, 839)).toBe(true);
    expect(sidebarNarrow(300, 840)).toBe(false);
  });
});

describe('navigation collapse', () => {
  it('keeps labels once the page has room beside the sidebar', () => {
    // Sidebar 340: 820 + 340 = 1160.
    expect(navCollapsed(1159, 'ru', 340, false)).toBe(true);
    expect(navCollapsed(1160, 'ru', 340, false)).toBe(false);
    expect(navCollapsed(1070, 'en', 340, false)).toBe(false);
    expect(navCollapsed(1069, 'en', 340, false)).toBe(true);
    // Onboarding reserves 128.
    expect(navCollapsed(947, 'ru', 340, true)).toBe(true);
    expect(navCollapsed(948, 'ru', 340, true)).toBe(false);
  });

  it('the compact layout reserves only 24 pixels', () => {
    expect(navCollapsed(753, 'en', 340, false)).toBe(true);
    expect(navCollapsed(754, 'en', 340, false)).toBe(false);
    // Beside the sidebar again from 760.
    expect(navCollapsed(900, 'en', 340, false)).toBe(true);
    expect(navCollapsed(759, 'ru', 340, false)).toBe(true);
  });
});
