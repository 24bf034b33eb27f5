import { describe, expect, it } from 'vitest';
import { createStore } from './store';

describe('store', () => {
  it('merges shallowly and tells every subscriber', () => {
    const store = createStore({ a: 1, b: { x: 1 }, traffic: null as null | number });
    const seen: number[] = [];
    const off = store.subscribe((s) => seen.push(s.a));
    store.set({ a: 2 });
    expect(store.get()).toEqual({ a: 2, b: { x: 1 }, traffic: null });
    off();
    store.set({ a: 3 });
    expect(seen).toEqual([2]);
  });
});
