// Under the power button, exactly one of: the probe-failed warning, the live figures of a
// connection, the error panel, or the service health of a disconnected TUN setup.
import { useEffect, useRef, useState } from 'preact/hooks';
import { usePick, useShell, useTraffic } from '../app/context';
import { errorText, asCommandError } from '../shell/error-text';
import { isLinux } from '../platform';
import { formatRate, maskIp } from '../format/figures';
import type { State } from '../shell/state';
import {
  errorActions,
  panelOf,
  probeFailedTexts,
  serviceHealth,
  type ConnectionView,
} from './logic';
import { Glyph } from './glyphs';
import { CountryFlag } from '../locations/flag';

// What the panels read.
type Shown = Pick<State, 'connection' | 'settings' | 'service' | 'adminRelaunch'>;

export interface PanelProps {
  openLocations: () => void;
  openSpeed: () => void;
}

function ProbeFailedPanel({ c, openLocations, openSpeed }: { c: ConnectionView; openLocations: () => void; openSpeed: () => void }) {
  const shell = useShell();
  const { t } = shell.texts;
  const v = probeFailedTexts(c, shell.texts);
  return (
    <div class="home-panel warn-panel" data-panel="probeFailed" role="status">
      <div class="panel-head">
        <Glyph name="warn" size={18} />
        <p class="panel-title">{v.title}</p>
      </div>
      {v.detail && <p class="panel-detail">{v.detail}</p>}
      <div class="panel-actions">
        <button class="ghost" onClick={openLocations}>
          {t('home.changeLocation')}
        </button>
        <button class="ghost" onClick={openSpeed}>
          {t('speed.open')}
        </button>
      </div>
    </div>
  );
}

// Rates change every second: only this part listens to them.
function Rates() {
  const shell = useShell();
  const traffic = useTraffic() as { up?: number; down?: number } | null;
  const lang = shell.texts.lang();
  const { t } = shell.texts;
  return (
    <>
      <div class="stat" data-stat="down">
        <span class="stat-label">
          <Glyph name="down" size={14} />
          {t('home.download')}
        </span>
        <span class="stat-value mono">{formatRate(traffic?.down ?? 0, lang)}</span>
      </div>
      <div class="stat" data-stat="up">
        <span class="stat-label">
          <Glyph name="up" size={14} />
          {t('home.upload')}
        </span>
        <span class="stat-value mono">{formatRate(traffic?.up ?? 0, lang)}</span>
      </div>
    </>
  );
}

function ExitAddress({ c, hidden }: { c: ConnectionView; hidden: boolean }) {
  const shell = useShell();
  const { t } = shell.texts;
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const ip = c.exit?.ip ?? null;
  const country = c.exit?.countryCode ?? null;
  const copy = async () => {
    if (!ip) return;
    try {
      await navigator.clipboard.writeText(ip);
    } catch {
      return;
    }
    setCopied(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), 1200);
  };
  const toggle = () => void shell.saveSettingsToast((cur) => ({ ...cur, hideIp: !hidden }));
  return (
    <div class="stat exit" data-stat="exit">
      <span class="stat-label">
        <Glyph name="pin" size={14} />
        {t('home.exitIp')}
      </span>
      <span class="exit-line">
        {ip ? (
          <button class="exit-copy mono" title={t('home.ipCopy')} data-copied={copied ? '' : undefined} onClick={copy}>
            {country && <CountryFlag class="cc" code={country} />}
            <span class="ip" data-ip>
              {hidden ? maskIp(ip) : ip}
            </span>
            <Glyph name={copied ? 'check' : 'copy'} size={14} />
          </button>
        ) : (
          <span class="dim loading-text">{t('home.ipLoading')}</span>
        )}
        <button class="icon-toggle" data-hide-ip title={t(hidden ? 'home.ipShow' : 'home.ipHide')} aria-label={t(hidden ? 'home.ipShow' : 'home.ipHide')} onClick={toggle}>
          <Glyph name={hidden ? 'eyeOff' : 'eye'} size={15} />
        </button>
      </span>
    </div>
  );
}

function ConnectedPanel({ s, openSpeed }: { s: Shown; openSpeed: () => void }) {
  const shell = useShell();
  const { t } = shell.texts;
  const c = s.connection as ConnectionView;
  const delay =
    typeof c.delayMs === 'number' ? (
      <span class="stat-value mono">{t('tip.ms', { ms: c.delayMs })}</span>
    ) : c.probeFailed ? (
      <span class="stat-value mono">—</span>
    ) : (
      <span class="stat-value">
        <span class="home-spinner" aria-hidden="true" />
      </span>
    );
  return (
    <div class="home-panel home-stats-panel" data-panel="connected">
      <div class="stats">
        <Rates />
        <div class="stat" data-stat="delay">
          <span class="stat-label">
            <Glyph name="pulse" size={14} />
            {t('home.delay')}
          </span>
          {delay}
        </div>
        <ExitAddress c={c} hidden={!!s.settings?.hideIp} />
      </div>
      <button class="home-link-button speed-link" onClick={openSpeed}>
        <Glyph name="gauge" size={15} />
        {t('speed.open')}
      </button>
    </div>
  );
}

function ErrorPanel({ s }: { s: Shown }) {
  const shell = useShell();
  const { t } = shell.texts;
  const c = s.connection as ConnectionView;
  const linux = isLinux();
  const v = errorText(shell.texts, c.error);
  const acts = errorActions(c, s.settings, { linux, serviceInstalled: !!s.service?.installed, adminRelaunch: !!s.adminRelaunch });
  const [busy, setBusy] = useState(false);
  const install = async () => {
    setBusy(true);
    try {
      const answer = await shell.ops.installService();
      shell.store?.set({ service: serviceStateFrom(answer) });
      await shell.ops.connect().catch(() => undefined);
    } catch (e) {
      if (asCommandError(e)?.code !== 'elevation_cancelled') shell.showError(e);
    } finally {
      setBusy(false);
    }
  };
  const relaunch = () => shell.ops.relaunchAsAdmin(true).catch((e) => shell.showError(e));
  return (
    <div class="home-panel error-panel" data-panel="error" role="alert">
      <div class="panel-head">
        <Glyph name="warn" size={18} />
        <p class="panel-title">{v.text}</p>
      </div>
      {v.hint && <p class="panel-detail">{v.hint}</p>}
      {acts.killSwitchNote && <p class="panel-detail ks">{t(acts.killSwitchNote)}</p>}
      {v.detail && (
        <details class="error-detail">
          <summary>{t('error.details')}</summary>
          <pre data-selectable>{v.detail}</pre>
        </details>
      )}
      {(acts.restoreInternet || acts.installService || acts.relaunchAsAdmin) && (
        <div class="panel-actions">
          {acts.restoreInternet && (
            <button class="ghost" data-action="restore" onClick={() => void shell.ops.disconnect().catch(() => undefined)}>
              {t('error.restoreInternet')}
            </button>
          )}
          {acts.installService && (
            <button class="ghost" data-action="install-service" disabled={busy} onClick={install}>
              {t('error.needs_admin.service')}
            </button>
          )}
          {acts.relaunchAsAdmin && (
            <button class="ghost" data-action="relaunch" onClick={relaunch}>
              {t('error.needs_admin.action')}
            </button>
          )}
        </div>
      )}
    </div>
  );
}

// The program answers an install with the service's state when it has one; otherwise it was just
// installed and started.
function serviceStateFrom(answer: unknown): State['service'] {
  const r = answer as { installed?: unknown; running?: unknown } | null;
  if (r && typeof r.installed === 'boolean' && typeof r.running === 'boolean') return { installed: r.installed, running: r.running };
  return { installed: true, running: true };
}

function ServicePanel({ s }: { s: Shown }) {
  const shell = useShell();
  const { t, variant } = shell.texts;
  const linux = isLinux();
  const [answer, setAnswer] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  // Only the latest check's answer counts: an older one may describe the service before a change.
  const generation = useRef(0);
  const check = () => {
    const gen = ++generation.current;
    return shell.ops.serviceCheck().then(
      (a) => gen === generation.current && setAnswer(a),
      () => gen === generation.current && setAnswer(null),
    );
  };
  const installed = !!s.service?.installed;
  const running = !!s.service?.running;
  useEffect(() => {
    void check();
  }, [s.settings?.mode, s.settings?.useService, installed, running]);
  const view = serviceHealth(answer, linux);
  if (!view) return null;
  const repair = async () => {
    setBusy(true);
    try {
      const a = await shell.ops.installService();
      shell.store?.set({ service: serviceStateFrom(a) });
      await check();
    } catch (e) {
      if (asCommandError(e)?.code !== 'elevation_cancelled') shell.showError(e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="home-panel warn-panel" data-panel="service" data-health={String(answer)}>
      <div class="panel-head">
        <Glyph name="shield" size={18} />
        <p class="panel-title">{t(variant(view.text))}</p>
      </div>
      {view.repair && (
        <div class="panel-actions">
          <button class="ghost" data-action="repair" disabled={busy} onClick={repair}>
            {t(view.repair)}
          </button>
        </div>
      )}
    </div>
  );
}

export function ResultPanel({ openLocations, openSpeed }: PanelProps) {
  const s = usePick('connection', 'settings', 'service', 'adminRelaunch');
  if (!s) return null;
  const c = s.connection as ConnectionView;
  switch (panelOf(c, s.settings ?? {})) {
    case 'probeFailed':
      return <ProbeFailedPanel c={c} openLocations={openLocations} openSpeed={openSpeed} />;
    case 'connected':
      return <ConnectedPanel s={s} openSpeed={openSpeed} />;
    case 'error':
      return <ErrorPanel s={s} />;
    case 'service':
      return <ServicePanel s={s} />;
    default:
      return null;
  }
}
