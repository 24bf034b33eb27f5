// The stack of open dialogs: only the topmost answers Escape and keeps Tab inside itself; everything
// outside it is inert while any dialog is open; focus goes back where it was when one closes.
export interface DialogEntry {
  el: HTMLElement;
  close: () => void;
  canClose: () => boolean;
  kind: string;
  returnFocus: Element | null;
}

const stack: DialogEntry[] = [];
const watchers = new Set<() => void>();
let keysInstalled: Document | null = null;

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

export function focusables(el: HTMLElement): HTMLElement[] {
  return Array.from(el.querySelectorAll<HTMLElement>(FOCUSABLE));
}

export function openDialogs(): readonly DialogEntry[] {
  return stack;
}

export function watchDialogs(fn: () => void): () => void {
  watchers.add(fn);
  return () => watchers.delete(fn);
}

function setInert(el: Element, on: boolean) {
  if (on) el.setAttribute('inert', '');
  else el.removeAttribute('inert');
}

// Elements marked data-inert-scope (the page, the navigation, the diagnostics button) and every
// dialog below the top.
function refreshInert(doc: Document) {
  const any = stack.length > 0;
  doc.querySelectorAll('[data-inert-scope]').forEach((el) => setInert(el, any));
  stack.forEach((d, i) => setInert(d.el, i !== stack.length - 1));
  for (const fn of [...watchers]) fn();
}

function onKey(e: KeyboardEvent) {
  const top = stack[stack.length - 1];
  if (!top) return;
  if (e.key === 'Escape') {
    e.preventDefault();
    e.stopPropagation();
    if (top.canClose()) top.close();
    return;
  }
  if (e.key === 'Tab') {
    const items = focusables(top.el);
    if (items.length === 0) {
      e.preventDefault();
      top.el.focus();
      return;
    }
    const doc = top.el.ownerDocument;
    const active = doc.activeElement;
    const first = items[0];
    const last = items[items.length - 1];
    const inside = active instanceof Node && top.el.contains(active);
    if (e.shiftKey && (active === first || !inside)) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && (active === last || !inside)) {
      e.preventDefault();
      first.focus();
    }
  }
}

export function pushDialog(entry: Omit<DialogEntry, 'returnFocus'>): () => void {
  const doc = entry.el.ownerDocument;
  if (keysInstalled !== doc) {
    doc.addEventListener('keydown', onKey, true);
    keysInstalled = doc;
  }
  const full: DialogEntry = { ...entry, returnFocus: doc.activeElement };
  stack.push(full);
  refreshInert(doc);
  const first = focusables(entry.el)[0];
  (first ?? entry.el).focus();
  return () => {
    const i = stack.indexOf(full);
    if (i < 0) return;
    stack.splice(i, 1);
    refreshInert(doc);
    const back = full.returnFocus as HTMLElement | null;
    if (back && typeof back.focus === 'function' && doc.contains(back)) back.focus();
  };
}
