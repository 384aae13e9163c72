// The preset patch files belong in the "@kavrel" scope folder itself, where
// no package can put them, so the install step copies them there.
import { copyFileSync, mkdirSync, readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const scope = join(here, 'node_modules', '@kavrel');
mkdirSync(scope, { recursive: true });
for (const name of readdirSync(join(here, 'presets'))) {
  if (name.endsWith('.patch.yml')) copyFileSync(join(here, 'presets', name), join(scope, name));
}
