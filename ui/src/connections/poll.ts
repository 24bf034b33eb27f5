// Polling that follows the interface's visibility: nothing runs while it is hidden, and showing it
// again starts over at once.
import { useEffect, useRef, useState } from 'preact/hooks';
import { useShell } from '../app/context';

// The shell marks the root while hidden (window-visible false or the document hidden).
export function useHidden(): boolean {
  const shell = useShell();
  const [hidden, setHidden] = useState(() => shell.hidden());
  useEffect(() => {
    const check = () => setHidden(shell.hidden());
    check();
    const observer = typeof MutationObserver === 'function' ? new MutationObserver(check) : null;
    observer?.observe(document.documentElement, { attributes: true, attributeFilter: ['data-ui-hidden'] });
    document.addEventListener('visibilitychange', check);
    return () => {
      observer?.disconnect();
      document.removeEventListener('visibilitychange', check);
    };
  }, [shell]);
  return hidden;
}

// Calls `fetch`, hands its answer to `take` (failures are ignored), waits `period` and repeats,
// while `active` and visible. A run that was stopped never hands over a late answer.
export function usePoll<T>(fetch: () => Promise<T>, take: (v: T) => void, period: number, active: boolean): void {
  const hidden = useHidden();
  const f = useRef(fetch);
  const k = useRef(take);
  f.current = fetch;
  k.current = take;
  useEffect(() => {
    if (!active || hidden) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const run = async () => {
      try {
        const v = await f.current();
        if (live) k.current(v);
      } catch {
        // Silent: the last good data stays.
      }
      if (live) timer = setTimeout(run, period);
    };
    void run();
    return () => {
      live = false;
      if (timer !== null) clearTimeout(timer);
    };
  }, [active, hidden, period]);
}
