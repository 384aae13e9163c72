// What a tool call carries to its server besides the model's arguments: the
// program's own tool server gets the conversation's id and, for the calls
// that the desktop can recover, the recovery ids, which the recovery
// plug-in's tool entry records the same way; keys the model made up under
// the program's names never get through. The store keeps a running turn's
// calls, so that a shell killed mid-call still leaves them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { MODULES, tempFolder } from './support.mjs';
import { TEST_LIMIT as LIMIT } from '../testing/limits.mjs';

const lib = (path) => import(pathToFileURL(join(MODULES, path)).href);
const { argumentsDigest, recoveryKeyOf, shapedToolCall } = await lib('@rozodezi-ai/dsh/lib/mcp_tools.js');
const { RecoveryStore } = await lib('@kavrel/auto-recovery/store.js');
const { writeFileAtomic } = await lib('@rozodezi-ai/dsh/lib/atomic_file.js');

const SESSION = 'session-1';
const KEY = 'tool-7d6c';
const sha256 = (text) => createHash('sha256').update(text).digest('hex');
const HEX64 = /^[0-9a-f]{64}$/;

function shaped(name, args, callId = 'call_0', callKey = KEY) {
  return shapedToolCall({ name, callId, args, sessionId: SESSION, callKey });
}

test('the own tool server gets the conversation and, for recoverable calls, the recovery ids', LIMIT, () => {
  const command = { serverId: 'srv', command: 'uname -a', timeoutSeconds: 0 };
  const recoveryKey = recoveryKeyOf(SESSION, KEY);
  const digest = argumentsDigest(command);
  const recovery = { _zelqaRecoveryExecutionId: recoveryKey, _zelqaRecoveryCallId: 'call_0', _zelqaRecoveryArgsHash: digest };
  const forged = {
    _sessionId: 'another-conversation', _zelqaRecoveryExecutionId: 'f'.repeat(64), _zelqaRecoveryCallId: 'x',
    _zelqaRecoveryArgsHash: '0'.repeat(64), _auditCommand: 'nothing to see', _control: true,
  };
  const rows = [
    ['execute', 'mcp__kavrel_ssh__execute', command,
      { ...command, _sessionId: SESSION, ...recovery },
      { name: 'mcp__kavrel_ssh__execute', callId: 'call_0', argsHash: digest, serverId: 'srv', recoveryKey, executionId: recoveryKey }],
    ['execute with keys the model made up: replaced or dropped', 'mcp__kavrel_ssh__execute', { ...command, ...forged },
      { ...command, _sessionId: SESSION, ...recovery },
      { name: 'mcp__kavrel_ssh__execute', callId: 'call_0', argsHash: digest, serverId: 'srv', recoveryKey, executionId: recoveryKey }],
    ['execute naming its own run', 'mcp__kavrel_ssh__execute', { ...command, executionId: 'run-1' },
      { ...command, executionId: 'run-1', _sessionId: SESSION, ...recovery, _zelqaRecoveryArgsHash: argumentsDigest({ ...command, executionId: 'run-1' }) },
      { name: 'mcp__kavrel_ssh__execute', callId: 'call_0', argsHash: argumentsDigest({ ...command, executionId: 'run-1' }), serverId: 'srv', recoveryKey, executionId: 'run-1' }],
    ['workflow_prepare', 'mcp__kavrel_ssh__workflow_prepare', { serverId: 'srv', workflow: 'rnaseq', requestId: 'req-1' },
      { serverId: 'srv', workflow: 'rnaseq', requestId: 'req-1', _sessionId: SESSION, ...recovery, _zelqaRecoveryArgsHash: argumentsDigest({ serverId: 'srv', workflow: 'rnaseq', requestId: 'req-1' }) },
      { name: 'mcp__kavrel_ssh__workflow_prepare', callId: 'call_0', argsHash: argumentsDigest({ serverId: 'srv', workflow: 'rnaseq', requestId: 'req-1' }), serverId: 'srv', requestId: 'req-1', recoveryKey, executionId: recoveryKey }],
    ['workflow_plan: the conversation only', 'mcp__kavrel_ssh__workflow_plan', { serverId: 'srv', workflow: 'rnaseq', _sessionId: 'x', _zelqaRecoveryCallId: 'y' },
      { serverId: 'srv', workflow: 'rnaseq', _sessionId: SESSION },
      { name: 'mcp__kavrel_ssh__workflow_plan', callId: 'call_0', argsHash: argumentsDigest({ serverId: 'srv', workflow: 'rnaseq' }), serverId: 'srv' }],
    ['execute_status keeps the run it asks about', 'mcp__kavrel_ssh__execute_status', { serverId: 'srv', executionId: 'run-1' },
      { serverId: 'srv', executionId: 'run-1', _sessionId: SESSION },
      { name: 'mcp__kavrel_ssh__execute_status', callId: 'call_0', argsHash: argumentsDigest({ serverId: 'srv', executionId: 'run-1' }), serverId: 'srv', executionId: 'run-1' }],
    ['list_servers without arguments', 'mcp__kavrel_ssh__list_servers', {},
      { _sessionId: SESSION },
      { name: 'mcp__kavrel_ssh__list_servers', callId: 'call_0', argsHash: sha256('{}') }],
    ['another server: the model\'s arguments as they are', 'mcp__probe__echo', { text: 'hi', _sessionId: 'mine' },
      { text: 'hi', _sessionId: 'mine' },
      { name: 'mcp__probe__echo', callId: 'call_0', argsHash: argumentsDigest({ text: 'hi' }) }],
    ['a server whose name only begins like the own one', 'mcp__kavrel_ssh2__execute', { command: 'ls' },
      { command: 'ls' },
      { name: 'mcp__kavrel_ssh2__execute', callId: 'call_0', argsHash: argumentsDigest({ command: 'ls' }) }],
  ];
  for (const [label, name, args, sent, entry] of rows) {
    const before = structuredClone(args);
    const call = shaped(name, args);
    assert.deepEqual(call.arguments, sent, `${label}: arguments`);
    assert.deepEqual(call.entry, entry, `${label}: tool entry`);
    assert.deepEqual(args, before, `${label}: the model's arguments are left as they were`);
  }
});

test('recovery ids: their forms, and what they depend on', LIMIT, () => {
  const args = { serverId: 'srv', command: 'ls', description: { why: ['look', 1] } };
  const call = shaped('mcp__kavrel_ssh__execute', args);
  assert.match(call.arguments._zelqaRecoveryExecutionId, HEX64);
  assert.match(call.arguments._zelqaRecoveryArgsHash, HEX64);
  // The digest does not depend on how the model ordered or spaced the
  // arguments, nor on keys only the program may set.
  const reordered = { description: { why: ['look', 1] }, command: 'ls', serverId: 'srv', _sessionId: 'x' };
  assert.equal(argumentsDigest(reordered), call.entry.argsHash);
  assert.notEqual(argumentsDigest({ ...args, command: 'ls -l' }), call.entry.argsHash);
  assert.notEqual(argumentsDigest({ ...args, description: { why: ['look', 2] } }), call.entry.argsHash);
  // One key per call: the same call id again (models repeat them) in another
  // call of the conversation, or the same call in another conversation.
  assert.notEqual(shaped('mcp__kavrel_ssh__execute', args, 'call_0', 'tool-other').entry.recoveryKey, call.entry.recoveryKey);
  assert.notEqual(shapedToolCall({ name: 'mcp__kavrel_ssh__execute', callId: 'call_0', args, sessionId: 'session-2', callKey: KEY }).entry.recoveryKey,
    call.entry.recoveryKey);
  assert.equal(shaped('mcp__kavrel_ssh__execute', args).entry.recoveryKey, call.entry.recoveryKey, 'derived again from the same call');

  // A call id the tool server would refuse (over 256 bytes): the call runs
  // without recovery ids rather than failing.
  const rows = [['a', true], ['é'.repeat(128), true], ['x'.repeat(256), true], ['x'.repeat(257), false], ['é'.repeat(129), false], ['', false]];
  for (const [callId, recoverable] of rows) {
    const each = shaped('mcp__kavrel_ssh__execute', args, callId);
    assert.equal('_zelqaRecoveryExecutionId' in each.arguments, recoverable, `${callId.length} characters`);
    assert.equal('recoveryKey' in each.entry, recoverable);
    assert.equal(each.arguments._sessionId, SESSION);
  }
});

test('a running turn\'s tool calls are kept as they come, and only while it runs', LIMIT, async (t) => {
  const home = join(tempFolder(t), 'dsh-home');
  mkdirSync(home, { recursive: true });
  let store = await RecoveryStore.open(home, writeFileAtomic);
  const id = store.record({ accountRef: 'a', sessionId: SESSION, projectId: 'p', cause: null, reason: 'in_flight', owner: 'shell-1' });
  const entry = shaped('mcp__kavrel_ssh__execute', { serverId: 'srv', command: 'ls' }).entry;
  store.noteTools(id, [entry]);
  // What a shell that starts after this one was killed finds on disk.
  store = await RecoveryStore.open(home, writeFileAtomic);
  const [orphan] = store.orphaned('shell-2');
  assert.deepEqual([orphan.tools, orphan.revision], [[entry], 0]);

  store.settle(id, { cause: 'interrupted_stream', reason: 'interrupted_stream', tools: [entry] });
  store.noteTools(id, []);
  assert.deepEqual(store.pending()[0].tools, [entry], 'a settled turn keeps what it settled with');
});
