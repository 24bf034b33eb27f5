// Small controls of the routing screen: an on/off switch and a service's mark.
import type { ComponentChildren } from 'preact';
import { markInk } from './presets';

export function Switch(p: {
  on: boolean;
  disabled?: boolean;
  onToggle: () => void;
  label: string;
  hint?: string;
  children?: ComponentChildren;
  name?: string;
}) {
  return (
    <button
      type="button"
      class="rt-switch"
      role="switch"
      aria-checked={p.on}
      disabled={p.disabled}
      data-name={p.name}
      onClick={p.onToggle}
    >
      {p.children}
      <span class="rt-switch-text">
        <span class="rt-switch-label">{p.label}</span>
        {p.hint && <span class="rt-switch-hint">{p.hint}</span>}
      </span>
      <span class="rt-track" aria-hidden="true">
        <span class="rt-knob" />
      </span>
    </button>
  );
}

// The initial on a tint of the brand colour; colours too dark for the night surfaces take the text
// colour instead.
export function Mark({ name, color }: { name: string; color: string }) {
  const ink = markInk(color) === 'brand' ? color : 'var(--t1)';
  return (
    <span class="rt-mark" aria-hidden="true" style={{ '--brand': ink }}>
      {name.charAt(0).toUpperCase()}
    </span>
  );
}
