// @vitest-environment happy-dom
import { afterEach, expect, it } from 'vitest';
import { render } from 'preact';
import { ShellContext } from '../app/context';
import { setBridge } from '../bridge';
import { fakeBridge } from '../testing/fake-bridge';
import { frames, startedShell } from '../testing/shell';
import { SiteCheckDialog } from './site-check';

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
  bridge.answer('check_site', (a) => ({ host: String(a?.input), isIp: false, verdict: 'blocked', action: 'proxy' }));
  const shell = await startedShell(bridge);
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
