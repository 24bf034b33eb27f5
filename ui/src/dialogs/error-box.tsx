import { useShell, useLang } from '../app/context';
import { errorText } from '../shell/error-text';

// A command failure shown in place: the text, its advice and, where useful, the raw message.
export function ErrorBox({ error }: { error: unknown }) {
  const shell = useShell();
  useLang();
  if (error === null || error === undefined) return null;
  const v = errorText(shell.texts, error);
  return (
    <div class="error-box" role="alert">
      <p class="error-text">{v.text}</p>
      {v.hint && <p class="error-hint">{v.hint}</p>}
      {v.detail && (
        <details class="error-detail">
          <summary>{shell.texts.t('error.details')}</summary>
          <pre data-selectable>{v.detail}</pre>
        </details>
      )}
    </div>
  );
}
