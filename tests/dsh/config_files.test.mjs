// The configuration files as the desktop writes them (the golden texts of
// tests/agent/launch/golden/, which the host's tests match byte for byte) parse with
// the shell's own strict YAML reader into the entries they are meant to hold,
// and the shell starts on them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { MODULES, startShell, tempFolder, waitFor } from './support.mjs';
import { TEST_LIMIT as LIMIT } from '../testing/limits.mjs';

const { readYamlFile, readConfigFiles } = await import(
  pathToFileURL(join(MODULES, '@rozodezi-ai', 'dsh', 'lib', 'config_files.js')).href
);

const GOLDEN = fileURLToPath(new URL('../agent/launch/golden/', import.meta.url));

// A golden text with its folder placeholder filled in.
function golden(name, folder) {
  return readFileSync(join(GOLDEN, name), 'utf8').replaceAll('@T@', folder);
}

function parsed(t, name, folder) {
  const file = join(tempFolder(t), name);
  writeFileSync(file, golden(name, folder));
  const result = readYamlFile(file);
  assert.deepEqual(result.problems, undefined, `${name} parses strictly`);
  return result.value;
}

const DISABLED = [
  'ui-workflow-run', 'ui-deliverables', 'ui-jobs', 'ui-goal', 'ui-plan', 'ui-trajectory', 'ui-subagent',
  'ui-settings-plugin-inventory', 'ui-settings-plugins', 'ui-cordis', 'ui-brand-official', 'ui-message-feedback',
  'ui-reference', 'ui-agent-preset', 'ui-sidebar', 'ui-settings-models', 'ui-model-selection',
];
const MODELS = [['zelqa', 'Zelqa'], ['zelqa-none', '不思考'], ['zelqa-low', '低'], ['zelqa-high', '中'], ['zelqa-max', '高']];

function models(modalities) {
  return MODELS.map(([id, name]) => ({ id, name, inputModalities: modalities }));
}

function mcp(serverName, config) {
  return { id: `mcp-${serverName}`, name: '@rozodezi-ai/dsh-mcp-client', config: { serverName, ...config, failOnStartupError: false } };
}

test('the full patch file holds every entry it is meant to', LIMIT, (t) => {
  const T = '/opt/zelqa "here"';
  const items = parsed(t, 'cordis-full.patch.yml', T);
  assert.deepEqual(items.slice(0, 17), DISABLED.map((id) => ({ id, disabled: true })));
  assert.deepEqual(items[17], { id: 'spill-local', config: { root: `${T}/Zelqa's home/dsh/tool-results`, cleanupPeriodDays: 0 } });

  const persona = items[18].config.persona;
  assert.equal(items[18].id, 'system-prompt');
  assert.match(persona, /^You are Zelqa 生信助手\. /);
  assert.doesNotMatch(persona, /\n/, 'the five lines fold into one paragraph');
  assert.deepEqual(items[19], { id: 'skill-filesystem', config: { customSkillDirs: [`${T}/Zelqa's home/dsh/skills`] } });
  assert.equal(items[20].id, 'prompt-standard');
  assert.equal(items[20].config.templates[0].prefix, persona, 'the standard preset carries the persona');
  assert.equal(items[20].config.templates[0].suffix, 'Say what changed.');
  assert.equal(items[21].id, 'prompt-legacy');
  assert.equal(items[21].config.sessions[0].prompt.prefix, persona, 'the legacy preset carries the persona');

  const insert = items[22].insert;
  const kavrel = `${T}/modules/@kavrel`;
  assert.deepEqual(insert.slice(0, 8), [
    { id: 'kavrel-skill-router', name: `${kavrel}/skill-router/index.js` },
    { id: 'kavrel-step-guard', name: `${kavrel}/step-guard/index.js` },
    { id: 'zelqa-auth-guard', name: `${kavrel}/auth-guard/index.js` },
    { id: 'zelqa-local-memory', name: `${kavrel}/local-memory/index.js` },
    { id: 'zelqa-auto-recovery', name: `${kavrel}/auto-recovery/index.js` },
    { id: 'zelqa-workflow-guard', name: `${kavrel}/workflow-guard/index.js` },
    { id: 'zelqa-documents', name: `${T}/documents/index.mjs` },
    { id: 'zelqa-browser', name: `${T}/browser/index.mjs` },
  ]);
  assert.deepEqual(insert.slice(8), [
    mcp('files', { transport: 'stdio', command: '/usr/bin/mcp-files', args: ['--root', "/data/it's here"], env: { A_FIRST: '', TOKEN: "t'0k" } }),
    mcp('web', { transport: 'streamable-http', url: 'https://mcp.example.org/mcp' }),
    mcp('mytool', { transport: 'stdio', command: 'npx' }),
    mcp('abcdefghijklmnopqrstuvwxyzABCDEF', { transport: 'stdio', command: 'forty' }),
    mcp('sse', { transport: 'stdio', command: 'sse-server' }),
    mcp('on', { transport: 'streamable-http', url: 'http://127.0.0.1:9000/mcp' }),
    mcp('kavrel_ssh', {
      toolCallTimeoutMs: 1800000,
      transport: 'stdio',
      command: `${T}/Zelqa's app/zelqa`,
      args: ['--ssh-mcp'],
      env: {
        KAVREL_HOME: `${T}/Zelqa's home`,
        KAVREL_SSH_NODE: `${T}/node/node`,
        KAVREL_SSH_SCRIPT: `${T}/ssh/client.cjs`,
        ZELQA_ACCOUNT_HOME: `${T}/home`,
      },
    }),
  ]);
  assert.deepEqual(items[23], {
    id: 'llm-rozodezi',
    config: {
      baseURL: 'http://127.0.0.1:41000/v1',
      apiKeyEnv: 'ZELQA_COMPANY_LLM_KEY',
      defaultContextWindow: 9007199254740991,
      maxTokens: 32768,
      models: models(['text', 'image']),
    },
  });
  assert.equal(items.length, 24);
});

test('the bare patch file and the one without the legacy preset', LIMIT, (t) => {
  const bare = parsed(t, 'cordis-bare.patch.yml', '/opt/x');
  assert.deepEqual(bare.map((item) => item.id ?? 'insert'), [...DISABLED, 'spill-local', 'system-prompt', 'skill-filesystem', 'insert', 'llm-rozodezi']);
  assert.deepEqual(bare[20].insert.map((entry) => entry.id), ['kavrel-skill-router', 'zelqa-auth-guard', 'zelqa-documents', 'zelqa-browser']);
  assert.deepEqual(bare[21].config, { baseURL: 'http://127.0.0.1:41000/v1', apiKeyEnv: 'ZELQA_COMPANY_LLM_KEY', models: models(['text']) });

  const noLegacy = parsed(t, 'cordis-no-legacy.patch.yml', '/opt/x');
  assert.ok(!noLegacy.some((item) => item.id === 'prompt-legacy'));
  assert.ok(noLegacy.some((item) => item.id === 'prompt-standard'));
  assert.ok(!noLegacy.find((item) => item.insert).insert.some((entry) => entry.id === 'zelqa-auto-recovery'));
});

test('the settings files hold the launch\'s blocks and the user\'s other settings', LIMIT, (t) => {
  assert.deepEqual(parsed(t, 'settings-default.yaml', ''), {
    'ui-onboarding': { welcomeNoticeVersion: '2026-08-13.1' },
    locale: { preference: 'zh' },
    'ui-theme': { preference: 'system' },
  });
  const launch = {
    editor: { fontSize: 14 },
    shortcuts: ['ctrl+k'],
    'ui-theme': { preference: 'dark' },
    locale: { preference: 'en' },
  };
  assert.deepEqual(parsed(t, 'settings-launch.yaml', ''), {
    ...launch,
    'llm-rozodezi': { baseURL: 'http://127.0.0.1:41000/v1', apiKeyEnv: 'ZELQA_COMPANY_LLM_KEY', models: [{ id: 'zelqa', name: 'Zelqa' }] },
  });
  assert.deepEqual(parsed(t, 'settings-no-bridge.yaml', ''), launch);
});

test('the shell starts on the golden files and reads both', LIMIT, async (t) => {
  const home = join(tempFolder(t), 'home');
  mkdirSync(home, { recursive: true });
  writeFileSync(join(home, 'settings.yaml'), golden('settings-launch.yaml', ''));
  // The file names a tool server on the internet, which a test never reaches.
  const patch = golden('cordis-full.patch.yml', tempFolder(t));
  const shell = await startShell(t, { home, patch, switches: 'mcp-loopback-only' });
  assert.ok(await waitFor(shell, (s) => s.stdout.includes('[mcp] kavrel_ssh did not start')));
  const output = shell.stdout.toString();
  assert.match(output, /\[config\] cordis\.patch\.yml: 24 items, provider llm-rozodezi with 5 models/);
  assert.match(output, /\[config\] settings\.yaml: locale en, theme dark/);
  assert.doesNotMatch(output, /\[plugins\] skipped mcp-/, 'tool servers are no plug-ins');
  assert.deepEqual(Object.keys(readConfigFiles(home)), ['patch', 'settings']);
});

// A clean reading is kept and used again for the very same text only: a
// changed byte, a kept reading that does not parse, and a file with problems
// are all read from the YAML again, and give the same answers as without it.
test('a reading is kept for the same text only', LIMIT, (t) => {
  const folder = tempFolder(t);
  const file = join(folder, 'settings.yaml');
  const kept = join(folder, '.cache', 'dsh-config', 'settings.yaml.json');
  writeFileSync(file, 'locale:\n  preference: en\n');
  assert.deepEqual(readYamlFile(file), { value: { locale: { preference: 'en' } } });
  const { key } = JSON.parse(readFileSync(kept, 'utf8'));

  // The kept reading is what the same text gives from now on.
  writeFileSync(kept, JSON.stringify({ key, value: { marker: 'kept' } }));
  assert.deepEqual(readYamlFile(file), { value: { marker: 'kept' } });

  const rows = [
    ['one byte changed', 'locale:\n  preference: zh\n', { value: { locale: { preference: 'zh' } } }],
    ['a duplicate key', 'a: 1\na: 2\n', undefined],
    ['an alias without its anchor', '*a', undefined],
  ];
  for (const [label, text, expected] of rows) {
    writeFileSync(file, text);
    const read = readYamlFile(file);
    if (expected) assert.deepEqual(read, expected, label);
    else assert.ok(read.problems?.length > 0, label);
    // Read again, with whatever the first reading kept.
    assert.deepEqual(readYamlFile(file), read, `${label}, read again`);
  }

  writeFileSync(file, 'theme: dark\n');
  writeFileSync(kept, '{ not JSON');
  assert.deepEqual(readYamlFile(file), { value: { theme: 'dark' } }, 'a damaged kept reading');
});

// The start after a sign-in reads texts that differ from the kept ones only
// in the bridge's port: a kept text that differs from the new one only in one
// run of digits inside a string scalar gives the new reading without a parse
// (the kept reading, marked, shows through); any other difference, or one
// where digits could change what the text means, is parsed again. Either way
// the answer is the fresh parse's, and the reading is kept for the new text.
test('a kept reading that differs only in a run of digits inside a string', LIMIT, (t) => {
  const folder = tempFolder(t);
  const file = join(folder, 'settings.yaml');
  const keptFile = join(folder, '.cache', 'dsh-config', 'settings.yaml.json');
  const fresh = (text) => {
    const other = join(tempFolder(t), 'fresh.yaml');
    writeFileSync(other, text);
    return readYamlFile(other);
  };
  const bridge = (port, quote = '') => `llm:\n  baseURL: ${quote}http://127.0.0.1:${port}/v1${quote}\n  keys: [k1, 'k2']\n`;
  const rows = [
    ['a plain address, a new port', bridge(41000), bridge(41999), true],
    ['a plain address, a shorter port', bridge(41000), bridge(4100), true],
    ['a plain address, a longer port', bridge(4100), bridge(41000), true],
    ['a quoted address, a new port', bridge(41000, "'"), bridge(38211, "'"), true],
    ['a list item in flow style', bridge(41000), bridge(41000).replace('k1', 'k9'), true],
    ['a quoted list item', bridge(41000), bridge(41000).replace("'k2'", "'k27'"), true],
    ['digits become letters', bridge(41000), bridge('4x000'), false],
    ['two runs of digits change', bridge(41000), bridge(41000).replace('41000/v1', '41001/v2'), false],
    ['a run of digits goes', 'a: p1x\n', 'a: px\n', false],
    ['digits in a key', 'a1: x\n', 'a2: x\n', false],
    ['a plain scalar that starts with a digit', 'a: 0o19\n', 'a: 0o17\n', false],
    ['a number', 'a: 17\n', 'a: 18\n', false],
    ['a list that an alias repeats', 'b: &y [p1]\nc: *y\n', 'b: &y [p2]\nc: *y\n', false],
    ['an escape in double quotes', 'a: "\\x41"\n', 'a: "\\x42"\n', false],
    ['a plain scalar over two lines', 'a: p1\n  q\n', 'a: p2\n  q\n', false],
    ['a quoted scalar over two lines', "a: 'p1\n  q'\n", "a: 'p2\n  q'\n", false],
    ['a quoted scalar with a quote in it', "a: 'it''s 1'\n", "a: 'it''s 2'\n", true],
  ];
  for (const [label, before, after, derived] of rows) {
    rmSync(keptFile, { force: true });
    writeFileSync(file, before);
    assert.deepEqual(readYamlFile(file), fresh(before), `${label}: the first text`);
    const kept = JSON.parse(readFileSync(keptFile, 'utf8'));
    writeFileSync(keptFile, JSON.stringify({ ...kept, value: { ...kept.value, marker: 'kept' } }));
    writeFileSync(file, after);
    const expected = fresh(after);
    const read = readYamlFile(file);
    assert.deepEqual(read, derived ? { value: { ...expected.value, marker: 'kept' } } : expected, label);
    assert.deepEqual(readYamlFile(file), read, `${label}, read again`);
  }
});
