// The small building blocks every settings tab uses: sections, rows with a switch, segmented choices,
// a confirmation dialog, and the save and command helpers.
import type { ComponentChildren } from 'preact';
import { useShell } from '../app/context';
import { Dialog } from '../dialogs/dialog';
import type { Settings } from '../generated/contract';
import type { Known } from '../shell/save';

export { useOps } from '../app/context';

// A settings change through the save protocol; a failure shows as a toast.
export function useSave(): <P extends Settings>(change: (s: Settings) => Known<P>) => Promise<unknown> {
  const shell = useShell();
  return (change) => shell.saveSettingsToast(change);
}

// The members of the settings that are records of their own (`dns`, `ping`, ...).
export type Group = {
  [K in keyof Settings]: Settings[K] extends readonly unknown[] ? never : Settings[K] extends Record<string, unknown> ? K : never;
}[keyof Settings];

// Sets one member of a nested record; a group or member the settings do not have, or a value of
// another type, fails the type check.
export function setIn<G extends Group, K extends keyof Settings[G]>(s: Settings, group: G, key: K, value: Settings[G][K]): Settings {
  return { ...s, [group]: { ...s[group], [key]: value } };
}

// Texts that have a Linux wording pick it there.
export function useT() {
  const shell = useShell();
  const tx = shell.texts;
  return (key: string, values?: Record<string, string | number | null | undefined>) => tx.t(tx.variant(key), values);
}

export function Section(p: { title?: string; hint?: string; name?: string; children?: ComponentChildren }) {
  return (
    <section class="set-section" data-section={p.name}>
      {p.title && <h2 class="set-section-title">{p.title}</h2>}
      {p.hint && <p class="set-hint">{p.hint}</p>}
      <div class="set-card">{p.children}</div>
    </section>
  );
}

export function Row(p: { label: ComponentChildren; hint?: ComponentChildren; name?: string; children?: ComponentChildren; disabled?: boolean; wrap?: boolean }) {
  return (
    <div class={'set-row' + (p.disabled ? ' disabled' : '') + (p.wrap ? ' wrap' : '')} data-row={p.name}>
      <div class="set-row-text">
        <div class="set-row-label">{p.label}</div>
        {p.hint && <div class="set-hint">{p.hint}</div>}
      </div>
      {p.children !== undefined && <div class="set-row-control">{p.children}</div>}
    </div>
  );
}

export function Switch(p: { checked: boolean; disabled?: boolean; onChange: (on: boolean) => void; label: string; name?: string }) {
  return (
    <button
      type="button"
      role="switch"
      class="switch"
      aria-checked={p.checked}
      aria-label={p.label}
      data-setting={p.name}
      disabled={p.disabled}
      onClick={() => p.onChange(!p.checked)}
    >
      <span class="switch-knob" />
    </button>
  );
}

export function ToggleRow(p: { label: string; hint?: string; checked: boolean; disabled?: boolean; onChange: (on: boolean) => void; name: string }) {
  return (
    <Row label={p.label} hint={p.hint} name={p.name} disabled={p.disabled}>
      <Switch checked={p.checked} disabled={p.disabled} onChange={p.onChange} label={p.label} name={p.name} />
    </Row>
  );
}

export interface Option<T extends string> {
  id: T;
  label: string;
  hint?: string;
}

export function Choice<T extends string>(p: { options: Option<T>[]; value: T | null; onChange: (v: T) => void; name: string; disabled?: boolean }) {
  return (
    <div class="choice" role="radiogroup" data-choice={p.name}>
      {p.options.map((o) => (
        <button
          type="button"
          role="radio"
          key={o.id}
          aria-checked={p.value === o.id}
          class={p.value === o.id ? 'choice-item on' : 'choice-item'}
          data-value={o.id}
          disabled={p.disabled}
          title={o.hint}
          onClick={() => p.value !== o.id && p.onChange(o.id)}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}

export function Select<T extends string>(p: { options: Option<T>[]; value: T; onChange: (v: T) => void; name: string; label: string; disabled?: boolean }) {
  return (
    <select
      class="set-select"
      aria-label={p.label}
      data-select={p.name}
      value={p.value}
      disabled={p.disabled}
      onChange={(e) => p.onChange((e.currentTarget as HTMLSelectElement).value as T)}
    >
      {p.options.map((o) => (
        <option key={o.id} value={o.id}>
          {o.label}
        </option>
      ))}
    </select>
  );
}

export function Confirm(p: { kind: string; title: string; text: string; action: string; cancel: string; danger?: boolean; onConfirm: () => void; onClose: () => void }) {
  return (
    <Dialog kind={p.kind} title={p.title} onClose={p.onClose}>
      <p>{p.text}</p>
      <div class="actions">
        <button type="button" class="ghost" onClick={p.onClose}>
          {p.cancel}
        </button>
        <button
          type="button"
          class={p.danger ? 'primary danger' : 'primary'}
          data-confirm
          onClick={() => {
            p.onClose();
            p.onConfirm();
          }}
        >
          {p.action}
        </button>
      </div>
    </Dialog>
  );
}
