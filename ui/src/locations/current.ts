// Which location the home screen and the list mark as current.
import type { Settings } from '../generated/contract';
import type { State } from '../shell/state';

export interface Displayed {
  id: string | null;
  auto: boolean;
}

type Conn = { status?: string | null; nodeId?: string | null; auto?: boolean; recovering?: boolean };

export function displayedLocation(s: Pick<State, 'connection'> & { settings: Pick<Settings, 'selected'> }): Displayed {
  const c = (s.connection ?? {}) as Conn;
  const selected = s.settings.selected ?? null;
  const status = c.status ?? 'disconnected';
  const connAuto = Boolean(c.auto);
  const connId = c.nodeId ?? null;
  if (status === 'connecting' && !c.recovering) {
    const differs = selected === null ? !connAuto : selected !== connId || connAuto;
    if (differs) return { id: selected, auto: selected === null };
  }
  if (status === 'connected' || status === 'connecting') return { id: connId, auto: connAuto };
  if (status === 'error') return { id: connId, auto: selected === null };
  return { id: selected, auto: selected === null };
}
