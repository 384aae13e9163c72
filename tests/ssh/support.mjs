// Runs the installed SSH client script as the program does (its Node, the
// script beside the executable, the request on standard input) against the
// sshd peer, signing in to the accounts that the set-up fixture made.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { HANG_MS } from '../testing/limits.mjs';

export const NODE = process.env.ZELQA_SSH_NODE ?? process.execPath;
export const CLIENT = process.env.ZELQA_SSH_CLIENT;
const PEER = process.env.ZELQA_SSHD_PEER;
const FACTS = process.env.ZELQA_SSH_FACTS;
if (!CLIENT || !PEER || !FACTS) throw new Error('ZELQA_SSH_CLIENT, ZELQA_SSHD_PEER and ZELQA_SSH_FACTS must be set');

export const REPLY_LIMIT = 8388608;
const START_LIMIT_MS = HANG_MS;
const CLIENT_LIMIT_MS = HANG_MS;

// The fixture's accounts and keys: { accounts: [{user, password, home}],
// keys: {plain, passphrase, rsa: {private, public, passphrase}} }.
export const facts = JSON.parse(readFileSync(FACTS, 'utf8'));
export const [first, second] = facts.accounts;
export const keyText = (name) => readFileSync(facts.keys[name].private, 'utf8');

export function tempFolder(t) {
  const folder = mkdtempSync(join(tmpdir(), 'ssh-test-'));
  t.after(() => rmSync(folder, { recursive: true, force: true }));
  return folder;
}

// Reads a child's output as lines, one promise per line, in order.
function lineReader(stream) {
  let buffer = '';
  const lines = [];
  const waiting = [];
  let ended = false;
  stream.setEncoding('utf8');
  stream.on('data', (chunk) => {
    buffer += chunk;
    for (let end = buffer.indexOf('\n'); end !== -1; end = buffer.indexOf('\n')) {
      const line = buffer.slice(0, end);
      buffer = buffer.slice(end + 1);
      if (waiting.length) waiting.shift().resolve(line);
      else lines.push(line);
    }
  });
  stream.on('end', () => {
    ended = true;
    while (waiting.length) waiting.shift().reject(new Error('output ended'));
  });
  return (limitMs = CLIENT_LIMIT_MS) => {
    if (lines.length) return Promise.resolve(lines.shift());
    if (ended) return Promise.reject(new Error('output ended'));
    return new Promise((resolve, reject) => {
      const entry = { resolve, reject };
      waiting.push(entry);
      setTimeout(() => {
        const index = waiting.indexOf(entry);
        if (index !== -1) waiting.splice(index, 1);
        reject(new Error(`no line within ${limitMs} ms`));
      }, limitMs).unref();
    });
  };
}

// Starts an sshd peer for the test and ends it afterwards. Its `hostKey` is
// the ed25519 key line; `rsaKey` the RSA one when asked for. With `slurm`
// its sessions reach the one-machine Slurm cluster of the fixture; without
// that fixture the answer is `{ skip: reason }`.
export async function startPeer(t, { rsa = false, slurm = false } = {}) {
  const options = [...(rsa ? ['--rsa'] : []), ...(slurm ? ['--slurm-cluster'] : [])];
  const child = spawn(PEER, ['--facts', FACTS, ...options], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  t.after(async () => {
    child.stdin.end();
    await exited;
  });
  const nextLine = lineReader(child.stdout);
  const ready = JSON.parse(await nextLine(START_LIMIT_MS));
  if (ready.skip) return { skip: ready.skip };
  return {
    host: ready.host,
    port: ready.port,
    hostKey: ready.hostKeys.find((key) => key.startsWith('ssh-ed25519 ')),
    rsaKey: ready.hostKeys.find((key) => key.startsWith('ssh-rsa ')),
    log: () => readFileSync(ready.log, 'utf8'),
    signIns: () => readFileSync(ready.log, 'utf8').split('\n').filter((line) => /Accepted \S+ for /.test(line)).length,
    async restart() {
      child.stdin.write('restart\n');
      const answer = JSON.parse(await nextLine(START_LIMIT_MS));
      if (!answer.restarted) throw new Error(`restart failed: ${answer.error}`);
    },
  };
}

// A request as the program builds it, with `fields` on top. The credential
// comes from `auth`: "password" (the account's), or a key name.
export function request(peer, fields = {}, { account = first, auth = 'password' } = {}) {
  const byPassword = auth === 'password';
  return {
    controlLane: false,
    host: peer.host,
    hostKey: peer.hostKey,
    passphrase: byPassword ? '' : facts.keys[auth].passphrase,
    password: byPassword ? account.password : null,
    port: peer.port,
    privateKey: byPassword ? null : keyText(auth),
    timeoutSeconds: 20,
    username: account.user,
    ...fields,
  };
}

// One request through the one-call path: the whole input, one JSON value out.
// Answers the parsed value, the raw output and the time it took.
export function runOnce(input, { limitMs = CLIENT_LIMIT_MS } = {}) {
  const text = typeof input === 'string' ? input : JSON.stringify(input);
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const child = spawn(NODE, [CLIENT], { stdio: ['pipe', 'pipe', 'pipe'] });
    const out = [];
    const err = [];
    child.stdout.on('data', (chunk) => out.push(chunk));
    child.stderr.on('data', (chunk) => err.push(chunk));
    const timer = setTimeout(() => child.kill('SIGKILL'), limitMs);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      const raw = Buffer.concat(out);
      const ms = Date.now() - started;
      if (signal) return reject(new Error(`client ended by ${signal}: ${Buffer.concat(err)}`));
      try {
        resolve({ reply: JSON.parse(raw.toString('utf8')), raw, ms, code });
      } catch {
        reject(new Error(`client output is not JSON: ${raw.subarray(0, 200)} ${Buffer.concat(err)}`));
      }
    });
    child.stdin.on('error', () => {});
    child.stdin.end(text);
  });
}

// The client in its persistent mode for the length of the test.
export function startPersistent(t) {
  const child = spawn(NODE, [CLIENT, '--persistent'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  t.after(async () => {
    child.stdin.end();
    const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
    await exited;
    clearTimeout(timer);
  });
  const nextLine = lineReader(child.stdout);
  return {
    child,
    exited,
    nextLine,
    send(value) {
      child.stdin.write(`${typeof value === 'string' ? value : JSON.stringify(value)}\n`);
    },
    async ask(value) {
      this.send(value);
      return JSON.parse(await nextLine());
    },
  };
}

// The fingerprint as `ssh-keygen -l` prints it for a key line.
export function keygenFingerprint(t, keyLine) {
  const file = join(tempFolder(t), 'key.pub');
  writeFileSync(file, `${keyLine}\n`);
  return execFileSync('ssh-keygen', ['-l', '-f', file]).toString().split(' ')[1];
}

// A fresh folder in the first account's home, made and later removed through
// the client itself; answers its absolute path.
export async function remoteFolder(t, peer) {
  const made = await runOnce(request(peer, { operation: 'execute', command: 'mktemp -d "$HOME/ssh-test.XXXXXX"' }));
  const folder = made.reply.stdout.trim();
  if (made.reply.exitCode !== 0 || !folder.startsWith(first.home)) throw new Error(`no remote folder: ${made.raw}`);
  t.after(() => rmSync(folder, { recursive: true, force: true }));
  return folder;
}
