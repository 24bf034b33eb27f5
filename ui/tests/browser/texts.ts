// What the page should show for a key: the dictionary's text with its values filled in, the key
// itself where no dictionary has it. `verbatim` is the text the product quotes; it is required
// once the dictionary holds the key.
import { expect } from 'vitest';
import { texts as ru } from '../../src/i18n/ru';
import { texts as en } from '../../src/i18n/en';
import { fill, pluralForm, type Lang, type Values } from '../../src/i18n/texts';

export function expected(lang: Lang, key: string, values?: Values, verbatim?: string): string {
  const text = (lang === 'en' ? en[key] : undefined) ?? ru[key];
  if (text === undefined) return key;
  const shown = fill(text, values);
  if (verbatim !== undefined) expect(shown, `${lang} ${key}`).toBe(verbatim);
  return shown;
}

export function expectedPlural(lang: Lang, key: string, count: number, verbatim?: string): string {
  return expected(lang, `${key}_${pluralForm(lang, count)}`, { count }, verbatim);
}

// The text of a command failure: the code's own text, the network text for an HTTP status, else
// the unknown-error text (on Linux the code's ".linux" variant first).
export function expectedError(code: string, message: string, verbatim?: string, linux = false): string {
  const variant = `error.${code}.linux`;
  if (linux && ru[variant] !== undefined) return expected('ru', variant, { message }, verbatim);
  if (ru[`error.${code}`] !== undefined) return expected('ru', `error.${code}`, { message }, verbatim);
  if (code.startsWith('http_')) return expected('ru', 'error.network', undefined, verbatim);
  return expected('ru', 'error.unknown', undefined, verbatim);
}

export function hasText(key: string): boolean {
  return ru[key] !== undefined;
}
