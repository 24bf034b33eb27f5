// Opening a link: only http, https and tg, in any case. The opener is handed the link with its scheme
// lower-cased, since its scope is written in lower case.
import { bridge, type Bridge } from '../bridge';
import { makeOps } from '../ops';
import { isLinux } from '../platform';

const ALLOWED = /^(https?|tg):\/\//i;

export function openableLink(url: unknown): string | null {
  if (typeof url !== 'string') return null;
  const m = ALLOWED.exec(url);
  if (!m) return null;
  return m[1].toLowerCase() + url.slice(m[1].length);
}

export interface LinkEnv {
  bridge: Bridge;
  linux: boolean;
  // Outside the embedded view.
  openWindow?: (url: string) => void;
}

export async function openLink(url: unknown, env: LinkEnv): Promise<void> {
  const link = openableLink(url);
  if (!link) return;
  try {
    if (env.bridge.kind === 'none') {
      (env.openWindow ?? ((u: string) => window.open(u, '_blank', 'noopener')))(link);
    } else if (env.linux) {
      await makeOps(() => env.bridge).openExternal(link);
    } else {
      await env.bridge.openUrl(link);
    }
  } catch {
    // Nothing to show: the link simply did not open.
  }
}

// The interface's own opener: the current bridge and platform.
export function openExternal(url: unknown): Promise<void> {
  return openLink(url, { bridge: bridge(), linux: isLinux() });
}
