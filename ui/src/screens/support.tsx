// The support report as a button other screens place (the settings screen, say): saves the report
// and offers to show it; a failure shows as a toast unless the caller takes it.
import { useState } from 'preact/hooks';
import { useLang, useShell } from '../app/context';
import { saveReport } from '../diagnostics/report';

export interface SupportProps {
  // The button's text key; "logs.report" by default.
  label?: string;
  onError?: (e: unknown) => void;
}

export default function SupportScreen({ label = 'logs.report', onError }: SupportProps) {
  const shell = useShell();
  useLang();
  const [busy, setBusy] = useState(false);
  const save = async () => {
    setBusy(true);
    try {
      await saveReport(shell);
    } catch (e) {
      (onError ?? shell.showError)(e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <button class="ghost" data-action="support-report" title={shell.texts.t('logs.reportHint')} disabled={busy} onClick={save}>
      {shell.texts.t(label)}
    </button>
  );
}
