// The routing import: a routing link previewed with happ_routing_preview and applied as the routing
// and the two DNS addresses.
import { useEffect, useRef, useState } from 'preact/hooks';
import { useLang, useShell } from '../app/context';
import { Dialog } from '../dialogs/dialog';
import { ErrorBox } from '../dialogs/error-box';
import type { RoutingPreview } from '../generated/contract';
import { useMounted, useOps } from './common';
import '../styles/onboarding.css';

const SHOWN = 10;

function Entries({ head, list }: { head: string; list: string[] }) {
  if (list.length === 0) return null;
  return (
    <>
      <p class="happ-head">{head}</p>
      <ul class="happ-entries mono" data-selectable>
        {list.slice(0, SHOWN).map((e, i) => (
          <li key={i}>{e}</li>
        ))}
      </ul>
    </>
  );
}

export function RoutingImportDialog({ text, onClose }: { text?: string; onClose: () => void }) {
  const shell = useShell();
  const { t } = shell.texts;
  useLang();
  const ops = useOps();
  const mounted = useMounted();
  const [input, setInput] = useState(text ?? '');
  const [preview, setPreview] = useState<RoutingPreview | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  // Bumped by every check and every edit: a preview of a text edited meanwhile is not shown.
  const asked = useRef(0);

  const check = async (link: string) => {
    if (link === '') return;
    const gen = ++asked.current;
    setBusy(true);
    setError(null);
    setPreview(null);
    try {
      const answer = await ops.happRoutingPreview(link);
      if (mounted.current && gen === asked.current) setPreview(answer);
    } catch (e) {
      if (mounted.current && gen === asked.current) setError(e);
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  useEffect(() => {
    if (text) void check(text.trim());
  }, []);

  const apply = async () => {
    if (!preview) return;
    setBusy(true);
    setError(null);
    try {
      const answer = await shell.saveSettings((s) => ({
        ...s,
        route: preview.route,
        dns: { ...s.dns, remote: preview.dnsRemote, direct: preview.dnsDirect },
      }));
      const invalid = answer.invalidRules;
      shell.toast(
        invalid.length > 0
          ? t('happ.unknownGeo', { name: preview.name, list: invalid.slice(0, SHOWN).join(', ') })
          : t('happ.applied', { name: preview.name }),
      );
      onClose();
    } catch (e) {
      if (mounted.current) {
        setError(e);
        setBusy(false);
      }
    }
  };

  const list = (k: 'customProxy' | 'customDirect') => preview?.route[k]?.length ?? 0;

  return (
    <Dialog kind="routingImport" title={t('happ.title')} onClose={onClose} closable={!busy} wide>
      {!text && (
        <>
          <p>{t('happ.subtitle')}</p>
          <textarea
            class="mono happ-input"
            rows={3}
            value={input}
            spellcheck={false}
            aria-label={t('happ.title')}
            onInput={(e) => {
              setInput((e.currentTarget as HTMLTextAreaElement).value);
              asked.current++;
              setPreview(null);
            }}
          />
        </>
      )}
      {preview && (
        <div class="happ-preview" data-preview>
          <p class="happ-name">{preview.name}</p>
          <ul class="happ-facts">
            <li>{t(preview.route.mode === 'global' ? 'happ.mode.global' : 'happ.mode.direct')}</li>
            <li>{t('happ.lists', { proxy: list('customProxy'), direct: list('customDirect') })}</li>
            {preview.route.blockAds && <li>{t('happ.ads')}</li>}
            <li>
              <span>{t('dns.remote')}</span>
              <span class="mono">{preview.dnsRemote}</span>
            </li>
            <li>
              <span>{t('dns.direct')}</span>
              <span class="mono">{preview.dnsDirect}</span>
            </li>
          </ul>
          <Entries head={t('happ.dropped')} list={preview.dropped} />
          <Entries head={t('routing.invalid')} list={preview.invalid} />
          <p class="warn happ-replaces">{t('happ.replaces')}</p>
        </div>
      )}
      {busy && !preview && <span class="onb-spinner" aria-hidden="true" />}
      <ErrorBox error={error} />
      <div class="actions">
        <button class="ghost" disabled={busy} onClick={onClose}>
          {t('common.cancel')}
        </button>
        {preview ? (
          <button class="primary" disabled={busy} onClick={() => void apply()}>
            {t('happ.apply')}
          </button>
        ) : (
          !text && (
            <button class="primary" disabled={busy || input.trim() === ''} onClick={() => void check(input.trim())}>
              {t('happ.check')}
            </button>
          )
        )}
      </div>
    </Dialog>
  );
}
