// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import { render } from 'preact';
import { ShellContext, useLogs, usePick, useStore, useTraffic } from './context';
import { createStore } from '../shell/store';
import { createLogList } from '../shell/logs';
import type { Shell } from '../shell/shell';
import { stateFromSnapshot, type State } from '../shell/state';
import { snapshot } from '../testing/fake-bridge';
import type { ConnectionStatus, Snapshot, TrafficRate } from '../generated/contract';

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
  const status = useStore((s) => (s as unknown as { status?: string }).status);
  return <span>{status ?? 'none'}</span>;
}

describe('store hooks', () => {
  // A change that lands after the first render but before the effects run is still shown.
  it.each([
    ['traffic', () => <Down />, { traffic: { down: 7 } }, '7'],
    ['selected', () => <Status />, { status: 'connected' }, 'connected'],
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

// Renders per component, counted by the components themselves.
const renders = { gameMode: 0, connection: 0, pick: 0 };

function GameMode() {
  renders.gameMode += 1;
  const on = useStore((s) => s.settings.gameMode !== false);
  return <i>{String(on)}</i>;
}

function Connection() {
  renders.connection += 1;
  const status = useStore((s) => s.connection.status);
  return <b>{status}</b>;
}

function Picked() {
  renders.pick += 1;
  const s = usePick('pinging', 'elevated');
  return <u>{s ? `${s.pinging.length} ${s.elevated}` : ''}</u>;
}

describe('store slices', () => {
  type Change = (s: State) => Partial<State>;
  const cases: { name: string; change: Change; rendered: (keyof typeof renders)[]; shown: string }[] = [
    { name: 'the quiet flag', change: (s) => ({ settings: { ...s.settings, gameMode: false } }), rendered: ['gameMode'], shown: 'falsedisconnected0 false' },
    { name: 'the connection', change: () => ({ connection: { status: 'connected' } as ConnectionStatus }), rendered: ['connection'], shown: 'trueconnected0 false' },
    { name: 'traffic', change: () => ({ traffic: { down: 1, up: 2 } as TrafficRate }), rendered: [], shown: 'truedisconnected0 false' },
    // A new settings record with the flag as it was.
    { name: 'another setting', change: (s) => ({ settings: { ...s.settings, language: 'en' } }), rendered: [], shown: 'truedisconnected0 false' },
    { name: 'a picked member', change: () => ({ pinging: ['a'] }), rendered: ['pick'], shown: 'truedisconnected1 false' },
    // The picked members are the same values in a new record.
    { name: 'a member not picked', change: () => ({ autostart: true }), rendered: [], shown: 'truedisconnected0 false' },
  ];
  it.each(cases)('a change of $name re-renders only its readers', async ({ change, rendered, shown }) => {
    document.body.innerHTML = '<div id="root"></div>';
    const mount = document.getElementById('root')!;
    const store = createStore(stateFromSnapshot(snapshot({ settings: { gameMode: true } }) as unknown as Snapshot, null));
    render(
      <ShellContext.Provider value={{ store } as unknown as Shell}>
        <GameMode />
        <Connection />
        <Picked />
      </ShellContext.Provider>,
      mount,
    );
    await frames();
    const before = { ...renders };
    store.set(change(store.get()));
    await frames();
    for (const k of Object.keys(renders) as (keyof typeof renders)[]) {
      expect(renders[k] - before[k], k).toBe(rendered.includes(k) ? 1 : 0);
    }
    expect(mount.textContent).toBe(shown);
    render(null, mount);
  });
});
