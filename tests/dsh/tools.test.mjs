// The agent's tool servers: the MCP entries of "cordis.patch.yml" start with
// the shell, over standard input and output or streamable HTTP; one that
// cannot start is skipped, unless its entry asks the shell to fail with it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { call, cookieOf, OWN_PLUGINS, patchText, spawnShell, startShell, waitFor } from './support.mjs';
import { TEST_LIMIT as LIMIT } from '../testing/limits.mjs';

const PROBE = new URL('../peers/mcp_probe_server.mjs', import.meta.url).pathname;

function quoted(text) {
  return `'${text.replaceAll("'", "''")}'`;
}

function entry(serverName, config) {
  const lines = [`    - id: mcp-${serverName}`, "      name: '@rozodezi-ai/dsh-mcp-client'", '      config:', `        serverName: ${serverName}`];
  for (const [key, value] of Object.entries(config)) {
    lines.push(`        ${key}: ${Array.isArray(value) ? `[${value.map(quoted).join(', ')}]` : typeof value === 'string' ? quoted(value) : value}`);
  }
  return lines.join('\n');
}

function patch(...entries) {
  return `${patchText(OWN_PLUGINS)}${entries.join('\n')}\n`;
}

async function httpProbe(t) {
  const child = spawn(process.execPath, [PROBE, '--http'], { stdio: ['ignore', 'pipe', 'ignore'] });
  t.after(() => child.kill('SIGKILL'));
  const [line] = await new Promise((resolve) => createInterface({ input: child.stdout }).once('line', (text) => resolve([text])));
  return JSON.parse(line).url;
}

const stdio = (extra = {}) => ({ transport: 'stdio', command: process.execPath, args: [PROBE], failOnStartupError: false, ...extra });
const missing = (fail) => ({ transport: 'stdio', command: '/nonexistent/mcp-server', failOnStartupError: fail });

test('tool servers over stdio and streamable HTTP start; a broken one is skipped', LIMIT, async (t) => {
  const url = await httpProbe(t);
  const shell = await startShell(t, {
    patch: patch(
      entry('probe', stdio()),
      entry('web', { transport: 'streamable-http', url, failOnStartupError: false }),
      entry('gone', missing(false)),
      entry('nothing', { transport: 'stdio', command: '  ', failOnStartupError: false }),
    ),
  });
  const lines = ['[mcp] probe: 3 tools', '[mcp] web: 3 tools', '[mcp] gone did not start', '[mcp] nothing did not start: no command'];
  assert.ok(await waitFor(shell, (s) => lines.every((line) => s.stdout.includes(line))), shell.stdout.toString());
  shell.cookie = await cookieOf(shell);
  assert.deepEqual(await call(shell, 'session/list', {}), { items: [] }, 'the shell serves on');
});

test('a tool server whose entry asks for it ends the shell when it cannot start', LIMIT, async (t) => {
  const shell = spawnShell(t, { patch: patch(entry('probe', stdio()), entry('gone', missing(true))) });
  const { code } = await shell.exited;
  assert.equal(code, 1);
  assert.match(shell.stderr.toString(), /MCP server gone did not start/);
});
