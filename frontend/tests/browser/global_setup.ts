// Builds the page once for all browser tests, unless the build already made it.
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { build } from 'vite';

export default async function setup({ provide }: { provide: (key: string, value: string) => void }) {
  const given = process.env.ZELQA_FRONTEND_DIST;
  if (given && existsSync(join(given, 'index.html'))) {
    provide('distDir', given);
    return;
  }
  const outDir = mkdtempSync(join(tmpdir(), 'zelqa-frontend-'));
  await build({ root: process.cwd(), logLevel: 'warn', build: { outDir, emptyOutDir: true } });
  provide('distDir', outDir);
  return () => rmSync(outDir, { recursive: true, force: true });
}

declare module 'vitest' {
  export interface ProvidedContext {
    distDir: string;
  }
}
