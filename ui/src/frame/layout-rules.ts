// Sizes of the frame: the locations sidebar's width and forms, and when the navigation collapses to
// icons.
export const SIDEBAR_MIN = 240;
export const SIDEBAR_MAX = 520;
export const SIDEBAR_DEFAULT = 340;
export const PAGE_MIN = 560;
export const NARROW_SIDEBAR = 280;
export const NARROW_WINDOW = 840;
export const COMPACT_WINDOW = 760;

export type SidebarForm = 'hidden' | 'inline' | 'side';

export function sidebarWidth(wanted: number | null | undefined, windowWidth: number): number {
  const w = typeof wanted === 'number' && Number.isFinite(wanted) ? wanted : SIDEBAR_DEFAULT;
  const upper = Math.min(SIDEBAR_MAX, Math.floor(windowWidth / 2), windowWidth - PAGE_MIN);
  return Math.round(Math.max(SIDEBAR_MIN, Math.min(w, upper)));
}

// Onboarding hides it; narrow windows put an inline list under the home screen instead.
export function sidebarForm(windowWidth: number, onboarding: boolean): SidebarForm {
  if (onboarding) return 'hidden';
  return windowWidth < COMPACT_WINDOW ? 'inline' : 'side';
}

export function sidebarNarrow(width: number, windowWidth: number): boolean {
  return width < NARROW_SIDEBAR || windowWidth < NARROW_WINDOW;
}

function reserved(windowWidth: number, wanted: number | null | undefined, onboarding: boolean): number {
  const form = sidebarForm(windowWidth, onboarding);
  if (form === 'side') return sidebarWidth(wanted, windowWidth);
  return form === 'inline' ? 24 : 128;
}

// Labels collapse to icons below the smallest width W with W minus the reserved width at least
// 820 (Russian) or 730 (English) pixels. Within one sidebar form W minus the reserved width only grows
// with W, so the test at the current width is that rule; across forms it keeps the labels wherever
// they fit (e.g. the compact layout just below 760 in English).
export function navCollapsed(windowWidth: number, lang: string, wanted: number | null | undefined, onboarding: boolean): boolean {
  const need = lang === 'en' ? 730 : 820;
  return windowWidth - reserved(windowWidth, wanted, onboarding) < need;
}
