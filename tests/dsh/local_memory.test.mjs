// "zelqa-memory/request": the shell's local memory answers only the holder of
// the memory token, keeps its entries in "local-memory.json" of its home
// across a restart, and refuses changes that name a stale revision or
// generation without touching the file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { randomUUID } from 'node:crypto';
import { join } from 'node:path';
import { rpc, startWithCookie } from './support.mjs';
import { TEST_LIMIT as LIMIT } from '../testing/limits.mjs';

const METHOD = 'zelqa-memory/request';

// The RPC's outcome: {ok, value} or {ok: false, error}.
async function memory(shell, action, request = {}, token = shell.tokens.memory) {
  const params = { action, request };
  if (token !== null) params.managementToken = token;
  const answer = await rpc(shell, METHOD, params);
  assert.equal(answer.status, 200);
  return answer.body.result;
}

async function value(shell, action, request) {
  const result = await memory(shell, action, request);
  assert.equal(result.ok, true, JSON.stringify(result));
  return result.value;
}

// Without the memory token (none, the recovery token, a prefix, a number)
// nothing is read or changed.
test('only the memory token is answered', LIMIT, async (t) => {
  const shell = await startWithCookie(t);
  for (const token of [null, shell.tokens.recovery, shell.tokens.memory.slice(0, 35), 7, randomUUID()]) {
    const result = await memory(shell, 'save', { scope: 'account', title: 't', content: 'c' }, token);
    assert.deepEqual(result, { ok: false, error: 'management token refused' }, String(token));
  }
  assert.deepEqual((await value(shell, 'state')).items, []);
});

// Entries of the account and of a project are listed by their scope, a
// change must name the current revision, and the store survives a restart.
test('entries are kept per scope, changed by revision and survive a restart', LIMIT, async (t) => {
  const shell = await startWithCookie(t);
  const saved = (await value(shell, 'save', { scope: 'account', title: '偏好', content: '用中文回答' })).item;
  assert.match(saved.revision, /^[0-9a-f]{64}$/);
  await value(shell, 'save', { scope: 'project', projectId: 'p1', title: 'tool', content: 'uses DESeq2' });

  const account = await value(shell, 'list', { scope: 'account' });
  assert.deepEqual(account.items.map((item) => item.title), ['偏好']);
  assert.equal(account.enabled, true);
  const project = await value(shell, 'list', { scope: 'project', projectId: 'p1' });
  assert.deepEqual(project.items.map((item) => [item.title, item.projectId]), [['tool', 'p1']]);

  const stale = { scope: 'account', id: saved.id, revision: 'f'.repeat(64), title: 'x', content: 'y' };
  assert.equal((await value(shell, 'save', stale)).ok, false);
  const edited = (await value(shell, 'save', { ...stale, revision: saved.revision })).item;
  assert.notEqual(edited.revision, saved.revision);
  assert.equal((await value(shell, 'delete', { scope: 'account', id: saved.id, revision: saved.revision })).ok, false);

  const before = readFileSync(join(shell.home, 'local-memory.json'), 'utf8');
  shell.child.kill();
  await shell.exited;
  const again = await startWithCookie(t, { home: shell.home });
  assert.deepEqual((await value(again, 'list', { scope: 'account' })).items, [edited]);
  assert.deepEqual(await value(again, 'delete', { scope: 'account', id: edited.id, revision: edited.revision }), { ok: true });
  assert.notEqual(readFileSync(join(shell.home, 'local-memory.json'), 'utf8'), before);
  assert.deepEqual((await value(again, 'list', { scope: 'account' })).items, []);
});

// The switch changes only with the current generation, and each change moves
// the generation on.
test('the switch follows the generation', LIMIT, async (t) => {
  const shell = await startWithCookie(t);
  const { generation } = await value(shell, 'state');
  assert.equal((await value(shell, 'setEnabled', { scope: 'account', enabled: false, generation: generation + 1 })).ok, false);
  assert.deepEqual(await value(shell, 'setEnabled', { scope: 'account', enabled: false, generation }),
    { ok: true, enabled: false, generation: generation + 1 });
  assert.equal((await value(shell, 'state')).enabled, false);
  assert.equal((await value(shell, 'setEnabled', { scope: 'account', enabled: true, generation })).ok, false);
});

// A damaged store file is refused as an error and left as it was.
test('a damaged store is refused, not overwritten', LIMIT, async (t) => {
  const shell = await startWithCookie(t);
  writeFileSync(join(shell.home, 'local-memory.json'), '{"items": 3}');
  const result = await memory(shell, 'save', { scope: 'account', title: 't', content: 'c' });
  assert.equal(result.ok, false);
  assert.match(result.error, /^the local memory cannot be read: /);
  assert.equal(readFileSync(join(shell.home, 'local-memory.json'), 'utf8'), '{"items": 3}');
});
