// Start-up shared by the screen tests: a shell started on a fake bridge, and a wait long enough for
// the screens to settle.
import { createTexts } from '../i18n/texts';
import { createShell, type Shell } from '../shell/shell';
import { snapshot, type FakeBridge } from './fake-bridge';

export async function frames(): Promise<void> {
  for (let i = 0; i < 6; i++) await new Promise((r) => setTimeout(r, 20));
}

// Answers the three commands the shell sends on start; `over` goes into each snapshot.
export function answerStartup(bridge: FakeBridge, over: Record<string, unknown> = {}): void {
  bridge.answer('get_snapshot', () => snapshot(over));
  bridge.answer('get_logs', () => []);
  bridge.answer('take_pending_import', () => null);
}

export async function startedShell(bridge: FakeBridge, over: Record<string, unknown> = {}): Promise<Shell> {
  answerStartup(bridge, over);
  const shell = createShell({ bridge, texts: createTexts({ ru: {}, loadEn: async () => ({}), linux: false }) });
  await shell.start();
  return shell;
}
