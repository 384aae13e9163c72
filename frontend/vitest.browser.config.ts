import { defineConfig } from 'vitest/config';
import { HANG_MS, TEST_MS } from './tests/limits';

// The built page in Debian's Chromium, driven by playwright-core.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['tests/browser/**/*.test.ts'],
    globalSetup: ['tests/browser/global_setup.ts'],
    testTimeout: TEST_MS,
    hookTimeout: TEST_MS,
    fileParallelism: true,
    // A page waited for under a loaded machine (the whole suite runs beside
    // it) can take many seconds to settle; the default second of a poll is
    // for unit tests.
    // Each look is a round trip into Chromium; the stand-in's answers and the
    // page's own polls come seconds apart, so a look each 50 ms (the
    // default) mostly finds nothing new.
    expect: { poll: { timeout: HANG_MS, interval: 200 } },
  },
});
