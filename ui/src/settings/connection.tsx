// Connection tab: administrator rights, local ports and LAN access, engine options, the service with
// the kill switch, and fragmentation.
import { useEffect, useRef, useState } from 'preact/hooks';
import { usePick, useVisibleInterval } from '../app/context';
import { brand } from '../brand';
import { ErrorBox } from '../dialogs/error-box';
import { isLinux } from '../platform';
import {
  MTU_PRESETS,
  killSwitchChange,
  mtuInput,
  mtuValue,
  newLanPassword,
  portInput,
  portsApplicable,
  portsValid,
  sameList,
  splitDomains,
  toggleIn,
} from './rules';
import { Choice, Confirm, Row, Section, Switch, ToggleRow, setIn, useOps, useSave, useT } from './controls';
import type { Settings } from '../generated/contract';

const LAN_VPNS = ['radmin', 'hamachi', 'zerotier', 'tailscale'] as const;

function CopyRow({ label, value, name }: { label: string; value: string; name: string }) {
  const t = useT();
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(value);
    } catch {
      return;
    }
    setCopied(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), 1800);
  };
  return (
    <div class="copy-row" data-copy={name}>
      <span class="dim copy-label">{label}</span>
      <span class="mono copy-value" data-selectable>
        {value}
      </span>
      <button type="button" class="ghost small" onClick={copy}>
        {copied ? t('common.copied') : t('common.copy')}
      </button>
    </div>
  );
}

function AdminRow() {
  const st = usePick('settings', 'elevated', 'service', 'adminRelaunch')!;
  const t = useT();
  const ops = useOps();
  const [error, setError] = useState<unknown>(null);
  const s = st.settings;
  let text: string;
  let relaunch = false;
  if (st.elevated) text = t('settings.admin.yes');
  else if (s.useService !== false && st.service?.running) text = t('settings.admin.service');
  else {
    text = t('settings.admin.no');
    relaunch = !!st.adminRelaunch;
  }
  return (
    <Row label={t('settings.admin')} hint={text} name="admin">
      {relaunch && (
        <button
          type="button"
          class="ghost small"
          data-action="relaunch"
          onClick={() => {
            setError(null);
            ops.relaunchAsAdmin(false).catch(setError);
          }}
        >
          {t('settings.admin.relaunch')}
        </button>
      )}
      <ErrorBox error={error} />
    </Row>
  );
}

function Ports({ s }: { s: Settings }) {
  const t = useT();
  const save = useSave();
  const saved = { socks: s.socksPort, http: s.httpPort };
  const [socks, setSocks] = useState(String(saved.socks));
  const [http, setHttp] = useState(String(saved.http));
  useEffect(() => {
    setSocks(String(saved.socks));
    setHttp(String(saved.http));
  }, [saved.socks, saved.http]);
  const field = (value: string, set: (v: string) => void, name: string, label: string) => (
    <label class="port-field">
      <span class="dim">{label}</span>
      <input
        class={'set-input num' + (portsValid(socks, http) ? '' : ' invalid')}
        inputMode="numeric"
        data-field={name}
        value={value}
        onInput={(e) => {
          const el = e.currentTarget as HTMLInputElement;
          const v = portInput(el.value);
          el.value = v;
          set(v);
        }}
      />
    </label>
  );
  return (
    <Row label={t('settings.ports')} hint={t('settings.ports.hint')} name="ports" wrap>
      <div class="set-inline">
        {field(socks, setSocks, 'socksPort', 'SOCKS5')}
        {field(http, setHttp, 'httpPort', 'HTTP')}
        <button
          type="button"
          class="primary small"
          data-action="apply-ports"
          disabled={!portsApplicable(socks, http, saved)}
          onClick={() => save((c) => ({ ...c, socksPort: Number(socks), httpPort: Number(http) }))}
        >
          {t('settings.ports.apply')}
        </button>
      </div>
    </Row>
  );
}

function LanPanel({ s }: { s: Settings }) {
  const t = useT();
  const ops = useOps();
  const [address, setAddress] = useState<string | null | undefined>(undefined);
  const ask = () =>
    ops.lanAddress().then(
      (a) => setAddress(typeof a === 'string' && a ? a : null),
      () => setAddress(null),
    );
  useEffect(() => void ask(), []);
  useVisibleInterval(ask, 5000);
  const password = s.lanPassword || null;
  const httpHidden = !!password && s.mode === 'system_proxy';
  if (address === undefined) return null;
  return (
    <div class="lan-panel" data-lan-panel>
      {address === null ? (
        <p class="dim">{t('settings.allowLan.noAddress')}</p>
      ) : (
        <>
          <div class="set-row-label">{t('settings.allowLan.addresses')}</div>
          <CopyRow name="socks" label="SOCKS5" value={`${address}:${s.socksPort}`} />
          {!httpHidden && <CopyRow name="http" label="HTTP" value={`${address}:${s.httpPort}`} />}
          {password && (
            <>
              <CopyRow name="login" label={t('settings.lanPassword.login')} value={brand.id} />
              <CopyRow name="password" label={t('settings.lanPassword.password')} value={password} />
            </>
          )}
          {httpHidden && <p class="set-hint">{t('settings.lanPassword.httpLocal')}</p>}
        </>
      )}
      <p class="set-hint">{t('settings.allowLan.note')}</p>
    </div>
  );
}

function Mtu({ s }: { s: Settings }) {
  const t = useT();
  const save = useSave();
  const stored = s.tunMtu;
  const isPreset = stored === null || (MTU_PRESETS as readonly number[]).includes(stored);
  const [custom, setCustom] = useState(!isPreset);
  const [text, setText] = useState(isPreset ? '' : String(stored));
  const value = custom ? 'custom' : stored === null ? 'auto' : String(stored);
  return (
    <Row label={t('settings.tunMtu')} hint={t('settings.tunMtu.hint')} name="mtu" wrap>
      <div class="set-stack">
        <Choice
          name="mtu"
          value={value}
          options={[{ id: 'auto', label: t('common.auto') }, ...MTU_PRESETS.map((m) => ({ id: String(m), label: String(m) })), { id: 'custom', label: t('settings.tunMtu.custom') }]}
          onChange={(v) => {
            if (v === 'custom') {
              setCustom(true);
              return;
            }
            setCustom(false);
            void save((c) => ({ ...c, tunMtu: v === 'auto' ? null : Number(v) }));
          }}
        />
        {custom && (
          <div class="set-inline">
            <input
              class={'set-input num' + (text && mtuValue(text) === null ? ' invalid' : '')}
              inputMode="numeric"
              data-field="mtu"
              placeholder="1400"
              value={text}
              onInput={(e) => {
                const el = e.currentTarget as HTMLInputElement;
                const v = mtuInput(el.value);
                el.value = v;
                setText(v);
              }}
            />
            <span class="dim">{t('settings.tunMtu.range')}</span>
            <button
              type="button"
              class="primary small"
              disabled={mtuValue(text) === null || mtuValue(text) === stored}
              onClick={() => save((c) => ({ ...c, tunMtu: mtuValue(text) }))}
            >
              {t('settings.tunMtu.apply')}
            </button>
          </div>
        )}
      </div>
    </Row>
  );
}

function CertPins() {
  const t = useT();
  const ops = useOps();
  const [state, setState] = useState<'idle' | 'busy' | 'done' | 'failed'>('idle');
  return (
    <Row label={t('settings.certPins')} hint={t('settings.certPins.hint')} name="certPins" wrap>
      <div class="set-inline">
        <button
          type="button"
          class="ghost small"
          data-action="reset-pins"
          disabled={state === 'busy'}
          onClick={() => {
            setState('busy');
            ops.resetCertPins().then(
              () => setState('done'),
              () => setState('failed'),
            );
          }}
        >
          {t('settings.certPins.reset')}
        </button>
        {state === 'done' && <span class="set-ok-text">{t('settings.certPins.done')}</span>}
        {state === 'failed' && <span class="err-text">{t('settings.certPins.failed')}</span>}
      </div>
    </Row>
  );
}

function Service({ s }: { s: Settings }) {
  const st = usePick('service')!;
  const t = useT();
  const ops = useOps();
  const save = useSave();
  const [health, setHealth] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [strictAsk, setStrictAsk] = useState(false);
  const svc = st.service ?? { installed: false, running: false };
  // Only the latest check's answer counts: an older one may describe the service before a change.
  const generation = useRef(0);
  const check = () => {
    const gen = ++generation.current;
    return ops.serviceCheck().then(
      (h) => gen === generation.current && setHealth(typeof h === 'string' ? h : null),
      () => gen === generation.current && setHealth(null),
    );
  };
  useEffect(() => {
    if (svc.running) void check();
    else {
      generation.current += 1;
      setHealth(null);
    }
  }, [svc.running]);
  const repair = health === 'unreachable' || health === 'outdated';
  const install = async () => {
    setBusy(true);
    setError(null);
    try {
      await ops.installService();
      await check();
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  const state = svc.running ? t('settings.service.running') : svc.installed ? t('settings.service.stopped') : t('service.health.missing');
  const ks = !!s.killSwitch;
  return (
    <Section title={t('settings.service')} hint={t('settings.service.hint')} name="service">
      <Row label={repair ? t('service.repair') : t('settings.service')} hint={repair ? t('service.health.' + health) : state} name="service-state">
        {(!svc.installed || !svc.running || repair) && (
          <button type="button" class="primary small" data-action="install-service" disabled={busy} onClick={install}>
            {repair || svc.installed ? t('service.repair') : t('settings.service.install')}
          </button>
        )}
      </Row>
      <ErrorBox error={error} />
      <ToggleRow
        name="useService"
        label={t('settings.useService')}
        checked={svc.installed && s.useService !== false}
        disabled={!svc.installed}
        onChange={(on) => save((c) => ({ ...c, useService: on }))}
      />
      <ToggleRow
        name="killSwitch"
        label={t('settings.killSwitch')}
        hint={svc.running ? t('settings.killSwitch.hint') : t('settings.killSwitch.needsService')}
        checked={ks}
        disabled={!svc.running}
        onChange={(on) => save((c) => killSwitchChange(c, on))}
      />
      <ToggleRow
        name="strictKillSwitch"
        label={t('settings.strictKillSwitch')}
        hint={t('settings.strictKillSwitch.hint')}
        checked={!!s.strictKillSwitch}
        disabled={!svc.running || !ks}
        onChange={(on) => (on ? setStrictAsk(true) : void save((c) => ({ ...c, strictKillSwitch: false })))}
      />
      {!isLinux() && (
        <Row label={t('settings.killSwitchExceptions')} hint={t('settings.killSwitchExceptions.hint')} name="lanVpn" wrap disabled={!ks || !svc.running}>
          <div class="check-list">
            {LAN_VPNS.map((id) => {
              const list = s.killSwitchExceptions;
              return (
                <label key={id} class="check">
                  <input
                    type="checkbox"
                    data-lan-vpn={id}
                    checked={list.includes(id)}
                    disabled={!ks || !svc.running}
                    onChange={(e) => {
                      const on = (e.currentTarget as HTMLInputElement).checked;
                      void save((c) => ({ ...c, killSwitchExceptions: toggleIn(c.killSwitchExceptions, id, on) }));
                    }}
                  />
                  {t('settings.lanVpn.' + id)}
                </label>
              );
            })}
          </div>
        </Row>
      )}
      {strictAsk && (
        <Confirm
          kind="strictKillSwitch"
          title={t('settings.strictKillSwitch.confirm.title')}
          text={t('settings.strictKillSwitch.confirm.text')}
          action={t('settings.strictKillSwitch.confirm.action')}
          cancel={t('common.cancel')}
          danger
          onConfirm={() => save((c) => ({ ...c, strictKillSwitch: true }))}
          onClose={() => setStrictAsk(false)}
        />
      )}
    </Section>
  );
}

function Fragment({ s }: { s: Settings }) {
  const st = usePick('profile')!;
  const t = useT();
  const save = useSave();
  const frag = s.fragment;
  const savedList = frag.custom;
  const [text, setText] = useState(savedList.join('\n'));
  useEffect(() => setText(savedList.join('\n')), [savedList.join('\n')]);
  const fromSub = st.profile?.meta.tarvel.fragment ?? [];
  return (
    <Section title={t('fragment.title')} hint={t('fragment.hint')} name="fragment">
      <ToggleRow
        name="fragmentFromSubscription"
        label={t('fragment.fromSubscription')}
        hint={fromSub.length ? fromSub.join(', ') : t('fragment.none')}
        checked={frag.fromSubscription !== false}
        onChange={(on) => save((c) => setIn(c, 'fragment', 'fromSubscription', on))}
      />
      <Row label={t('fragment.custom')} name="fragmentCustom" wrap>
        <textarea
          class="set-input area mono"
          rows={3}
          placeholder="example.com"
          spellcheck={false}
          value={text}
          onInput={(e) => setText((e.currentTarget as HTMLTextAreaElement).value)}
          onBlur={() => {
            const list = splitDomains(text);
            if (!sameList(list, savedList)) void save((c) => setIn(c, 'fragment', 'custom', list));
          }}
        />
      </Row>
    </Section>
  );
}

export function ConnectionTab() {
  const st = usePick('settings')!;
  const s = st.settings;
  const t = useT();
  const save = useSave();
  const advanced = !!s.advanced;
  const password = !!s.lanPassword;
  return (
    <div class="set-tab" data-tab-body="connection">
      {!isLinux() && (
        <Section title={t('settings.connection')} name="admin">
          <AdminRow />
        </Section>
      )}
      {advanced && (
        <Section title={t('settings.allowLan')} name="lan">
          <Ports s={s} />
          <ToggleRow name="allowLan" label={t('settings.allowLan')} hint={t('settings.allowLan.hint')} checked={!!s.allowLan} onChange={(on) => save((c) => ({ ...c, allowLan: on }))} />
          {s.allowLan && (
            <>
              <Row label={t('settings.lanPassword')} hint={t('settings.lanPassword.hint')} name="lanPassword">
                <div class="set-inline">
                  {password && (
                    <button type="button" class="ghost small" data-action="new-password" onClick={() => save((c) => ({ ...c, lanPassword: newLanPassword() }))}>
                      {t('settings.lanPassword.new')}
                    </button>
                  )}
                  <Switch
                    name="lanPassword"
                    label={t('settings.lanPassword')}
                    checked={password}
                    onChange={(on) => save((c) => ({ ...c, lanPassword: on ? newLanPassword() : null }))}
                  />
                </div>
              </Row>
              <LanPanel s={s} />
            </>
          )}
        </Section>
      )}
      {advanced && (
        <Section title={t('settings.core')} name="engine">
          <Row label={t('settings.core')} hint={t('settings.core.hint')} name="core" wrap>
            <Choice
              name="core"
              value={s.core}
              options={[
                { id: 'xray', label: 'Xray' },
                { id: 'sing_box', label: 'sing-box' },
                { id: 'mihomo', label: 'Mihomo' },
              ]}
              onChange={(v) => save((c) => ({ ...c, core: v }))}
            />
          </Row>
          <p class="set-hint pad">{t('settings.core.more')}</p>
          <Row label={t('settings.ipMode')} hint={t('settings.ipMode.hint')} name="ipMode" wrap>
            <Choice
              name="ipMode"
              value={s.ipMode}
              options={[
                { id: 'ipv4', label: 'IPv4' },
                { id: 'ipv6', label: 'IPv6' },
                { id: 'dual', label: 'IPv4 + IPv6' },
              ]}
              onChange={(v) => save((c) => ({ ...c, ipMode: v }))}
            />
          </Row>
          <Mtu s={s} />
          <CertPins />
        </Section>
      )}
      <Service s={s} />
      {advanced && <Fragment s={s} />}
    </div>
  );
}
