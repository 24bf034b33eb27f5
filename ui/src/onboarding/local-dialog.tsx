// Adding WireGuard configurations: pasted text or files, each sent to import_local_configs.
import { useRef, useState } from 'preact/hooks';
import { useLang, useShell } from '../app/context';
import { Dialog } from '../dialogs/dialog';
import { ErrorBox } from '../dialogs/error-box';
import { skipReason } from '../shell/error-text';
import { clipboardText, useMounted, useOps } from './common';
import { addAnswer, clean, emptyTotal, readChosen, type ImportTotal, type Piece } from './local-import';
import '../styles/onboarding.css';

export function ImportResult({ total }: { total: ImportTotal }) {
  const shell = useShell();
  const { t } = shell.texts;
  useLang();
  return (
    <div class="import-result" data-result>
      <p>{t('local.result', { added: total.added, updated: total.updated })}</p>
      {total.dropped > 0 && <p class="warn">{t('local.result.dropped', { count: total.dropped })}</p>}
      {total.skipped.length > 0 && (
        <>
          <p class="import-result-head">{t('local.result.skipped')}</p>
          <ul class="import-skipped" data-selectable>
            {total.skipped.map((s, i) => (
              <li key={i}>{`${s.name} — ${skipReason(shell.texts, s.code, s.reason)}`}</li>
            ))}
          </ul>
        </>
      )}
    </div>
  );
}

export function LocalConfigDialog({ onClose }: { onClose: () => void }) {
  const shell = useShell();
  const { t } = shell.texts;
  useLang();
  const ops = useOps();
  const mounted = useMounted();
  const fileInput = useRef<HTMLInputElement>(null);
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [total, setTotal] = useState<ImportTotal | null>(null);
  // The paste button found nothing to read.
  const [nothing, setNothing] = useState(false);

  // `unread`: why a chosen file could not be read, shown with the answers of the others.
  const run = async (pieces: Piece[], unread: unknown = null) => {
    if ((pieces.length === 0 && unread === null) || busy) return;
    setBusy(true);
    setError(null);
    setTotal(null);
    let sum = emptyTotal();
    let answered = 0;
    let failure: unknown = unread;
    for (const p of pieces) {
      try {
        sum = addAnswer(sum, await ops.importLocalConfigs(p.text, p.fileName));
        answered++;
      } catch (e) {
        failure ??= e;
      }
    }
    if (!mounted.current) return;
    setBusy(false);
    if (failure === null && clean(sum)) {
      onClose();
      return;
    }
    setError(failure);
    if (answered > 0) {
      setTotal(sum);
      setText('');
    }
  };

  const onFiles = async (input: HTMLInputElement) => {
    const files = Array.from(input.files ?? []);
    input.value = '';
    const { pieces, failure } = await readChosen(files);
    await run(pieces, failure);
  };

  const paste = async () => {
    const found = await clipboardText(ops);
    if (!mounted.current) return;
    setNothing(found === null);
    if (found !== null) setText(found);
  };

  return (
    <Dialog kind="local" title={t('local.add')} onClose={onClose} closable={!busy} wide>
      <p>{t('local.dialog.textWireguard')}</p>
      <label class="onb-label">
        <span class="onb-label-text">{t('local.dialog.label')}</span>
        <textarea
          class="mono onb-local-text"
          rows={7}
          value={text}
          spellcheck={false}
          onInput={(e) => {
            setText((e.currentTarget as HTMLTextAreaElement).value);
            setNothing(false);
          }}
        />
      </label>
      <div class="local-tools">
        <button class="ghost" disabled={busy} onClick={() => void paste()}>
          {t('local.dialog.paste')}
        </button>
        <button class="ghost" disabled={busy} onClick={() => fileInput.current?.click()}>
          {t('local.dialog.file')}
        </button>
        <input
          ref={fileInput}
          class="onb-hidden"
          type="file"
          multiple
          accept=".conf,.txt"
          tabIndex={-1}
          aria-hidden="true"
          onChange={(e) => void onFiles(e.currentTarget as HTMLInputElement)}
        />
      </div>
      {nothing && (
        <p class="local-nothing" role="status" data-message="local.dialog.pasteNothing">
          {t('local.dialog.pasteNothing')}
        </p>
      )}
      <p class="onb-note">{t('local.dialog.amnezia')}</p>
      {total && <ImportResult total={total} />}
      <ErrorBox error={error} />
      <div class="actions">
        <button class="ghost" disabled={busy} onClick={onClose}>
          {t('common.close')}
        </button>
        <button class="primary" disabled={busy || text.trim() === ''} onClick={() => void run([{ text, fileName: null }])}>
          {t('common.add')}
        </button>
      </div>
    </Dialog>
  );
}
