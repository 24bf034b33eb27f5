// @vitest-environment happy-dom
import { afterEach, expect, it } from 'vitest';
import { render } from 'preact';
import { ShellContext } from '../app/context';
import { fakeBridge } from '../testing/fake-bridge';
import { frames, startedShell } from '../testing/shell';
import DnsPickerScreen from './dns-picker';

let mount: HTMLElement;

afterEach(() => {
  render(null, mount);
});

const ADDRESS = 'https://dns.example/dns-query';

it.each([
  { saved: true, closed: 1, field: '' },
  { saved: false, closed: 0, field: ADDRESS },
])('adding a server that passed its test: saved $saved', async ({ saved, closed, field }) => {
  document.body.innerHTML = '<div id="root"></div>';
  mount = document.getElementById('root')!;
  const bridge = fakeBridge();
  const settings = { language: 'ru', dns: { remote: '1.1.1.1', direct: '8.8.8.8', custom: [] } };
  bridge.answer('test_dns', () => 12);
  bridge.answer('save_settings', (a) => {
    if (!saved) throw { code: 'io', message: 'disk full' };
    return { settings: a?.settings };
  });
  const shell = await startedShell(bridge, { settings });
  let closes = 0;
  render(
    <ShellContext.Provider value={shell}>
      <DnsPickerScreen role="remote" form close={() => closes++} />
    </ShellContext.Provider>,
    mount,
  );
  await frames();
  const input = mount.querySelector<HTMLInputElement>('#dns-custom-address')!;
  input.value = ADDRESS;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  await frames();
  mount.querySelector<HTMLButtonElement>('[data-action="dns-add"]')!.click();
  await frames();
  expect(bridge.count('save_settings')).toBe(1);
  // A refused save keeps the picker open with the address typed.
  expect(closes).toBe(closed);
  expect(mount.querySelector<HTMLInputElement>('#dns-custom-address')?.value).toBe(field);
});
