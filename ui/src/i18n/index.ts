// The interface's one set of texts: Russian compiled in, English loaded on first need.
import { texts as ru } from './ru';
import { createTexts, type Texts, type Values } from './texts';
import { isLinux } from '../platform';

export type { Lang, Values } from './texts';

export const texts: Texts = createTexts({
  ru,
  loadEn: () => import('./en').then((m) => m.texts),
  linux: isLinux(),
  onSwitch: (lang) => {
    if (typeof document !== 'undefined') document.documentElement.lang = lang;
  },
});

export const t = (key: string, values?: Values): string => texts.t(key, values);
export const plural = (key: string, count: number, values?: Values): string => texts.plural(key, count, values);
export const variant = (key: string): string => texts.variant(key);
