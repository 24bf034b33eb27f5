// The home screen: power button, status and stage, the result panel, the choosers, the update
// badge and the announcements.
import { useState } from 'preact/hooks';
import type { Route } from '../frame/title-bar';
import { useLang, usePick, useShell, useVisibleInterval } from '../app/context';
import { Screen } from '../screens/lazy';
import { displayedLocation } from '../locations/current';
import { displayName } from '../locations/title';
import { formatDuration } from '../format/figures';
import type { Json, State } from '../shell/state';
import { powerAction, stageText, statusKey, statusOf, underButton, type ConnectionView } from './logic';
import { TopLine } from './top-line';
import { ResultPanel } from './panels';
import { Choosers } from './choosers';
import { Glyph } from './glyphs';
import { CountryFlag } from '../locations/flag';
import '../styles/home.css';

export interface HomeProps {
  compact: boolean;
  go: (route: Route) => void;
  // Compact layout: the location button opens the locations as a dialog.
  openLocations: () => void;
}

type Shown = Pick<State, 'connection' | 'settings' | 'profile'>;

interface NodeLite {
  id: string;
  name: string;
  country?: string | null;
}

function nodeOf(s: Shown, id: string | null): NodeLite | null {
  if (!id) return null;
  const nodes = (s.profile as { nodes?: Json[] } | null)?.nodes;
  const n = Array.isArray(nodes) ? nodes.find((x) => x && x.id === id) : undefined;
  return n ? (n as unknown as NodeLite) : null;
}

// The chosen location as one line: automatic (with its pick once known) or a location.
function locationLine(s: Shown, t: (k: string, v?: Record<string, string | number>) => string): { text: string; country: string | null } {
  const d = displayedLocation(s);
  const node = nodeOf(s, d.id);
  if (d.auto) {
    if (!node) return { text: t('home.autoPick'), country: null };
    return { text: t('home.autoPicked', { name: displayName(node.name, t) }), country: node.country ?? null };
  }
  if (!node) return { text: t('home.autoPick'), country: null };
  return { text: displayName(node.name, t), country: node.country ?? null };
}

function Since({ since }: { since: number | null | undefined }) {
  const [now, setNow] = useState(() => Date.now());
  useVisibleInterval(() => setNow(Date.now()), 1000);
  const seconds = typeof since === 'number' ? Math.max(0, (now - since) / 1000) : 0;
  return (
    <span class="home-time mono" data-time>
      {formatDuration(seconds)}
    </span>
  );
}

function PowerButton({ c }: { c: ConnectionView }) {
  const shell = useShell();
  const { t } = shell.texts;
  const [stopping, setStopping] = useState(false);
  const action = powerAction(c);
  const press = () => {
    // Failures of these two arrive with the `connection` event.
    if (action === 'disconnect') {
      setStopping(true);
      shell.ops
        .disconnect()
        .catch(() => undefined)
        .finally(() => setStopping(false));
    } else {
      shell.connect().catch(() => undefined);
    }
  };
  const label = t(action === 'disconnect' ? (statusOf(c) === 'connecting' ? 'home.cancel' : 'home.disconnect') : 'home.connect');
  return (
    <button
      class="power"
      data-power={statusOf(c)}
      data-recovering={c.recovering ? '' : undefined}
      data-probe-failed={c.probeFailed ? '' : undefined}
      data-action={action}
      disabled={stopping}
      aria-label={label}
      title={label}
      onClick={press}
    >
      <span class="power-ring" aria-hidden="true" />
      <span class="power-core">
        <Glyph name="power" size={44} />
      </span>
    </button>
  );
}

export function Home({ compact, go, openLocations }: HomeProps) {
  const shell = useShell();
  const s = usePick('connection', 'settings', 'profile');
  useLang();
  const [speedOpen, setSpeedOpen] = useState(false);
  if (!s) return null;
  const { t } = shell.texts;
  const c = (s.connection ?? {}) as ConnectionView;
  const status = statusOf(c);
  const tone = statusKey(c).slice('status.'.length);
  const stage = stageText(c, shell.texts);
  const under = underButton(c);
  const loc = locationLine(s, t);
  const openSpeed = () => setSpeedOpen(true);
  return (
    <div class="home" data-screen="home" data-layout={compact ? 'compact' : 'full'} data-status={status} data-tone={tone}>
      <TopLine />
      <div class="home-hero">
        {compact ? (
          <h1 class="home-status-big" data-status-line>
            {t(statusKey(c))}
          </h1>
        ) : (
          <div class="home-chip" data-status-line>
            <span class="chip-dot" aria-hidden="true" />
            {t(statusKey(c))}
          </div>
        )}
        {!compact && (
          <div class="home-location" data-location-line>
            {loc.country && <CountryFlag class="cc" code={loc.country} />}
            <span class="loc-text">{loc.text}</span>
          </div>
        )}
        <PowerButton c={c} />
        <div class="home-under" data-under>
          {under === 'time' ? <Since since={c.since} /> : <span>{t(under)}</span>}
        </div>
        <div class="home-stage" data-stage-line>
          {stage ?? ''}
        </div>
      </div>
      <div class="home-result">
        <ResultPanel openLocations={openLocations} openSpeed={openSpeed} />
      </div>
      {compact && (
        <button class="home-location-button" data-location-button onClick={openLocations}>
          {loc.country ? <CountryFlag class="cc" code={loc.country} /> : <Glyph name="pin" size={16} />}
          <span class="loc-text">{loc.text}</span>
          <span class="loc-change">{t('home.changeLocation')}</span>
        </button>
      )}
      <Choosers go={go} />
      {/* The screen is a dialog of its own. */}
      {speedOpen && <Screen name="speedDiagnosis" close={() => setSpeedOpen(false)} go={go} openLocations={openLocations} />}
    </div>
  );
}
