// General tab: appearance, start, notifications, sounds and (advanced) the rendering back end.
import { useEffect, useRef, useState } from 'preact/hooks';
import { useLang, usePick, useShell } from '../app/context';
import { applyTheme, parseHex, systemLight } from '../shell/theme';
import { hexInput, hexToHsv, hsvToHex, type Hsv } from './colour';
import { ACCENTS, DEFAULT_CUSTOM_ACCENT } from './rules';
import { Row, Section, Select, ToggleRow, setIn, useOps, useSave, useT } from './controls';
import type { Settings } from '../generated/contract';
import type { Shell } from '../shell/shell';

const NOTIFY_KINDS = ['connected', 'disconnected', 'dropped', 'subscription', 'expiry', 'update'] as const;
const GRAPHICS = ['default', 'd3d11', 'd3d9', 'opengl', 'vulkan', 'cpu'] as const;
const SOUNDS = ['success', 'error', 'update'] as const;

// The back end the interface was loaded with: a different stored one needs a restart to apply.
const firstGraphics = new WeakMap<Shell, Settings['graphics']>();

function ThemePreview({ mode }: { mode: 'system' | 'night' | 'day' }) {
  return (
    <span class={'theme-preview ' + mode} aria-hidden="true">
      <span class="tp-bar" />
      <span class="tp-line" />
      <span class="tp-line short" />
    </span>
  );
}

function AccentPicker({ initial, onLive, onCommit, onClose }: { initial: string; onLive: (hex: string) => void; onCommit: (hex: string) => void; onClose: () => void }) {
  const t = useT();
  const [hsv, setHsv] = useState<Hsv>(() => hexToHsv(initial) ?? hexToHsv(DEFAULT_CUSTOM_ACCENT)!);
  const [hex, setHex] = useState(initial.replace('#', ''));
  const pending = useRef<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const square = useRef<HTMLDivElement>(null);
  const flush = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    if (pending.current) onCommit(pending.current);
    pending.current = null;
  };
  // Applied at once, saved 300 ms after the last change.
  const change = (c: string) => {
    onLive(c);
    pending.current = c;
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(flush, 300);
  };
  useEffect(() => () => flush(), []);
  const setFrom = (next: Hsv) => {
    setHsv(next);
    const c = hsvToHex(next);
    setHex(c.slice(1));
    change(c);
  };
  const pick = (e: PointerEvent) => {
    const box = square.current!.getBoundingClientRect();
    const s = Math.min(1, Math.max(0, (e.clientX - box.left) / box.width));
    const v = 1 - Math.min(1, Math.max(0, (e.clientY - box.top) / box.height));
    setFrom({ ...hsv, s, v });
  };
  return (
    <div class="accent-picker" data-accent-picker>
      <div
        ref={square}
        class="ap-square"
        role="slider"
        aria-label={t('accent.shade')}
        aria-valuenow={Math.round(hsv.s * 100)}
        tabIndex={0}
        style={{ background: `hsl(${hsv.h} 100% 50%)` }}
        onPointerDown={(e) => {
          (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
          pick(e);
        }}
        onPointerMove={(e) => e.buttons === 1 && pick(e)}
      >
        <span class="ap-knob" style={{ left: `${hsv.s * 100}%`, top: `${(1 - hsv.v) * 100}%` }} />
      </div>
      <input
        class="ap-hue"
        type="range"
        min={0}
        max={360}
        value={Math.round(hsv.h)}
        aria-label={t('accent.hue')}
        onInput={(e) => setFrom({ ...hsv, h: Number((e.currentTarget as HTMLInputElement).value) })}
      />
      <div class="ap-hex">
        <label>
          <span>{t('accent.hex')}</span>
          <span class="ap-hash">#</span>
          <input
            class="mono"
            value={hex}
            maxLength={6}
            spellcheck={false}
            data-hex
            onInput={(e) => {
              const el = e.currentTarget as HTMLInputElement;
              const v = hexInput(el.value);
              el.value = v;
              setHex(v);
              if (v.length === 6) {
                const next = hexToHsv('#' + v)!;
                setHsv(next);
                change('#' + v.toLowerCase());
              }
            }}
          />
        </label>
        <button type="button" class="ghost small" onClick={onClose}>
          {t('common.close')}
        </button>
      </div>
    </div>
  );
}

function Appearance({ s }: { s: Settings }) {
  const t = useT();
  const save = useSave();
  const lang = useLang();
  const [picker, setPicker] = useState(false);
  const accent: string = s.accent || 'q58';
  const custom = s.accentColor && parseHex(s.accentColor) ? s.accentColor : DEFAULT_CUSTOM_ACCENT;
  const live = (hex: string) => applyTheme(document.documentElement, { ...s, accent: 'custom', accentColor: hex }, systemLight());
  return (
    <Section title={t('settings.appearance')} name="appearance">
      <Row label={t('settings.theme')} name="theme" wrap>
        <div class="theme-choice" role="radiogroup">
          {(['system', 'night', 'day'] as const).map((m) => (
            <button
              type="button"
              role="radio"
              key={m}
              aria-checked={(s.theme || 'night') === m}
              class={(s.theme || 'night') === m ? 'theme-item on' : 'theme-item'}
              data-value={m}
              onClick={() => save((c) => ({ ...c, theme: m }))}
            >
              <ThemePreview mode={m} />
              <span>{t('settings.theme.' + m)}</span>
            </button>
          ))}
        </div>
      </Row>
      <Row label={t('settings.accent')} name="accent" wrap>
        <div class="swatches" role="radiogroup">
          {ACCENTS.map((a) => (
            <button
              type="button"
              role="radio"
              key={a.id}
              aria-checked={accent === a.id}
              aria-label={t('accent.' + a.id)}
              title={t('accent.' + a.id)}
              class={'set-swatch' + (accent === a.id ? ' on' : '') + (a.color ? '' : ' mono')}
              data-value={a.id}
              style={a.color ? { background: a.color } : undefined}
              onClick={() => {
                setPicker(false);
                void save((c) => ({ ...c, accent: a.id }));
              }}
            />
          ))}
          <button
            type="button"
            role="radio"
            aria-checked={accent === 'custom'}
            aria-label={t('accent.custom')}
            title={t('accent.pick')}
            class={'set-swatch custom' + (accent === 'custom' ? ' on' : '')}
            data-value="custom"
            style={{ background: custom }}
            onClick={() => {
              if (accent !== 'custom') void save((c) => ({ ...c, accent: 'custom', accentColor: custom }));
              setPicker((v) => !v);
            }}
          />
        </div>
      </Row>
      {picker && (
        <AccentPicker
          initial={custom}
          onLive={live}
          onCommit={(hex) => save((c) => ({ ...c, accent: 'custom', accentColor: hex }))}
          onClose={() => setPicker(false)}
        />
      )}
      <Row label={t('settings.language')} name="language">
        <Select
          name="language"
          label={t('settings.language')}
          value={lang === 'en' ? 'en' : 'ru'}
          options={[
            { id: 'ru', label: 'Русский' },
            { id: 'en', label: 'English' },
          ]}
          onChange={(v) => save((c) => ({ ...c, language: v }))}
        />
      </Row>
      <ToggleRow name="hideIp" label={t('settings.hideIp')} hint={t('settings.hideIp.hint')} checked={!!s.hideIp} onChange={(on) => save((c) => ({ ...c, hideIp: on }))} />
    </Section>
  );
}

export function GeneralTab() {
  const shell = useShell();
  const st = usePick('settings', 'autostart')!;
  const s = st.settings;
  const t = useT();
  const save = useSave();
  const ops = useOps();
  if (!firstGraphics.has(shell)) firstGraphics.set(shell, s.graphics);
  const notes = s.notifications;
  const autoUpdate = s.subscription.autoUpdate;
  const graphics = s.graphics;
  const setAutostart = async (on: boolean) => {
    try {
      const v = await ops.setAutostart(on);
      shell.store?.set({ autostart: !!v });
    } catch (e) {
      shell.showError(e);
    }
  };
  return (
    <div class="set-tab" data-tab-body="general">
      <Appearance s={s} />
      <Section title={t('settings.startup')} name="start">
        <ToggleRow name="autostart" label={t('settings.autostart')} checked={!!st.autostart} onChange={setAutostart} />
        <ToggleRow name="startMinimized" label={t('settings.startMinimized')} checked={!!s.startMinimized} onChange={(on) => save((c) => ({ ...c, startMinimized: on }))} />
        <ToggleRow name="autoConnect" label={t('settings.autoConnect')} checked={!!s.autoConnect} onChange={(on) => save((c) => ({ ...c, autoConnect: on }))} />
        <ToggleRow name="closeToTray" label={t('settings.closeToTray')} checked={s.closeToTray !== false} onChange={(on) => save((c) => ({ ...c, closeToTray: on }))} />
      </Section>
      <Section title={t('settings.notifications')} name="notifications">
        {NOTIFY_KINDS.map((k) => (
          <ToggleRow
            key={k}
            name={'notify-' + k}
            label={t('notify.' + k)}
            hint={k === 'subscription' && !autoUpdate ? t('notify.subscription.off') : t('notify.' + k + '.hint')}
            checked={!!notes[k]}
            onChange={(on) => save((c) => setIn(c, 'notifications', k, on))}
          />
        ))}
        <div class="set-row buttons">
          <button type="button" class="ghost small" data-action="test-notification" onClick={() => ops.testNotification().catch(() => undefined)}>
            {t('notify.test')}
          </button>
        </div>
      </Section>
      <Section title={t('settings.sounds')} name="sounds">
        <ToggleRow name="soundEffects" label={t('settings.sounds')} hint={t('settings.sounds.hint')} checked={s.soundEffects !== false} onChange={(on) => save((c) => ({ ...c, soundEffects: on }))} />
        {s.soundEffects !== false && (
          <div class="set-row buttons">
            {SOUNDS.map((k) => (
              <button type="button" key={k} class="ghost small" data-sound={k} onClick={() => ops.playSound(k).catch((e) => shell.showError(e))}>
                ▶ {t('settings.sounds.' + k)}
              </button>
            ))}
          </div>
        )}
        <ToggleRow name="gameMode" label={t('settings.gameMode')} hint={t('settings.gameMode.hint')} checked={s.gameMode !== false} onChange={(on) => save((c) => ({ ...c, gameMode: on }))} />
      </Section>
      {s.advanced && (
        <Section title={t('settings.graphics')} hint={t('settings.graphics.hint')} name="graphics">
          <Row label={t('settings.graphics')} name="graphics">
            <Select name="graphics" label={t('settings.graphics')} value={graphics} options={GRAPHICS.map((g) => ({ id: g, label: t('graphics.' + g) }))} onChange={(v) => save((c) => ({ ...c, graphics: v }))} />
          </Row>
          {graphics !== firstGraphics.get(shell) && (
            <div class="set-row buttons">
              <button type="button" class="primary small" data-action="restart" onClick={() => ops.restartApp().catch((e) => shell.showError(e))}>
                {t('settings.graphics.restart')}
              </button>
            </div>
          )}
        </Section>
      )}
    </div>
  );
}
