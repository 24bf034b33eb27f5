// Checked by `tsc --noEmit` only (nothing imports this file and Vitest does not run it): every line
// under a @ts-expect-error must fail to compile, so a misspelt command, argument or settings member
// cannot pass the type check. Should one of them compile again, tsc reports the unused expectation.
import type { Settings } from '../generated/contract';
import type { Operations } from '../ops';
import type { Shell } from '../shell/shell';
import { setIn } from './controls';

export function commands(ops: Operations): Promise<unknown>[] {
  return [
    ops.call('set_autostart', { enabled: true }),
    // @ts-expect-error a command the program does not have
    ops.call('set_autostrat', { enabled: true }),
    // @ts-expect-error an argument the command does not take
    ops.call('set_autostart', { enable: true }),
    // @ts-expect-error an argument of another type
    ops.call('set_autostart', { enabled: 'yes' }),
  ];
}

export function changes(s: Settings): Settings[] {
  return [
    { ...s, closeToTray: false },
    // @ts-expect-error a member the settings do not have
    { ...s, closeToTrayy: false },
    setIn(s, 'notifications', 'dropped', false),
    // @ts-expect-error a member of a nested record that it does not have
    setIn(s, 'notifications', 'droped', false),
    // @ts-expect-error a nested record the settings do not have
    setIn(s, 'notification', 'dropped', false),
    // @ts-expect-error a member that is not a nested record
    setIn(s, 'favorites', 'length', 0),
    // @ts-expect-error a value of another type
    setIn(s, 'ping', 'kind', 'udp'),
  ];
}

// A change as the settings tabs write it: a callback from the current record to the next.
export function callbacks(save: Shell['saveSettings']): void {
  void save((c) => ({ ...c, closeToTray: true }));
  // @ts-expect-error a member the settings do not have, in a change's answer
  void save((c) => ({ ...c, closeToTrayy: true }));
  void save((c) => setIn(c, 'dns', 'autoSwitch', false));
}

export function reads(s: Settings): unknown[] {
  return [
    s.closeToTray,
    // @ts-expect-error a member the settings do not have
    s.closeToTrayy,
    s.subscription.autoUpdate,
    // @ts-expect-error a member of a nested record that it does not have
    s.subscription.autoUpdates,
  ];
}
