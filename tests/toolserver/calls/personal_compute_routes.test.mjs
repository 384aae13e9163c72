// The personal-compute tools of "--ssh-mcp" end to end, one route each: the
// SDK's stdio client calls them as the agent does, and the program reaches the
// real runner, which it installs on the sshd peer in the second fixture
// account's real home (hence the lock on that home), removed before and after.
// The conversation's project lives in the agent's records of the account.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { HANG_MS, TEST_LIMIT } from '../../testing/limits.mjs';
import { connect, startAccount, valueOf } from './sdk_account.mjs';

const SESSION = 'sdk-routes';
const PROJECT = { id: 'p-sdk', title: 'SDK project' };

let account;
let client;
let dshHome;

function writeJson(path, value) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, JSON.stringify(value));
}

const runnerFolder = () => join(account.remoteHome, 'zelqa');

before(async () => {
  account = await startAccount(['--account', '1']);
  rmSync(runnerFolder(), { recursive: true, force: true });

  // The conversation filed under a project, as the agent shell keeps it.
  dshHome = join(account.env.KAVREL_HOME, 'dsh-home');
  writeJson(join(dshHome, 'storages', 'workspace.json'), {
    tables: { workspaces: { [PROJECT.id]: { title: PROJECT.title, sessionIds: [SESSION] } } },
  });
  writeJson(join(dshHome, 'session-contexts', `${SESSION}.json`), { sessionName: 'Routes' });

  client = await connect(account);
});

after(async () => {
  await client?.close();
  if (account) rmSync(runnerFolder(), { recursive: true, force: true });
  account?.stop();
});

const call = (name, args) => client.callTool({ name, arguments: args }, undefined, { timeout: HANG_MS });

function errorOf(result) {
  assert.equal(result.isError, true, result.content?.[0]?.text);
  return result.content[0].text;
}

const serversOf = (session) => {
  const file = join(dshHome, 'session-servers', `${session}.json`);
  return existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : null;
};

test('task tools reach the runner with their arguments as sent', TEST_LIMIT, async () => {
  const args = { serverId: account.serverId, _sessionId: SESSION };
  const status = valueOf(await call('compute_status', args));
  assert.equal(status.workspace, join(runnerFolder(), 'workspace'));
  assert.equal(status.serverId, account.serverId);
  assert.deepEqual(valueOf(await call('task_list', args)), []);
  // No task of this conversation: the lookup answers it as unknown.
  const lookup = valueOf(await call('task_list', { ...args, id: 'a'.repeat(32) }));
  assert.equal(lookup.id, 'a'.repeat(32));
  assert.equal(lookup.state, 'unknown');
  assert.equal(lookup.liveVerified, false);
  assert.equal(serversOf(SESSION), null);
});

test('a placement carries only the conversation and the user\'s answer', TEST_LIMIT, async () => {
  const args = { serverId: account.serverId, _sessionId: SESSION };
  // Anything else the agent sends stays behind; the runner refuses members it does not know.
  const inspected = valueOf(await call('server_placement', { ...args, extra: 'dropped' }));
  assert.equal(typeof inspected.state, 'string');

  const saving = { ...args, mode: 'cluster', confirmation: '集群登录节点' };
  assert.equal(errorOf(await call('server_placement', saving)), '请先询问用户服务器类型，等待答复后再保存');
  writeJson(join(dshHome, 'workflow-bindings', `intent-${SESSION}.json`), {
    schema: 1, source: 'user', sessionId: SESSION, text: '集群登录节点',
  });
  const placed = valueOf(await call('server_placement', saving));
  assert.equal(placed.serverId, account.serverId);
  assert.equal(serversOf(SESSION), null);
});

test('a workspace tool files its work under the conversation\'s project', TEST_LIMIT, async () => {
  const args = { serverId: account.serverId, _sessionId: SESSION };
  // The context the agent sends is replaced by the conversation's own.
  const forged = { projectId: 'forged', sessionId: SESSION };
  valueOf(await call('workspace_files', { ...args, context: forged, operation: 'mkdir', path: 'files/sdk' }));
  assert.deepEqual(serversOf(SESSION), [account.serverId]);
  // Without a conversation the agent's own context is what the runner gets.
  const own = { projectId: 'own-project', sessionId: 'own-conversation' };
  valueOf(await call('workspace_files', { serverId: account.serverId, context: own, operation: 'mkdir', path: 'files/own' }));

  const contexts = valueOf(await call('workspace_files', { ...args, operation: 'contexts' }));
  const filed = contexts.find((context) => context.sessionId === SESSION);
  assert.ok(filed, JSON.stringify(contexts));
  assert.equal(filed.projectId, PROJECT.id);
  assert.equal(filed.projectName, PROJECT.title);
  assert.equal(filed.sessionName, 'Routes');
  assert.ok(existsSync(join(filed.path, 'files', 'sdk')), filed.path);
  const ownFiled = contexts.find((context) => context.sessionId === own.sessionId);
  assert.ok(ownFiled, JSON.stringify(contexts));
  assert.equal(ownFiled.projectId, own.projectId);
  assert.ok(existsSync(join(ownFiled.path, 'files', 'own')), ownFiled.path);
  assert.ok(!contexts.some((context) => context.projectId === 'forged'));

  // A read outside the workspace takes the conversation's context along too.
  const found = valueOf(await call('server_files', { ...args, operation: 'stat', path: account.remoteHome }));
  assert.equal(found.path, account.remoteHome);
  assert.equal(found.directory, true);
  assert.equal(found.serverId, account.serverId);
});

test('a repeated preparation reaches the runner without the ids of the call it repeats', TEST_LIMIT, async () => {
  const { workflows } = valueOf(await call('workflow_catalog', {}));
  const session = 'sdk-prepare';
  // The runner refuses a member it does not know before it looks at the
  // steps: the unknown step is the first thing it finds wrong.
  const text = errorOf(await call('workflow_prepare', {
    serverId: account.serverId,
    _sessionId: session,
    context: { projectId: PROJECT.id },
    _zelqaRecoveryExecutionId: 'execution-1',
    _zelqaRecoveryCallId: 'call-1',
    _zelqaRecoveryArgsHash: 'b'.repeat(64),
    workflow: workflows[0].id,
    steps: ['no_such_step'],
  }));
  assert.equal(text, '未知的流程步骤：no_such_step');
  // A failed call leaves the conversation's servers alone.
  assert.equal(serversOf(session), null);
});
