import { describe, expect, it } from 'vitest';
import { createTexts, type Dict } from '../i18n/texts';
import { errorText, skipReason } from './error-text';

// Small dictionaries with the quoted texts; the real ones are tested on their own.
const ru: Dict = {
  'error.unknown': 'Что-то пошло не так.',
  'error.network': 'Нет связи с сервером подписки.',
  'error.port_busy': 'Порт {message} занят другой программой. Смените порт в настройках или закройте её.',
  'error.needs_admin': 'Для режима TUN нужны права администратора.',
  'error.needs_admin.linux': 'Для режима TUN нужны права root.',
  'error.io': 'Ошибка чтения или записи файла.',
  'error.http_404': 'Подписка не найдена.',
  'hint.timeout': 'Сервер не отвечает. Проверьте интернет или выберите другую локацию.',
  'skip.amnezia': 'AmneziaWG не поддерживается: только обычный WireGuard',
};
const en: Dict = {
  'error.unknown': 'Something went wrong.',
  'skip.amnezia': 'AmneziaWG is not supported: plain WireGuard only',
};

const make = (linux = false) => createTexts({ ru, loadEn: async () => en, linux });

describe('error text', () => {
  const cases: { name: string; err: unknown; linux?: boolean; text: string; hint?: string | null; detail?: string | null }[] = [
    { name: 'http status code', err: { code: 'http_503', message: '' }, text: 'Нет связи с сервером подписки.' },
    // A known http_ code keeps its own text.
    { name: 'known http code', err: { code: 'http_404', message: '' }, text: 'Подписка не найдена.' },
    { name: 'unknown code', err: { code: 'strange', message: 'x' }, text: 'Что-то пошло не так.', detail: 'x' },
    { name: 'argument refusal text', err: 'missing field settings', text: 'Что-то пошло не так.', detail: null },
    { name: 'null', err: null, text: 'Что-то пошло не так.' },
    { name: 'record without message', err: { code: 'io' }, text: 'Что-то пошло не так.' },
    {
      name: 'port busy fills the message and hides it',
      err: { code: 'port_busy', message: '10808' },
      text: 'Порт 10808 занят другой программой. Смените порт в настройках или закройте её.',
      detail: null,
    },
    {
      name: 'hint adds advice',
      err: { code: 'io', message: 'denied', hint: 'timeout' },
      text: 'Ошибка чтения или записи файла.',
      hint: 'Сервер не отвечает. Проверьте интернет или выберите другую локацию.',
      detail: 'denied',
    },
    { name: 'hint without a text', err: { code: 'io', message: '', hint: 'nope' }, text: 'Ошибка чтения или записи файла.', hint: null, detail: null },
    { name: 'needs admin on Windows', err: { code: 'needs_admin', message: 'm' }, text: 'Для режима TUN нужны права администратора.', detail: null },
    { name: 'needs admin on Linux', err: { code: 'needs_admin', message: 'm' }, linux: true, text: 'Для режима TUN нужны права root.', detail: null },
  ];
  it.each(cases)('$name', (c) => {
    const v = errorText(make(c.linux), c.err);
    expect(v.text).toBe(c.text);
    if (c.hint !== undefined) expect(v.hint).toBe(c.hint);
    if (c.detail !== undefined) expect(v.detail).toBe(c.detail);
  });

  it('the six codes whose message adds nothing have no detail', () => {
    for (const code of ['port_busy', 'needs_admin', 'no_nodes', 'no_subscription', 'invalid_url', 'elevation_cancelled']) {
      expect(errorText(make(), { code, message: 'raw' }).detail).toBeNull();
    }
    expect(errorText(make(), { code: 'core_failed', message: 'raw' }).detail).toBe('raw');
  });

  it('shows the English text when the language is English', async () => {
    const tx = make();
    await tx.setLanguage('en');
    expect(errorText(tx, { code: 'nope', message: '' }).text).toBe('Something went wrong.');
    // Missing in English: the Russian text.
    expect(errorText(tx, { code: 'http_500', message: '' }).text).toBe('Нет связи с сервером подписки.');
  });
});

describe('skip reasons', () => {
  it('Russian shows the reason as received, English its key when there is one', async () => {
    const tx = make();
    expect(skipReason(tx, 'amnezia', 'причина от программы')).toBe('причина от программы');
    await tx.setLanguage('en');
    expect(skipReason(tx, 'amnezia', 'причина от программы')).toBe('AmneziaWG is not supported: plain WireGuard only');
    expect(skipReason(tx, 'unknown_thing', 'причина')).toBe('причина');
  });
});
