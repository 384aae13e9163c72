// "zelqa-recovery/request" and the other management requests: only the
// holder of the right management token is answered, and a refused request
// changes nothing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { randomUUID } from 'node:crypto';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { MODULES, rpc, startWithCookie, tempFolder } from './support.mjs';
import { TEST_LIMIT as LIMIT } from '../testing/limits.mjs';

const { RecoveryStore } = await import(pathToFileURL(join(MODULES, '@kavrel/auto-recovery/store.js')).href);
const { writeFileAtomic } = await import(pathToFileURL(join(MODULES, '@rozodezi-ai/dsh/lib/atomic_file.js')).href);

const ACCOUNT = 'a'.repeat(64);
const TOOLS = [
  { name: 'execute', serverId: 'srv-1', callId: 'call-1', jobId: 'job-1' },
  { name: 'read', serverId: 'srv-1', callId: 'call-2' },
];

// A home whose recovery store already holds interrupted turns, as the shell
// records them.
async function seededHome(t, epoch) {
  const home = join(tempFolder(t), 'dsh-home');
  mkdirSync(home, { recursive: true });
  if (epoch !== undefined) writeFileSync(join(home, 'zelqa-recovery-epoch'), epoch);
  const store = await RecoveryStore.open(home, writeFileAtomic);
  const ids = {
    funds: store.record({ accountRef: ACCOUNT, sessionId: 'session-a', projectId: 'p', cause: 'awaiting_funds', tools: TOOLS }),
    flight: store.record({ accountRef: ACCOUNT, sessionId: 'session-b', projectId: 'p', cause: 'interrupted_stream', reason: 'in_flight' }),
  };
  return { home, ids };
}

// Sends `request` with the recovery token, another `token`, or, for null, none.
async function recovery(shell, request, token = shell.tokens.recovery) {
  const answer = await rpc(shell, 'zelqa-recovery/request', token === null ? request : { ...request, managementToken: token });
  assert.equal(answer.status, 200);
  return answer.body.result;
}

// Every action refuses a missing, wrong or foreign token, and the store file
// stays byte for byte the same.
test('a wrong management token changes nothing', LIMIT, async (t) => {
  const { home, ids } = await seededHome(t);
  const shell = await startWithCookie(t, { home });
  // The store opens after the announcement (and may rewrite the file then):
  // an answer from it says it is open.
  await recovery(shell, { action: 'pending' });
  const before = readFileSync(join(home, 'zelqa-recovery.sqlite'));
  const tokens = [
    ['no token', null],
    ['a wrong token', randomUUID()],
    ['the memory token', shell.tokens.memory],
    ['a prefix of the token', shell.tokens.recovery.slice(0, 35)],
    ['a number', 7],
  ];
  const actions = [
    { action: 'continue', id: ids.funds, revision: 0, accountRef: ACCOUNT, tools: [], fundingStamp: 's' },
    { action: 'claimWorkflow', id: ids.funds, revision: 0, accountRef: ACCOUNT, callId: 'call-1', serverId: 'srv-1', jobId: 'job-1', planDigest: 'f'.repeat(64) },
    { action: 'invalidate' },
    { action: 'authPause' },
    { action: 'pending' },
  ];
  for (const [label, token] of tokens) {
    for (const request of actions) {
      const result = await recovery(shell, request, token);
      assert.deepEqual(result, { ok: false, error: 'management token refused' }, `${label} ${request.action}`);
    }
  }
  assert.deepEqual(readFileSync(join(home, 'zelqa-recovery.sqlite')), before);
  const { value } = await recovery(shell, { action: 'pending' });
  assert.deepEqual(value.items.map((item) => [item.id, item.revision]), [[ids.funds, 0], [ids.flight, 0]]);
});

// "pending" lists the turns with the members the desktop reads; "continue"
// and "claimWorkflow" act only on the revision the caller saw, and a claimed
// item is listed again with the revision the claim answered.
test('pending, continue and claimWorkflow', LIMIT, async (t) => {
  const { home, ids } = await seededHome(t);
  const shell = await startWithCookie(t, { home });
  const { value: pending } = await recovery(shell, { action: 'pending' });
  const funds = pending.items.find((item) => item.id === ids.funds);
  assert.deepEqual(
    { ...funds, id: undefined },
    { id: undefined, revision: 0, accountRef: ACCOUNT, sessionId: 'session-a', projectId: 'p', cause: 'awaiting_funds', reason: null, tools: TOOLS },
  );
  assert.equal(pending.items.find((item) => item.id === ids.flight).reason, 'in_flight');

  const claim = { action: 'claimWorkflow', id: ids.funds, accountRef: ACCOUNT, callId: 'call-1', serverId: 'srv-1', jobId: 'job-1', planDigest: 'f'.repeat(64) };
  const refusals = [
    ['a stale revision', { ...claim, revision: 1 }],
    ['another account', { ...claim, revision: 0, accountRef: 'b'.repeat(64) }],
    ['another job', { ...claim, revision: 0, jobId: 'job-2' }],
    ['a tool without a job', { ...claim, revision: 0, callId: 'call-2' }],
    ['an unknown item', { ...claim, revision: 0, id: 'recovery-unknown' }],
  ];
  for (const [label, request] of refusals) {
    const { value } = await recovery(shell, request);
    assert.equal(value.ok, false, label);
  }
  const { value: claimed } = await recovery(shell, { ...claim, revision: 0 });
  assert.equal(claimed.ok, true);
  assert.ok(Number.isInteger(claimed.revision) && claimed.revision >= 0);
  const { value: after } = await recovery(shell, { action: 'pending' });
  const relisted = after.items.find((item) => item.id === ids.funds);
  assert.deepEqual([relisted.revision, relisted.accountRef, relisted.reason], [claimed.revision, ACCOUNT, 'in_flight']);
  assert.equal((await recovery(shell, { ...claim, revision: claimed.revision })).value.ok, false, 'claimed once only');

  const cont = { action: 'continue', id: ids.flight, accountRef: ACCOUNT, tools: [], fundingStamp: 'interrupted-stream' };
  assert.equal((await recovery(shell, { ...cont, revision: 5 })).value.ok, false);
  assert.deepEqual((await recovery(shell, { ...cont, revision: 0 })).value, { ok: true, revision: 1 });
});

// Rows recorded under an earlier epoch are not offered, and "invalidate"
// removes them; rows of the current epoch stay.
test('invalidate drops the turns of an earlier sign-in', LIMIT, async (t) => {
  const { home, ids } = await seededHome(t, 'epoch-1');
  writeFileSync(join(home, 'zelqa-recovery-epoch'), 'epoch-2');
  const store = await RecoveryStore.open(home, writeFileAtomic);
  const current = store.record({ accountRef: ACCOUNT, sessionId: 'session-c', projectId: 'p', cause: 'interrupted_stream' });
  const shell = await startWithCookie(t, { home });
  assert.deepEqual((await recovery(shell, { action: 'pending' })).value.items.map((item) => item.id), [current]);
  const stale = { action: 'continue', id: ids.funds, revision: 0, accountRef: ACCOUNT, tools: [], fundingStamp: 's' };
  assert.equal((await recovery(shell, stale)).value.ok, false, 'an earlier epoch cannot be continued');
  assert.deepEqual((await recovery(shell, { action: 'invalidate' })).value, { ok: true, invalidated: 2 });
  writeFileSync(join(home, 'zelqa-recovery-epoch'), 'epoch-1');
  assert.deepEqual((await recovery(shell, { action: 'pending' })).value.items, [], 'the old rows are gone');
});

// "authActive" names the running conversations; "authPause" pauses them and
// reports what it saved, or `ok` false when it cannot.
test('authActive and authPause', LIMIT, async (t) => {
  const idle = await startWithCookie(t);
  assert.deepEqual((await recovery(idle, { action: 'authActive' })).value, { sessionIds: [] });
  assert.deepEqual((await recovery(idle, { action: 'authPause' })).value, { ok: true, saved: true, settled: true, count: 0 });

  const busy = await startWithCookie(t, { switches: 'running-session' });
  assert.equal((await recovery(busy, { action: 'authActive' })).value.sessionIds.length, 1);
  assert.deepEqual((await recovery(busy, { action: 'authPause' })).value, { ok: true, saved: true, settled: true, count: 1 });
  assert.deepEqual((await recovery(busy, { action: 'authActive' })).value, { sessionIds: [] });

  const stuck = await startWithCookie(t, { switches: 'pause-fails' });
  assert.deepEqual((await recovery(stuck, { action: 'authPause' })).value, { ok: false, saved: false, settled: false });
  assert.deepEqual(await recovery(stuck, { action: 'reboot' }), { ok: false, error: 'unknown recovery action' });
});

// A store that cannot be opened (here a folder in its place) leaves the
// shell running: the requests that read it answer an error after the token
// check, the pause still works, and the cause is in the log.
test('a store that does not open is reported and refused, the pause still works', LIMIT, async (t) => {
  const home = join(tempFolder(t), 'dsh-home');
  mkdirSync(join(home, 'zelqa-recovery.sqlite'), { recursive: true });
  const shell = await startWithCookie(t, { home });
  assert.deepEqual(await recovery(shell, { action: 'pending' }), { ok: false, error: 'the recovery store is not available' });
  assert.deepEqual(await recovery(shell, { action: 'invalidate' }, randomUUID()), { ok: false, error: 'management token refused' });
  assert.deepEqual((await recovery(shell, { action: 'authPause' })).value, { ok: true, saved: true, settled: true, count: 0 });
  assert.match(shell.stdout.toString(), /\[auto-recovery\] the store did not open: /);
});

// Without the bootstrap (no --require) the plug-in holds no token and refuses
// even the right one.
test('without its bootstrap the recovery plug-in refuses every request', LIMIT, async (t) => {
  const shell = await startWithCookie(t, { bootstrap: false });
  assert.deepEqual(await recovery(shell, { action: 'pending' }), { ok: false, error: 'management token refused' });
});

// Archive and remote requests are checked against the second token and then
// refused, since those extensions are not part of this shell.
test('archive and remote requests answer an error after the token check', LIMIT, async (t) => {
  const shell = await startWithCookie(t);
  for (const method of ['zelqa-archive/request', 'zelqa-remote/request']) {
    const rows = [
      [shell.tokens.recovery, 'management token refused'],
      [null, 'management token refused'],
      [shell.tokens.memory, /is not available in this agent shell$/],
    ];
    for (const [token, error] of rows) {
      const answer = await rpc(shell, method, token === null ? { action: 'list' } : { action: 'list', managementToken: token });
      assert.equal(answer.body.result.ok, false, method);
      assert.match(answer.body.result.error, typeof error === 'string' ? new RegExp(`^${error}$`) : error, method);
    }
  }
});
