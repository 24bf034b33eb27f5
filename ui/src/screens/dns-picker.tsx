// The DNS server picker for one role: presets grouped by name, the user's own servers, the stored
// server when it is neither, and the form that checks and adds a server.
import { useState } from 'preact/hooks';
import { useLang, usePick } from '../app/context';
import { ErrorBox } from '../dialogs/error-box';
import {
  addCustomServer,
  asDns,
  asPresets,
  hostIsIp,
  hostOfAddress,
  presetGroups,
  removeCustomServer,
  strayServer,
  transportOf,
  type DnsRole,
} from '../settings/rules';
import { setIn, useOps, useSave, useT } from '../settings/controls';
import '../styles/settings.css';

export interface DnsPickerProps {
  role: DnsRole;
  close: () => void;
  // Opens with the form in view (adding a server).
  form?: boolean;
}

function CustomForm({ role, onAdded }: { role: DnsRole; onAdded: () => void }) {
  const t = useT();
  const ops = useOps();
  const save = useSave();
  const [address, setAddress] = useState('');
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<{ ok: string } | { error: unknown } | null>(null);
  const test = async (): Promise<boolean> => {
    setBusy(true);
    setResult(null);
    try {
      const ms = await ops.testDns(address.trim(), role === 'direct');
      setResult({ ok: typeof ms === 'number' ? t('dns.checkOk', { ms }) : t('dns.formatOk') });
      return true;
    } catch (e) {
      setResult({ error: e });
      return false;
    } finally {
      setBusy(false);
    }
  };
  const add = async () => {
    const a = address.trim();
    if (!(await test())) return;
    // A refused save shows as a toast; the address stays for another try.
    if ((await save((c) => ({ ...c, dns: addCustomServer(asDns(c.dns), a, role) }))) === null) return;
    setAddress('');
    onAdded();
  };
  return (
    <div class="dns-form" data-dns-form>
      <label class="set-row-label" for="dns-custom-address">
        {t('dns.customLabel')}
      </label>
      <input
        id="dns-custom-address"
        class="set-input mono"
        value={address}
        placeholder="https://dns.example/dns-query"
        spellcheck={false}
        onInput={(e) => {
          setAddress((e.currentTarget as HTMLInputElement).value);
          setResult(null);
        }}
        onKeyDown={(e) => e.key === 'Enter' && address.trim() && void add()}
      />
      <p class="set-hint">{t('dns.customHint')}</p>
      <div class="set-buttons">
        <button type="button" class="ghost small" data-action="dns-check" disabled={busy || !address.trim()} onClick={() => void test()}>
          {t('dns.check')}
        </button>
        <button type="button" class="primary small" data-action="dns-add" disabled={busy || !address.trim()} onClick={() => void add()}>
          {t('common.add')}
        </button>
      </div>
      {result && 'ok' in result && (
        <p class="set-ok-text" data-dns-result>
          {result.ok}
        </p>
      )}
      {result && 'error' in result && <ErrorBox error={result.error} />}
    </div>
  );
}

export default function DnsPickerScreen({ role, close, form }: DnsPickerProps) {
  const st = usePick('settings', 'dnsPresets');
  const t = useT();
  useLang();
  const save = useSave();
  const [showForm, setShowForm] = useState(!!form);
  if (!st) return null;
  const dns = asDns(st.settings.dns);
  const presets = asPresets(st.dnsPresets);
  const current = dns[role];
  const choose = (address: string) => {
    void save((c) => setIn(c, 'dns', role, address));
    close();
  };
  const stray = strayServer(dns, presets, role);
  return (
    <div class="dns-picker" data-dns-picker={role}>
      <p class="set-hint">{t('dns.pickSubtitle.' + role)}</p>
      <h3 class="dns-heading">{t('dns.presets')}</h3>
      <ul class="dns-groups">
        {presetGroups(presets, role).map((g) => {
          const picked = g.variants.find((v) => v.address === current);
          return (
            <li key={g.name} class={'dns-group' + (picked ? ' on' : '')} data-dns-group={g.name}>
              <div class="dns-group-text">
                <div class="dns-group-name">
                  {g.name}
                  {g.note && <span class="set-badge">{t('dns.note.' + g.note)}</span>}
                </div>
                <div class="mono dim dns-addr">{picked ? picked.address : hostOfAddress(g.variants[0].address)}</div>
              </div>
              <div class="dns-variants">
                {g.variants.map((v) => (
                  <button
                    type="button"
                    key={v.id}
                    class={'set-chip' + (v.address === current ? ' on' : '')}
                    aria-pressed={v.address === current}
                    data-dns-variant={v.id}
                    title={v.address}
                    onClick={() => choose(v.address)}
                  >
                    {transportOf(v.address)}
                  </button>
                ))}
              </div>
            </li>
          );
        })}
      </ul>
      {dns.custom.length > 0 && (
        <>
          <h3 class="dns-heading">{t('dns.customList')}</h3>
          <ul class="dns-groups">
            {dns.custom.map((a) => {
              const usable = role === 'remote' || hostIsIp(a);
              return (
                <li key={a} class={'dns-group' + (a === current ? ' on' : '')} data-dns-custom={a}>
                  <button type="button" class="dns-custom-pick" disabled={!usable} aria-pressed={a === current} onClick={() => choose(a)}>
                    <span class="set-badge">{transportOf(a)}</span>
                    <span class="mono dns-addr-main">{a}</span>
                  </button>
                  {!usable && <span class="err-text small">{t('error.dns_direct_needs_ip')}</span>}
                  <button
                    type="button"
                    class="icon-text danger-text"
                    data-action="dns-remove"
                    title={t('dns.remove')}
                    aria-label={t('dns.remove')}
                    onClick={() => save((c) => ({ ...c, dns: removeCustomServer(asDns(c.dns), a, presets) }))}
                  >
                    ✕
                  </button>
                </li>
              );
            })}
          </ul>
        </>
      )}
      {stray && (
        <p class="dns-stray" data-dns-stray>
          {t('common.current')}: <span class="mono">{stray}</span>
        </p>
      )}
      {showForm ? (
        <CustomForm role={role} onAdded={close} />
      ) : (
        <button type="button" class="ghost small" data-action="dns-show-form" onClick={() => setShowForm(true)}>
          + {t('dns.addCustom')}
        </button>
      )}
    </div>
  );
}
