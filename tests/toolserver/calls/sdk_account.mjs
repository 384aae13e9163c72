// The signed-in account with its registered sshd server (the ssh_tool_account
// program) and "--ssh-mcp" behind the MCP SDK's stdio client, as the agent
// shell registers it, for the Node tests of this folder.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { HANG_MS } from '../../testing/limits.mjs';

const EXE = process.env.ZELQA_EXE;
const ACCOUNT = process.env.ZELQA_SSH_TOOL_ACCOUNT;
const NODE = process.env.ZELQA_SSH_NODE;
const CLIENT = process.env.ZELQA_SSH_CLIENT;
if (!EXE || !ACCOUNT || !NODE || !CLIENT) {
  throw new Error('ZELQA_EXE, ZELQA_SSH_TOOL_ACCOUNT, ZELQA_SSH_NODE and ZELQA_SSH_CLIENT must be set');
}

// Starts the account (its program's `args` pick the fixture account) and
// answers its announcement; `stop()` ends it.
export async function startAccount(args = []) {
  const child = spawn(ACCOUNT, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const first = await Promise.race([
    new Promise((resolve) => lines.once('line', resolve)),
    new Promise((_, reject) => child.once('exit', (code) => reject(new Error(`ssh_tool_account ended: ${code}`)))),
    new Promise((_, reject) => setTimeout(() => reject(new Error('ssh_tool_account did not start')), HANG_MS).unref()),
  ]);
  return { ...JSON.parse(first), stop: () => child.stdin.end() };
}

// The tool server of `account` behind a connected client.
export async function connect(account) {
  const transport = new StdioClientTransport({
    command: EXE,
    args: ['--ssh-mcp'],
    env: { ...process.env, ...account.env, KAVREL_SSH_NODE: NODE, KAVREL_SSH_SCRIPT: CLIENT },
    stderr: 'ignore',
  });
  const client = new Client({ name: 'zelqa-test-agent', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

// The value that a successful tool result carries as its text.
export function valueOf(result) {
  assert.equal(result.isError, undefined, result.content?.[0]?.text);
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return JSON.parse(result.content[0].text);
}
