import { defineConfig } from 'vitest/config';
import preact from '@preact/preset-vite';
import { TEST_MS } from './tests/limits';

export default defineConfig({
  plugins: [preact()],
  test: {
    // A file that renders no page says `@vitest-environment node` at its top:
    // loading jsdom costs each file's worker a second or two.
    environment: 'jsdom',
    include: ['tests/unit/**/*.test.{ts,tsx}'],
    setupFiles: ['tests/unit/setup.ts'],
    restoreMocks: true,
    // CTest runs these beside the native suites: on a busy machine rendering a
    // pane under jsdom alone can take seconds, far beyond the 5 s default.
    testTimeout: TEST_MS,
    // CTest counts this suite as one job: a worker per core beside the other
    // suites overloads the machine, and a worker that takes over a minute to
    // start fails the run (vitest's own fixed limit).
    maxWorkers: 2,
  },
});
