// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import { render } from 'preact';
import { ShellContext, useLogs, useQuiet, useTraffic } from './context';
import { createStore } from '../shell/store';
import { createLogList } from '../shell/logs';
import type { Shell } from '../shell/shell';

const frames = async () => {
  for (let i = 0; i < 4; i++) await new Promise((r) => setTimeout(r, 20));
};

function Down() {
  const t = useTraffic() as { down?: number } | null;
  return <span>{t?.down ?? 'none'}</span>;
}

function Lines() {
  return <span>{useLogs().length}</span>;
}

function Status() {
  const q = useQuiet() as { status?: string } | null;
  return <span>{q?.status ?? 'none'}</span>;
}

describe('store hooks', () => {
  // A change that lands after the first render but before the effects run is still shown.
  it.each([
    ['traffic', () => <Down />, { traffic: { down: 7 } }, '7'],
    ['quiet', () => <Status />, { status: 'connected' }, 'connected'],
  ])('%s: shows a change made between mount and subscription', async (_name, view, change, shown) => {
    document.body.innerHTML = '<div id="root"></div>';
    const mount = document.getElementById('root')!;
    const store = createStore<Record<string, unknown>>({ traffic: null, status: 'disconnected' });
    render(<ShellContext.Provider value={{ store } as unknown as Shell}>{view()}</ShellContext.Provider>, mount);
    store.set(change);
    await frames();
    expect(mount.textContent).toBe(shown);
    render(null, mount);
  });

  it('logs: shows lines flushed between mount and subscription', async () => {
    document.body.innerHTML = '<div id="root"></div>';
    const mount = document.getElementById('root')!;
    const logs = createLogList();
    render(<ShellContext.Provider value={{ logs } as unknown as Shell}><Lines /></ShellContext.Provider>, mount);
    logs.push({ ts: 1, source: 'app', text: 'hello' });
    logs.flush();
    await frames();
    expect(mount.textContent).toBe('1');
    render(null, mount);
  });
});
