// The agent's two configuration files in its home, as the desktop writes
// them: "cordis.patch.yml" (a list of patches) and "settings.yaml" (the
// user's settings). Each is read strictly: a duplicate key, a tab where
// indentation belongs or any other warning counts as a problem.
//
// Reading YAML is the slowest step of the shell's start, and most starts read
// the same text as the one before: a clean reading is kept as JSON in the
// home's ".cache/dsh-config", under the SHA-256 of the text and of this
// reader, and used again for that same text only.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { basename, dirname, join } from 'node:path';
import { isDeepStrictEqual } from 'node:util';
import { writeFileAtomic } from './atomic_file.js';

export const PATCH_FILE = 'cordis.patch.yml';
export const SETTINGS_FILE = 'settings.yaml';
export const CACHE_FOLDER = join('.cache', 'dsh-config');

const require = createRequire(import.meta.url);

// What a kept reading depends on besides the text.
const READER = `strict 1, yaml ${require('yaml/package.json').version}`;

// The YAML parser, loaded when a text has to be parsed: most starts find
// their reading kept, and loading the parser costs as much as that reading.
let yaml;
export function yamlParser() {
  yaml ??= require('yaml');
  return yaml;
}

function cacheFile(file) {
  return join(dirname(file), CACHE_FOLDER, `${basename(file)}.json`);
}

function keptReading(file, key) {
  try {
    const kept = JSON.parse(readFileSync(cacheFile(file), 'utf8'));
    return kept?.key === key && Object.hasOwn(kept, 'value') ? { value: kept.value } : undefined;
  } catch {
    return undefined;
  }
}

// Kept only when JSON gives the value back exactly; a failure to keep it is
// no failure of the reading.
function keepReading(file, key, value) {
  try {
    const text = JSON.stringify({ key, value });
    if (!isDeepStrictEqual(JSON.parse(text).value, value)) return;
    // Only ever a shortcut: never flushed to disk.
    writeFileAtomic(cacheFile(file), text, { flush: false });
  } catch {
    // The next start reads the YAML again.
  }
}

// { value } when the file parses cleanly; { problems } when it does not;
// { missing } when it cannot be read.
export function readYamlFile(file) {
  let text;
  try {
    text = readFileSync(file, 'utf8');
  } catch (error) {
    return { missing: error.code ?? error.message };
  }
  const key = createHash('sha256').update(READER).update('\0').update(text).digest('hex');
  const kept = keptReading(file, key);
  if (kept) return kept;
  const read = parseYaml(text);
  if (read.value !== undefined) keepReading(file, key, read.value);
  return read;
}

function parseYaml(text) {
  const document = yamlParser().parseDocument(text, { strict: true, uniqueKeys: true, prettyErrors: false });
  const problems = [...document.errors, ...document.warnings].map((each) => each.message);
  if (problems.length > 0) return { problems };
  // Some faults show only when the value is built (an alias whose anchor
  // never comes): a problem of the file too, not an end of the shell.
  try {
    return { value: document.toJS() };
  } catch (error) {
    return { problems: [error.message] };
  }
}

export function readConfigFiles(home) {
  return { patch: readYamlFile(join(home, PATCH_FILE)), settings: readYamlFile(join(home, SETTINGS_FILE)) };
}

// One line about each file for the log: what the shell starts with.
export function describeConfig(config) {
  const lines = [];
  const { patch, settings } = config;
  if (patch.value !== undefined) {
    const items = Array.isArray(patch.value) ? patch.value : [];
    const provider = items.find((item) => item?.id === 'llm-rozodezi');
    const models = Array.isArray(provider?.config?.models) ? provider.config.models.length : 0;
    lines.push(`[config] ${PATCH_FILE}: ${items.length} items${provider ? `, provider llm-rozodezi with ${models} models` : ''}`);
  } else if (patch.problems) {
    lines.push(`[config] ${PATCH_FILE} is not valid YAML: ${patch.problems[0]}`);
  }
  if (settings.value !== undefined) {
    const locale = settings.value?.locale?.preference ?? '(none)';
    const theme = settings.value?.['ui-theme']?.preference ?? '(none)';
    lines.push(`[config] ${SETTINGS_FILE}: locale ${locale}, theme ${theme}`);
  } else if (settings.problems) {
    lines.push(`[config] ${SETTINGS_FILE} is not valid YAML: ${settings.problems[0]}`);
  }
  return lines;
}
