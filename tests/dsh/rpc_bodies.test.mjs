// The shell's RPC bodies, whatever they hold: a body that is no envelope is a
// 400, a request of any shape to any method is answered (ok or its refusal)
// and never an internal error, and the shell keeps serving.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fc from 'fast-check';
import { envelope, request, rpc, startWithCookie } from './support.mjs';
import { TEST_LIMIT as LIMIT } from '../testing/limits.mjs';

const METHODS = [
  'session/list', 'session/create', 'session/rename', 'session/prompt', 'session/selectModel', 'session/messages',
  'session/approve', 'workspace/list', 'workspace/create', 'workspace/rename', 'workspace/delete', 'workspace/archiveSession',
];

// Paths an arbitrary request may name stay inside the shell's own folders.
const requestValue = (shell) => fc.oneof(
  fc.anything({ maxDepth: 3 }),
  fc.record({
    sessionId: fc.oneof(fc.anything({ maxDepth: 1 }), fc.constant('session-none')),
    workspaceId: fc.anything({ maxDepth: 1 }),
    parentSessionId: fc.anything({ maxDepth: 1 }),
    cwd: fc.oneof(fc.anything({ maxDepth: 1 }), fc.constant(shell.workspace)),
    path: fc.oneof(fc.anything({ maxDepth: 1 }), fc.constant(shell.workspace), fc.constant(`${shell.home}/none`)),
    title: fc.anything({ maxDepth: 1 }),
    provider: fc.anything({ maxDepth: 1 }),
    model: fc.anything({ maxDepth: 1 }),
    content: fc.oneof(fc.anything({ maxDepth: 2 }), fc.array(fc.record({ type: fc.anything({ maxDepth: 0 }), text: fc.anything({ maxDepth: 1 }) }, { requiredKeys: [] }))),
    requestId: fc.anything({ maxDepth: 1 }),
    key: fc.anything({ maxDepth: 1 }),
    approved: fc.anything({ maxDepth: 1 }),
  }, { requiredKeys: [] }),
);

const post = (shell, method, body) => request(`${shell.origin}/api/${method}`, {
  method: 'POST', headers: { 'Content-Type': 'application/json', Cookie: shell.cookie }, body,
});

test('requests of any shape are answered, never an internal error', LIMIT, async (t) => {
  const shell = await startWithCookie(t);
  await fc.assert(
    fc.asyncProperty(fc.constantFrom(...METHODS), requestValue(shell), async (method, value) => {
      const answer = await rpc(shell, method, value);
      assert.equal(answer.status, 200, `${method}: ${JSON.stringify(answer.body)}`);
      assert.equal(typeof answer.body.result.ok, 'boolean');
      if (!answer.body.result.ok) assert.equal(typeof answer.body.result.error, 'string');
    }),
    { numRuns: 300 },
  );
  assert.equal(shell.child.exitCode, null, 'the shell is still running');
});

// Bodies that are not the envelope of their address: not JSON, JSON of
// another shape, another method, or args that are not one member.
const badBody = fc.oneof(
  fc.string({ unit: 'binary' }).filter((text) => { try { JSON.parse(text); return false; } catch { return true; } }),
  fc.jsonValue().filter((value) => value === null || typeof value !== 'object' || Array.isArray(value) || value.type !== 'client-request').map((value) => JSON.stringify(value)),
  fc.record({ type: fc.constant('client-request'), rpcId: fc.oneof(fc.constant(''), fc.integer()), method: fc.constant('session/list'), payload: fc.constant({ args: { request: {} } }) }).map((value) => JSON.stringify(value)),
  fc.string().filter((name) => name !== 'session/list').map((name) => envelope(name, {})),
  fc.oneof(fc.jsonValue({ maxDepth: 1 }), fc.dictionary(fc.string(), fc.jsonValue({ maxDepth: 1 })))
    .filter((args) => args === null || typeof args !== 'object' || Array.isArray(args) || Object.keys(args).length !== 1)
    .map((args) => JSON.stringify({ type: 'client-request', rpcId: 'r', method: 'session/list', payload: { args } })),
);

test('a body that is no envelope of its method is refused with 400', LIMIT, async (t) => {
  const shell = await startWithCookie(t);
  await fc.assert(
    fc.asyncProperty(badBody, async (body) => {
      const answer = await post(shell, 'session/list', body);
      assert.equal(answer.status, 400, `${body}: ${answer.body}`);
      const parsed = JSON.parse(answer.body.toString('utf8'));
      assert.deepEqual(Object.keys(parsed.result).sort(), ['error', 'ok']);
      assert.equal(parsed.result.ok, false);
    }),
    { numRuns: 300 },
  );
  assert.equal((await rpc(shell, 'session/list', {})).status, 200, 'the shell still serves');
});
