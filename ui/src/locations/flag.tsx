// Country flags: one SVG file per code in the built assets, which the view fetches only when a row
// shows that country; the script carries just the map from code to file. A code without a picture
// (or whose picture fails to load) keeps the two-letter badge.
import { useState } from 'preact/hooks';
import files from 'virtual:country-flags';

const URLS: ReadonlyMap<string, string> = new Map(Object.entries(files));

// The picture of a country code (any case, surrounding spaces ignored), or null.
export function flagUrl(code: string | null | undefined): string | null {
  if (!code) return null;
  return URLS.get(code.trim().toLowerCase()) ?? null;
}

export function CountryFlag({ code, class: cls }: { code: string; class: string }) {
  const url = flagUrl(code);
  const [failed, setFailed] = useState<string | null>(null);
  const lower = code.trim().toLowerCase();
  if (url && failed !== url) {
    return (
      <span class={cls + ' has-flag'} data-country={lower}>
        <img class="flag-img" src={url} alt={code.trim().toUpperCase()} draggable={false} decoding="async" onError={() => setFailed(url)} />
      </span>
    );
  }
  return (
    <span class={cls} data-country={lower}>
      {code.trim().toUpperCase()}
    </span>
  );
}
