// The QR scanner: image files, pasted images or text, and screen capture where the view offers it.
import { useEffect, useRef, useState } from 'preact/hooks';
import { useLang, useShell } from '../app/context';
import { Dialog } from '../dialogs/dialog';
import { ErrorBox } from '../dialogs/error-box';
import { classifyScanned } from './classify';
import { clipboardText, useMounted, useOps } from './common';
import { addAnswer, clean, emptyTotal, type ImportTotal } from './local-import';
import { ImportResult } from './local-dialog';
import { PictureTooLarge, decodeBlob, decodeScreen, screenCaptureOffered } from './qr';
import { RoutingImportDialog } from './routing-import';
import type { Operations } from '../ops';
import '../styles/onboarding.css';

// A picture on the clipboard, through the view's clipboard API (the program reads text only); null
// when there is none or the view may not read it.
async function clipboardPicture(): Promise<Blob | null> {
  const clip = navigator.clipboard;
  if (typeof clip?.read !== 'function') return null;
  try {
    for (const item of await clip.read()) {
      const image = item.types.find((type) => type.startsWith('image/'));
      if (image) return await item.getType(image);
    }
  } catch {
    // Refused: as if there were no picture.
  }
  return null;
}

// What the clipboard holds for the scanner: a picture first, else its text as the program reads
// it (every text form, which the view's API does not see); null when it holds neither.
async function readClipboard(ops: Operations): Promise<Blob | string | null> {
  return (await clipboardPicture()) ?? (await clipboardText(ops));
}

export function ScannerDialog({ onClose }: { onClose: () => void }) {
  const shell = useShell();
  const { t } = shell.texts;
  useLang();
  const ops = useOps();
  const mounted = useMounted();
  const fileInput = useRef<HTMLInputElement>(null);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [total, setTotal] = useState<ImportTotal | null>(null);
  const [routing, setRouting] = useState<string | null>(null);
  const screen = screenCaptureOffered();

  const offer = (url: string) => {
    shell.store?.set({ pendingImport: url });
    onClose();
  };

  const importConfigs = async (text: string) => {
    const sum = addAnswer(emptyTotal(), await ops.importLocalConfigs(text, null));
    const landed = sum.added + sum.updated;
    if (landed > 0) shell.toast(shell.texts.plural('scan.configsAdded', landed));
    if (!mounted.current) return;
    if (clean(sum)) onClose();
    else setTotal(sum);
  };

  const takeText = async (text: string) => {
    const found = classifyScanned(text);
    switch (found.kind) {
      case 'empty':
        setMessage('scan.notFound');
        return;
      case 'subscription':
        offer(found.url);
        return;
      case 'routing':
        setRouting(found.text);
        return;
      case 'configs':
        await importConfigs(found.text);
        return;
      case 'other': {
        const link = await ops.subscriptionInText(found.text);
        if (typeof link === 'string' && link !== '') offer(link);
        else if (mounted.current) setMessage('scan.unknown');
        return;
      }
    }
  };

  // One source at a time; its failure shows in the dialog, as does a source that gave nothing
  // (`nothing` says which message).
  const scan = async (read: () => Promise<Blob | string | null>, nothing = 'scan.notFound') => {
    if (busy) return;
    setBusy(true);
    setMessage(null);
    setError(null);
    setTotal(null);
    try {
      const got = await read();
      if (got === null) {
        if (mounted.current) setMessage(nothing);
        return;
      }
      const text = got instanceof Blob ? await decodeBlob(got) : got;
      if (!mounted.current) return;
      if (text === null) setMessage('scan.notFound');
      else await takeText(text);
    } catch (e) {
      if (!mounted.current) return;
      if (e instanceof PictureTooLarge) setMessage('scan.tooLarge');
      else setError(e);
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  const onScreen = () =>
    scan(async () => {
      try {
        return await decodeScreen();
      } catch (e) {
        // The user declined the capture.
        if (e instanceof DOMException && (e.name === 'NotAllowedError' || e.name === 'AbortError')) return null;
        throw e;
      }
    });

  // Ctrl+V anywhere while the scanner is open.
  const onPaste = useRef<(e: ClipboardEvent) => void>(() => undefined);
  onPaste.current = (e: ClipboardEvent) => {
    const data = e.clipboardData;
    if (!data || routing !== null) return;
    const image = Array.from(data.files).find((f) => f.type.startsWith('image/'));
    const text = data.getData('text/plain');
    if (!image && text === '') return;
    e.preventDefault();
    void scan(async () => image ?? text);
  };
  useEffect(() => {
    const on = (e: ClipboardEvent) => onPaste.current(e);
    document.addEventListener('paste', on);
    return () => document.removeEventListener('paste', on);
  }, []);

  if (routing !== null) return <RoutingImportDialog text={routing} onClose={onClose} />;

  return (
    <Dialog kind="scanner" title={t('scan.title')} onClose={onClose} wide>
      <p>{t('scan.subtitle')}</p>
      <div class="scan-sources">
        <button class="scan-source" data-source="file" disabled={busy} onClick={() => fileInput.current?.click()}>
          <ScanIcon name="file" />
          <span>{t('scan.file')}</span>
        </button>
        <button class="scan-source" data-source="paste" disabled={busy} onClick={() => void scan(() => readClipboard(ops), 'scan.pasteNothing')}>
          <ScanIcon name="paste" />
          <span>{t('scan.paste')}</span>
        </button>
        {screen && (
          <button class="scan-source" data-source="screen" disabled={busy} onClick={() => void onScreen()}>
            <ScanIcon name="screen" />
            <span>{t('scan.screen')}</span>
          </button>
        )}
        <input
          ref={fileInput}
          class="onb-hidden"
          type="file"
          accept="image/*"
          tabIndex={-1}
          aria-hidden="true"
          onChange={(e) => {
            const input = e.currentTarget as HTMLInputElement;
            const file = input.files?.[0] ?? null;
            input.value = '';
            if (file) void scan(async () => file);
          }}
        />
      </div>
      {screen && <p class="onb-note">{t('scan.desktopHint')}</p>}
      <div class="scan-status" role="status" aria-live="polite">
        {busy && <span class="onb-spinner" aria-hidden="true" />}
        {message && <p class="warn" data-message={message}>{t(message)}</p>}
      </div>
      {total && <ImportResult total={total} />}
      <ErrorBox error={error} />
      <div class="actions">
        <button class="ghost" onClick={onClose}>
          {t('common.close')}
        </button>
      </div>
    </Dialog>
  );
}

const ICONS: Record<string, string> = {
  file: 'M4 5h16v14H4zM4 15l4-4 4 4 3-3 5 5M15 9h.01',
  paste: 'M9 4h6v3H9zM7 5H5v15h14V5h-2M9 12h6M9 16h4',
  screen: 'M3 4h18v12H3zM8 20h8M12 16v4M7 8V7h1M16 7h1v1M7 12v1h1M16 13h1v-1',
};

function ScanIcon({ name }: { name: string }) {
  return (
    <svg width={26} height={26} viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
      <path d={ICONS[name]} />
    </svg>
  );
}
