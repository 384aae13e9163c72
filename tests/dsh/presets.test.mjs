// The preset patch files stay valid YAML after the desktop puts its persona
// in place of their prefix lines (12 spaces deep in the standard preset, 16
// in the legacy one), and they join the patch file as sequence items.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { MODULES } from './support.mjs';
import { TEST_LIMIT as LIMIT } from '../testing/limits.mjs';

const YAML = createRequire(join(MODULES, 'yaml', 'package.json'))('yaml');

const PRESETS = [
  ['standard-preset.patch.yml', 'prefix: You are a coding agent powered by the {{model}} model.', 12],
  ['legacy-preset.patch.yml', 'prefix: You are Zelqa.', 16],
];

// Lines that YAML could take for structure if they were not block content.
const PERSONA = [
  'You are Zelqa 生信助手. Help users: understand data # and results.',
  '  - Accounts are issued by an administrator; never ask for a model API key.',
  "Use 'zelqa_generate_image' for illustrations: {reference_path} edits a raster.",
  '"Local and server work": both @ one conversation, never bypass protected_paths!',
  '? SSH: discover servers with mcp__kavrel_ssh__list_servers | check readiness > then act.',
];

function replacePrefix(text, line, indent) {
  const persona = PERSONA.map((each) => `${' '.repeat(indent)}${each.trimStart()}`).join('\n');
  return text.replaceAll(line, `prefix: >-\n${persona}`);
}

function parseStrict(text) {
  const document = YAML.parseDocument(text, { strict: true, uniqueKeys: true });
  assert.deepEqual(document.errors.map(String), []);
  assert.deepEqual(document.warnings.map(String), []);
  return document.toJS();
}

function prefixesOf(value, found = []) {
  if (Array.isArray(value)) value.forEach((each) => prefixesOf(each, found));
  else if (value && typeof value === 'object') {
    for (const [key, each] of Object.entries(value)) {
      if (key === 'prefix') found.push(each);
      else prefixesOf(each, found);
    }
  }
  return found;
}

test('each preset parses before and after the prefix replacement', LIMIT, () => {
  for (const [file, line, indent] of PRESETS) {
    const text = readFileSync(join(MODULES, '@kavrel', file), 'utf8');
    assert.equal(text.split(line).length, 2, `${file} holds its prefix line once`);
    assert.ok(Array.isArray(parseStrict(text)), file);
    const replaced = parseStrict(replacePrefix(text, line, indent));
    assert.ok(Array.isArray(replaced), file);
    assert.deepEqual(prefixesOf(replaced), [PERSONA.map((each) => each.trimStart()).join(' ')], file);
  }
});

test('both presets join a patch file as items of its sequence', LIMIT, () => {
  const items = [
    '- id: ui-jobs\n  disabled: true',
    ...PRESETS.map(([file, line, indent]) => replacePrefix(readFileSync(join(MODULES, '@kavrel', file), 'utf8'), line, indent)),
    "- insert:\n    - id: zelqa-auth-guard\n      name: '/opt/x/@kavrel/auth-guard/index.js'",
  ];
  const patch = parseStrict(`# header\n${items.join('\n')}\n`);
  assert.equal(patch.length, 4);
  assert.equal(prefixesOf(patch).length, 2);
  assert.equal(patch[3].insert[0].id, 'zelqa-auth-guard');
});
