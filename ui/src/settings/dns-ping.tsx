// DNS tab (the two servers, automatic switching, the picker) and ping tab (method, mode, URL, time-out).
import { useEffect, useState } from 'preact/hooks';
import { usePick, useShell } from '../app/context';
import { Dialog } from '../dialogs/dialog';
import { Screen } from '../screens/lazy';
import { asDns, asPresets, pingUrlValid, serverLabel, type DnsRole } from './rules';
import { Choice, Row, Section, ToggleRow, setIn, useOps, useSave, useT } from './controls';

export function DnsTab() {
  const st = usePick('settings', 'dnsPresets')!;
  const t = useT();
  const save = useSave();
  const [picker, setPicker] = useState<{ role: DnsRole; form: boolean } | null>(null);
  const dns = asDns(st.settings.dns);
  const presets = asPresets(st.dnsPresets);
  const label = (role: DnsRole) => {
    const l = serverLabel(dns[role], presets, role);
    return l.kind === 'preset' ? `${l.name} — ${l.transport}` : `${t('dns.customName')}: ${l.address}`;
  };
  return (
    <div class="set-tab" data-tab-body="dns">
      <Section title={t('settings.tab.dns')} hint={t('dns.explain')} name="dns">
        {(['remote', 'direct'] as const).map((role) => (
          <Row key={role} label={t('dns.' + role)} name={'dns-' + role}>
            <button type="button" class="server-button" data-dns-role={role} onClick={() => setPicker({ role, form: false })}>
              <span data-dns-label>{label(role)}</span>
              <span class="chev" aria-hidden="true">
                ›
              </span>
            </button>
          </Row>
        ))}
        <ToggleRow name="dnsAutoSwitch" label={t('dns.autoSwitch')} hint={t('dns.autoSwitch.hint')} checked={dns.autoSwitch} onChange={(on) => save((c) => setIn(c, 'dns', 'autoSwitch', on))} />
        <div class="set-row buttons">
          <button type="button" class="ghost small" data-action="dns-add-custom" onClick={() => setPicker({ role: 'remote', form: true })}>
            + {t('dns.addCustom')}
          </button>
        </div>
      </Section>
      {picker && (
        <Dialog kind="dnsPicker" title={t('dns.pickTitle.' + picker.role)} onClose={() => setPicker(null)} wide>
          <Screen name="dnsPicker" role={picker.role} form={picker.form} close={() => setPicker(null)} />
        </Dialog>
      )}
    </div>
  );
}

const PING_KINDS = ['tcp', 'icmp', 'proxy_get', 'proxy_head'] as const;
const PROXY_MODES = ['default', 'double', 'keepalive'] as const;

export function PingTab() {
  const shell = useShell();
  const st = usePick('settings', 'pinging')!;
  const t = useT();
  const save = useSave();
  const ops = useOps();
  const ping = st.settings.ping;
  const kind = ping.kind;
  const [url, setUrl] = useState(ping.url);
  const [timeout, setTimeoutValue] = useState(Math.round(ping.timeoutMs / 1000));
  useEffect(() => setUrl(ping.url), [ping.url]);
  useEffect(() => setTimeoutValue(Math.round(ping.timeoutMs / 1000)), [ping.timeoutMs]);
  const pingAll = () => ops.pingAll().catch((e) => shell.showError(e));
  const busy = (st.pinging ?? []).length > 0;
  const proxy = kind === 'proxy_get' || kind === 'proxy_head';
  return (
    <div class="set-tab" data-tab-body="ping">
      <Section title={t('ping.kind')} name="pingKind">
        <div class="radio-list" role="radiogroup" data-choice="pingKind">
          {PING_KINDS.map((k) => (
            <button
              type="button"
              role="radio"
              key={k}
              aria-checked={kind === k}
              class={'radio-item' + (kind === k ? ' on' : '')}
              data-value={k}
              onClick={async () => {
                if (kind === k) return;
                await save((c) => setIn(c, 'ping', 'kind', k));
                void pingAll();
              }}
            >
              <span class="radio-dot" aria-hidden="true" />
              <span>
                <span class="set-row-label">{t('ping.kind.' + k)}</span>
                <span class="set-hint">{t('ping.kind.' + k + '.hint')}</span>
              </span>
            </button>
          ))}
        </div>
      </Section>
      <Section name="pingOptions">
        <Row label={t('ping.mode')} hint={t('ping.mode.hint')} name="proxyMode" wrap disabled={!proxy}>
          <Choice
            name="proxyMode"
            disabled={!proxy}
            value={ping.proxyMode}
            options={PROXY_MODES.map((m) => ({ id: m, label: t('ping.mode.' + m) }))}
            onChange={async (v) => {
              await save((c) => setIn(c, 'ping', 'proxyMode', v));
              void pingAll();
            }}
          />
        </Row>
        <Row label={t('ping.url')} name="pingUrl" wrap>
          <input
            class="set-input mono wide"
            value={url}
            spellcheck={false}
            data-field="pingUrl"
            onInput={(e) => setUrl((e.currentTarget as HTMLInputElement).value)}
            onBlur={() => {
              const v = url.trim();
              if (pingUrlValid(v) && v !== ping.url) void save((c) => setIn(c, 'ping', 'url', v));
              else setUrl(ping.url);
            }}
            onKeyDown={(e) => e.key === 'Enter' && (e.currentTarget as HTMLInputElement).blur()}
          />
        </Row>
        <Row label={t('ping.timeout')} name="pingTimeout">
          <div class="set-slider">
            <input
              type="range"
              min={1}
              max={20}
              value={timeout}
              aria-label={t('ping.timeout')}
              onInput={(e) => setTimeoutValue(Number((e.currentTarget as HTMLInputElement).value))}
              onChange={(e) => save((c) => setIn(c, 'ping', 'timeoutMs', Number((e.currentTarget as HTMLInputElement).value) * 1000))}
            />
            <span class="mono">
              {timeout} {t('unit.sec')}
            </span>
          </div>
        </Row>
        <div class="set-row buttons">
          <button type="button" class="primary small" data-action="ping-all" disabled={busy} onClick={() => void pingAll()}>
            {busy && <span class="set-spinner" aria-hidden="true" />}
            {t('ping.run')}
          </button>
        </div>
      </Section>
    </div>
  );
}
