// The home screen while there is no subscription and no location: the key form, the links to the
// support chat and the portal, the WireGuard dialog and the scanner.
import { useEffect, useState } from 'preact/hooks';
import { useLang, useShell } from '../app/context';
import { brand } from '../brand';
import { ErrorBox } from '../dialogs/error-box';
import { hostOf } from '../dialogs/global';
import { openLink } from '../shell/links';
import { isLinux } from '../platform';
import logo from '../assets/logo.png';
import { clipboardText, openDetached, useMounted, useOps } from './common';
import { LocalConfigDialog } from './local-dialog';
import { ScannerDialog } from './scanner';
import '../styles/onboarding.css';

export function Onboarding() {
  const shell = useShell();
  const { t } = shell.texts;
  useLang();
  const ops = useOps();
  const mounted = useMounted();
  const [offered, setOffered] = useState<string | null>(null);
  const [text, setText] = useState('');
  const [error, setError] = useState<unknown>(null);
  // Which add is running: the offered link or the typed one.
  const [busyWith, setBusyWith] = useState<'offered' | 'typed' | null>(null);
  const busy = busyWith !== null;

  useEffect(() => {
    ops.clipboardSubscription().then(
      (link) => {
        if (mounted.current && typeof link === 'string' && link !== '') setOffered(link);
      },
      () => undefined,
    );
  }, [ops]);

  const add = async (url: string, from: 'offered' | 'typed') => {
    if (url === '' || busy) return;
    setBusyWith(from);
    setError(null);
    try {
      const profile = await ops.setSubscription(url);
      // The answer is the new profile: the screen leaves without waiting for its event.
      if (profile && typeof profile === 'object') shell.store?.set({ profile });
    } catch (e) {
      if (mounted.current) setError(e);
    } finally {
      if (mounted.current) setBusyWith(null);
    }
  };

  const paste = async () => {
    let link: unknown = null;
    try {
      link = await ops.clipboardSubscription();
    } catch {
      link = null;
    }
    const found = typeof link === 'string' && link !== '' ? link : await clipboardText(ops);
    if (found !== null && mounted.current) {
      setText(found);
      setError(null);
    }
  };

  const open = (url: string) => void openLink(url, { bridge: shell.bridge, linux: isLinux() });
  const wireguard = () => openDetached((close) => <LocalConfigDialog onClose={close} />);
  const scanner = () => openDetached((close) => <ScannerDialog onClose={close} />);

  return (
    <div class="onboarding" data-screen="onboarding">
      <div class="onb-card">
        <img class="onb-logo" src={logo} alt="" width={56} height={56} draggable={false} />
        <h1 class="onb-title">{t('onboarding.title', { app: brand.displayName })}</h1>
        <p class="onb-text">{t('onboarding.text')}</p>

        {offered !== null && (
          <div class="onb-offer" data-offer>
            <div class="onb-offer-text">
              <span>{t('onboarding.clipboard')}</span>
              <span class="mono onb-offer-host">{hostOf(offered) + '/•••'}</span>
            </div>
            <button
              class="primary"
              disabled={busy}
              data-busy={busyWith === 'offered' ? '' : undefined}
              aria-busy={busyWith === 'offered'}
              onClick={() => void add(offered, 'offered')}
            >
              {busyWith === 'offered' && <span class="btn-spinner" aria-hidden="true" />}
              {t('onboarding.clipboard.import')}
            </button>
          </div>
        )}

        <form
          class="onb-form"
          onSubmit={(e) => {
            e.preventDefault();
            void add(text.trim(), 'typed');
          }}
        >
          <div class="onb-field">
            <input
              class="onb-input mono"
              type="text"
              value={text}
              placeholder={t('onboarding.placeholder')}
              aria-label={t('onboarding.placeholder')}
              spellcheck={false}
              autocomplete="off"
              onInput={(e) => setText((e.currentTarget as HTMLInputElement).value)}
            />
            <button type="button" class="ghost onb-paste" onClick={() => void paste()}>
              {t('onboarding.paste')}
            </button>
          </div>
          <ErrorBox error={error} />
          <button
            type="submit"
            class="primary onb-add"
            disabled={busy || text.trim() === ''}
            data-busy={busyWith === 'typed' ? '' : undefined}
            aria-busy={busyWith === 'typed'}
          >
            {busyWith === 'typed' && <span class="btn-spinner" aria-hidden="true" />}
            {t('onboarding.add')}
          </button>
        </form>

        <div class="onb-links">
          <button class="ghost" onClick={() => open(brand.supportUrl)}>
            {t('onboarding.bot')}
          </button>
          <button class="ghost" onClick={() => open(brand.siteUrl)}>
            {t('onboarding.cabinet')}
          </button>
        </div>

        <div class="onb-other">
          <button class="onb-link" data-action="wireguard" onClick={wireguard}>
            {t('local.addWireguard')}
          </button>
          <span class="onb-sep" aria-hidden="true">
            ·
          </span>
          <button class="onb-link" data-action="scan" onClick={scanner}>
            {t('scan.open')}
          </button>
        </div>
      </div>
    </div>
  );
}
