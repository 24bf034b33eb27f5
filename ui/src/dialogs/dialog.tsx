import type { ComponentChildren } from 'preact';
import { createPortal } from 'preact/compat';
import { useEffect, useRef } from 'preact/hooks';
import { pushDialog } from './stack';

export interface DialogProps {
  kind: string;
  title: string;
  onClose: () => void;
  // While false, Escape and the backdrop do nothing (an install in progress, say).
  closable?: boolean;
  wide?: boolean;
  children?: ComponentChildren;
}

function layer(): HTMLElement {
  let el = document.getElementById('dialogs');
  if (!el) {
    el = document.createElement('div');
    el.id = 'dialogs';
    document.body.appendChild(el);
  }
  return el;
}

export function Dialog(p: DialogProps) {
  const box = useRef<HTMLDivElement>(null);
  const props = useRef(p);
  props.current = p;
  useEffect(() => {
    if (!box.current) return;
    return pushDialog({
      el: box.current,
      kind: p.kind,
      close: () => props.current.onClose(),
      canClose: () => props.current.closable !== false,
    });
  }, []);
  return createPortal(
    <div
      class="backdrop"
      data-dialog={p.kind}
      onClick={(e) => {
        if (e.target === e.currentTarget && p.closable !== false) p.onClose();
      }}
    >
      <div ref={box} class={p.wide ? 'dialog wide' : 'dialog'} role="dialog" aria-modal="true" aria-label={p.title} tabIndex={-1}>
        <h2 class="dialog-title">{p.title}</h2>
        {p.children}
      </div>
    </div>,
    layer(),
  );
}
