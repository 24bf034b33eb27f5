// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import { createShell } from './shell';
import { createTexts, type Dict } from '../i18n/texts';
import { fakeBridge, snapshot } from '../testing/fake-bridge';
import { answerStartup } from '../testing/shell';
import type { Timers } from './logs';

const ru: Dict = {
  'dns.switched': 'Прямой DNS не отвечал — для этого подключения использован {address}.',
  'expiry.today': 'Подписка заканчивается сегодня — продлите её, чтобы VPN не отключился.',
  'expiry.reminder_one': 'Подписка заканчивается через {count} день — продлите её в кабинете.',
  'expiry.reminder_few': 'Подписка заканчивается через {count} дня — продлите её в кабинете.',
  'expiry.reminder_many': 'Подписка заканчивается через {count} дней — продлите её в кабинете.',
  'leak.detected': 'Обнаружена утечка',
  'leak.families': 'Утечка мимо туннеля ({detail})',
  'subscription.moved': 'Подписка переехала: {to}',
};
const en: Dict = {
  'expiry.reminder_one': 'Your subscription ends in {count} day — renew it in your account.',
  'expiry.reminder_many': 'Your subscription ends in {count} days — renew it in your account.',
};

const tick = () => new Promise((r) => setTimeout(r, 0));

function manualTimers() {
  const due = new Map<number, () => void>();
  let next = 1;
  const timers: Timers = {
    setTimeout: (fn) => {
      due.set(next, fn);
      return next++;
    },
    clearTimeout: (id) => void due.delete(id as number),
  };
  return {
    timers,
    fire() {
      const fns = [...due.values()];
      due.clear();
      fns.forEach((f) => f());
    },
  };
}

function setup(opts: { viewLanguage?: string; loadEn?: () => Promise<Dict> } = {}) {
  const b = fakeBridge();
  const t = manualTimers();
  const frames: (() => void)[] = [];
  const texts = createTexts({ ru, loadEn: opts.loadEn ?? (async () => en), linux: false });
  const root = document.createElement('html');
  const shell = createShell({
    bridge: b,
    texts,
    timers: t.timers,
    frame: (fn) => frames.push(fn),
    root,
    viewLanguage: opts.viewLanguage ?? 'ru-RU',
    systemLight: () => false,
  });
  answerStartup(b);
  return { b, t, shell, texts, root, runFrames: () => frames.splice(0).forEach((f) => f()) };
}

describe('start-up', () => {
  it('asks for the snapshot, the logs and a pending import together', async () => {
    const { b, shell } = setup();
    const held = b.hold('get_snapshot');
    const started = shell.start();
    await tick();
    expect(b.calls.map((c) => c.cmd).sort()).toEqual(['get_logs', 'get_snapshot', 'take_pending_import']);
    (await held).resolve(snapshot());
    await started;
    expect(shell.store).not.toBeNull();
  });

  it('an event pushed while the snapshot is held is in the store after start', async () => {
    const { b, shell } = setup();
    const held = b.hold('get_snapshot');
    const started = shell.start();
    await tick();
    b.emit('connection', { status: 'connecting', stage: 'dns' });
    b.emit('pings', { a: 12 });
    (await held).resolve(snapshot());
    await started;
    expect(shell.store!.get().connection).toEqual({ status: 'connecting', stage: 'dns' });
    expect(shell.store!.get().pings).toEqual({ a: 12 });
  });

  it('a failed snapshot leaves no store', async () => {
    const { b, shell } = setup();
    b.answer('get_snapshot', () => {
      throw { code: 'internal', message: '' };
    });
    await shell.start();
    expect(shell.store).toBeNull();
    b.emit('connection', { status: 'connected' });
  });

  it('a pending import and a failing take count as offered / nothing', async () => {
    const a = setup();
    a.b.answer('take_pending_import', () => 'https://example.com/sub');
    await a.shell.start();
    expect(a.shell.store!.get().pendingImport).toBe('https://example.com/sub');
    const b = setup();
    b.b.answer('take_pending_import', () => {
      throw new Error('x');
    });
    await b.shell.start();
    expect(b.shell.store!.get().pendingImport).toBeNull();
  });

  it('lists a log line queued before start and answered by get_logs once', async () => {
    const { b, shell } = setup();
    const held = b.hold('get_snapshot');
    const started = shell.start();
    await tick();
    const same = { ts: 10, source: 'core', text: 'started' };
    b.emit('log', same);
    b.emit('log', { ts: 11, source: 'core', text: 'next' });
    b.answer('get_logs', () => [same]);
    (await held).resolve(snapshot());
    await started;
    expect(shell.logs.entries().map((e) => e.text)).toEqual(['started', 'next']);
  });

  it('applies theme and the settings language before start ends', async () => {
    const { b, shell, root, texts } = setup({ viewLanguage: 'uk-UA' });
    b.answer('get_snapshot', () => snapshot({ settings: { language: '', theme: 'day', accent: 'custom', accentColor: '#12345' } }));
    await shell.start();
    expect(root.getAttribute('data-mode')).toBe('day');
    expect(root.getAttribute('data-accent')).toBe('mono');
    expect(texts.lang()).toBe('ru');
    const other = setup({ viewLanguage: 'de-DE' });
    other.b.answer('get_snapshot', () => snapshot({ settings: { language: '' } }));
    await other.shell.start();
    expect(other.texts.lang()).toBe('en');
  });

  it('a failed English load keeps Russian and does not block start', async () => {
    const { b, shell, texts } = setup({ loadEn: () => Promise.reject(new Error('chunk')) });
    b.answer('get_snapshot', () => snapshot({ settings: { language: 'en' } }));
    await shell.start();
    expect(texts.lang()).toBe('ru');
    expect(shell.store).not.toBeNull();
  });
});

describe('events', () => {
  async function started() {
    const s = setup();
    await s.shell.start();
    return s;
  }

  it('keeps traffic only while connected', async () => {
    const { b, shell } = await started();
    b.emit('connection', { status: 'connected' });
    b.emit('traffic', { up: 1, down: 2 });
    b.emit('connection', { status: 'connected', delayMs: 40 });
    expect(shell.store!.get().traffic).toEqual({ up: 1, down: 2 });
    b.emit('connection', { status: 'disconnecting' });
    expect(shell.store!.get().traffic).toBeNull();
  });

  it('batches ping results per frame; a true third element keeps the id pinging', async () => {
    const { b, shell, runFrames } = await started();
    b.emit('pinging', ['a', 'b', 'c']);
    b.emit('ping-result', ['a', 30]);
    b.emit('ping-result', ['b', null, true]);
    b.emit('ping-result', ['c', 55, false]);
    expect(shell.store!.get().pings).toEqual({});
    runFrames();
    expect(shell.store!.get().pings).toEqual({ a: 30, b: null, c: 55 });
    expect(shell.store!.get().pinging).toEqual(['b']);
  });

  it('a pings event flushes the batch first', async () => {
    const { b, shell } = await started();
    b.emit('pinging', ['a']);
    b.emit('ping-result', ['a', 30]);
    b.emit('pinging', ['x']);
    expect(shell.store!.get().pings).toEqual({ a: 30 });
    expect(shell.store!.get().pinging).toEqual(['x']);
  });

  it('shows the toasts of events', async () => {
    const { b, shell, texts } = await started();
    const toast = () => shell.store!.get().toast;
    b.emit('dns-switched', '9.9.9.9');
    expect(toast()).toBe('Прямой DNS не отвечал — для этого подключения использован 9.9.9.9.');
    b.emit('expiry-reminder', 2);
    expect(toast()).toBe('Подписка заканчивается через 2 дня — продлите её в кабинете.');
    b.emit('expiry-reminder', 0);
    expect(toast()).toBe('Подписка заканчивается сегодня — продлите её, чтобы VPN не отключился.');
    b.emit('toast-key', ['leak.detected', 'detail']);
    expect(toast()).toBe('Обнаружена утечка');
    shell.clearToast();
    b.emit('toast-key', 'leak.detected');
    expect(toast()).toBe('Обнаружена утечка');
    b.emit('toast-key', ['leak.families', 'ipv4, ipv6']);
    expect(toast()).toBe('Утечка мимо туннеля (ipv4, ipv6)');
    b.emit('toast-vars', ['subscription.moved', { to: 'https://new.example/' }]);
    expect(toast()).toBe('Подписка переехала: https://new.example/');
    await texts.setLanguage('en');
    b.emit('expiry-reminder', 1);
    expect(toast()).toBe('Your subscription ends in 1 day — renew it in your account.');
  });

  it('clears a toast 8 s after it is shown, not while hidden', async () => {
    const { b, shell, t } = await started();
    b.emit('dns-switched', '1.1.1.1');
    shell.setWindowVisible(false);
    t.fire();
    expect(shell.store!.get().toast).not.toBeNull();
    shell.setWindowVisible(true);
    t.fire();
    expect(shell.store!.get().toast).toBeNull();
  });

  it('a deep-link import opens the offer and clears the program copy', async () => {
    const { b, shell } = await started();
    const before = b.count('take_pending_import');
    b.emit('deep-link-import', 'https://example.com/s');
    expect(shell.store!.get().pendingImport).toBe('https://example.com/s');
    expect(b.count('take_pending_import')).toBe(before + 1);
  });

  it('a settings event between two saves does not overwrite the second optimistic value', async () => {
    const { b, shell } = await started();
    const first = b.hold('save_settings');
    const a = shell.saveSettings((s) => ({ ...s, theme: 'day' }));
    const second = shell.saveSettings((s) => ({ ...s, accent: 'blue' }));
    await tick();
    b.emit('settings', { ...snapshot().settings as object, theme: 'day' });
    expect(shell.store!.get().settings.accent).toBe('blue');
    b.answer('save_settings', (args) => ({ settings: (args as { settings: unknown }).settings }));
    (await first).resolve({ settings: { theme: 'day' } });
    await Promise.all([a, second]);
    // The held event was the latest word of the program.
    expect(shell.store!.get().settings.theme).toBe('day');
  });
});

describe('visibility', () => {
  it('marks the root, holds logs while hidden and re-fetches them on return', async () => {
    const { b, shell, root, t } = setup();
    await shell.start();
    shell.setWindowVisible(false);
    expect(root.hasAttribute('data-ui-hidden')).toBe(true);
    b.emit('log', { ts: 1, source: 'app', text: 'while hidden' });
    t.fire();
    expect(shell.logs.entries()).toEqual([]);
    const first = b.hold('get_logs');
    shell.setWindowVisible(true);
    expect(root.hasAttribute('data-ui-hidden')).toBe(false);
    // A later re-fetch supersedes the first.
    b.answer('get_logs', () => [{ ts: 1, source: 'app', text: 'while hidden' }, { ts: 2, source: 'app', text: 'newest' }]);
    shell.setWindowVisible(false);
    shell.setWindowVisible(true);
    await tick();
    (await first).resolve([{ ts: 0, source: 'app', text: 'stale' }]);
    await tick();
    expect(shell.logs.entries().map((e) => e.text)).toEqual(['while hidden', 'newest']);
  });
});

describe('toasts and connect', () => {
  it('the toast variant of a save shows the failure as a toast and re-reads settings', async () => {
    const s = setup();
    await s.shell.start();
    s.b.answer('save_settings', () => {
      throw { code: 'nope', message: '' };
    });
    const answer = await s.shell.saveSettingsToast((cur) => ({ ...cur, theme: 'day' }));
    expect(answer).toBeNull();
    // No dictionary text for error.unknown here: the key shows.
    expect(s.shell.store!.get().toast).toBe('error.unknown');
    expect(s.shell.store!.get().settings.theme).toBe('night');
  });

  it('a new toast replaces the previous one with its action', async () => {
    const s = setup();
    await s.shell.start();
    let ran = 0;
    s.shell.toast('saved', { label: 'open', run: () => ran++ });
    expect(s.shell.store!.get().toastAction?.label).toBe('open');
    s.shell.toast('next');
    expect(s.shell.store!.get().toastAction).toBeNull();
    expect(ran).toBe(0);
  });

  it('connect runs the conflict check first and stops when cancelled', async () => {
    const s = setup();
    await s.shell.start();
    s.b.answer('detect_conflicts', () => ({ processes: [{ pid: 1, name: 'x.exe' }], foreignProxy: null }));
    s.b.answer('connect', () => null);
    const first = s.shell.connect();
    await tick();
    expect(s.shell.store!.get().conflicts).not.toBeNull();
    s.shell.conflictCheck.cancel();
    expect(await first).toBe(false);
    expect(s.b.count('connect')).toBe(0);
    const second = s.shell.connect();
    await tick();
    s.shell.conflictCheck.skip();
    expect(await second).toBe(true);
    expect(s.b.count('connect')).toBe(1);
  });
});
