// The agent's two configuration files in its home, as the desktop writes
// them: "cordis.patch.yml" (a list of patches) and "settings.yaml" (the
// user's settings). Each is read strictly: a duplicate key, a tab where
// indentation belongs or any other warning counts as a problem.
//
// Reading YAML is the slowest step of the shell's start, and most starts read
// the same text as the one before: a clean reading is kept as JSON in the
// home's ".cache/dsh-config", under the SHA-256 of the text and of this
// reader, and used again for that same text only. The start after a new
// sign-in reads a text that differs from the kept one only in the port of the
// bridge's address: a kept text that differs from the new one only in a run
// of digits inside one of its string scalars gives the new reading without
// the parser (see `changedNumbers`).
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

function keyOf(text) {
  return createHash('sha256').update(READER).update('\0').update(text).digest('hex');
}

function keptEntry(file) {
  try {
    const kept = JSON.parse(readFileSync(cacheFile(file), 'utf8'));
    return kept !== null && typeof kept === 'object' && Object.hasOwn(kept, 'value') ? kept : undefined;
  } catch {
    return undefined;
  }
}

// Kept only when JSON gives the value back exactly; a failure to keep it is
// no failure of the reading.
function keepReading(file, key, value, text, numbered) {
  try {
    const kept = JSON.stringify({ key, value, text, numbered });
    if (!isDeepStrictEqual(JSON.parse(kept).value, value)) return;
    // Only ever a shortcut: never flushed to disk.
    writeFileAtomic(cacheFile(file), kept, { flush: false });
  } catch {
    // The next start reads the YAML again.
  }
}

const DIGITS = /^[0-9]+$/;
const LETTER = /^[A-Za-z]/;

// The scalars whose digits may change without a new parse: strings with a
// digit, written plain (starting with a letter, so that no change of digits
// makes them a number, a boolean or null) or in single quotes, each on one
// line, as a map's value or a list's item, with neither tag nor anchor, in a
// document without aliases (so that no other place shares them); each with
// its source range and its place in the value. None when the document has an
// alias.
function numberedScalars(document, text) {
  const { visit, Scalar } = yamlParser();
  const found = [];
  let aliased = false;
  visit(document, {
    Alias() {
      aliased = true;
      return visit.BREAK;
    },
    Scalar(_, node, path) {
      if (typeof node.value !== 'string' || node.tag || node.anchor) return;
      const source = text.slice(node.range[0], node.range[1]);
      if (!/[0-9]/.test(source)) return;
      const plain = node.type === Scalar.PLAIN && LETTER.test(source) && source === node.value;
      const quoted = node.type === Scalar.QUOTE_SINGLE && scalarValue(source, node.type) === node.value;
      if (!plain && !quoted) return;
      const at = placeOf([...path, node]);
      if (at) found.push({ start: node.range[0], end: node.range[1], type: node.type, at });
    },
  });
  return aliased ? [] : found;
}

// The keys and indexes from the document down to the last node; undefined
// where a key is not a plain string.
function placeOf(nodes) {
  const { isDocument, isMap, isPair, isScalar, isSeq } = yamlParser();
  const at = [];
  for (let i = 1; i < nodes.length; i++) {
    const [parent, child] = [nodes[i - 1], nodes[i]];
    if (isSeq(parent)) at.push(parent.items.indexOf(child));
    else if (isPair(parent)) {
      if (child !== parent.value || !isScalar(parent.key) || typeof parent.key.value !== 'string') return undefined;
      at.push(parent.key.value);
    } else if (!isMap(parent) && !isDocument(parent)) return undefined;
  }
  return at;
}

function scalarValue(source, type) {
  return type === 'QUOTE_SINGLE' ? source.slice(1, -1).replaceAll("''", "'") : source;
}

// The reading of `text` from a kept reading of another text when the two
// differ only in one run of digits (one or more on each side, so that the
// characters around it stay apart as they were) inside one of the kept text's
// numbered scalars: the same structure, with that string changed. Undefined
// otherwise.
function changedNumbers(kept, text) {
  const old = kept.text;
  if (typeof old !== 'string' || !Array.isArray(kept.numbered) || kept.key !== keyOf(old)) return undefined;
  let head = 0;
  const shorter = Math.min(old.length, text.length);
  while (head < shorter && old[head] === text[head]) head++;
  let tail = 0;
  while (tail < shorter - head && old[old.length - 1 - tail] === text[text.length - 1 - tail]) tail++;
  // The whole run of digits, also where its first or last digits did not change.
  while (head > 0 && /[0-9]/.test(old[head - 1])) head--;
  while (tail > 0 && /[0-9]/.test(old[old.length - tail])) tail--;
  const was = old.slice(head, old.length - tail);
  const now = text.slice(head, text.length - tail);
  if (!DIGITS.test(was) || !DIGITS.test(now)) return undefined;
  const shift = text.length - old.length;
  const scalar = kept.numbered.find((each) => each.start <= head && old.length - tail <= each.end);
  if (!scalar || !Array.isArray(scalar.at) || scalar.at.length === 0) return undefined;
  const source = text.slice(scalar.start, scalar.end + shift);
  const value = structuredClone(kept.value);
  let holder = value;
  for (const step of scalar.at.slice(0, -1)) {
    if (holder === null || typeof holder !== 'object' || !Object.hasOwn(holder, step)) return undefined;
    holder = holder[step];
  }
  const last = scalar.at.at(-1);
  if (holder === null || typeof holder !== 'object' || typeof holder[last] !== 'string') return undefined;
  holder[last] = scalarValue(source, scalar.type);
  const numbered = kept.numbered.map((each) => (each.start > head ? { ...each, start: each.start + shift, end: each.end + shift } : each === scalar ? { ...each, end: each.end + shift } : each));
  return { value, numbered };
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
  const key = keyOf(text);
  const kept = keptEntry(file);
  if (kept?.key === key) return { value: kept.value };
  let changed;
  try {
    changed = kept && changedNumbers(kept, text);
  } catch {
    changed = undefined;
  }
  if (changed) {
    keepReading(file, key, changed.value, text, changed.numbered);
    return { value: changed.value };
  }
  const read = parseYaml(text);
  if (read.value !== undefined) keepReading(file, key, read.value, text, read.numbered);
  return read.value !== undefined ? { value: read.value } : read;
}

function parseYaml(text) {
  const document = yamlParser().parseDocument(text, { strict: true, uniqueKeys: true, prettyErrors: false });
  const problems = [...document.errors, ...document.warnings].map((each) => each.message);
  if (problems.length > 0) return { problems };
  // Some faults show only when the value is built (an alias whose anchor
  // never comes): a problem of the file too, not an end of the shell.
  try {
    return { value: document.toJS(), numbered: numberedScalars(document, text) };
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
