// Line icons drawn with the current text colour.
import type { JSX } from 'preact';

const paths: Record<string, string> = {
  home: 'M3 11 12 4l9 7M5 10v10h14V10',
  routing: 'M6 4v6a4 4 0 0 0 4 4h8M14 10l4 4-4 4M6 20v-3',
  connections: 'M4 17l5-5 4 4 7-8M15 8h5v5',
  settings: 'M12 9a3 3 0 1 0 0 6 3 3 0 0 0 0-6zM12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1 7 17M17 7l2.1-2.1',
  logs: 'M5 4h14v16H5zM8 8h8M8 12h8M8 16h5',
  diagnostics: 'M3 12h4l2-6 4 12 2-6h6',
  minimize: 'M6 12h12',
  maximize: 'M6 6h12v12H6z',
  close: 'M6 6l12 12M18 6 6 18',
};

export function Icon({ name, size = 18 }: { name: string; size?: number }): JSX.Element {
  return (
    <svg class="icon" width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
      <path d={paths[name] ?? ''} />
    </svg>
  );
}
