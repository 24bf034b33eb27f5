// The browser tests: Debian's Chromium driven by playwright-core against the test bridge server.
// One Chromium for every file (global set-up); each file starts its own test bridge.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  // Vitest's server by address: a minimal root has no /etc/hosts, and so no "localhost".
  server: { host: '127.0.0.1' },
  test: {
    include: ['tests/browser/**/*.test.ts'],
    environment: 'node',
    globalSetup: ['tests/browser/global-setup.ts'],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    // A loaded machine (two cores, a C++ build beside) takes more than the default second.
    expect: { poll: { timeout: 10_000, interval: 50 } },
    // Two files at a time: one Chromium, two pages, fits two cores.
    poolOptions: { threads: { maxThreads: 2, minThreads: 1 }, forks: { maxForks: 2, minForks: 1 } },
  },
});
