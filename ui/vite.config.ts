import { defineConfig } from 'vitest/config';
import preact from '@preact/preset-vite';
import fs from 'node:fs';
import { fileURLToPath } from 'node:url';
import type { Plugin } from 'vite';

// `virtual:country-flags`: the flag pictures of flag-icons as a map from country code to the URL
// of its file among the built assets. Each picture stays a file of its own, fetched only when
// shown; the script holds just the short map.
function countryFlags(): Plugin {
  const id = 'virtual:country-flags';
  const dir = fileURLToPath(new URL('./node_modules/flag-icons/flags/4x3', import.meta.url));
  return {
    name: 'country-flags',
    resolveId: (source) => (source === id ? '\0' + id : null),
    load(source) {
      if (source !== '\0' + id) return null;
      const codes = fs
        .readdirSync(dir)
        .filter((f) => f.endsWith('.svg'))
        .map((f) => f.slice(0, -'.svg'.length))
        // The package's "unknown" placeholder is no country.
        .filter((code) => code !== 'xx')
        .sort();
      const imports = codes.map((c, i) => `import f${i} from ${JSON.stringify(`${dir}/${c}.svg?url`)};`);
      const entries = codes.map((c, i) => `${JSON.stringify(c)}: f${i}`);
      return `${imports.join('\n')}\nexport default { ${entries.join(', ')} };\n`;
    },
  };
}

export default defineConfig({
  plugins: [preact(), countryFlags()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The window's view is a current WebKit; the browser tests a current Chromium.
    target: 'es2021',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    // One style sheet for the whole interface, the lazily loaded screens' styles included.
    cssCodeSplit: false,
  },
  // Vitest's server by address: a minimal root has no /etc/hosts, and so no "localhost".
  server: { host: '127.0.0.1' },
  test: {
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx', 'scripts/**/*.test.ts'],
    environment: 'node',
  },
});
