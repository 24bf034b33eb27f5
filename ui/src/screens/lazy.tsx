// Each screen other than home is a chunk of its own, loaded on first use and preloaded when the
// browser is idle. A failed load surfaces through the crash screen.
import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';

type Loader = () => Promise<{ default: ComponentType<any> }>;

export const screenLoaders = {
  settings: () => import('./settings'),
  routing: () => import('./routing'),
  connections: () => import('./connections'),
  logs: () => import('./logs'),
  diagnostics: () => import('./diagnostics'),
  speedDiagnosis: () => import('./speed-diagnosis'),
  dnsPicker: () => import('./dns-picker'),
  support: () => import('./support'),
} satisfies Record<string, Loader>;

export type ScreenName = keyof typeof screenLoaders;

const loaded = new Map<ScreenName, ComponentType<any>>();
const loading = new Map<ScreenName, Promise<ComponentType<any>>>();

export function loadScreen(name: ScreenName): Promise<ComponentType<any>> {
  let p = loading.get(name);
  if (!p) {
    p = screenLoaders[name]().then((m) => {
      loaded.set(name, m.default);
      return m.default;
    });
    p.catch(() => loading.delete(name));
    loading.set(name, p);
  }
  return p;
}

export function preloadScreens(): void {
  for (const name of Object.keys(screenLoaders) as ScreenName[]) loadScreen(name).catch(() => undefined);
}

// When idle, at most 3 s later; 1.5 s where idle callbacks are missing.
export function whenIdle(fn: () => void): void {
  const w = globalThis as typeof globalThis & { requestIdleCallback?: (cb: () => void, o?: { timeout: number }) => number };
  if (typeof w.requestIdleCallback === 'function') w.requestIdleCallback(fn, { timeout: 3000 });
  else setTimeout(fn, 1500);
}

export function Screen({ name, ...props }: { name: ScreenName } & Record<string, unknown>) {
  const [comp, setComp] = useState<ComponentType<any> | null>(() => loaded.get(name) ?? null);
  const [failure, setFailure] = useState<unknown>(null);
  useEffect(() => {
    if (loaded.get(name)) {
      setComp(() => loaded.get(name)!);
      return;
    }
    let live = true;
    loadScreen(name).then(
      (c) => live && setComp(() => c),
      (e) => live && setFailure(e ?? new Error('chunk')),
    );
    return () => {
      live = false;
    };
  }, [name]);
  if (failure) throw failure;
  const C = comp;
  return C ? <C {...props} /> : null;
}
