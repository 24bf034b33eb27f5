import { describe, expect, it } from 'vitest';
import { createLogList, LOG_LIMIT, type Timers } from './logs';

function manualTimers() {
  const due: { fn: () => void; id: number }[] = [];
  let next = 1;
  const timers: Timers = {
    setTimeout: (fn) => {
      const id = next++;
      due.push({ fn, id });
      return id;
    },
    clearTimeout: (id) => {
      const i = due.findIndex((d) => d.id === id);
      if (i >= 0) due.splice(i, 1);
    },
  };
  return { timers, fire: () => due.splice(0).forEach((d) => d.fn()), count: () => due.length };
}

const line = (i: number, text = `line ${i}`) => ({ ts: 1000 + i, source: 'core', text });

describe('log list', () => {
  it('a line delivered by event and by get_logs is listed once', () => {
    const t = manualTimers();
    const logs = createLogList(t.timers);
    logs.push(line(1));
    logs.push(line(2));
    logs.replace([line(0), line(1)]);
    t.fire();
    expect(logs.entries().map((e) => e.text)).toEqual(['line 0', 'line 1', 'line 2']);
    // Same text at another time, or from another source, is another line.
    logs.push({ ...line(2), source: 'app' });
    logs.push({ ...line(2), ts: 5 });
    t.fire();
    expect(logs.entries().length).toBe(5);
  });

  it('numbers in order and keeps the last 1000', () => {
    const t = manualTimers();
    const logs = createLogList(t.timers);
    logs.replace(Array.from({ length: LOG_LIMIT + 5 }, (_, i) => line(i)));
    expect(logs.entries().length).toBe(LOG_LIMIT);
    expect(logs.entries()[0].text).toBe('line 5');
    logs.push(line(9999));
    t.fire();
    const e = logs.entries();
    expect(e.length).toBe(LOG_LIMIT);
    expect(e[e.length - 1].seq).toBeGreaterThan(e[e.length - 2].seq);
  });

  it('does not flush while held', () => {
    const t = manualTimers();
    const logs = createLogList(t.timers);
    logs.setHeld(true);
    logs.push(line(1));
    expect(t.count()).toBe(0);
    logs.setHeld(false);
    expect(t.count()).toBe(1);
    t.fire();
    expect(logs.entries().length).toBe(1);
  });
});
