import { usePick, useShell } from '../app/context';

// One toast at a time; its action runs and clears it.
export function Toast() {
  const shell = useShell();
  const s = usePick('toast', 'toastAction');
  if (!s || !s.toast) return null;
  const action = s.toastAction;
  return (
    <div class="toast" role="status" aria-live="polite">
      <span>{s.toast}</span>
      {action && (
        <button
          class="toast-action"
          onClick={() => {
            action.run();
            shell.clearToast();
          }}
        >
          {action.label}
        </button>
      )}
      <button class="toast-close" aria-label={shell.texts.t('common.close')} onClick={() => shell.clearToast()}>
        ×
      </button>
    </div>
  );
}
