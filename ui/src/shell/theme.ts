// Mode and accent on the root element. A custom accent colour is moved towards white (night) or black
// (day) until it reads well on the surface, so any colour the user picks stays legible.
import type { Settings } from '../generated/contract';
import { brand } from '../brand';

export type Rgb = [number, number, number];
export type Mode = 'night' | 'day';

const NIGHT_SURFACE: Rgb = [17, 20, 22];
const DAY_SURFACE: Rgb = [255, 255, 255];
const WHITE: Rgb = [255, 255, 255];
const BLACK: Rgb = [0, 0, 0];
const INK: Rgb = [0x0b, 0x0e, 0x10];
const STEP = 0.04;

export const ACCENT_VARS = ['--acc', '--acc-d', '--acc-fg', '--action-bg', '--action-ink'] as const;
export const NAMED_ACCENTS = ['mono', 'violet', 'blue', 'green', 'amber', 'q58'];

export function parseHex(text: unknown): Rgb | null {
  if (typeof text !== 'string' || !/^#[0-9a-fA-F]{6}$/.test(text)) return null;
  const n = parseInt(text.slice(1), 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

export function toHex(c: Rgb): string {
  return '#' + c.map((v) => Math.round(Math.min(255, Math.max(0, v))).toString(16).padStart(2, '0')).join('');
}

// WCAG relative luminance.
export function luminance(c: Rgb): number {
  const lin = c.map((v) => {
    const s = v / 255;
    return s <= 0.03928 ? s / 12.92 : Math.pow((s + 0.055) / 1.055, 2.4);
  });
  return 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2];
}

export function contrast(a: Rgb, b: Rgb): number {
  const la = luminance(a);
  const lb = luminance(b);
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}

export function mix(c: Rgb, to: Rgb, t: number): Rgb {
  return [0, 1, 2].map((i) => Math.round(c[i] + (to[i] - c[i]) * t)) as Rgb;
}

// The first step towards the target colour whose contrast with the surface reaches `goal`.
export function towards(c: Rgb, to: Rgb, surface: Rgb, goal: number): Rgb {
  for (let i = 0; i <= Math.ceil(1 / STEP); i++) {
    const m = mix(c, to, Math.min(1, i * STEP));
    if (contrast(m, surface) >= goal) return m;
  }
  return to;
}

const foreground = (bg: Rgb): Rgb => (contrast(WHITE, bg) >= contrast(INK, bg) ? WHITE : INK);

export function customAccent(c: Rgb, mode: Mode): Record<(typeof ACCENT_VARS)[number], string> {
  const surface = mode === 'night' ? NIGHT_SURFACE : DAY_SURFACE;
  const to = mode === 'night' ? WHITE : BLACK;
  const acc = towards(c, to, surface, 4.5);
  const action = towards(c, to, surface, 1.6);
  return {
    '--acc': toHex(acc),
    '--acc-d': toHex(mix(c, BLACK, 0.25)),
    '--acc-fg': toHex(foreground(acc)),
    '--action-bg': toHex(action),
    '--action-ink': toHex(foreground(action)),
  };
}

export function modeOf(theme: unknown, systemLight: boolean): Mode {
  if (theme === 'system') return systemLight ? 'day' : 'night';
  return theme === 'day' ? 'day' : 'night';
}

export interface AccentChoice {
  id: string;
  vars: Record<string, string> | null;
}

// The members the look is made of.
export type Look = Pick<Settings, 'theme' | 'accent' | 'accentColor'>;

export function accentOf(s: Pick<Settings, 'accent' | 'accentColor'>, mode: Mode): AccentChoice {
  const accent = typeof s.accent === 'string' && s.accent ? s.accent : brand.accent;
  if (accent === 'custom') {
    const c = parseHex(s.accentColor);
    return c ? { id: 'custom', vars: customAccent(c, mode) } : { id: 'mono', vars: null };
  }
  return { id: accent, vars: null };
}

export function systemLight(): boolean {
  return typeof matchMedia === 'function' && matchMedia('(prefers-color-scheme: light)').matches;
}

const nextFrame = (fn: () => void) =>
  typeof requestAnimationFrame === 'function' ? requestAnimationFrame(() => fn()) : setTimeout(fn, 16);

// Sets data-mode, data-accent and the custom accent's variables on the root.
export function applyTheme(root: HTMLElement, s: Look, light: boolean = systemLight()): void {
  const mode = modeOf(s.theme, light);
  if (root.getAttribute('data-mode') !== mode) {
    // No colour animations while the whole page changes mode.
    root.setAttribute('data-no-transition', '');
    nextFrame(() => nextFrame(() => root.removeAttribute('data-no-transition')));
    root.setAttribute('data-mode', mode);
  }
  const accent = accentOf(s, mode);
  root.setAttribute('data-accent', accent.id);
  for (const v of ACCENT_VARS) {
    if (accent.vars) root.style.setProperty(v, accent.vars[v]);
    else root.style.removeProperty(v);
  }
}

// Follows the system's preference while the theme is "system"; returns the unsubscribe.
export function watchSystemTheme(onChange: () => void): () => void {
  if (typeof matchMedia !== 'function') return () => {};
  const q = matchMedia('(prefers-color-scheme: light)');
  q.addEventListener('change', onChange);
  return () => q.removeEventListener('change', onChange);
}
