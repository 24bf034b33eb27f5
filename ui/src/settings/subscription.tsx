// Subscription tab: the link and its actions, the subscription card, refused entries, the local
// configurations and the automatic refresh.
import { useEffect, useRef, useState } from 'preact/hooks';
import { usePick, useShell } from '../app/context';
import { brand } from '../brand';
import { ErrorBox } from '../dialogs/error-box';
import { LocalConfigDialog } from '../onboarding/local-dialog';
import { SubCard } from '../locations/sub-card';
import { skipReason } from '../shell/error-text';
import { CountryFlag } from '../locations/flag';
import { intervalInput, intervalValue, maskedUrl, providerInterval } from './rules';
import { Choice, Confirm, Row, Section, ToggleRow, setIn, useOps, useSave, useT } from './controls';
import type { LocalConfig } from '../generated/contract';

function protocolName(p: string): string {
  if (!p) return '';
  return p.toLowerCase() === 'wireguard' ? 'WireGuard' : p;
}

function asList(v: unknown): LocalConfig[] {
  return Array.isArray(v) ? v.filter((c): c is LocalConfig => !!c && typeof c === 'object' && typeof (c as LocalConfig).id === 'string') : [];
}

function UrlForm({ onDone }: { onDone?: () => void }) {
  const t = useT();
  const ops = useOps();
  const [url, setUrl] = useState('');
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await ops.setSubscription(url.trim());
      setUrl('');
      onDone?.();
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };
  return (
    <form class="set-form" data-form="subscription" onSubmit={submit}>
      <div class="set-inline">
        <input class="set-input grow-input" type="url" value={url} placeholder="https://…" spellcheck={false} onInput={(e) => setUrl((e.currentTarget as HTMLInputElement).value)} />
        <button type="submit" class="primary small" disabled={busy || !url.trim()} data-busy={busy ? '' : undefined} aria-busy={busy}>
          {busy && <span class="btn-spinner" aria-hidden="true" />}
          {t('common.add')}
        </button>
      </div>
      <ErrorBox error={error} />
    </form>
  );
}

function SubscriptionBlock() {
  const shell = useShell();
  const st = usePick('settings', 'profile', 'subscriptions', 'refreshing')!;
  const t = useT();
  const ops = useOps();
  const [adding, setAdding] = useState(false);
  const [confirm, setConfirm] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const url = st.settings.subscriptionUrl ?? '';
  const meta = st.profile?.meta ?? null;
  const keys = st.subscriptions;
  const active = keys.find((k) => k.active);
  const refresh = async () => {
    setError(null);
    shell.store?.set({ refreshing: true });
    try {
      await ops.refreshSubscription();
    } catch (e) {
      setError(e);
    } finally {
      shell.store?.set({ refreshing: false });
    }
  };
  const remove = async () => {
    setError(null);
    try {
      await ops.removeSubscription(null);
    } catch (e) {
      setError(e);
    }
  };
  if (!url) return <UrlForm />;
  const removeText =
    keys.length > 1 ? t('keys.removeActiveConfirm', { name: active?.name || hostName(url) }) : t('settings.subscription.removeConfirm');
  return (
    <div class="sub-block" data-subscription>
      <div class="sub-head">
        <div>
          <div class="sub-title">{meta?.title || brand.displayName}</div>
          <div class="mono dim sub-url" data-sub-url>
            {maskedUrl(url)}
          </div>
        </div>
      </div>
      <div class="set-buttons">
        <button type="button" class="ghost small" data-action="refresh" disabled={st.refreshing} onClick={refresh}>
          {st.refreshing ? <span class="set-spinner" aria-hidden="true" /> : null}
          {t('settings.subscription.update')}
        </button>
        <button type="button" class="ghost small" data-action="add-key" onClick={() => setAdding((v) => !v)}>
          {t('settings.subscription.add')}
        </button>
        <button type="button" class="ghost small danger-text" data-action="remove-subscription" onClick={() => setConfirm(true)}>
          {t('settings.subscription.remove')}
        </button>
      </div>
      <ErrorBox error={error} />
      {adding && <UrlForm onDone={() => setAdding(false)} />}
      {confirm && (
        <Confirm
          kind="removeSubscription"
          title={t('settings.subscription.remove')}
          text={removeText}
          action={t('settings.subscription.removeConfirm.action')}
          cancel={t('common.cancel')}
          danger
          onConfirm={remove}
          onClose={() => setConfirm(false)}
        />
      )}
    </div>
  );
}

function hostName(url: string): string {
  try {
    return new URL(url).host || url;
  } catch {
    return url;
  }
}

function Skipped() {
  const shell = useShell();
  const st = usePick('profile')!;
  const t = useT();
  const list = st.profile?.skipped ?? [];
  if (list.length === 0) return null;
  return (
    <details class="skipped" data-skipped>
      <summary>{t('settings.subscription.skipped', { count: list.length })}</summary>
      <ul>
        {list.map((x, i) => (
          <li key={i}>
            {x.name} — {skipReason(shell.texts, x.code, x.reason)}
          </li>
        ))}
      </ul>
    </details>
  );
}

function RenameField(p: { value: string; label: string; onInput: (v: string) => void; onSave: () => void; onCancel: () => void }) {
  const el = useRef<HTMLInputElement>(null);
  useEffect(() => {
    el.current?.focus();
    el.current?.select();
  }, []);
  return (
    <input
      ref={el}
      class="set-input"
      value={p.value}
      maxLength={64}
      aria-label={p.label}
      data-rename
      onInput={(e) => p.onInput((e.currentTarget as HTMLInputElement).value)}
      onKeyDown={(e) => {
        if (e.key === 'Enter') p.onSave();
        if (e.key === 'Escape') {
          // Cancels the edit only; a dialog around it stays.
          e.stopPropagation();
          p.onCancel();
        }
      }}
    />
  );
}

function LocalConfigs() {
  const st = usePick('profile')!;
  const t = useT();
  const ops = useOps();
  const [list, setList] = useState<LocalConfig[] | null>(null);
  const [editing, setEditing] = useState<{ id: string; name: string } | null>(null);
  const [deleting, setDeleting] = useState<LocalConfig | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [adding, setAdding] = useState(false);
  const gen = useRef(0);
  useEffect(() => {
    const mine = ++gen.current;
    ops.localConfigs().then(
      (v) => mine === gen.current && setList(asList(v)),
      () => mine === gen.current && setList([]),
    );
  }, [st.profile]);
  const rename = async () => {
    if (!editing) return;
    setError(null);
    try {
      setList(asList(await ops.renameLocalConfig(editing.id, editing.name.trim())));
      setEditing(null);
    } catch (e) {
      setError(e);
    }
  };
  const remove = async (c: LocalConfig) => {
    setError(null);
    try {
      setList(asList(await ops.deleteLocalConfig(c.id)));
    } catch (e) {
      setError(e);
    }
  };
  return (
    <Section title={t('local.title')} hint={t('local.hintWireguard')} name="local">
      {list !== null && list.length === 0 && <p class="set-empty dim">{t('local.empty')}</p>}
      {list && list.length > 0 && (
        <ul class="local-list" data-local-list>
          {list.map((c) => (
            <li key={c.id} class="local-item" data-local={c.id}>
              {c.country ? (
                <CountryFlag class="local-flag" code={c.country} />
              ) : (
                <span class="local-flag" aria-hidden="true">
                  ⬡
                </span>
              )}
              <div class="set-local-text">
                {editing?.id === c.id ? (
                  <RenameField
                    value={editing.name}
                    label={t('local.name')}
                    onInput={(name) => setEditing({ id: c.id, name })}
                    onSave={rename}
                    onCancel={() => setEditing(null)}
                  />
                ) : (
                  <div class="local-name" data-local-name title={c.name}>
                    {c.name}
                  </div>
                )}
                <div class="dim local-meta">
                  {protocolName(c.protocol)} · <span class="mono">{c.endpoint}</span>
                </div>
              </div>
              <div class="local-actions">
                <button type="button" class="icon-text" data-action="rename" title={t('local.rename')} aria-label={t('local.rename')} onClick={() => setEditing({ id: c.id, name: c.name })}>
                  ✎
                </button>
                <button type="button" class="icon-text danger-text" data-action="delete" title={t('local.delete')} aria-label={t('local.delete')} onClick={() => setDeleting(c)}>
                  ✕
                </button>
              </div>
            </li>
          ))}
        </ul>
      )}
      <ErrorBox error={error} />
      <div class="set-row buttons">
        <button type="button" class="ghost small" data-action="add-local" onClick={() => setAdding(true)}>
          + {t('local.add')}
        </button>
      </div>
      {deleting && (
        <Confirm
          kind="deleteLocal"
          title={t('local.delete')}
          text={t('local.deleteConfirm', { name: deleting.name })}
          action={t('local.delete')}
          cancel={t('common.cancel')}
          danger
          onConfirm={() => remove(deleting)}
          onClose={() => setDeleting(null)}
        />
      )}
      {adding && <LocalConfigDialog onClose={() => setAdding(false)} />}
    </Section>
  );
}

function AutoRefresh() {
  const st = usePick('settings', 'profile')!;
  const s = st.settings;
  const t = useT();
  const save = useSave();
  const sub = s.subscription;
  const auto = sub.autoUpdate;
  const hours = providerInterval(st.profile?.meta);
  const [text, setText] = useState(sub.intervalHours === null ? '' : String(sub.intervalHours));
  const [timeout, setTimeoutValue] = useState(sub.timeoutSecs);
  useEffect(() => setText(sub.intervalHours === null ? '' : String(sub.intervalHours)), [sub.intervalHours]);
  useEffect(() => setTimeoutValue(sub.timeoutSecs), [sub.timeoutSecs]);
  const commit = () => {
    const v = intervalValue(text);
    setText(v === null ? '' : String(v));
    if (v !== sub.intervalHours) void save((c) => setIn(c, 'subscription', 'intervalHours', v));
  };
  return (
    <Section title={t('subUpdate.title')} name="autoRefresh">
      <ToggleRow name="autoUpdate" label={t('subUpdate.auto')} checked={auto} onChange={(on) => save((c) => setIn(c, 'subscription', 'autoUpdate', on))} />
      {s.advanced && (
        <>
          <Row label={t('subUpdate.interval')} hint={t('subUpdate.interval.hint', { hours })} name="interval" disabled={!auto}>
            <input
              class="set-input num"
              inputMode="numeric"
              data-field="interval"
              value={text}
              placeholder={String(hours)}
              disabled={!auto}
              onInput={(e) => {
                const el = e.currentTarget as HTMLInputElement;
                const v = intervalInput(el.value);
                el.value = v;
                setText(v);
              }}
              onBlur={commit}
              onKeyDown={(e) => e.key === 'Enter' && (e.currentTarget as HTMLInputElement).blur()}
            />
          </Row>
          <Row label={t('subUpdate.timeout')} name="timeout">
            <div class="set-slider">
              <input
                type="range"
                min={3}
                max={60}
                value={timeout}
                aria-label={t('subUpdate.timeout')}
                onInput={(e) => setTimeoutValue(Number((e.currentTarget as HTMLInputElement).value))}
                onChange={(e) => save((c) => setIn(c, 'subscription', 'timeoutSecs', Number((e.currentTarget as HTMLInputElement).value)))}
              />
              <span class="mono">
                {timeout} {t('unit.sec')}
              </span>
            </div>
          </Row>
          <Row label={t('subUpdate.tls')} hint={sub.tlsVersion === 'tls13' ? t('subUpdate.tls.win11') : t('subUpdate.tls.hint')} name="tls" wrap>
            <Choice
              name="tls"
              value={sub.tlsVersion}
              options={[
                { id: 'auto', label: t('common.auto') },
                { id: 'tls12', label: 'TLS 1.2' },
                { id: 'tls13', label: 'TLS 1.3' },
              ]}
              onChange={(v) => save((c) => setIn(c, 'subscription', 'tlsVersion', v))}
            />
          </Row>
          <Row label={t('subUpdate.http')} hint={t('subUpdate.http.hint')} name="http" wrap>
            <Choice
              name="http"
              value={sub.httpVersion}
              options={[
                { id: 'auto', label: t('common.auto') },
                { id: 'http1', label: 'HTTP/1.1' },
                { id: 'http2', label: 'HTTP/2' },
              ]}
              onChange={(v) => save((c) => setIn(c, 'subscription', 'httpVersion', v))}
            />
          </Row>
          <ToggleRow name="updateOnStart" label={t('subUpdate.onStart')} checked={sub.updateOnStart} onChange={(on) => save((c) => setIn(c, 'subscription', 'updateOnStart', on))} />
          <ToggleRow name="pingOnStart" label={t('subUpdate.pingOnStart')} checked={sub.pingOnStart} onChange={(on) => save((c) => setIn(c, 'subscription', 'pingOnStart', on))} />
        </>
      )}
    </Section>
  );
}

// The full-size card, with a subscription and a profile.
function Card() {
  const st = usePick('profile', 'settings')!;
  const profile = st.profile;
  if (!st.settings.subscriptionUrl || !profile) return null;
  return (
    <div class="sub-card-slot">
      <SubCard meta={profile.meta} full />
    </div>
  );
}

export function SubscriptionTab() {
  const t = useT();
  return (
    <div class="set-tab" data-tab-body="subscription">
      <Section title={t('settings.subscription')} name="subscription">
        <SubscriptionBlock />
      </Section>
      <Card />
      <Skipped />
      <LocalConfigs />
      <AutoRefresh />
    </div>
  );
}
