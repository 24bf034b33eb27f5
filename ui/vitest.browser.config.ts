// The browser tests: Debian's Chromium driven by playwright-core against the test bridge server.
// One Chromium for every file (global set-up); each file starts its own test bridge.
import { defineConfig } from 'vitest/config';

import { REAL_LIMIT_MS, TEST_LIMIT_MS } from './tests/browser/real-limit';

export default defineConfig({
  // Vitest's server by address: a minimal root has no /etc/hosts, and so no "localhost".
  server: { host: '127.0.0.1' },
  test: {
    include: ['tests/browser/**/*.test.ts'],
    environment: 'node',
    globalSetup: ['tests/browser/global-setup.ts'],
    testTimeout: TEST_LIMIT_MS,
    hookTimeout: TEST_LIMIT_MS,
    // A loaded machine takes more than the default second: every wait gets the shared limit.
    expect: { poll: { timeout: REAL_LIMIT_MS, interval: 50 } },
    // Two files at a time: one Chromium, two pages, fits two cores.
    poolOptions: { threads: { maxThreads: 2, minThreads: 1 }, forks: { maxForks: 2, minForks: 1 } },
  },
});
