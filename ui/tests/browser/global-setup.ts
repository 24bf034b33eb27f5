/// <reference types="node" />
// One Chromium for all browser tests: Debian's /usr/bin/chromium, never a downloaded browser; as
// root it runs without its sandbox.
import { chromium, type BrowserServer } from 'playwright-core';
import type { GlobalSetupContext } from 'vitest/node';

let server: BrowserServer | undefined;

export async function setup({ provide }: GlobalSetupContext) {
  server = await chromium.launchServer({
    executablePath: process.env.Q58_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
    // Loopback by address: the endpoint would name "localhost", which a root without /etc/hosts
    // cannot resolve, and the server would listen on every interface.
    host: '127.0.0.1',
  });
  provide('wsEndpoint', server.wsEndpoint());
}

export async function teardown() {
  await server?.close();
}

declare module 'vitest' {
  export interface ProvidedContext {
    wsEndpoint: string;
  }
}
