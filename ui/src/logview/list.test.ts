import { describe, expect, it } from 'vitest';
import { createLogList, type Timers } from '../shell/logs';
import { dropOlderThan } from './list';

const manual: Timers = { setTimeout: () => 1, clearTimeout: () => undefined };

describe('clearing the log', () => {
  it('drops shown and pending lines older than the clear, keeps newer ones', () => {
    const list = createLogList(manual);
    list.replace([
      { ts: 100, source: 'app', text: 'old shown' },
      { ts: 300, source: 'app', text: 'new shown' },
    ]);
    list.push({ ts: 150, source: 'xray', text: 'old pending' });
    list.push({ ts: 250, source: 'xray', text: 'new pending' });
    dropOlderThan(list, 200);
    expect(list.entries().map((e) => e.text)).toEqual(['new shown']);
    expect(list.pending().map((e) => e.text)).toEqual(['new pending']);
    list.flush();
    expect(list.entries().map((e) => e.text)).toEqual(['new shown', 'new pending']);
  });
});
