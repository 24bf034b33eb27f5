// What the onboarding dialogs share: the commands over the shell's bridge, a guard for answers that
// arrive after a dialog closed, and dialogs that outlive the screen that opened them.
import { openHosted } from '../dialogs/hosted';
import type { VNode } from 'preact';
import { useEffect, useRef } from 'preact/hooks';
import type { Operations } from '../ops';

export { useOps } from '../app/context';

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

// A dialog the frame hosts: the onboarding screen goes away as soon as the first location exists,
// which is exactly when an import's result still has something to say.
export const openDetached: (make: (close: () => void) => VNode) => () => void = openHosted;

// Reads the clipboard's text through the program; null when it holds none or cannot be read, which
// the caller says next to its field: a paste button never stays silent. The view's own clipboard
// API is not asked: WebKitGTK finds text there only under MIME types, which plain X11 programs
// (xclip, xterm) do not offer, while the program takes every text form.
export async function clipboardText(ops: Operations): Promise<string | null> {
  try {
    const text = await ops.clipboardText();
    return typeof text === 'string' && text !== '' ? text : null;
  } catch {
    return null;
  }
}
