// What the onboarding dialogs share: the commands over the shell's bridge, a guard for answers that
// arrive after a dialog closed, and dialogs that outlive the screen that opened them.
import type { VNode } from 'preact';
import { render } from 'preact';
import { useEffect, useMemo, useRef } from 'preact/hooks';
import { ShellContext, useShell } from '../app/context';
import { makeOps, type Operations } from '../ops';
import type { Shell } from '../shell/shell';

export function useOps(): Operations {
  const shell = useShell();
  return useMemo(() => makeOps(() => shell.bridge), [shell]);
}

// False once the component is gone: a late answer must not touch it.
export function useMounted(): { current: boolean } {
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}

// A dialog mounted on a root of its own. The onboarding screen goes away as soon as the first
// location exists, which is exactly when an import's result still has something to say.
export function openDetached(shell: Shell, make: (close: () => void) => VNode): () => void {
  const host = document.createElement('div');
  host.setAttribute('data-detached', '');
  document.body.appendChild(host);
  let open = true;
  const close = () => {
    if (!open) return;
    open = false;
    render(null, host);
    host.remove();
  };
  render(<ShellContext.Provider value={shell}>{make(close)}</ShellContext.Provider>, host);
  return close;
}

// Reads the clipboard's text; a refusal (or a view without clipboard access) reads as nothing.
export async function clipboardText(): Promise<string | null> {
  try {
    const text = await navigator.clipboard?.readText();
    return typeof text === 'string' && text !== '' ? text : null;
  } catch {
    return null;
  }
}
