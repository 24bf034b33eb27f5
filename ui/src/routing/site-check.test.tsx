// @vitest-environment happy-dom
import { afterEach, expect, it } from 'vitest';
import { render } from 'preact';
import { ShellContext } from '../app/context';
import { setBridge } from '../bridge';
import { createTexts } from '../i18n/texts';
import { createShell } from '../shell/shell';
import { fakeBridge, snapshot } from '../testing/fake-bridge';
import { SiteCheckDialog } from './site-check';

const frames = async () => {
  for (let i = 0; i < 6; i++) await new Promise((r) => setTimeout(r, 20));
};

let mount: HTMLElement;

afterEach(() => {
  render(null, mount);
  setBridge(null);
});

async function submit(text: string) {
  const input = document.querySelector<HTMLInputElement>('[data-site-input]')!;
  input.value = text;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  await frames();
  document.querySelector<HTMLFormElement>('.rt-site-form')!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
  await frames();
}

it('a rule added for one site is not reported on the check of another started meanwhile', async () => {
  document.body.innerHTML = '<div id="root"></div>';
  mount = document.getElementById('root')!;
  const bridge = fakeBridge();
  setBridge(bridge);
  bridge.answer('get_snapshot', () => snapshot());
  bridge.answer('get_logs', () => []);
  bridge.answer('take_pending_import', () => null);
  bridge.answer('check_site', (a) => ({ host: String(a?.input), isIp: false, verdict: 'blocked', action: 'proxy' }));
  const shell = createShell({ bridge, texts: createTexts({ ru: {}, loadEn: async () => ({}), linux: false }) });
  await shell.start();
  render(
    <ShellContext.Provider value={shell}>
      <SiteCheckDialog onClose={() => undefined} />
    </ShellContext.Provider>,
    mount,
  );
  await frames();
  await submit('one.example');
  const held = bridge.hold('add_route_rule');
  document.querySelector<HTMLButtonElement>('[data-action="site-rule"]')!.click();
  const h = await held;
  await submit('two.example');
  expect(document.querySelector('.rt-site-host')?.textContent).toBe('two.example');
  h.resolve({ route: { customProxy: ['one.example'], customDirect: [] } });
  await frames();
  expect(document.querySelector('[data-added]')).toBeNull();
  expect(document.querySelector('[data-action="site-rule"]')).not.toBeNull();
});
