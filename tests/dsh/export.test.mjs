// GET /api/session.export: a real zip of a conversation and, when asked, of
// the conversations below it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { call, request, startWithCookie } from './support.mjs';
import { TEST_LIMIT as LIMIT } from '../testing/limits.mjs';


function exportUrl(shell, sessionId, descendants = 'true') {
  return `${shell.origin}/api/session.export?sessionId=${sessionId}&includeDescendants=${descendants}`;
}

async function conversation(shell, request, text) {
  const { sessionId } = await call(shell, 'session/create', request);
  await call(shell, 'session/prompt', { sessionId, content: [{ type: 'text', text }] });
  return sessionId;
}

// The zip passes `unzip -t`, holds the conversation, its children and
// grandchildren (not its parent or a stranger) byte for byte, and a manifest.
test('exports a conversation with its descendants as a valid zip', LIMIT, async (t) => {
  const shell = await startWithCookie(t);
  const { workspace } = await call(shell, 'workspace/create', { path: shell.workspace });
  const root = await conversation(shell, { workspaceId: workspace.workspaceId }, 'root');
  const top = await conversation(shell, { workspaceId: workspace.workspaceId }, 'top');
  const child = await conversation(shell, { parentSessionId: top }, 'child');
  const grandchild = await conversation(shell, { parentSessionId: child }, 'grandchild');
  await conversation(shell, { parentSessionId: root }, 'sibling branch');

  const rows = [
    ['with descendants', 'true', [top, child, grandchild]],
    ['alone', 'false', [top]],
  ];
  for (const [label, descendants, expected] of rows) {
    const answer = await request(exportUrl(shell, top, descendants), { headers: { Cookie: shell.cookie } });
    assert.equal(answer.status, 200, label);
    assert.equal(answer.headers['content-type'], 'application/zip', label);
    const zip = join(shell.root, `${label}.zip`);
    writeFileSync(zip, answer.body);
    execFileSync('unzip', ['-tq', zip]);
    const names = execFileSync('unzip', ['-Z1', zip], { encoding: 'utf8' }).trim().split('\n').sort();
    assert.deepEqual(names, ['manifest.json', ...expected.map((id) => `sessions/${id}.jsonl`)].sort(), label);
    for (const id of expected) {
      const packed = execFileSync('unzip', ['-p', zip, `sessions/${id}.jsonl`]);
      // Children live in their parent's project folder.
      assert.deepEqual(packed, readFileSync(join(shell.home, 'sessions', workspace.workspaceId, `${id}.jsonl`)), `${label} ${id}`);
    }
    const manifest = JSON.parse(execFileSync('unzip', ['-p', zip, 'manifest.json'], { encoding: 'utf8' }));
    assert.equal(manifest.sessionId, top);
    assert.deepEqual(manifest.sessions.map((each) => [each.sessionId, each.parentSessionId]),
      expected.map((id) => [id, id === top ? null : id === child ? top : child]), label);
  }
});

// The export is behind the cookie, and only known conversation ids name files.
test('refuses exports without the cookie or of unknown conversations', LIMIT, async (t) => {
  const shell = await startWithCookie(t);
  const sessionId = await conversation(shell, {}, 'text');
  const rows = [
    ['no cookie', exportUrl(shell, sessionId), {}, 401],
    ['unknown id', exportUrl(shell, 'session-unknown'), { Cookie: shell.cookie }, 404],
    ['a path', exportUrl(shell, `..%2F..%2Fstorages%2Fworkspace`), { Cookie: shell.cookie }, 404],
    ['no id', `${shell.origin}/api/session.export`, { Cookie: shell.cookie }, 404],
  ];
  for (const [label, url, headers, status] of rows) {
    assert.equal((await request(url, { headers })).status, status, label);
  }
});
