import { describe, expect, it } from 'vitest';
import type { ConnectionStatus } from '../generated/contract';
import { displayedLocation, type Displayed } from './current';

describe('displayedLocation', () => {
  interface Case {
    what: string;
    connection: Partial<ConnectionStatus>;
    selected: string | null;
    want: Displayed;
  }
  const cases: Case[] = [
    { what: 'disconnected, nothing chosen', connection: { status: 'disconnected' }, selected: null, want: { id: null, auto: true } },
    { what: 'disconnected, a choice', connection: { status: 'disconnected', nodeId: 'old' }, selected: 'b', want: { id: 'b', auto: false } },
    { what: 'connected follows the connection', connection: { status: 'connected', nodeId: 'a', auto: true }, selected: null, want: { id: 'a', auto: true } },
    { what: 'connected while another is chosen', connection: { status: 'connected', nodeId: 'a' }, selected: 'b', want: { id: 'a', auto: false } },
    { what: 'connecting to another choice', connection: { status: 'connecting', nodeId: 'a' }, selected: 'b', want: { id: 'b', auto: false } },
    { what: 'connecting to the chosen one', connection: { status: 'connecting', nodeId: 'b' }, selected: 'b', want: { id: 'b', auto: false } },
    { what: 'automatic chosen, connection not automatic', connection: { status: 'connecting', nodeId: 'a', auto: false }, selected: null, want: { id: null, auto: true } },
    { what: 'automatic on both sides', connection: { status: 'connecting', nodeId: 'a', auto: true }, selected: null, want: { id: 'a', auto: true } },
    { what: 'a choice while the connection is automatic', connection: { status: 'connecting', nodeId: 'b', auto: true }, selected: 'b', want: { id: 'b', auto: false } },
    { what: 'recovering keeps the connection', connection: { status: 'connecting', nodeId: 'a', recovering: true }, selected: 'b', want: { id: 'a', auto: false } },
    { what: 'error: its node, auto from the choice', connection: { status: 'error', nodeId: 'a', auto: true }, selected: 'b', want: { id: 'a', auto: false } },
    { what: 'error without a choice', connection: { status: 'error', nodeId: 'a' }, selected: null, want: { id: 'a', auto: true } },
    { what: 'disconnecting shows the choice', connection: { status: 'disconnecting', nodeId: 'a' }, selected: 'b', want: { id: 'b', auto: false } },
  ];
  for (const c of cases) {
    it(c.what, () => {
      expect(displayedLocation({ connection: c.connection as ConnectionStatus, settings: { selected: c.selected } })).toEqual(c.want);
    });
  }
});
