import { useEffect, useState } from 'preact/hooks';
import type { Cell } from './runs';

// The cell's record, re-rendering on each change.
export function useCell<T>(c: Cell<T>): T {
  const [v, setV] = useState(() => c.get());
  useEffect(() => {
    setV(c.get());
    return c.subscribe(() => setV(c.get()));
  }, [c]);
  return v;
}
