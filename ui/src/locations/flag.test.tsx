// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { CountryFlag, flagUrl } from './flag';

describe('country flags', () => {
  interface Case {
    code: string | null;
    picture: string | null; // the file's name before its hash, or none
  }
  const cases: Case[] = [
    { code: 'de', picture: 'de' },
    { code: 'DE', picture: 'de' },
    { code: ' nl ', picture: 'nl' },
    { code: 'gb-eng', picture: 'gb-eng' },
    // The package's placeholder for an unknown country is no flag.
    { code: 'xx', picture: null },
    { code: 'zz', picture: null },
    { code: 'd', picture: null },
    { code: '', picture: null },
    { code: null, picture: null },
  ];
  it.each(cases)('$code', (c) => {
    const url = flagUrl(c.code);
    if (c.picture === null) expect(url).toBeNull();
    else expect(url).toMatch(new RegExp(`/${c.picture}(-[\\w-]+)?\\.svg(\\?.*)?$`));
  });

  it('draws the picture of a known code and keeps the badge of an unknown one', () => {
    const mount = document.createElement('div');
    render(
      <>
        <CountryFlag class="loc-flag" code="FI" />
        <CountryFlag class="loc-flag" code="zz" />
      </>,
      mount,
    );
    const [known, unknown] = Array.from(mount.querySelectorAll<HTMLElement>('.loc-flag'));
    expect(known.dataset.country).toBe('fi');
    expect(known.classList.contains('has-flag')).toBe(true);
    expect(known.querySelector('img')!.getAttribute('src')).toBe(flagUrl('fi'));
    expect(known.querySelector('img')!.getAttribute('alt')).toBe('FI');
    expect(unknown.dataset.country).toBe('zz');
    expect(unknown.querySelector('img')).toBeNull();
    expect(unknown.textContent).toBe('ZZ');
    // A picture that fails to load gives way to the badge.
    act(() => {
      known.querySelector('img')!.dispatchEvent(new Event('error'));
    });
    const fallen = mount.querySelector<HTMLElement>('[data-country="fi"]')!;
    expect(fallen.querySelector('img')).toBeNull();
    expect(fallen.textContent).toBe('FI');
    render(null, mount);
  });
});
