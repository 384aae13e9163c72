// The bundle copier (stage-workflows.cjs) as the program runs it: the
// installed script, the program's Node, the request on standard input,
// copying a bundle into an account of the sshd peer.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { chownSync, existsSync, lstatSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';

import { HANG_MS, TEST_LIMIT } from '../testing/limits.mjs';
import { CLIENT, NODE, first, request, startPeer } from './support.mjs';

const STAGE = join(dirname(CLIENT), 'stage-workflows.cjs');
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

function connection(peer) {
  const { host, hostKey, passphrase, password, port, privateKey, username } = request(peer, {}, { account: first });
  return { host, hostKey, passphrase, password, port, privateKey, username };
}

function own(file) {
  const { uid, gid } = statSync(first.home);
  chownSync(file, uid, gid);
}

// A runner root of the account in its home, removed afterwards.
function runnerRoot(t) {
  const folder = join(first.home, `stage-${randomBytes(4).toString('hex')}`);
  mkdirSync(folder, { mode: 0o700 });
  own(folder);
  t.after(() => rmSync(folder, { recursive: true, force: true }));
  return folder;
}

// An ed25519 host key line of no server.
function otherHostKey() {
  const type = Buffer.from('ssh-ed25519');
  const key = randomBytes(32);
  const blob = Buffer.alloc(8 + type.length + key.length);
  blob.writeUInt32BE(type.length, 0);
  type.copy(blob, 4);
  blob.writeUInt32BE(key.length, 4 + type.length);
  key.copy(blob, 8 + type.length);
  return `ssh-ed25519 ${blob.toString('base64')}`;
}

// Runs the copier; its parsed answer and what it wrote on standard error.
function runStage(input) {
  const child = spawn(NODE, [STAGE], { stdio: ['pipe', 'pipe', 'pipe'] });
  const out = [];
  const err = [];
  child.stdout.on('data', (chunk) => out.push(chunk));
  child.stderr.on('data', (chunk) => err.push(chunk));
  const timer = setTimeout(() => child.kill('SIGKILL'), HANG_MS * 2);
  const done = new Promise((resolve, reject) => {
    child.on('close', () => {
      clearTimeout(timer);
      try {
        resolve({ reply: JSON.parse(Buffer.concat(out).toString('utf8')), errors: Buffer.concat(err).toString('utf8') });
      } catch {
        reject(new Error(`output is not JSON: ${Buffer.concat(out)} ${Buffer.concat(err)}`));
      }
    });
  });
  child.stdin.end(JSON.stringify(input));
  return done;
}

// Over SFTP into the account's folders: a new bundle replaces an older one
// whole, is checked on the server and reported as it goes, and nothing else
// is left there.
test('the bundle arrives verified in place of an older one', TEST_LIMIT, async (t) => {
  const peer = await startPeer(t);
  const bundle = randomBytes(3 * 1024 * 1024 + 17);
  const digest = sha256(bundle);
  const root = runnerRoot(t);
  const destination = join(root, 'workflow-code', digest, 'kernel.zip');

  const first_ = await runStage({ connection: connection(peer), bundle: bundle.toString('base64'), destination, sha256: null });
  assert.deepEqual(first_.reply, { path: destination, sha256: digest, size: bundle.length });
  assert.match(first_.errors, new RegExp(`progress ${bundle.length} ${bundle.length}\\n$`));
  assert.equal(sha256(readFileSync(destination)), digest);
  const stats = statSync(destination);
  assert.equal(stats.mode & 0o7777, 0o600);
  assert.equal(stats.uid, statSync(first.home).uid);
  assert.equal(statSync(dirname(destination)).mode & 0o7777, 0o700);

  writeFileSync(destination, 'an older bundle');
  own(destination);
  const again = await runStage({
    connection: connection(peer), bundle: bundle.toString('base64'), destination, sha256: sha256('an older bundle'),
  });
  assert.deepEqual(again.reply, { path: destination, sha256: digest, size: bundle.length });
  assert.equal(sha256(readFileSync(destination)), digest);
  assert.deepEqual(readdirSync(dirname(destination)), ['kernel.zip']);
});

// What the copier refuses, before or after signing in; nothing is written
// through a link and nothing is left behind.
test('refused requests write nothing', TEST_LIMIT, async (t) => {
  const peer = await startPeer(t);
  const bundle = Buffer.from('a small bundle');
  const digest = sha256(bundle);
  const cases = [
    {
      name: 'the bundle folder is a link',
      prepare: (root, elsewhere) => {
        mkdirSync(join(root, 'workflow-code'));
        own(join(root, 'workflow-code'));
        symlinkSync(elsewhere, join(root, 'workflow-code', digest));
      },
      error: '流程源码目录不能是链接',
    },
    {
      name: 'the bundle file is a link',
      prepare: (root, elsewhere) => {
        mkdirSync(join(root, 'workflow-code', digest), { recursive: true });
        own(join(root, 'workflow-code'));
        own(join(root, 'workflow-code', digest));
        symlinkSync(join(elsewhere, 'target.zip'), join(root, 'workflow-code', digest, 'kernel.zip'));
      },
      error: '流程源码目录不能是链接',
    },
    {
      name: 'a file where the folder belongs',
      prepare: (root) => {
        writeFileSync(join(root, 'workflow-code'), 'x');
        own(join(root, 'workflow-code'));
      },
      error: '流程源码目录不是文件夹',
    },
    { name: 'another version\'s folder', folder: sha256('other'), error: '流程源码目标位置与源码版本不符' },
    { name: 'a relative destination', destination: () => 'workflow-code/kernel.zip', error: '流程源码传输请求无效' },
    { name: 'a destination with ".."', destination: (root) => `${root}/../kernel.zip`, error: '流程源码传输请求无效' },
    { name: 'bundle not in base64', bundle: 'not base64!', error: '流程源码传输请求无效' },
    { name: 'a digest that is no text', sha256: 7, error: '流程源码传输请求无效' },
    { name: 'another host key', hostKey: otherHostKey(), error: '服务器主机密钥与已确认的不一致，已拒绝连接' },
  ];
  for (const row of cases) {
    await t.test(row.name, async () => {
      const root = runnerRoot(t);
      const elsewhere = join(root, '..', `${root.split('/').pop()}-elsewhere`);
      mkdirSync(elsewhere);
      own(elsewhere);
      t.after(() => rmSync(elsewhere, { recursive: true, force: true }));
      row.prepare?.(root, elsewhere);
      const destination = row.destination?.(root) ?? join(root, 'workflow-code', row.folder ?? digest, 'kernel.zip');
      const { reply } = await runStage({
        connection: { ...connection(peer), ...(row.hostKey ? { hostKey: row.hostKey } : {}) },
        bundle: row.bundle ?? bundle.toString('base64'),
        destination,
        sha256: row.sha256 ?? null,
      });
      assert.deepEqual(reply, { error: row.error });
      assert.deepEqual(readdirSync(elsewhere), []);
      const code = join(root, 'workflow-code', digest);
      if (existsSync(code) && !lstatSync(code).isSymbolicLink()) {
        assert.deepEqual(readdirSync(code).filter((name) => name !== 'kernel.zip'), []);
      }
    });
  }
});
