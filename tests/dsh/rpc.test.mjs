// The project and conversation methods: the members the desktop reads, and
// the state files, which must agree with every answer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { call, rpc, startWithCookie } from './support.mjs';
import { TEST_LIMIT as LIMIT } from '../testing/limits.mjs';

const ID_RULE = /^[A-Za-z0-9_-]{1,128}$/;

function state(shell) {
  return JSON.parse(readFileSync(join(shell.home, 'storages', 'workspace.json'), 'utf8'));
}

function records(shell, workspaceId, sessionId) {
  const text = readFileSync(join(shell.home, 'sessions', workspaceId ?? 'loose', `${sessionId}.jsonl`), 'utf8');
  return text.trimEnd().split('\n').map((line) => JSON.parse(line));
}

function listed(list, sessionId) {
  return list.items.find((each) => each.sessionId === sessionId);
}

// "workspace/create" answers `created` and `workspace.workspaceId`, records
// the project in the state file, and answers `created` false with the same id
// for a folder it knows, however the path is spelled.
test('workspace/create makes one project per folder', LIMIT, async (t) => {
  const shell = await startWithCookie(t);
  const first = await call(shell, 'workspace/create', { path: shell.workspace });
  assert.equal(first.created, true);
  assert.match(first.workspace.workspaceId, /^[^\\/:]+$/, 'an id, not a path');
  const id = first.workspace.workspaceId;
  assert.deepEqual(state(shell).global.workspaceIds, [id]);
  assert.equal(state(shell).tables.workspaces[id].path, shell.workspace);
  assert.deepEqual(state(shell).tables.workspaces[id].sessionIds, []);

  for (const spelling of [shell.workspace, `${shell.workspace}/`, `${shell.workspace}/./`]) {
    const again = await call(shell, 'workspace/create', { path: spelling });
    assert.equal(again.created, false, spelling);
    assert.equal(again.workspace.workspaceId, id, spelling);
  }
  const other = join(shell.root, 'other');
  mkdirSync(other);
  assert.equal((await call(shell, 'workspace/create', { path: other })).created, true);
  assert.equal(state(shell).global.workspaceIds.length, 2);
});

// Refused requests answer `ok` false with a text and leave the state files
// exactly as they were.
test('refused requests change no state file', LIMIT, async (t) => {
  const shell = await startWithCookie(t);
  const { workspace } = await call(shell, 'workspace/create', { path: shell.workspace });
  const { sessionId } = await call(shell, 'session/create', { workspaceId: workspace.workspaceId });
  const stateBefore = readFileSync(join(shell.home, 'storages', 'workspace.json'));
  const logBefore = records(shell, workspace.workspaceId, sessionId);
  const rows = [
    ['workspace/create', { path: 'relative/folder' }],
    ['workspace/create', { path: join(shell.root, 'missing') }],
    ['workspace/create', {}],
    ['workspace/rename', { workspaceId: 'workspace-unknown', title: 'x' }],
    ['workspace/rename', { workspaceId: workspace.workspaceId, title: '  ' }],
    ['workspace/delete', { workspaceId: 'workspace-unknown' }],
    ['workspace/archiveSession', { sessionId: 'session-unknown' }],
    ['session/create', { workspaceId: 'workspace-unknown' }],
    ['session/create', { cwd: 'relative' }],
    ['session/create', { parentSessionId: 'session-unknown' }],
    ['session/rename', { sessionId: '../../storages/workspace', title: 'x' }],
    ['session/rename', { sessionId, title: 5 }],
    ['session/prompt', { sessionId, requestId: 'r', content: 'not an array' }],
    ['session/prompt', { sessionId: 'session-unknown', content: [] }],
    ['session/selectModel', { sessionId, provider: 'p' }],
    ['session/list', 'not an object'],
  ];
  for (const [method, request] of rows) {
    const answer = await rpc(shell, method, request);
    assert.equal(answer.status, 200, method);
    assert.equal(answer.body.result.ok, false, `${method} ${JSON.stringify(request)}`);
    assert.equal(typeof answer.body.result.error, 'string', method);
  }
  assert.deepEqual(readFileSync(join(shell.home, 'storages', 'workspace.json')), stateBefore);
  assert.deepEqual(records(shell, workspace.workspaceId, sessionId), logBefore);
});

// A conversation's life: created in a project, renamed, given a model and a
// prompt; "session/list" (argument "_request") shows each change, and the
// state file and the conversation's log agree.
test('conversations: create, rename, select a model, prompt and list', LIMIT, async (t) => {
  const shell = await startWithCookie(t);
  const { workspace } = await call(shell, 'workspace/create', { path: shell.workspace });
  const created = await call(shell, 'session/create', { workspaceId: workspace.workspaceId });
  const { sessionId } = created;
  assert.match(sessionId, /^session-/);
  assert.match(sessionId, ID_RULE);
  assert.equal(created.cwd, shell.workspace);
  assert.deepEqual(state(shell).tables.workspaces[workspace.workspaceId].sessionIds, [sessionId]);

  await call(shell, 'session/rename', { sessionId, title: '差异表达 analysis' });
  await call(shell, 'session/selectModel', { sessionId, provider: 'rozodezi-official', model: 'zelqa-high' });
  const prompt = { sessionId, requestId: 'req-1', mode: 'queue', content: [{ type: 'text', text: '你好' }] };
  assert.equal((await call(shell, 'session/prompt', prompt)).accepted, true);
  // A repeated request id is one prompt.
  assert.equal((await call(shell, 'session/prompt', prompt)).accepted, true);

  const item = listed(await call(shell, 'session/list', {}, '_request'), sessionId);
  assert.equal(item.cwd, shell.workspace);
  assert.equal(item.projections.values.title, '差异表达 analysis');
  assert.equal(item.projections.values.modelSelection.next.model, 'zelqa-high');

  const log = records(shell, workspace.workspaceId, sessionId);
  assert.deepEqual(log.map((each) => each.type), ['session', 'title', 'model', 'prompt']);
  assert.deepEqual(log[3].content, prompt.content);
  assert.equal(log[3].requestId, 'req-1');

  // Without a project: the given folder, or the shell's own working folder.
  const loose = await call(shell, 'session/create', { cwd: shell.root });
  assert.equal(loose.cwd, shell.root);
  assert.equal(loose.workspaceId, null);
  assert.equal(records(shell, null, loose.sessionId)[0].cwd, shell.root);
  const plain = await call(shell, 'session/create', {});
  assert.equal(plain.cwd, shell.workspace);
  assert.equal(plain.workspaceId, workspace.workspaceId, 'the working folder is a known project');
});

// Project renames, archiving and deletion land in the state file; a restarted
// shell on the same home lists the same conversations with their titles and
// models, read back from the files.
test('project changes persist and a restarted shell reads them back', LIMIT, async (t) => {
  const shell = await startWithCookie(t);
  const { workspace } = await call(shell, 'workspace/create', { path: shell.workspace });
  const { sessionId } = await call(shell, 'session/create', { workspaceId: workspace.workspaceId });
  await call(shell, 'session/rename', { sessionId, title: 'kept' });
  await call(shell, 'session/selectModel', { sessionId, provider: 'rozodezi-official', model: 'zelqa-low' });
  await call(shell, 'workspace/rename', { workspaceId: workspace.workspaceId, title: '我的分析' });
  assert.equal(state(shell).tables.workspaces[workspace.workspaceId].title, '我的分析');
  await call(shell, 'workspace/archiveSession', { sessionId });
  await call(shell, 'workspace/archiveSession', { sessionId });
  assert.deepEqual(state(shell).global.archivedSessionIds, [sessionId]);

  const other = join(shell.root, 'other');
  mkdirSync(other);
  const second = await call(shell, 'workspace/create', { path: other });
  await call(shell, 'workspace/delete', { workspaceId: second.workspace.workspaceId });
  assert.deepEqual(state(shell).global.workspaceIds, [workspace.workspaceId]);
  assert.equal(state(shell).tables.workspaces[second.workspace.workspaceId], undefined);
  assert.deepEqual(readdirSync(join(shell.home, 'storages')), ['workspace.json'], 'no temporary file is left');

  shell.child.kill('SIGKILL');
  await shell.exited;
  const again = await startWithCookie(t, { home: shell.home, workspace: shell.workspace });
  const item = listed(await call(again, 'session/list', {}, '_request'), sessionId);
  assert.equal(item.projections.values.title, 'kept');
  assert.equal(item.projections.values.modelSelection.next.model, 'zelqa-low');
  const known = await call(again, 'workspace/create', { path: shell.workspace });
  assert.deepEqual([known.created, known.workspace.workspaceId], [false, workspace.workspaceId]);
});
