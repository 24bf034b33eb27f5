// Dialogs that outlive the screen that opened them (onboarding leaves as soon as the first location
// exists, while its import dialog still shows the result). The frame renders them, inside the crash
// boundary.
import type { VNode } from 'preact';
import { useEffect, useState } from 'preact/hooks';

let next = 1;
let open: { id: number; node: VNode }[] = [];
const listeners = new Set<() => void>();

const changed = () => listeners.forEach((l) => l());

// Answers the function that closes it.
export function openHosted(make: (close: () => void) => VNode): () => void {
  const id = next++;
  const close = () => {
    open = open.filter((d) => d.id !== id);
    changed();
  };
  open = [...open, { id, node: make(close) }];
  changed();
  return close;
}

export function HostedDialogs() {
  const [list, setList] = useState(open);
  useEffect(() => {
    const on = () => setList(open);
    listeners.add(on);
    on();
    return () => void listeners.delete(on);
  }, []);
  return (
    <>
      {list.map((d) => (
        <div key={d.id} data-hosted>
          {d.node}
        </div>
      ))}
    </>
  );
}
