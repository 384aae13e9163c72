// Starts the installed agent shell as the desktop program starts it (the same
// command line, the workspace folder as working folder, the home in DSH_HOME)
// and talks to it over loopback HTTP.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import { request as httpRequest } from 'node:http';
import { randomUUID } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { HANG_MS } from '../testing/limits.mjs';

export const MODULES = process.env.ZELQA_DSH_MODULES;
export const NODE = process.env.ZELQA_DSH_NODE ?? process.execPath;
export const ZELQA = process.env.ZELQA_EXE;
if (!MODULES) throw new Error('ZELQA_DSH_MODULES must name the installed runtime');

export const ENTRY = join(MODULES, '@rozodezi-ai', 'dsh', 'lib', 'bin.js');
export const BOOTSTRAP = join(MODULES, '@kavrel', 'auto-recovery', 'bootstrap.cjs');
export const PLUGIN = (name) => join(MODULES, '@kavrel', name, 'index.js');

// The shells each test started: a test's folders go only after its shells
// ended, since a live shell still writes into them (removing under it fails,
// and a failed hook would leave the shell running).
const shellsOf = new WeakMap();

async function endShell(shell) {
  const { child } = shell;
  if (child.exitCode === null && child.signalCode === null) {
    child.kill('SIGKILL');
    await shell.exited;
  }
}

export function tempFolder(t) {
  const folder = mkdtempSync(join(tmpdir(), 'dsh-test-'));
  t.after(async () => {
    await Promise.all([...(shellsOf.get(t) ?? [])].map(endShell));
    rmSync(folder, { recursive: true, force: true });
  });
  return folder;
}

// The plug-in list as the desktop writes it into cordis.patch.yml.
export function patchText(entries) {
  const lines = ['# test patch', '- id: ui-jobs', '  disabled: true', '- insert:'];
  for (const [id, name] of entries) lines.push(`    - id: ${id}`, `      name: '${name.replaceAll("'", "''")}'`);
  return `${lines.join('\n')}\n`;
}

export const OWN_PLUGINS = [
  ['zelqa-auth-guard', PLUGIN('auth-guard')],
  ['zelqa-auto-recovery', PLUGIN('auto-recovery')],
];

// Spawns the shell. Options: switches (text), env (added or, with undefined,
// removed variables), patch (text of cordis.patch.yml, or null for none),
// bootstrap (false leaves out --require), home and workspace folders.
export function spawnShell(t, options = {}) {
  const root = tempFolder(t);
  const home = options.home ?? join(root, 'dsh-home');
  const workspace = options.workspace ?? join(root, 'workspace');
  mkdirSync(home, { recursive: true });
  mkdirSync(workspace, { recursive: true });
  const patch = options.patch === undefined ? patchText(OWN_PLUGINS) : options.patch;
  if (patch !== null) writeFileSync(join(home, 'cordis.patch.yml'), patch);
  const tokens = { recovery: randomUUID(), memory: randomUUID() };
  const env = {
    ...process.env,
    DSH_HOME: home,
    ZELQA_RECOVERY_MANAGEMENT_TOKEN: tokens.recovery,
    ZELQA_MEMORY_MANAGEMENT_TOKEN: tokens.memory,
    ZELQA_AUTH_EXECUTABLE: ZELQA ?? '',
    ZELQA_AUTH_GUARD_NONCE: randomUUID(),
    ZELQA_AUTH_GUARD_FILE: join(home, '.auth-guard-ready'),
    ZELQA_ACCOUNT_HOME: join(root, 'account-home'),
    KAVREL_HOME: join(root, 'account-home', 'accounts', 'locked'),
    DSH_TEST_SWITCHES: options.switches ?? '',
    // No Secret Service here (the keyring tests bring their own): the account
    // check must not start one on the test run's bus.
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(root, 'no-bus')}`,
  };
  for (const [name, value] of Object.entries(options.env ?? {})) {
    if (value === undefined) delete env[name];
    else env[name] = value;
  }
  const argv = [
    ...(options.bootstrap === false ? [] : ['--require', BOOTSTRAP]),
    '--expose-internals', '--max-http-header-size=65536', ENTRY, 'web', '--port', '0', '--no-open',
  ];
  const started = Date.now();
  const child = spawn(NODE, argv, { cwd: workspace, env, stdio: ['ignore', 'pipe', 'pipe'] });
  const shell = { child, home, workspace, root, tokens, env, started, stdout: Buffer.alloc(0), stderr: Buffer.alloc(0) };
  shell.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  child.stdout.on('data', (chunk) => { shell.stdout = Buffer.concat([shell.stdout, chunk]); });
  child.stderr.on('data', (chunk) => { shell.stderr = Buffer.concat([shell.stderr, chunk]); });
  // Ended by the hook of the test's folder above, which runs first.
  if (!shellsOf.has(t)) shellsOf.set(t, new Set());
  shellsOf.get(t).add(shell);
  return shell;
}

// Waits until `test` holds of the shell's output, or the limit passes.
export async function waitFor(shell, test, limitMs = HANG_MS) {
  const deadline = Date.now() + limitMs;
  while (Date.now() < deadline) {
    if (test(shell)) return true;
    if (shell.child.exitCode !== null || shell.child.signalCode !== null) return test(shell);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  return false;
}

const ANNOUNCEMENT = /http:\/\/127\.0\.0\.1:(\d+)(\/\S*)?/;

export function announcement(buffer) {
  const match = ANNOUNCEMENT.exec(buffer.toString('latin1'));
  return match ? { url: match[0], port: Number(match[1]) } : undefined;
}

// Starts the shell and waits for its address.
export async function startShell(t, options = {}) {
  const shell = spawnShell(t, options);
  const seen = await waitFor(shell, (s) => announcement(s.stdout) !== undefined);
  if (!seen) {
    throw new Error(`the shell did not announce itself\nstdout: ${shell.stdout}\nstderr: ${shell.stderr}`);
  }
  Object.assign(shell, announcement(shell.stdout));
  shell.origin = `http://127.0.0.1:${shell.port}`;
  return shell;
}

// One plain HTTP request; headers are sent exactly as given (Host included).
export function request(url, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    // A fresh connection each time: a kept-alive one can be closed by the server's
    // idle timer just as a request goes out on it, which on a loaded machine
    // ends the request with ECONNRESET.
    const outgoing = httpRequest(url, { method, headers, timeout: HANG_MS, agent: false }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => resolve({ status: response.statusCode, headers: response.headers, body: Buffer.concat(chunks) }));
    });
    outgoing.on('timeout', () => outgoing.destroy(new Error('request timed out')));
    outgoing.on('error', reject);
    if (body !== undefined) outgoing.write(body);
    outgoing.end();
  });
}

// The cookie as the desktop keeps it: the first "dsh-auth-" value of a GET of
// the shell's URL, up to its first ";".
export async function cookieOf(shell) {
  const answer = await request(shell.url);
  const value = (answer.headers['set-cookie'] ?? []).find((each) => each.startsWith('dsh-auth-'));
  if (!value) throw new Error('no dsh-auth cookie');
  return value.split(';')[0].trim();
}

export function envelope(method, request, key = 'request') {
  return JSON.stringify({ type: 'client-request', rpcId: randomUUID(), method, payload: { args: { [key]: request } } });
}

// One RPC; answers the HTTP status and the parsed body.
export async function rpc(shell, method, request = {}, { cookie = shell.cookie, key = 'request', headers = {} } = {}) {
  const answer = await request_(`${shell.origin}/api/${method}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', ...(cookie ? { Cookie: cookie } : {}), ...headers },
    body: envelope(method, request, key),
  });
  return { status: answer.status, body: JSON.parse(answer.body.toString('utf8')) };
}
const request_ = request;

// The value of a successful RPC; fails the test otherwise.
export async function call(shell, method, request = {}, key = 'request') {
  const answer = await rpc(shell, method, request, { key });
  if (answer.status !== 200 || answer.body.result?.ok !== true) {
    throw new Error(`${method} failed: ${answer.status} ${JSON.stringify(answer.body)}`);
  }
  return answer.body.result.value;
}

export async function startWithCookie(t, options = {}) {
  const shell = await startShell(t, options);
  shell.cookie = await cookieOf(shell);
  return shell;
}
