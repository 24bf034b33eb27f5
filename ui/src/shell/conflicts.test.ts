import { describe, expect, it } from 'vitest';
import { conflictSignature, createConflictCheck } from './conflicts';
import type { Conflicts } from './state';
import { opsOver } from '../testing/fake-bridge';

const tick = () => new Promise((r) => setTimeout(r, 0));
const last = <T,>(a: T[]): T => a[a.length - 1];

function harness(reports: unknown[]) {
  const calls: { cmd: string; args?: Record<string, unknown> }[] = [];
  const shown: (Conflicts | null)[] = [];
  let resolveAnswer: unknown = { killed: [], failed: [], proxyDisabled: false };
  const check = createConflictCheck({
    ops: opsOver(async (cmd, args) => {
      calls.push({ cmd, args });
      if (cmd === 'detect_conflicts') {
        const r = reports.shift();
        if (r instanceof Error) throw r;
        return r;
      }
      if (resolveAnswer instanceof Error) throw resolveAnswer;
      return resolveAnswer;
    }),
    show: (c) => shown.push(c),
  });
  return { check, calls, shown, setResolve: (v: unknown) => (resolveAnswer = v) };
}

const setA = { processes: [{ pid: 7, name: 'Other.exe' }, { pid: 3, name: 'alpha.exe' }], foreignProxy: '127.0.0.1:8080' };
const setAReordered = { processes: [{ pid: 9, name: 'ALPHA.exe' }, { pid: 11, name: 'other.EXE' }], foreignProxy: '127.0.0.1:8080' };
const setB = { processes: [{ pid: 5, name: 'third.exe' }], foreignProxy: null };

describe('conflict signature', () => {
  it('lower-cases and sorts the names, then adds the proxy', () => {
    expect(conflictSignature({ processes: setA.processes, proxy: setA.foreignProxy })).toBe('alpha.exe|other.exe|127.0.0.1:8080');
    expect(conflictSignature({ processes: setB.processes, proxy: null })).toBe('third.exe|');
  });
});

describe('conflict check', () => {
  it('skipping the same set twice asks once; a different set asks again', async () => {
    const h = harness([setA, setAReordered, setB]);
    const first = h.check.run();
    await tick();
    expect(last(h.shown)).toEqual({ processes: setA.processes, proxy: setA.foreignProxy });
    h.check.skip();
    expect(await first).toBe(true);
    const shownBefore = h.shown.length;
    expect(await h.check.run()).toBe(true);
    expect(h.shown.length).toBe(shownBefore);
    const third = h.check.run();
    await tick();
    expect(last(h.shown)).toEqual({ processes: setB.processes, proxy: null });
    h.check.skip();
    expect(await third).toBe(true);
  });

  it('closing any other way cancels the connect and remembers nothing', async () => {
    const h = harness([setA, setA]);
    const first = h.check.run();
    await tick();
    h.check.cancel();
    expect(await first).toBe(false);
    const second = h.check.run();
    await tick();
    expect(h.shown.filter((s) => s !== null).length).toBe(2);
    h.check.cancel();
    expect(await second).toBe(false);
  });

  it('concurrent callers share one run', async () => {
    const h = harness([setA]);
    const a = h.check.run();
    const b = h.check.run();
    await tick();
    h.check.skip();
    expect(await Promise.all([a, b])).toEqual([true, true]);
    expect(h.calls.filter((c) => c.cmd === 'detect_conflicts').length).toBe(1);
  });

  it('nothing found, or a failed detection, proceeds without asking', async () => {
    const h = harness([{ processes: [], foreignProxy: null }, new Error('scan')]);
    expect(await h.check.run()).toBe(true);
    expect(await h.check.run()).toBe(true);
    expect(h.shown).toEqual([]);
  });

  it('ending the programs sends every pid and the proxy switch; failures keep the dialog', async () => {
    const h = harness([setA, setA]);
    const run = h.check.run();
    await tick();
    h.setResolve({ killed: ['alpha.exe'], failed: [['Other.exe', 'access denied']], proxyDisabled: true });
    expect(await h.check.kill()).toEqual(['Other.exe']);
    expect(last(h.calls)).toEqual({ cmd: 'resolve_conflicts', args: { kill: [7, 3], disableProxy: true } });
    expect(last(h.shown)).not.toBeNull();
    h.setResolve(new Error('boom'));
    await expect(h.check.kill()).rejects.toThrow('boom');
    h.setResolve({ killed: ['Other.exe'], failed: [], proxyDisabled: false });
    expect(await h.check.kill()).toEqual([]);
    expect(await run).toBe(true);
    expect(last(h.shown)).toBeNull();
    // Remembered: the same set does not ask again.
    expect(await h.check.run()).toBe(true);
  });
});
