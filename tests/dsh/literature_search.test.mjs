// The agent's literature search runs the program's "--chat-knowledge" mode:
// the question on its standard input, the account folder in KAVREL_HOME, and
// the mode's one line read back as the tool's answer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { MODULES } from './support.mjs';
import { TEST_LIMIT as LIMIT } from '../testing/limits.mjs';

const { literatureSearchTools } = await import(pathToFileURL(join(MODULES, '@rozodezi-ai', 'dsh', 'lib', 'literature_search.js')).href);

function folder(t) {
  const made = mkdtempSync(join(tmpdir(), 'zelqa-literature-'));
  t.after(() => rmSync(made, { recursive: true, force: true }));
  return made;
}

// A stand-in for the program: keeps its arguments, input and account folder,
// then prints the line it is given.
function standIn(dir, line) {
  const path = join(dir, 'program');
  writeFileSync(path, `#!/bin/sh\nprintf '%s' "$*" > "${dir}/argv"\ncat > "${dir}/input"\nprintf '%s' "$KAVREL_HOME" > "${dir}/home"\nprintf '%s\\n' '${line}'\n`);
  chmodSync(path, 0o755);
  return path;
}

test('the tool is offered only when the shell knows the program and the account folder', () => {
  assert.deepEqual(literatureSearchTools({}), []);
  assert.deepEqual(literatureSearchTools({ ZELQA_AUTH_EXECUTABLE: '/x' }), []);
  assert.deepEqual(literatureSearchTools({ KAVREL_HOME: '/h' }), []);
  const [tool] = literatureSearchTools({ ZELQA_AUTH_EXECUTABLE: '/x', KAVREL_HOME: '/h' });
  assert.equal(tool.definition.function.name, 'literature_search');
  assert.deepEqual(tool.definition.function.parameters.required, ['question']);
});

test('a call sends the question to the mode and answers its line', LIMIT, async (t) => {
  const dir = folder(t);
  const home = join(dir, 'account');
  const rows = [
    { line: '{"ok":true,"result":{"answer":"A","sources":[1]}}', ok: true, text: '{"answer":"A","sources":[1]}' },
    { line: '{"error":"FORBIDDEN: 当前账号没有该功能授权","ok":false}', ok: false, text: 'FORBIDDEN: 当前账号没有该功能授权' },
    { line: 'not json', ok: false, text: 'literature search failed: no answer' },
  ];
  for (const row of rows) {
    const [tool] = literatureSearchTools({ ZELQA_AUTH_EXECUTABLE: standIn(dir, row.line), KAVREL_HOME: home, PATH: process.env.PATH, ZELQA_SECRET: 's' });
    const answer = await tool.call({ question: 'What binds p53?', sessionId: 'abc', requestId: 'x', extra: 1 });
    assert.deepEqual(answer, { ok: row.ok, text: row.text }, row.line);
    assert.equal(readFileSync(join(dir, 'argv'), 'utf8'), '--chat-knowledge');
    // Only the members the mode reads travel; the model's others stay out.
    assert.deepEqual(JSON.parse(readFileSync(join(dir, 'input'), 'utf8')), { question: 'What binds p53?', sessionId: 'abc' });
    assert.equal(readFileSync(join(dir, 'home'), 'utf8'), home);
  }
});

test('a stopped call ends the mode', LIMIT, async (t) => {
  const dir = folder(t);
  const path = join(dir, 'program');
  writeFileSync(path, '#!/bin/sh\nexec /bin/sleep 600\n');
  chmodSync(path, 0o755);
  const [tool] = literatureSearchTools({ ZELQA_AUTH_EXECUTABLE: path, KAVREL_HOME: dir });
  const stop = new AbortController();
  const answer = tool.call({ question: 'q' }, stop.signal);
  setTimeout(() => stop.abort(), 50);
  assert.deepEqual(await answer, { ok: false, text: 'literature search stopped' });
});

// The real program: an account folder nobody signed in to is refused by the
// mode's access check, and that refusal is the tool's answer.
test('the real program answers the tool through its mode', LIMIT, async (t) => {
  const home = folder(t);
  const [tool] = literatureSearchTools({ ZELQA_AUTH_EXECUTABLE: process.env.ZELQA_EXE, KAVREL_HOME: home, PATH: process.env.PATH });
  const answer = await tool.call({ question: 'What binds p53?' });
  assert.equal(answer.ok, false);
  assert.notEqual(answer.text, 'literature search failed: no answer');
  // Without a signed-in account the access check answers with its coded text.
  assert.match(answer.text, /^[A-Z_]+: /);
});
