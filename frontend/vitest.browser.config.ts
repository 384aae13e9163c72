import { defineConfig } from 'vitest/config';

// The built page in Debian's Chromium, driven by playwright-core.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['tests/browser/**/*.test.ts'],
    globalSetup: ['tests/browser/global_setup.ts'],
    testTimeout: 30_000,
    hookTimeout: 60_000,
    fileParallelism: true,
    // A page waited for under a loaded machine (the whole suite runs beside
    // it) can take seconds to settle; the default second of a poll is for
    // unit tests.
    expect: { poll: { timeout: 10_000 } },
  },
});
