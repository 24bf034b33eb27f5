import { describe, expect, it } from 'vitest';
import { chooseLanguage, createTexts, pluralForm, type Dict } from './texts';

const ru: Dict = {
  'sidebar.hidden_one': 'скрыта {count}',
  'sidebar.hidden_few': 'скрыты {count} (few)',
  'sidebar.hidden_many': 'скрыто {count} (many)',
  'only.ru': 'только по-русски',
  'greet': 'Привет, {name}',
  'brand': '{app} / {product} / {adapter}',
  'error.needs_admin': 'нужны права',
  'error.needs_admin.linux': 'нужен root',
};
const en: Dict = {
  'sidebar.hidden_one': '{count} hidden (one)',
  'sidebar.hidden_many': '{count} hidden (many)',
  'greet': 'Hello, {name}',
};

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe('plural forms', () => {
  const cases: { lang: 'ru' | 'en'; n: number; form: string }[] = [
    { lang: 'ru', n: 1, form: 'one' },
    { lang: 'ru', n: 21, form: 'one' },
    { lang: 'ru', n: 11, form: 'many' },
    { lang: 'ru', n: 111, form: 'many' },
    { lang: 'ru', n: 22, form: 'few' },
    { lang: 'ru', n: 4, form: 'few' },
    { lang: 'ru', n: 12, form: 'many' },
    { lang: 'ru', n: 14, form: 'many' },
    { lang: 'ru', n: 0, form: 'many' },
    { lang: 'ru', n: 5, form: 'many' },
    { lang: 'en', n: 1, form: 'one' },
    { lang: 'en', n: 0, form: 'many' },
    { lang: 'en', n: 21, form: 'many' },
  ];
  it.each(cases)('$lang $n -> $form', ({ lang, n, form }) => {
    expect(pluralForm(lang, n)).toBe(form);
  });

  it('plural() picks the key of the form and fills the count', async () => {
    const tx = createTexts({ ru, loadEn: async () => en, linux: false });
    expect(tx.plural('sidebar.hidden', 21)).toBe('скрыта 21');
    expect(tx.plural('sidebar.hidden', 22)).toBe('скрыты 22 (few)');
    expect(tx.plural('sidebar.hidden', 12)).toBe('скрыто 12 (many)');
    await tx.setLanguage('en');
    expect(tx.plural('sidebar.hidden', 1)).toBe('1 hidden (one)');
    expect(tx.plural('sidebar.hidden', 0)).toBe('0 hidden (many)');
  });
});

describe('language choice', () => {
  const cases = [
    { setting: 'ru', view: 'de-DE', lang: 'ru' },
    { setting: 'en', view: 'ru-RU', lang: 'en' },
    { setting: '', view: 'uk-UA', lang: 'ru' },
    { setting: '', view: 'de-DE', lang: 'en' },
    { setting: '', view: 'BE', lang: 'ru' },
    { setting: '', view: 'kk-KZ', lang: 'ru' },
    { setting: undefined, view: 'ru', lang: 'ru' },
    // Only the whole word counts.
    { setting: '', view: 'rus', lang: 'en' },
    { setting: 'de', view: 'en-US', lang: 'en' },
  ];
  it.each(cases)('$setting / $view -> $lang', ({ setting, view, lang }) => {
    expect(chooseLanguage(setting, view)).toBe(lang);
  });
});

describe('translate', () => {
  it('falls back to Russian, then to the key, and leaves unknown placeholders', async () => {
    const tx = createTexts({ ru, loadEn: async () => en, linux: false });
    await tx.setLanguage('en');
    expect(tx.t('greet', { name: 'Ann' })).toBe('Hello, Ann');
    expect(tx.t('only.ru')).toBe('только по-русски');
    expect(tx.t('missing.everywhere')).toBe('missing.everywhere');
    expect(tx.t('greet')).toBe('Hello, {name}');
    expect(tx.t('greet', { other: 'x' })).toBe('Hello, {name}');
  });

  it('fills the built-in names', () => {
    const tx = createTexts({ ru, loadEn: async () => en, linux: false });
    expect(tx.t('brand')).toBe('Q58 VPN / Q58 VPN / Q58');
    expect(tx.t('brand', { app: 'X' })).toBe('X / Q58 VPN / Q58');
  });

  it('takes the Linux variant only on Linux and only when it exists', () => {
    const win = createTexts({ ru, loadEn: async () => en, linux: false });
    const lin = createTexts({ ru, loadEn: async () => en, linux: true });
    expect(win.variant('error.needs_admin')).toBe('error.needs_admin');
    expect(lin.variant('error.needs_admin')).toBe('error.needs_admin.linux');
    expect(lin.variant('greet')).toBe('greet');
  });
});

describe('switching', () => {
  it('English then Russian before English has loaded ends in Russian', async () => {
    const load = deferred<Dict>();
    const switched: string[] = [];
    const tx = createTexts({ ru, loadEn: () => load.promise, linux: false, onSwitch: (l) => switched.push(l) });
    const toEn = tx.setLanguage('en');
    const toRu = tx.setLanguage('ru');
    load.resolve(en);
    await Promise.all([toEn, toRu]);
    expect(tx.lang()).toBe('ru');
    expect(switched).toEqual([]);
    // The dictionary is loaded now; the next choice switches at once.
    await tx.setLanguage('en');
    expect(tx.lang()).toBe('en');
    expect(switched).toEqual(['en']);
  });

  it('shares one load and retries after a failure', async () => {
    let calls = 0;
    let fail = true;
    const tx = createTexts({
      ru,
      linux: false,
      loadEn: async () => {
        calls++;
        if (fail) throw new Error('chunk');
        return en;
      },
    });
    await Promise.all([tx.setLanguage('en'), tx.setLanguage('en')]);
    expect(calls).toBe(1);
    expect(tx.lang()).toBe('ru');
    fail = false;
    await tx.setLanguage('en');
    expect(calls).toBe(2);
    expect(tx.lang()).toBe('en');
  });

  it('formats numbers per language', async () => {
    const tx = createTexts({ ru, loadEn: async () => en, linux: false });
    const ruText = tx.number(1234.5, 1);
    await tx.setLanguage('en');
    expect(tx.number(1234.5, 1)).toBe('1,234.5');
    expect(ruText).toMatch(/^1\s234,5$/);
  });
});
