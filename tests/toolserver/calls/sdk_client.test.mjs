// "--ssh-mcp" driven by a real MCP client, the SDK's stdio client, as the
// agent shell drives it: the program started with the four variables of its
// registration, signed in (a private Secret Service and the test hub, from the
// ssh_tool_account program), the sshd peer registered as the selected server.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { HANG_MS, TEST_LIMIT } from '../../testing/limits.mjs';
import { connect as connectClient, startAccount as startProgram, valueOf } from './sdk_account.mjs';

// Starts the signed-in account with its server; ends it when the test ends.
async function startAccount(t) {
  const account = await startProgram();
  t.after(() => account.stop());
  return account;
}

// The tool server as the agent registers it, behind a connected client.
async function connect(t, account) {
  const client = await connectClient(account);
  t.after(() => client.close());
  return client;
}

const call = (client, name, args, options = {}) =>
  client.callTool({ name, arguments: args }, undefined, { timeout: HANG_MS, ...options });

// Removes the run's scope folder from the account's home on the server.
function removeScope(status) {
  if (typeof status.logDirectory === 'string') rmSync(dirname(status.logDirectory), { recursive: true, force: true });
}

async function eventually(check, what) {
  const deadline = Date.now() + HANG_MS;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`never happened: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

test('the client initializes, lists the 35 tools and uses the registered server', TEST_LIMIT, async (t) => {
  const account = await startAccount(t);
  const client = await connect(t, account);
  assert.deepEqual(client.getServerVersion(), { name: 'Zelqa SSH', version: '1.0.0' });

  const { tools } = await client.listTools();
  assert.equal(tools.length, 35);
  assert.equal(tools[0].name, 'server_placement');
  assert.ok(tools.some((tool) => tool.name === 'execute'));

  const servers = valueOf(await call(client, 'list_servers', {}));
  assert.equal(servers.length, 1);
  assert.equal(servers[0].id, account.serverId);
  assert.equal(servers[0].selected, true);

  const args = { serverId: account.serverId, _sessionId: 'sdk-conversation' };
  const run = valueOf(await call(client, 'execute', { ...args, command: 'uname -a' }));
  t.after(() => removeScope(run));
  assert.equal(run.state, 'finished');
  assert.equal(run.exitCode, 0);
  assert.match(run.stdout, /^Linux /);
  assert.equal(run.serverId, account.serverId);

  const load = valueOf(await call(client, 'get_resources', { serverId: account.serverId }));
  assert.equal(load.serverId, account.serverId);
  assert.ok('hostname' in load, JSON.stringify(load));
});

test("the client's cancellation stops a running command on the server", TEST_LIMIT, async (t) => {
  const account = await startAccount(t);
  const client = await connect(t, account);
  const mark = `sdk-cancel-${process.pid}-${Date.now()}`;
  const started = join(account.remoteHome, `${mark}-started`);
  const done = join(account.remoteHome, `${mark}-done`);
  t.after(() => {
    rmSync(started, { force: true });
    rmSync(done, { force: true });
  });
  const args = { serverId: account.serverId, _sessionId: 'sdk-cancel' };
  // The command sleeps far longer than the cancellation may take to reach the
  // server on a loaded machine, so only the cancellation can end it early.
  const command = `echo $$ > "$HOME/${mark}-started"; sleep 600; echo end > "$HOME/${mark}-done"`;

  const controller = new AbortController();
  const pending = call(client, 'execute', { ...args, command }, { signal: controller.signal });
  await eventually(() => existsSync(started) && readFileSync(started, 'utf8').trim() !== '', 'the command started on the server');
  const shell = readFileSync(started, 'utf8').trim();
  assert.match(shell, /^[0-9]+$/);
  controller.abort();
  await assert.rejects(pending);

  // The run that the cancelled call started is found by its record, and it
  // ends cancelled, its shell gone before the command reached its end.
  const listing = await eventually(async () => {
    const value = valueOf(await call(client, 'execute_status', args));
    return value.executions.length === 1 ? value : null;
  }, 'the execution is listed');
  const executionId = listing.executions[0].executionId;
  const status = await eventually(async () => {
    const value = valueOf(await call(client, 'execute_status', { ...args, executionId }));
    return value.state === 'running' ? null : value;
  }, 'the execution ended');
  t.after(() => removeScope(status));
  assert.equal(status.state, 'cancelled');
  await eventually(() => !existsSync(`/proc/${shell}`), "the command's shell is gone");
  assert.equal(existsSync(done), false);

  // The server still serves the client afterwards.
  assert.equal(valueOf(await call(client, 'list_servers', {})).length, 1);
});
