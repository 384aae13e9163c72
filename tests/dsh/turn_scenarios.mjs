// Turns of the installed shell against the test hub's model service through
// the real bridge, checked by the real `zelqa --auth-serve`, with the MCP
// probe as tool server. Run as `node turn_scenarios.mjs NAME` by
// turns_keyring_test.cpp, which signs the account in and scripts the hub's
// answers for each scenario beforehand.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { call, rpc } from './support.mjs';
import {
  ACCOUNT_HOME, authCheck, conversation, probeCalls, prompt, recovery, startAgent, startBridge, turnEnds,
  waitForApprovals, waitForRecords,
} from './turns_support.mjs';
import { pageScenario } from './page_scenario.mjs';
import { HANG_MS, TEST_LIMIT as LIMIT } from '../testing/limits.mjs';

const DENIED = 'The user denied this tool call; it did not run.';
const UNCHECKED_REASONS = ['in_flight', 'budget_exhausted', 'request_outcome_unknown'];

async function approve(shell, sessionId, approved, seen = 0) {
  const [key] = (await waitForApprovals(shell, sessionId, 1)).slice(seen);
  return call(shell, 'session/approve', { sessionId, key, approved });
}

async function itemOf(shell, sessionId) {
  const { items } = await recovery(shell, { action: 'pending' });
  return items.find((item) => item.sessionId === sessionId);
}

// Continues the item as the desktop does once its checks passed, and waits
// for the turn's end.
async function continued(shell, item) {
  const ends = turnEnds(conversation(shell, item.sessionId)).length;
  const answer = await recovery(shell, {
    action: 'continue', id: item.id, revision: item.revision, accountRef: item.accountRef, tools: [], fundingStamp: 'stamp',
  });
  assert.equal(answer.ok, true);
  return waitForRecords(shell, item.sessionId, (records) => turnEnds(records).length > ends);
}

// A shell with one conversation whose first turn has ended.
async function oneTurn(t, question) {
  const bridge = await startBridge(t);
  const shell = await startAgent(t, bridge);
  const { sessionId } = await call(shell, 'session/create', {});
  await prompt(shell, sessionId, question);
  const records = await waitForRecords(shell, sessionId, (each) => turnEnds(each).length === 1);
  return { bridge, shell, sessionId, records };
}

async function waitUntil(test, limitMs = HANG_MS) {
  const deadline = Date.now() + limitMs;
  while (!(await test())) {
    if (Date.now() > deadline) throw new Error('the condition never held');
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

const scenarios = {
  // Hub: its own answers. A prompt's answer lands in the log, once also when
  // the prompt is repeated; the chosen model and the earlier exchange reach
  // the hub (checked there); a failed account check refuses the turn with
  // the check's own message.
  async answer(t) {
    const question = '差异表达 **分析** <img src=x onerror=alert(1)>';
    const { bridge, shell, sessionId, records: first } = await oneTurn(t, question);
    let records = first;
    assert.deepEqual(records.map((record) => record.type), ['prompt', 'assistant', 'turn-end']);
    assert.equal(records[1].text, `回答：${question}`);
    assert.equal(records[2].status, 'done');
    // The same request once more (a caller that lost the answer) is no new turn.
    const again = await call(shell, 'session/prompt', { sessionId, requestId: records[0].requestId, content: records[0].content });
    assert.equal(again.accepted, true);

    await call(shell, 'session/selectModel', { sessionId, provider: 'llm-rozodezi', model: 'zelqa-high' });
    await prompt(shell, sessionId, '第二个问题');
    records = await waitForRecords(shell, sessionId, (each) => turnEnds(each).length === 2);
    assert.equal(records.at(-2).text, '回答：第二个问题');
    assert.deepEqual(records.map((record) => record.type), ['prompt', 'assistant', 'turn-end', 'model', 'prompt', 'assistant', 'turn-end']);

    const locked = join(ACCOUNT_HOME, 'accounts', 'locked');
    const refused = (await authCheck({ KAVREL_HOME: locked })).error.message;
    const rows = [
      ['another profile folder', { KAVREL_HOME: locked }, refused],
      ['no account check', { ZELQA_AUTH_EXECUTABLE: '' }, '无法确认登录状态，请重试或重新打开软件。'],
    ];
    for (const [label, env, message] of rows) {
      const other = await startAgent(t, bridge, { env });
      const created = await call(other, 'session/create', {});
      const answer = await rpc(other, 'session/prompt', { sessionId: created.sessionId, content: [{ type: 'text', text: 'x' }] });
      assert.deepEqual(answer.body.result, { ok: false, error: message }, label);
      assert.deepEqual(conversation(other, created.sessionId), [], `${label}: nothing stored`);
    }
  },

  // Hub: a call of echo and dump_env, its own answer, a call of echo, its
  // own answer, a call of wait on "slow", its own answer. Approved calls run
  // on the probe and their results reach the model; the probe's environment
  // holds none of the agent's secrets; a denied call never runs; a call
  // longer than its server's toolCallTimeoutMs fails.
  async tools(t) {
    const bridge = await startBridge(t);
    const shell = await startAgent(t, bridge);
    const { sessionId } = await call(shell, 'session/create', {});
    await prompt(shell, sessionId, 'run the tools');
    await approve(shell, sessionId, true);
    await waitUntil(async () => probeCalls(shell).length === 1);
    await approve(shell, sessionId, true);
    let records = await waitForRecords(shell, sessionId, (each) => turnEnds(each).length === 1);
    const results = records.filter((record) => record.type === 'tool-result');
    assert.deepEqual(results.map((record) => record.state), ['done', 'done']);
    assert.equal(results[0].content, 'echo: 探针');
    assert.equal(records.at(-2).text, '回答：run the tools');

    const env = JSON.parse(results[1].content);
    // The session bus stays reachable: the program's own tool server checks
    // the signed-in account in the credential store behind it.
    const allowed = new Set(['PATH', 'HOME', 'LANG', 'LANGUAGE', 'TMPDIR', 'TMP', 'TEMP', 'LOGNAME', 'SHELL', 'TERM', 'USER', 'PROBE_LOG', 'DBUS_SESSION_BUS_ADDRESS', 'XDG_RUNTIME_DIR']);
    for (const name of Object.keys(env)) assert.ok(allowed.has(name) || name.startsWith('LC_'), `${name} reached the tool server`);
    assert.equal(env.PROBE_LOG, shell.probeLog, 'its own variable');
    assert.equal(env.DBUS_SESSION_BUS_ADDRESS, process.env.DBUS_SESSION_BUS_ADDRESS, 'the session bus');
    const dump = JSON.stringify(env);
    const secrets = { 'the model key': bridge.key, 'the recovery token': shell.tokens.recovery, 'the memory token': shell.tokens.memory, 'the guard nonce': shell.env.ZELQA_AUTH_GUARD_NONCE };
    for (const [label, secret] of Object.entries(secrets)) assert.ok(!dump.includes(secret), `${label} reached the tool server`);

    await prompt(shell, sessionId, 'deny this one');
    await approve(shell, sessionId, false);
    records = await waitForRecords(shell, sessionId, (each) => turnEnds(each).length === 2);
    const denied = records.filter((record) => record.type === 'tool-result').at(-1);
    assert.deepEqual([denied.state, denied.content], ['denied', DENIED]);
    assert.equal(records.at(-1).status, 'done');
    assert.deepEqual(probeCalls(shell).map((each) => each.name), ['echo', 'dump_env'], 'the denied call did not run');

    await prompt(shell, sessionId, 'wait too long');
    await approve(shell, sessionId, true);
    records = await waitForRecords(shell, sessionId, (each) => turnEnds(each).length === 3);
    const late = records.filter((record) => record.type === 'tool-result').at(-1);
    assert.equal(late.state, 'error');
    assert.match(late.content, /timed out/i);
  },

  // Hub: the refusal for want of funds, then its own answer. The turn stops
  // with the hub's text, the bridge reports the chat's balance event, the
  // recovery plug-in keeps the turn as awaiting funds for this account and
  // wakes the desktop; "continue" finishes it.
  async funds(t) {
    const { bridge, shell, sessionId, records } = await oneTurn(t, '余额问题');
    assert.deepEqual(
      [records.at(-1).status, records.at(-1).error, records.at(-1).code],
      ['awaiting_funds', '余额不足，请前往账号与支付', 'BALANCE_INSUFFICIENT'],
    );
    await waitUntil(async () => bridge.events.length > 0);
    assert.deepEqual(bridge.events, [{ event: 'balance_required', source: 'chat' }]);
    assert.ok(existsSync(join(shell.home, 'zelqa-recovery-wake')));

    const item = await itemOf(shell, sessionId);
    assert.equal(item.cause, 'awaiting_funds');
    assert.ok(!UNCHECKED_REASONS.includes(item.reason), `reason ${item.reason} is no candidate`);
    assert.equal(item.accountRef, (await authCheck({})).accountRef);
    const after = await continued(shell, item);
    assert.deepEqual([after.at(-2).text, after.at(-1).status], ['回答：余额问题', 'done']);
    assert.equal(await itemOf(shell, sessionId), undefined, 'a finished turn leaves no item');
  },

  // Hub: its own answer cut off half-way, its own answer, then a slow one.
  // A broken stream keeps the partial answer and an "interrupted_stream"
  // item that "continue" finishes; a turn cut by the shell's end is found as
  // one by the next shell on the same home.
  async cut(t) {
    const question = '这个问题足够长，回答会被分成许多段，流在一半处断开。';
    const { bridge, shell, sessionId, records } = await oneTurn(t, question);
    const partial = records.find((record) => record.type === 'assistant');
    assert.equal(partial.partial, true);
    assert.ok(`回答：${question}`.startsWith(partial.text) && partial.text.length < `回答：${question}`.length);
    assert.equal(records.at(-1).status, 'interrupted');
    const item = await itemOf(shell, sessionId);
    assert.equal(item.cause, 'interrupted_stream');
    assert.ok(!UNCHECKED_REASONS.includes(item.reason));
    const after = await continued(shell, item);
    assert.deepEqual([after.at(-2).text, after.at(-1).status], [`回答：${question}`, 'done']);

    await prompt(shell, sessionId, '慢慢回答的问题');
    await waitUntil(async () => (await call(shell, 'session/messages', { sessionId })).live?.text);
    shell.child.kill('SIGKILL');
    await shell.exited;
    const next = await startAgent(t, bridge, { home: shell.home });
    const cut = await itemOf(next, sessionId);
    assert.equal(cut?.cause, 'interrupted_stream');
    assert.equal(cut.accountRef, item.accountRef);
  },

  // Hub: two slow answers. "authActive" names both running conversations;
  // "authPause" stops them, saves what streamed and keeps them for the
  // recovery.
  async pause(t) {
    const bridge = await startBridge(t);
    const shell = await startAgent(t, bridge);
    const ids = [];
    for (const text of ['第一个', '第二个']) {
      const { sessionId } = await call(shell, 'session/create', {});
      await prompt(shell, sessionId, text);
      ids.push(sessionId);
    }
    // Both answers are streaming.
    for (const sessionId of ids) await waitUntil(async () => (await call(shell, 'session/messages', { sessionId })).live?.text);
    assert.deepEqual((await recovery(shell, { action: 'authActive' })).sessionIds.sort(), [...ids].sort());
    assert.deepEqual(await recovery(shell, { action: 'authPause' }), { ok: true, saved: true, settled: true, count: 2 });
    assert.deepEqual(await recovery(shell, { action: 'authActive' }), { sessionIds: [] });
    for (const sessionId of ids) {
      const records = conversation(shell, sessionId);
      assert.equal(turnEnds(records).at(-1).status, 'paused');
      assert.equal(records.find((record) => record.type === 'assistant')?.partial, true, 'what streamed is saved');
      assert.equal((await itemOf(shell, sessionId))?.cause, 'interrupted_stream');
    }
  },

  page: pageScenario,
};

const name = process.argv[2];
if (!Object.hasOwn(scenarios, name)) throw new Error(`unknown scenario ${name}`);
test(name, LIMIT, scenarios[name]);
