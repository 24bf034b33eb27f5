// Saving the support report: the name from the local time, then a toast that offers to show it.
import type { Shell } from '../shell/shell';
import { reportName } from '../logview/rules';
import { makeOps } from '../ops';

// Rejects with the command's failure; the caller decides where it shows.
export async function saveReport(shell: Shell, now: Date = new Date()): Promise<void> {
  const { t } = shell.texts;
  const op = makeOps(() => shell.bridge);
  const path = await op.saveSupportReport(reportName(now));
  shell.toast(t('diag.bundleSaved', { path: String(path ?? '') }), {
    label: t('logs.reveal'),
    run: () => {
      op.revealSupportReport().catch((e) => shell.showError(e));
    },
  });
}
