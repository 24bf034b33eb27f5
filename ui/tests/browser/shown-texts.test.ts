/// <reference types="node" />
// Texts as the page shows them: errors in place (through the import offer), event toasts, the
// English switch and the Linux variants.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startApp, type App } from './harness';
import { expected, expectedError, expectedPlural, hasText } from './texts';

const toast = (a: App) => a.page.locator('.toast > span');

// Confirms the import offer with set_subscription answering `rejection`; answers the error box.
async function importError(a: App, rejection: unknown) {
  await a.answer('set_subscription', { rejection, times: 1 });
  await a.emit('deep-link-import', 'https://sub.example.com/s');
  const dialog = a.page.locator('[data-dialog="import"]');
  await dialog.locator('button.primary').click();
  const box = dialog.locator('.error-box');
  await box.waitFor();
  const view = {
    text: await box.locator('.error-text').textContent(),
    hint: (await box.locator('.error-hint').count()) ? await box.locator('.error-hint').textContent() : null,
    details: await box.locator('details').count(),
  };
  await dialog.locator('button.ghost').click();
  await dialog.waitFor({ state: 'detached' });
  return view;
}

describe('shown texts in Russian', () => {
  let app: App;
  beforeAll(async () => {
    app = await startApp();
    await app.ready();
  });
  afterAll(() => app.close());

  const errors: { name: string; rejection: unknown; text: () => string; hint?: () => string; details: number }[] = [
    {
      name: 'an HTTP status',
      rejection: { code: 'http_503', message: '' },
      text: () => expectedError('http_503', '', 'Нет связи с сервером подписки.'),
      details: 0,
    },
    {
      name: 'an unknown code',
      rejection: { code: 'no_such_code', message: 'raw' },
      text: () => expectedError('no_such_code', 'raw', 'Что-то пошло не так.'),
      details: 1,
    },
    {
      name: 'a rejection that is not a record',
      rejection: 'Command set_subscription not found',
      text: () => expected('ru', 'error.unknown', undefined, 'Что-то пошло не так.'),
      details: 0,
    },
    {
      name: 'a busy port',
      rejection: { code: 'port_busy', message: '10808' },
      text: () => expectedError('port_busy', '10808', 'Порт 10808 занят другой программой. Смените порт в настройках или закройте её.'),
      details: 0,
    },
    {
      name: 'a hint',
      rejection: { code: 'no_such_code', message: '', hint: 'timeout' },
      text: () => expectedError('no_such_code', ''),
      hint: () => expected('ru', 'hint.timeout', undefined, 'Сервер не отвечает. Проверьте интернет или выберите другую локацию.'),
      details: 0,
    },
  ];
  for (const c of errors) {
    it(`shows ${c.name}`, async () => {
      const view = await importError(app, c.rejection);
      expect(view.text).toBe(c.text());
      // A hint shows only where the dictionary has it.
      expect(view.hint).toBe(c.hint && hasText('hint.timeout') ? c.hint() : null);
      expect(view.details).toBe(c.details);
    });
  }

  const toasts: { event: string; payload: unknown; text: () => string }[] = [
    {
      event: 'dns-switched',
      payload: '9.9.9.9',
      text: () => expected('ru', 'dns.switched', { address: '9.9.9.9' }, 'Прямой DNS не отвечал — для этого подключения использован 9.9.9.9.'),
    },
    {
      event: 'expiry-reminder',
      payload: 2,
      text: () => expectedPlural('ru', 'expiry.reminder', 2, 'Подписка заканчивается через 2 дня — продлите её в кабинете.'),
    },
    {
      event: 'expiry-reminder',
      payload: 0,
      text: () => expected('ru', 'expiry.today', undefined, 'Подписка заканчивается сегодня — продлите её, чтобы VPN не отключился.'),
    },
  ];
  for (const c of toasts) {
    it(`toasts ${c.event} ${JSON.stringify(c.payload)}`, async () => {
      await app.emit(c.event, c.payload);
      await expect.poll(() => toast(app).textContent()).toBe(c.text());
    });
  }
});

describe('shown texts in English and on Linux', () => {
  it('switches to English by the settings and shows the English reminder', async () => {
    const app = await startApp({ locale: 'en-US' });
    try {
      await app.ready();
      const settings = await app.programSettings();
      await app.emit('settings', { ...settings, language: 'en' });
      await expect.poll(() => app.page.getAttribute('html', 'lang')).toBe('en');
      await app.emit('expiry-reminder', 1);
      await expect
        .poll(() => toast(app).textContent())
        .toBe(expectedPlural('en', 'expiry.reminder', 1, 'Your subscription ends in 1 day — renew it in your account.'));
      await app.screenshot('frame-night-en');
    } finally {
      await app.close();
    }
  });

  it('takes the Linux variant with the linux parameter', async () => {
    const app = await startApp();
    try {
      await app.ready('?linux');
      const view = await importError(app, { code: 'needs_admin', message: 'x' });
      expect(view.text).toBe(expectedError('needs_admin', 'x', undefined, true));
      if (hasText('error.needs_admin.linux')) expect(view.text).toBe(expected('ru', 'error.needs_admin.linux'));
      expect(view.details).toBe(0);
    } finally {
      await app.close();
    }
  });
});
