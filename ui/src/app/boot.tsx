// Start-up: build the shell, render (also when the snapshot failed: the crash boundary stays armed),
// tell the program the interface is ready after two frames, then check for conflicts and preload the
// screens when the browser is idle.
import { render } from 'preact';
import { ShellContext } from './context';
import { App } from './app';
import { CrashBoundary } from '../frame/crash';
import { createShell, type Shell, type ShellDeps } from '../shell/shell';
import { preloadScreens, whenIdle } from '../screens/lazy';

export interface BootOptions extends ShellDeps {
  mount: HTMLElement;
  preload?: boolean;
  // Told as soon as the shell exists, before start-up finishes.
  onCreated?: (shell: Shell) => void;
}

const frame = (fn: () => void) => {
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => fn());
  else setTimeout(fn, 16);
};

// The embedded view's menu only over editable text and elements marked selectable.
export function contextMenuAllowed(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  if (target.closest('textarea, [data-selectable]')) return true;
  const input = target.closest('input');
  if (!input) return false;
  return ['text', 'search', 'url', 'email', 'password', 'number', 'tel', ''].includes(input.type);
}

export function installContextMenuRule(doc: Document): void {
  doc.addEventListener('contextmenu', (e) => {
    if (!contextMenuAllowed(e.target)) e.preventDefault();
  });
}

export async function boot(opts: BootOptions): Promise<Shell> {
  const shell = createShell(opts);
  opts.onCreated?.(shell);
  try {
    await shell.start();
  } catch {
    // Rendered below all the same.
  }
  render(
    <ShellContext.Provider value={shell}>
      <CrashBoundary shell={shell}>
        <App />
      </CrashBoundary>
    </ShellContext.Provider>,
    opts.mount,
  );
  await new Promise<void>((done) => frame(() => frame(done)));
  await shell.ops.uiReady().catch(() => undefined);
  if (shell.store) {
    void shell.conflictCheck.run();
    if (opts.preload !== false) whenIdle(preloadScreens);
  }
  return shell;
}
