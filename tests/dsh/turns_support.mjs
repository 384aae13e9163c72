// What the turn scenarios share: the real company-model bridge started as the
// desktop starts it (its start record on standard input, its port line), and
// the installed shell configured as the desktop configures it, with the
// bridge as its provider, the account check of the signed-in account and the
// MCP probe as its tool server.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { randomUUID } from 'node:crypto';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { call, PLUGIN, rpc, startWithCookie, tempFolder } from './support.mjs';
import { HANG_MS } from '../testing/limits.mjs';

export const ZELQA = process.env.ZELQA_EXE;
export const BRIDGE_SCRIPT = process.env.ZELQA_BRIDGE_SCRIPT;
export const PROBE = process.env.ZELQA_MCP_PROBE ?? new URL('../peers/mcp_probe_server.mjs', import.meta.url).pathname;
export const PROFILE = process.env.KAVREL_HOME;
export const ACCOUNT_HOME = process.env.ZELQA_ACCOUNT_HOME;
export const PERSONA = 'You are Zelqa 生信助手. Answer from the actual results.';

// The bridge; `events` collects its event lines.
export async function startBridge(t) {
  const key = randomUUID();
  const child = spawn(process.execPath, [BRIDGE_SCRIPT], { stdio: ['pipe', 'pipe', 'ignore'] });
  t.after(() => child.kill('SIGKILL'));
  child.stdin.write(`${JSON.stringify({ accountHome: ACCOUNT_HOME, appVersion: '2.0.1', executable: ZELQA, key, root: PROFILE })}\n`);
  const lines = createInterface({ input: child.stdout });
  const events = [];
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the bridge did not announce its port')), HANG_MS);
    lines.once('line', (line) => {
      clearTimeout(timer);
      resolve(JSON.parse(line).port);
      lines.on('line', (next) => events.push(JSON.parse(next)));
    });
  });
  return { url: `http://127.0.0.1:${port}/v1`, key, events };
}

function quoted(text) {
  return `'${text.replaceAll("'", "''")}'`;
}

function probeEntry(serverName, lines) {
  return [
    `    - id: mcp-${serverName}`,
    "      name: '@rozodezi-ai/dsh-mcp-client'",
    '      config:',
    `        serverName: ${serverName}`,
    '        transport: stdio',
    `        command: ${quoted(process.execPath)}`,
    `        args: [${quoted(PROBE)}]`,
    ...lines,
    '        failOnStartupError: false',
  ];
}

// The patch file as the desktop writes it: the persona, the plug-ins, the
// probe as an MCP server with a variable of its own (and once more as "slow",
// whose calls may last 500 ms), and the provider.
export function agentPatch(bridge, probeLog) {
  return [
    '# test patch',
    '- id: system-prompt',
    '  config:',
    '    persona: >-',
    `      ${PERSONA}`,
    '- insert:',
    '    - id: zelqa-auth-guard',
    `      name: ${quoted(PLUGIN('auth-guard'))}`,
    '    - id: zelqa-auto-recovery',
    `      name: ${quoted(PLUGIN('auto-recovery'))}`,
    ...probeEntry('probe', ['        env:', `          PROBE_LOG: ${quoted(probeLog)}`]),
    ...probeEntry('slow', ['        toolCallTimeoutMs: 500']),
    '- id: llm-rozodezi',
    '  config:',
    `    baseURL: ${quoted(bridge.url)}`,
    '    apiKeyEnv: ZELQA_COMPANY_LLM_KEY',
    '    models:',
    '      - id: zelqa',
    '        name: Zelqa',
    '',
  ].join('\n');
}

// The shell of the signed-in account. Options: home (to start again on the
// same one), env (changes), settings (text of settings.yaml).
export async function startAgent(t, bridge, options = {}) {
  const home = options.home ?? join(tempFolder(t), 'dsh-home');
  mkdirSync(home, { recursive: true });
  const probeLog = join(home, 'probe-calls.jsonl');
  if (options.settings !== undefined) writeFileSync(join(home, 'settings.yaml'), options.settings);
  const shell = await startWithCookie(t, {
    home,
    patch: agentPatch(bridge, probeLog),
    env: {
      ZELQA_ACCOUNT_HOME: ACCOUNT_HOME,
      KAVREL_HOME: PROFILE,
      ZELQA_COMPANY_LLM_KEY: bridge.key,
      // The keyring's bus, which the shared helper hides from other tests.
      DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS,
      ...options.env,
    },
  });
  shell.probeLog = probeLog;
  shell.bridge = bridge;
  return shell;
}

export function probeCalls(shell) {
  return existsSync(shell.probeLog)
    ? readFileSync(shell.probeLog, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line))
    : [];
}

// The records of a conversation's log after its first.
export function conversation(shell, sessionId) {
  for (const folder of readdirSync(join(shell.home, 'sessions'))) {
    const file = join(shell.home, 'sessions', folder, `${sessionId}.jsonl`);
    if (existsSync(file)) return readFileSync(file, 'utf8').split('\n').filter(Boolean).slice(1).map((line) => JSON.parse(line));
  }
  throw new Error(`no log for ${sessionId}`);
}

// Waits (bounded) until `test` holds of the conversation's records.
export async function waitForRecords(shell, sessionId, test, limitMs = HANG_MS) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const records = conversation(shell, sessionId);
    if (test(records)) return records;
    if (Date.now() > deadline) throw new Error(`records never matched: ${JSON.stringify(records)}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

export const turnEnds = (records) => records.filter((record) => record.type === 'turn-end');

export async function waitForApprovals(shell, sessionId, count, limitMs = HANG_MS) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const { approvals } = await call(shell, 'session/messages', { sessionId });
    if (approvals.length >= count) return approvals;
    if (Date.now() > deadline) throw new Error(`only ${approvals.length} approvals waited`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

export async function prompt(shell, sessionId, text) {
  return call(shell, 'session/prompt', { sessionId, requestId: randomUUID(), mode: 'queue', content: [{ type: 'text', text }] });
}

export async function recovery(shell, request) {
  const answer = await rpc(shell, 'zelqa-recovery/request', { ...request, managementToken: shell.tokens.recovery });
  if (answer.body.result?.ok !== true) throw new Error(`recovery ${request.action}: ${JSON.stringify(answer.body)}`);
  return answer.body.result.value;
}

// The first line `zelqa --auth-check` prints for this environment.
export function authCheck(env) {
  return new Promise((resolve) => {
    const child = spawn(ZELQA, ['--auth-check'], { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'ignore'] });
    const lines = createInterface({ input: child.stdout });
    lines.once('line', (line) => resolve(JSON.parse(line)));
  });
}
