// About tab: version, provider and portal links, the support report, licences, updates and quitting.
import { useEffect, useState } from 'preact/hooks';
import { usePick, useShell } from '../app/context';
import { brand } from '../brand';
import logo from '../assets/logo.png';
import { Dialog } from '../dialogs/dialog';
import { ErrorBox } from '../dialogs/error-box';
import { errorText } from '../shell/error-text';
import { saveReport } from '../diagnostics/report';
import { openExternal } from '../shell/links';
import type { Shell } from '../shell/shell';
import { filterLicences, licenceBadges, parseLicences, type LicenceItem, type Licences } from './rules';
import { Confirm, Row, Section, useOps, useT } from './controls';

// Fetched once per loaded interface, however often the dialog opens.
const licenceCache = new WeakMap<Shell, Promise<Licences | null>>();

function loadLicences(shell: Shell): Promise<Licences | null> {
  let p = licenceCache.get(shell);
  if (!p) {
    p = fetch('/licenses.json')
      .then((r) => (r.ok ? r.json() : null))
      .then(parseLicences, () => null);
    licenceCache.set(shell, p);
  }
  return p;
}

function LicenceEntry({ item, texts }: { item: LicenceItem; texts: string[] }) {
  const t = useT();
  const [open, setOpen] = useState(false);
  const badges = licenceBadges(item.license);
  return (
    <li class={'lic-item' + (open ? ' open' : '')} data-licence={item.name}>
      <button type="button" class="lic-head" aria-expanded={open} onClick={() => setOpen((v) => !v)}>
        <span class="lic-name" title={item.name}>
          {item.name}
        </span>
        <span class="lic-facts">
          <span class="mono dim lic-version">{item.version}</span>
          {badges.shown.map((b) => (
            <span key={b} class="set-badge" title={b}>
              {b}
            </span>
          ))}
          {badges.more > 0 && (
            <span class="set-badge more" title={badges.all.join(', ')}>
              +{badges.more}
            </span>
          )}
        </span>
      </button>
      {open && (
        <div class="lic-body">
          {item.url && (
            <button type="button" class="link" onClick={() => openExternal(item.url)}>
              {t('licenses.source')} ↗
            </button>
          )}
          {item.text.length === 0 ? (
            <p class="dim">{t('licenses.noText', { license: item.license })}</p>
          ) : (
            item.text.map((i) => (
              <pre key={i} class="lic-text" data-selectable>
                {texts[i] ?? ''}
              </pre>
            ))
          )}
        </div>
      )}
    </li>
  );
}

export function LicencesDialog({ onClose }: { onClose: () => void }) {
  const shell = useShell();
  const t = useT();
  const [data, setData] = useState<Licences | null | undefined>(undefined);
  const [query, setQuery] = useState('');
  useEffect(() => {
    let live = true;
    loadLicences(shell).then((d) => live && setData(d));
    return () => {
      live = false;
    };
  }, [shell]);
  const groups = data ? filterLicences(data.groups, query) : [];
  const groupTitle = (id: string) => (shell.texts.has('licenses.group.' + id) ? t('licenses.group.' + id) : id);
  return (
    <Dialog kind="licenses" title={t('licenses.title')} onClose={onClose} wide>
      <p>{t('licenses.subtitle')}</p>
      {data === undefined && <p class="dim">{t('licenses.loading')}</p>}
      {data === null && <p class="err-text">{t('licenses.missing')}</p>}
      {data && (
        <>
          <input
            class="set-input wide"
            type="search"
            data-licence-search
            placeholder={t('licenses.search')}
            aria-label={t('licenses.search')}
            value={query}
            onInput={(e) => setQuery((e.currentTarget as HTMLInputElement).value)}
          />
          {groups.length === 0 && (
            <p class="dim lic-nothing" data-licence-nothing>
              {t('licenses.nothing')}
            </p>
          )}
          <div class="lic-scroll" data-licence-scroll>
            {groups.map((g) => (
              <section key={g.id} class="lic-group" data-licence-group={g.id}>
                <h3>
                  {groupTitle(g.id)} · {g.items.length}
                </h3>
                <ul class="lic-list">
                  {g.items.map((item, i) => (
                    <LicenceEntry key={item.name + i} item={item} texts={data.texts} />
                  ))}
                </ul>
              </section>
            ))}
          </div>
        </>
      )}
      <div class="actions">
        <button type="button" class="ghost" onClick={onClose}>
          {t('common.close')}
        </button>
      </div>
    </Dialog>
  );
}

function UpdateRow() {
  const shell = useShell();
  const st = usePick('update', 'updateProgress')!;
  const t = useT();
  const ops = useOps();
  const [state, setState] = useState<{ kind: 'idle' } | { kind: 'busy' } | { kind: 'none' } | { kind: 'offered' } | { kind: 'error'; error: unknown }>({ kind: 'idle' });
  const check = async () => {
    setState({ kind: 'busy' });
    try {
      const u = await ops.checkUpdate();
      if (u && typeof u === 'object' && typeof u.version === 'string') {
        shell.store?.set({ update: u as never });
        setState({ kind: 'offered' });
      } else setState({ kind: 'none' });
    } catch (e) {
      setState({ kind: 'error', error: e });
    }
  };
  const offered = st.update;
  const downloading = st.updateProgress !== null && st.updateProgress !== undefined;
  let hint: string = t('update.hint');
  if (state.kind === 'none') hint = t('update.upToDate');
  else if (state.kind === 'offered' || offered) hint = t('home.update');
  else if (state.kind === 'error') hint = errorText(shell.texts, state.error).text;
  return (
    <Row label={t('update.title')} hint={<span data-update-state={state.kind}>{hint}</span>} name="update" wrap>
      <div class="set-inline">
        <button type="button" class="ghost small" data-action="check-update" disabled={state.kind === 'busy'} onClick={check}>
          {state.kind === 'busy' && <span class="set-spinner" aria-hidden="true" />}
          {t('update.check')}
        </button>
        {offered && (
          <button type="button" class="primary small" data-action="install-update" disabled={downloading} onClick={() => shell.store?.set({ updateOpen: true })}>
            {downloading && <span class="set-spinner" aria-hidden="true" />}
            {t('update.install', { version: offered.version })}
          </button>
        )}
      </div>
    </Row>
  );
}

function ReportRow() {
  const shell = useShell();
  const t = useT();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const run = async () => {
    setBusy(true);
    setError(null);
    try {
      await saveReport(shell);
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Row label={t('settings.saveReport')} hint={error ? <span class="err-text">{errorText(shell.texts, error).text}</span> : t('logs.reportHint')} name="report" wrap>
      <button type="button" class="ghost small" data-action="save-report" disabled={busy} onClick={run}>
        {busy && <span class="set-spinner" aria-hidden="true" />}
        {t('logs.report')}
      </button>
    </Row>
  );
}

export function AboutTab() {
  const st = usePick('profile', 'version', 'build', 'connection', 'coresOk')!;
  const t = useT();
  const ops = useOps();
  const [licences, setLicences] = useState(false);
  const [quitAsk, setQuitAsk] = useState(false);
  const [quitError, setQuitError] = useState<unknown>(null);
  const support = st.profile?.meta.supportUrl;
  const version = st.build ? `${st.version} (${st.build})` : st.version;
  const quit = () => {
    setQuitError(null);
    ops.quitApp().catch(setQuitError);
  };
  const status = st.connection?.status;
  return (
    <div class="set-tab" data-tab-body="about">
      <Section name="about">
        <div class="about-head">
          <img class="about-logo" src={logo} draggable={false} alt="" width={44} height={44} />
          <div>
            <div class="about-name">{brand.displayName}</div>
            <div class="dim mono" data-version>
              {t('settings.version', { version })}
            </div>
          </div>
        </div>
        <div class="set-buttons pad">
          {support && (
            <button type="button" class="ghost small" data-action="support" onClick={() => openExternal(support)}>
              {t('sub.support')} ↗
            </button>
          )}
          <button type="button" class="ghost small" data-action="cabinet" onClick={() => openExternal(brand.siteUrl)}>
            {t('onboarding.cabinet')} ↗
          </button>
          <button type="button" class="ghost small" data-action="licences" onClick={() => setLicences(true)}>
            {t('licenses.open')}
          </button>
        </div>
        {!st.coresOk && <p class="err-text pad">{t('settings.cores.missing')}</p>}
      </Section>
      <Section name="maintenance">
        <ReportRow />
        {brand.update.cdnHosts.length > 0 && <UpdateRow />}
        <Row label={t('settings.quit')} name="quit">
          <button
            type="button"
            class="ghost small danger-text"
            data-action="quit"
            onClick={() => (status === 'connected' || status === 'connecting' ? setQuitAsk(true) : quit())}
          >
            {t('settings.quit')}
          </button>
        </Row>
        <ErrorBox error={quitError} />
      </Section>
      {licences && <LicencesDialog onClose={() => setLicences(false)} />}
      {quitAsk && (
        <Confirm
          kind="quit"
          title={t('settings.quitConfirm.title')}
          text={t('settings.quitConfirm.text')}
          action={t('settings.quitConfirm.action')}
          cancel={t('common.cancel')}
          danger
          onConfirm={quit}
          onClose={() => setQuitAsk(false)}
        />
      )}
    </div>
  );
}
