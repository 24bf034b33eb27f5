// Looking texts up: translate with placeholders, plurals, Linux variants, the language choice and
// its switch, and the number and date formatters of each language.
import { brand } from '../brand';

export type Lang = 'ru' | 'en';
export type Dict = Record<string, string>;
export type Values = Record<string, string | number | null | undefined>;

const WORD_JOINER = '\u2060';

// Available to every text.
export const builtins: Record<string, string> = {
  app: brand.displayName.split(' | ').join(' |' + WORD_JOINER + ' '),
  product: brand.productName,
  adapter: brand.tunInterface,
};

export function fill(text: string, values?: Values): string {
  return text.replace(/\{([^{}]*)\}/g, (whole, name: string) => {
    if (values && Object.prototype.hasOwnProperty.call(values, name)) {
      const v = values[name];
      if (v !== undefined && v !== null) return String(v);
      return whole;
    }
    if (Object.prototype.hasOwnProperty.call(builtins, name)) return builtins[name];
    return whole;
  });
}

export function pluralForm(lang: Lang, count: number): 'one' | 'few' | 'many' {
  const n = Math.abs(Math.trunc(count));
  if (lang === 'en') return n === 1 ? 'one' : 'many';
  const d = n % 10;
  const h = n % 100;
  if (d === 1 && h !== 11) return 'one';
  if (d >= 2 && d <= 4 && (h < 12 || h > 14)) return 'few';
  return 'many';
}

// ru, uk, be or kk as a whole word at the start of the view language gives Russian.
export function chooseLanguage(setting: unknown, viewLanguage: string): Lang {
  if (setting === 'ru' || setting === 'en') return setting;
  return /^(ru|uk|be|kk)\b/i.test(viewLanguage.trim()) ? 'ru' : 'en';
}

export function localeOf(lang: Lang): string {
  return lang === 'en' ? 'en-GB' : 'ru-RU';
}

export interface TextsOptions {
  ru: Dict;
  // Loads the English dictionary (a chunk of its own).
  loadEn: () => Promise<Dict>;
  linux: boolean;
  // Told after every switch, e.g. to set the root's lang attribute and re-render.
  onSwitch?: (lang: Lang) => void;
}

export interface Texts {
  lang(): Lang;
  t(key: string, values?: Values): string;
  has(key: string): boolean;
  hasIn(lang: Lang, key: string): boolean;
  plural(key: string, count: number, values?: Values): string;
  variant(key: string): string;
  // Resolves when the choice has been applied or superseded; a failed load keeps the language.
  setLanguage(lang: Lang): Promise<void>;
  subscribe(fn: (lang: Lang) => void): () => void;
  number(value: number, digits?: number): string;
  date(value: number | Date, opts?: Intl.DateTimeFormatOptions): string;
}

export function createTexts(opts: TextsOptions): Texts {
  let current: Lang = 'ru';
  let en: Dict | null = null;
  let enLoad: Promise<Dict> | null = null;
  let wanted: Lang = 'ru';
  const listeners = new Set<(lang: Lang) => void>();
  const numberFormats = new Map<string, Intl.NumberFormat>();
  const dateFormats = new Map<string, Intl.DateTimeFormat>();

  const dictOf = (lang: Lang): Dict | null => (lang === 'ru' ? opts.ru : en);

  const lookup = (key: string): string | undefined => {
    const own = dictOf(current);
    if (own && Object.prototype.hasOwnProperty.call(own, key)) return own[key];
    if (Object.prototype.hasOwnProperty.call(opts.ru, key)) return opts.ru[key];
    return undefined;
  };

  const switchTo = (lang: Lang) => {
    if (lang === current) return;
    current = lang;
    opts.onSwitch?.(lang);
    for (const fn of [...listeners]) fn(lang);
  };

  const api: Texts = {
    lang: () => current,
    t(key, values) {
      return fill(lookup(key) ?? key, values);
    },
    has: (key) => lookup(key) !== undefined,
    hasIn(lang, key) {
      const d = dictOf(lang);
      return !!d && Object.prototype.hasOwnProperty.call(d, key);
    },
    plural(key, count, values) {
      return api.t(`${key}_${pluralForm(current, count)}`, { count, ...values });
    },
    variant(key) {
      if (opts.linux && lookup(key + '.linux') !== undefined) return key + '.linux';
      return key;
    },
    async setLanguage(lang) {
      wanted = lang;
      if (lang === 'ru' || en) {
        switchTo(lang);
        return;
      }
      if (!enLoad) {
        enLoad = opts.loadEn().then(
          (d) => {
            en = d;
            return d;
          },
          (e) => {
            // A later choice retries.
            enLoad = null;
            throw e;
          },
        );
      }
      try {
        await enLoad;
      } catch {
        return;
      }
      // Another choice made meanwhile wins.
      if (wanted === lang) switchTo(lang);
    },
    subscribe(fn) {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    number(value, digits) {
      const id = `${current}|${digits ?? ''}`;
      let f = numberFormats.get(id);
      if (!f) {
        f = new Intl.NumberFormat(
          localeOf(current),
          digits === undefined ? {} : { minimumFractionDigits: digits, maximumFractionDigits: digits },
        );
        numberFormats.set(id, f);
      }
      return f.format(value);
    },
    date(value, o) {
      const id = `${current}|${JSON.stringify(o ?? {})}`;
      let f = dateFormats.get(id);
      if (!f) {
        f = new Intl.DateTimeFormat(localeOf(current), o);
        dateFormats.set(id, f);
      }
      return f.format(value);
    },
  };
  return api;
}
