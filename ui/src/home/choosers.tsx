// The bottom bar: the capture mode and the routing mode, each a button that opens its menu.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { ComponentChildren } from 'preact';
import { usePick, useShell } from '../app/context';
import type { Route } from '../frame/title-bar';
import { MODES, ROUTE_MODES, routeModeOf, tunNeedsAdmin, withMode, withRouteMode } from './logic';
import { Glyph } from './glyphs';


interface Option<V extends string> {
  value: V;
  label: string;
  hint: string;
  badge?: { text: string; tone: 'good' | 'warn' };
}

function Chooser<V extends string>(p: {
  id: string;
  label: string;
  glyph: string;
  value: V;
  options: Option<V>[];
  onChoose: (v: V) => void;
  footer?: (close: () => void) => ComponentChildren;
}) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const outside = (e: Event) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.stopPropagation();
        setOpen(false);
      }
    };
    document.addEventListener('pointerdown', outside);
    document.addEventListener('keydown', key, true);
    // Focus the chosen entry so arrows and Enter work at once.
    box.current?.querySelector<HTMLElement>('[aria-checked="true"]')?.focus();
    return () => {
      document.removeEventListener('pointerdown', outside);
      document.removeEventListener('keydown', key, true);
    };
  }, [open]);
  const current = p.options.find((o) => o.value === p.value);
  const move = (e: KeyboardEvent) => {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    e.preventDefault();
    const items = [...(box.current?.querySelectorAll<HTMLElement>('[role="menuitemradio"]') ?? [])];
    const at = items.indexOf(document.activeElement as HTMLElement);
    const next = items[(at + (e.key === 'ArrowDown' ? 1 : items.length - 1)) % items.length];
    next?.focus();
  };
  return (
    <div class="chooser" ref={box} data-chooser={p.id} data-open={open ? '' : undefined}>
      <button class="chooser-button" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span class="chooser-glyph">
          <Glyph name={p.glyph} size={16} />
        </span>
        <span class="chooser-text">
          <span class="chooser-label">{p.label}</span>
          <span class="chooser-value" data-current={p.value} title={current?.label ?? p.value}>
            {current?.label ?? p.value}
          </span>
        </span>
        {current?.badge?.tone === 'warn' && <span class="warn-dot" aria-hidden="true" />}
        <Glyph name="chevron" size={16} />
      </button>
      {open && (
        <div class="chooser-menu" role="menu" aria-label={p.label} onKeyDown={move}>
          {p.options.map((o) => (
            <button
              key={o.value}
              role="menuitemradio"
              aria-checked={o.value === p.value}
              class="chooser-option"
              data-value={o.value}
              onClick={() => {
                setOpen(false);
                if (o.value !== p.value) p.onChoose(o.value);
              }}
            >
              <span class="option-main">
                <span class="option-label">{o.label}</span>
                {o.badge && <span class={'option-badge ' + o.badge.tone}>{o.badge.text}</span>}
              </span>
              <span class="option-hint">{o.hint}</span>
              {o.value === p.value && (
                <span class="option-check">
                  <Glyph name="check" size={16} />
                </span>
              )}
            </button>
          ))}
          {p.footer?.(() => setOpen(false))}
        </div>
      )}
    </div>
  );
}

export function Choosers({ go }: { go: (r: Route) => void }) {
  const shell = useShell();
  const { t, variant } = shell.texts;
  const s = usePick('settings', 'elevated', 'service');
  if (!s) return null;
  const settings = s.settings;
  const mode = settings.mode ?? 'system_proxy';
  const needsAdmin = tunNeedsAdmin(!!s.elevated, settings, s.service);
  const modes: Option<(typeof MODES)[number]>[] = MODES.map((m) => ({
    value: m,
    label: t('mode.' + m),
    hint: t('mode.' + m + '.hint'),
    badge: m === 'tun' && needsAdmin ? { text: t(variant('mode.tun.admin')), tone: 'warn' } : undefined,
  }));
  const routes: Option<(typeof ROUTE_MODES)[number]>[] = ROUTE_MODES.map((r) => ({
    value: r,
    label: t('routing.' + r),
    hint: t('routing.' + r + '.hint'),
    badge: r === 'panel' ? { text: t('routing.panel.good'), tone: 'good' } : undefined,
  }));
  return (
    <div class="home-bottom">
      <Chooser
        id="mode"
        label={t('home.mode')}
        glyph="layers"
        value={mode}
        options={modes}
        onChoose={(v) => void shell.saveSettingsToast((cur) => withMode(cur, v))}
      />
      <Chooser
        id="routing"
        label={t('home.routing')}
        glyph="arrow"
        value={routeModeOf(settings)}
        options={routes}
        onChoose={(v) => void shell.saveSettingsToast((cur) => withRouteMode(cur, v))}
        footer={(close) => (
          <button
            class="chooser-footer home-link-button"
            onClick={() => {
              close();
              go('routing');
            }}
          >
            {t('routingPicker.custom')}
            <Glyph name="arrow" size={14} />
          </button>
        )}
      />
    </div>
  );
}
