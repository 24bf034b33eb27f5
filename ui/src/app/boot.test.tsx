// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { render } from 'preact';
import { boot, contextMenuAllowed } from './boot';
import { createTexts, type Dict } from '../i18n/texts';
import { fakeBridge, snapshot, type FakeBridge } from '../testing/fake-bridge';
import { answerStartup, frames } from '../testing/shell';
import { openDialogs } from '../dialogs/stack';
import { crashReport } from '../frame/crash';
import { ShellContext } from './context';
import { CrashBoundary } from '../frame/crash';
import { createShell } from '../shell/shell';

const ru: Dict = {
  'nav.home': 'Главная',
  'whatsNew.title': 'Что нового в {version}',
  'whatsNew.ok': 'Понятно',
  'update.dialog.title': 'Обновление',
  'import.title': 'Добавить подписку?',
  'import.confirm': 'Добавить',
  'import.cancel': 'Отмена',
  'diag.title': 'Диагностика',
  'crash.title': 'Сбой',
};

const tick = () => new Promise((r) => setTimeout(r, 0));

let mount: HTMLElement;
let bridge: FakeBridge;

beforeEach(() => {
  document.body.innerHTML = '<div id="root"></div>';
  mount = document.getElementById('root')!;
  localStorage.clear();
  bridge = fakeBridge();
  answerStartup(bridge);
  bridge.answer('ui_ready', () => null);
  bridge.answer('detect_conflicts', () => ({ processes: [], foreignProxy: null }));
  bridge.answer('dismiss_whats_new', () => null);
});

afterEach(() => {
  render(null, mount);
});

const start = () =>
  boot({
    bridge,
    texts: createTexts({ ru, loadEn: async () => ({}), linux: false }),
    root: document.documentElement,
    mount,
    preload: false,
    systemLight: () => false,
  });

describe('boot', () => {
  it('invokes ui_ready once, after the first render', async () => {
    let renderedAtReady = false;
    bridge.answer('ui_ready', () => {
      renderedAtReady = mount.querySelector('.title-bar') !== null;
      return null;
    });
    await start();
    expect(bridge.count('ui_ready')).toBe(1);
    expect(renderedAtReady).toBe(true);
    // The conflict check runs once at start.
    await tick();
    expect(bridge.count('detect_conflicts')).toBe(1);
  });

  it('invokes ui_ready also when the snapshot fails, rendering nothing', async () => {
    bridge.answer('get_snapshot', () => {
      throw { code: 'internal', message: 'x' };
    });
    const shell = await start();
    expect(shell.store).toBeNull();
    expect(bridge.count('ui_ready')).toBe(1);
    expect(mount.innerHTML).toBe('');
    expect(bridge.count('detect_conflicts')).toBe(0);
  });

  it('a deep-link import opens the offer and clears the program copy', async () => {
    await start();
    const before = bridge.count('take_pending_import');
    bridge.emit('deep-link-import', 'https://sub.example.com/abc');
    await frames();
    const dialog = document.querySelector('[data-dialog="import"]');
    expect(dialog?.textContent).toContain('sub.example.com');
    expect(bridge.count('take_pending_import')).toBe(before + 1);
  });

  it('a link offered while an earlier one is being added stays offered', async () => {
    await start();
    bridge.emit('deep-link-import', 'https://one.example.com/a');
    await frames();
    const held = bridge.hold('set_subscription');
    (document.querySelector('[data-dialog="import"] button.primary') as HTMLButtonElement).click();
    const h = await held;
    bridge.emit('deep-link-import', 'https://two.example.com/b');
    await frames();
    h.resolve(null);
    await frames();
    const dialog = document.querySelector('[data-dialog="import"]');
    expect(dialog?.textContent).toContain('two.example.com');
  });

  it('closing what is new invokes dismiss_whats_new once', async () => {
    bridge.answer('get_snapshot', () => snapshot({ whatsNew: { version: '0.3.10', notes: '- one\n- two' } }));
    await start();
    await frames();
    const dlg = document.querySelector('[data-dialog="whatsNew"]');
    expect(dlg?.textContent).toContain('Что нового в 0.3.10');
    const ok = dlg!.querySelector('button.primary') as HTMLButtonElement;
    ok.click();
    ok.click();
    await frames();
    expect(document.querySelector('[data-dialog="whatsNew"]')).toBeNull();
    expect(bridge.count('dismiss_whats_new')).toBe(1);
  });

  it('the update dialog opens by itself once per version, not while another dialog is open', async () => {
    bridge.answer('get_snapshot', () => snapshot({ whatsNew: { version: '0.3.10', notes: 'x' }, update: { version: '0.4.0', notes: null, date: null } }));
    const shell = await start();
    await frames();
    expect(document.querySelector('[data-dialog="update"]')).toBeNull();
    expect(localStorage.getItem('tarvel_update_prompted')).toBeNull();
    (document.querySelector('[data-dialog="whatsNew"] button.primary') as HTMLButtonElement).click();
    await frames();
    expect(document.querySelector('[data-dialog="update"]')).not.toBeNull();
    expect(localStorage.getItem('tarvel_update_prompted')).toBe('0.4.0');
    shell.store!.set({ updateOpen: false });
    await frames();
    // Another update-available of the same version does not reopen it.
    bridge.emit('update-available', { version: '0.4.0', notes: null, date: null });
    await frames();
    expect(document.querySelector('[data-dialog="update"]')).toBeNull();
    bridge.emit('update-available', { version: '0.4.1', notes: null, date: null });
    await frames();
    expect(document.querySelector('[data-dialog="update"]')).not.toBeNull();
  });

  it('without storage the update dialog still opens by itself only once per version', async () => {
    // The view refuses its storage: nothing remembers the prompted version across a close.
    const owner = Object.getOwnPropertyDescriptor(window, 'localStorage') ? window : Object.getPrototypeOf(window);
    const kept = Object.getOwnPropertyDescriptor(owner, 'localStorage')!;
    Object.defineProperty(window, 'localStorage', {
      configurable: true,
      get: () => {
        throw new Error('refused');
      },
    });
    try {
      bridge.answer('get_snapshot', () => snapshot({ update: { version: '0.4.0', notes: null, date: null } }));
      await start();
      await frames();
      expect(document.querySelector('[data-dialog="update"]')).not.toBeNull();
      (document.querySelector('[data-dialog="update"] .actions button.ghost') as HTMLButtonElement).click();
      await frames();
      expect(document.querySelector('[data-dialog="update"]')).toBeNull();
    } finally {
      if (owner === window) Object.defineProperty(window, 'localStorage', kept);
      else delete (window as { localStorage?: Storage }).localStorage;
    }
  });
});

describe('service health panel', () => {
  it('an older health answer arriving late does not replace a newer one', async () => {
    bridge.answer('get_snapshot', () =>
      snapshot({
        settings: { language: 'ru', theme: 'night', accent: 'q58', sidebarWidth: 340, mode: 'tun', useService: true, subscriptionUrl: 'https://sub.example.com/s' },
        service: { installed: true, running: false },
      }),
    );
    const first = bridge.hold('service_check');
    await start();
    await frames();
    const h = await first;
    // The service starts: a newer check answers at once.
    bridge.answer('service_check', () => 'ok');
    bridge.emit('service', { installed: true, running: true });
    await frames();
    h.resolve('stopped');
    await frames();
    expect(document.querySelector('[data-panel="service"]')).toBeNull();
  });
});

describe('dialog stack', () => {
  it('Escape closes only the topmost dialog, Tab stays inside it, focus returns', async () => {
    await start();
    await frames();
    const diagButton = document.querySelector('.diag-slot button') as HTMLButtonElement;
    diagButton.focus();
    diagButton.click();
    await frames();
    expect(openDialogs().map((d) => d.kind)).toEqual(['diagnostics']);
    expect(document.querySelector('.body')!.hasAttribute('inert')).toBe(true);
    expect(document.querySelector('.nav')!.hasAttribute('inert')).toBe(true);
    bridge.emit('deep-link-import', 'https://sub.example.com/abc');
    await frames();
    expect(openDialogs().map((d) => d.kind)).toEqual(['diagnostics', 'import']);
    const top = openDialogs()[1].el;
    const buttons = Array.from(top.querySelectorAll('button')) as HTMLButtonElement[];
    // The lower dialog is inert while another is on top.
    expect(openDialogs()[0].el.hasAttribute('inert')).toBe(true);
    buttons[buttons.length - 1].focus();
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab', bubbles: true, cancelable: true }));
    expect(document.activeElement).toBe(buttons[0]);
    buttons[0].focus();
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab', shiftKey: true, bubbles: true, cancelable: true }));
    expect(document.activeElement).toBe(buttons[buttons.length - 1]);
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
    await frames();
    expect(openDialogs().map((d) => d.kind)).toEqual(['diagnostics']);
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
    await frames();
    expect(openDialogs()).toEqual([]);
    expect(document.querySelector('.body')!.hasAttribute('inert')).toBe(false);
    expect(document.activeElement).toBe(diagButton);
  });

  it('a click on the backdrop closes the dialog', async () => {
    await start();
    await frames();
    (document.querySelector('.diag-slot button') as HTMLButtonElement).click();
    await frames();
    const backdrop = document.querySelector('[data-dialog="diagnostics"]') as HTMLElement;
    (backdrop.querySelector('.dialog') as HTMLElement).click();
    await frames();
    expect(openDialogs().length).toBe(1);
    backdrop.click();
    await frames();
    expect(openDialogs().length).toBe(0);
  });
});

describe('crash boundary', () => {
  it('reports the error with up to six component frames', () => {
    const info = { componentStack: '\n    in Boom\n    in Page\n    in main\n    in div\n    in App\n    in CrashBoundary\n    in Provider' };
    expect(crashReport(new TypeError('bad thing'), info)).toBe('TypeError: bad thing | Boom < Page < main < div < App < CrashBoundary');
    expect(crashReport(new Error('x'), {})).toBe('Error: x');
  });

  it('replaces the interface with the crash screen and invokes ui_error', async () => {
    bridge.answer('ui_error', () => null);
    const shell = createShell({ bridge, texts: createTexts({ ru, loadEn: async () => ({}), linux: false }) });
    const Boom = (): null => {
      throw new RangeError('broken');
    };
    render(
      <ShellContext.Provider value={shell}>
        <CrashBoundary shell={shell}>
          <Boom />
        </CrashBoundary>
      </ShellContext.Provider>,
      mount,
    );
    await frames();
    expect(mount.querySelector('.crash')?.textContent).toContain('Сбой');
    expect(mount.querySelector('.crash')?.textContent).toContain('broken');
    const call = bridge.calls.find((c) => c.cmd === 'ui_error');
    expect(String(call?.args?.message)).toMatch(/^RangeError: broken/);
  });
});

describe('context menu', () => {
  it('is allowed only over text inputs, text areas and selectable elements', () => {
    document.body.innerHTML =
      '<input id="a" type="text"><input id="b" type="checkbox"><textarea id="c"></textarea><div data-selectable><span id="d">x</span></div><button id="e">b</button>';
    const byId = (id: string) => document.getElementById(id);
    expect(contextMenuAllowed(byId('a'))).toBe(true);
    expect(contextMenuAllowed(byId('b'))).toBe(false);
    expect(contextMenuAllowed(byId('c'))).toBe(true);
    expect(contextMenuAllowed(byId('d'))).toBe(true);
    expect(contextMenuAllowed(byId('e'))).toBe(false);
  });
});
