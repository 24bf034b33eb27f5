// The mode tab: the routing mode, the service presets and the two switches, each saved at once.
import { useEffect, useRef, useState } from 'preact/hooks';
import { useShell } from '../app/context';
import { ErrorBox } from '../dialogs/error-box';
import type { RouteOptions, Settings } from '../generated/contract';
import { Mark, Switch } from './controls';
import { PRESETS, PRESET_MODES, presetOn, togglePreset, type Preset } from './presets';

export const MODES = ['panel', 'smart', 'global', 'blocked_only', 'games', 'games_media'] as const;

// A keyboard choice is saved this long after the last arrow key.
export const KEY_HOLD_MS = 700;

type Mode = RouteOptions['mode'];
const routeOf = (s: Settings): Partial<RouteOptions> => s.route ?? {};
const proxyOf = (s: Settings): string[] => {
  const v = routeOf(s).customProxy;
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
};

function withRoute(cur: Settings, change: Partial<RouteOptions>): Settings {
  return { ...cur, route: { ...cur.route, ...change } };
}

function ModeChooser({ settings }: { settings: Settings }) {
  const shell = useShell();
  const t = shell.texts.t;
  const stored: Mode = routeOf(settings).mode ?? 'panel';
  const [held, setHeld] = useState<Mode | null>(null);
  const [error, setError] = useState<unknown>(null);
  const heldRef = useRef<Mode | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const storedRef = useRef(stored);
  storedRef.current = stored;
  const group = useRef<HTMLDivElement>(null);

  const save = (mode: Mode) => {
    if (mode === storedRef.current) return;
    setError(null);
    shell.saveSettings((cur) => withRoute(cur, { mode })).catch((e) => setError(e));
  };
  const flush = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    const m = heldRef.current;
    heldRef.current = null;
    setHeld(null);
    if (m !== null) save(m);
  };
  const hold = (mode: Mode) => {
    heldRef.current = mode;
    setHeld(mode);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(flush, KEY_HOLD_MS);
  };
  // Leaving the screen saves a held choice.
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
      const m = heldRef.current;
      heldRef.current = null;
      if (m !== null && m !== storedRef.current)
        shell.saveSettingsToast((cur) => withRoute(cur, { mode: m }));
    },
    [],
  );

  const shown = held ?? stored;
  const onKey = (e: KeyboardEvent) => {
    const step = e.key === 'ArrowDown' || e.key === 'ArrowRight' ? 1 : e.key === 'ArrowUp' || e.key === 'ArrowLeft' ? -1 : 0;
    if (!step) return;
    e.preventDefault();
    const i = Math.max(0, MODES.indexOf(shown));
    const next = MODES[(i + step + MODES.length) % MODES.length];
    hold(next);
    (group.current?.querySelector(`[data-mode="${next}"]`) as HTMLElement | null)?.focus();
  };
  return (
    <section class="rt-section">
      <div class="rt-section-head">
        <h2>{t('routing.modeTitle')}</h2>
        <span class="dim">{t('routing.immediate')}</span>
      </div>
      <div
        ref={group}
        class="rt-modes"
        role="radiogroup"
        aria-label={t('routing.modeTitle')}
        onKeyDown={onKey}
        onFocusOut={(e) => {
          const to = e.relatedTarget as Node | null;
          if (!to || !group.current?.contains(to)) flush();
        }}
      >
        {MODES.map((m) => (
          <button
            type="button"
            key={m}
            class="rt-mode"
            role="radio"
            data-mode={m}
            aria-checked={shown === m}
            tabIndex={shown === m ? 0 : -1}
            onClick={(e) => {
              // Enter or space on the focused option is a keyboard choice.
              if ((e as MouseEvent).detail === 0) hold(m);
              else {
                if (timer.current) clearTimeout(timer.current);
                heldRef.current = null;
                setHeld(null);
                save(m);
              }
            }}
          >
            <span class="rt-radio" aria-hidden="true" />
            <span class="rt-mode-text">
              <span class="rt-mode-name">{t('routing.' + m)}</span>
              <span class="rt-mode-hint">{t('routing.' + m + '.hint')}</span>
            </span>
          </button>
        ))}
      </div>
      <ErrorBox error={error} />
    </section>
  );
}

function Presets({ settings, draft }: { settings: Settings; draft: boolean }) {
  const shell = useShell();
  const t = shell.texts.t;
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<unknown>(null);
  const proxy = proxyOf(settings);
  const toggle = async (p: Preset) => {
    const on = !presetOn(p, proxy);
    setBusy(p.id);
    setError(null);
    try {
      await shell.saveSettings((cur) => withRoute(cur, { customProxy: togglePreset(p, on, proxyOf(cur)) }));
    } catch (e) {
      setError(e);
    } finally {
      setBusy(null);
    }
  };
  return (
    <section class="rt-section" data-section="services">
      <div class="rt-section-head">
        <h2>{t('routing.services')}</h2>
      </div>
      <p class="rt-hint">{t('routing.services.hint')}</p>
      {draft && <p class="rt-note warn">{t('routing.services.draft')}</p>}
      <div class="rt-presets">
        {PRESETS.map((p) => (
          <Switch
            key={p.id}
            name={p.id}
            label={p.name}
            on={presetOn(p, proxy)}
            disabled={busy !== null || draft}
            onToggle={() => void toggle(p)}
          >
            <Mark name={p.name} color={p.color} />
          </Switch>
        ))}
      </div>
      <ErrorBox error={error} />
    </section>
  );
}

function Extra({ settings }: { settings: Settings }) {
  const shell = useShell();
  const t = shell.texts.t;
  const [error, setError] = useState<unknown>(null);
  const route = routeOf(settings);
  const flip = (key: 'blockAds' | 'callsViaVpn', dflt: boolean) => {
    setError(null);
    shell
      .saveSettings((cur) => {
        const change: Partial<RouteOptions> = {};
        change[key] = !(routeOf(cur)[key] ?? dflt);
        return withRoute(cur, change);
      })
      .catch((e) => setError(e));
  };
  return (
    <section class="rt-section" data-section="extra">
      <div class="rt-section-head">
        <h2>{t('routing.extra')}</h2>
      </div>
      <div class="rt-switches">
        <Switch name="blockAds" label={t('routing.blockAds')} hint={t('routing.blockAds.hint')} on={route.blockAds === true} onToggle={() => flip('blockAds', false)} />
        <Switch name="calls" label={t('routing.calls')} hint={t('routing.calls.hint')} on={route.callsViaVpn !== false} onToggle={() => flip('callsViaVpn', true)} />
      </div>
      <ErrorBox error={error} />
    </section>
  );
}

export function ModeTab({ settings, rulesDraft }: { settings: Settings; rulesDraft: boolean }) {
  const mode = routeOf(settings).mode ?? 'panel';
  return (
    <div class="rt-tab" data-tab="mode">
      <ModeChooser settings={settings} />
      {PRESET_MODES.includes(mode) && <Presets settings={settings} draft={rulesDraft} />}
      <Extra settings={settings} />
    </div>
  );
}
