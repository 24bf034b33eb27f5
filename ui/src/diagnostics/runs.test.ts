import { describe, expect, it } from 'vitest';
import { speedRun, startSpeed, startUdp, udpRun } from './runs';

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe('runs that outlive their dialog', () => {
  it('ignores a second UDP start while one runs', async () => {
    const answer = deferred<unknown>();
    let calls = 0;
    const op = { udpCheck: <T>(s: number) => (calls++, expect(s).toBe(20), answer.promise as Promise<T>) };
    const first = startUdp(op, () => 1_000);
    void startUdp(op, () => 2_000);
    expect(calls).toBe(1);
    expect(udpRun.get().end).toBe(21_000);
    answer.resolve({ direct: null, vpn: null, vpnError: 'not_connected' });
    await first;
    expect(udpRun.get()).toMatchObject({ end: null, error: null, report: { vpnError: 'not_connected' } });
  });

  it('joins a running speed diagnosis and listens only while it runs', async () => {
    const answer = deferred<unknown>();
    let calls = 0;
    const handlers = new Set<(p: unknown) => void>();
    const listen = (_ev: string, fn: (p: unknown) => void) => {
      handlers.add(fn);
      return () => handlers.delete(fn);
    };
    const op = { diagnoseSpeed: <T>() => (calls++, answer.promise as Promise<T>) };
    const first = startSpeed(op, listen);
    void startSpeed(op, listen);
    expect(calls).toBe(1);
    expect(handlers.size).toBe(1);
    for (const step of ['dns', 'local', 'dns']) for (const h of handlers) h({ step, done: 1, total: 7 });
    expect(speedRun.get().steps).toEqual(['dns', 'local']);
    answer.reject({ code: 'speed_diag_busy', message: '' });
    await first;
    expect(handlers.size).toBe(0);
    // A failed run keeps the steps it reached.
    expect(speedRun.get()).toMatchObject({ running: false, steps: ['dns', 'local'], error: { code: 'speed_diag_busy' } });
  });
});
