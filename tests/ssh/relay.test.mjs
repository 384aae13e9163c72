// The relay (relay.cjs) as the program runs it: the installed script, the
// program's Node, the request on standard input, copying between the two
// accounts of the sshd peer and to a folder of this machine, with real files
// checked by SHA-256.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import {
  chownSync, closeSync, existsSync, mkdirSync, openSync, readFileSync, readSync, readdirSync, rmSync, statSync, symlinkSync,
  truncateSync, utimesSync, writeFileSync, writeSync,
} from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, posix } from 'node:path';
import { test } from 'node:test';

import { HANG_MS, TEST_LIMIT } from '../testing/limits.mjs';
import { CLIENT, NODE, first, request, second, startPeer, tempFolder } from './support.mjs';

const RELAY = join(dirname(CLIENT), 'relay.cjs');
const { DIGEST_PROGRAM, copyFiles } = createRequire(import.meta.url)(RELAY);
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// A connection object of one account, as the program builds it.
function connection(peer, account) {
  const { host, hostKey, passphrase, password, port, privateKey, username } = request(peer, {}, { account });
  return { host, hostKey, passphrase, password, port, privateKey, username };
}

// A folder owned by `account` in its home, removed afterwards.
function accountFolder(t, account, tag) {
  const folder = join(account.home, `relay-${tag}-${randomBytes(4).toString('hex')}`);
  mkdirSync(folder, { mode: 0o700 });
  own(folder, account);
  t.after(() => rmSync(folder, { recursive: true, force: true }));
  return folder;
}

function own(file, account) {
  const { uid, gid } = statSync(account.home);
  chownSync(file, uid, gid);
}

// Source files in `folder` of `account`: {name: bytes}; the manifest entries
// as the runner's export gives them.
function sourceFiles(folder, account, contents) {
  return Object.entries(contents).map(([name, bytes]) => {
    const file = join(folder, name);
    mkdirSync(dirname(file), { recursive: true });
    for (let part = dirname(file); part !== folder; part = dirname(part)) own(part, account);
    writeFileSync(file, bytes);
    own(file, account);
    const stats = statSync(file);
    return { mtime: Math.floor(stats.mtimeMs / 1000), name, path: file, size: bytes.length };
  }).sort((a, b) => (a.name < b.name ? -1 : 1));
}

function relayRequest(peer, { files, destination, progressFile, local = false }) {
  return {
    destination, files, kind: 'transfer', local, progressFile, resume: true,
    source: connection(peer, first), target: local ? null : connection(peer, second), timeoutSeconds: 43200,
  };
}

// Starts the relay; `reply` settles with its parsed answer.
function startRelay(input) {
  const child = spawn(NODE, [RELAY], { stdio: ['pipe', 'pipe', 'pipe'] });
  const out = [];
  const err = [];
  child.stdout.on('data', (chunk) => out.push(chunk));
  child.stderr.on('data', (chunk) => err.push(chunk));
  const timer = setTimeout(() => child.kill('SIGKILL'), HANG_MS * 2);
  const reply = new Promise((resolve, reject) => {
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      if (signal) return resolve({ signal });
      try {
        resolve(JSON.parse(Buffer.concat(out).toString('utf8')));
      } catch {
        reject(new Error(`relay output is not JSON: ${Buffer.concat(out)} ${Buffer.concat(err)}`));
      }
    });
  });
  child.stdin.end(JSON.stringify(input));
  return { child, reply };
}

const runRelay = (input) => startRelay(input).reply;

function treeOf(folder) {
  const found = {};
  const walk = (at, prefix) => {
    for (const entry of readdirSync(at, { withFileTypes: true })) {
      const name = prefix ? `${prefix}/${entry.name}` : entry.name;
      if (entry.isDirectory()) walk(join(at, entry.name), name);
      else found[name] = sha256(readFileSync(join(at, entry.name)));
    }
  };
  walk(folder, '');
  return found;
}

// The digest command's program runs on the user's servers, whose Python may
// be as old as 3.9: it must be valid Python 3.9.
test('the digest program is Python 3.9', () => {
  const check = 'import ast, sys\nast.parse(sys.stdin.read(), feature_version=(3, 9))';
  assert.doesNotThrow(() => execFileSync('/usr/bin/python3', ['-c', check], { input: DIGEST_PROGRAM, stdio: ['pipe', 'ignore', 'pipe'] }));
});

// Between the two accounts and to this machine's folder, every file arrives
// whole (nested, empty and a few MiB), and the answer names each with the
// source's SHA-256; the progress file ends "complete" with all bytes counted.
test('a copy between two accounts and to the desktop arrives verified', TEST_LIMIT, async (t) => {
  const peer = await startPeer(t);
  const contents = { 'a.txt': Buffer.from('alpha\n'), 'deep/er/b.bin': randomBytes(3 * 1024 * 1024 + 17), 'empty': Buffer.alloc(0) };
  const source = accountFolder(t, first, 'source');
  const files = sourceFiles(source, first, contents);
  const expected = Object.fromEntries(Object.entries(contents).map(([name, bytes]) => [name, sha256(bytes)]));
  const local = tempFolder(t);
  for (const [label, destination, isLocal] of [
    ['server', accountFolder(t, second, 'target'), false],
    ['desktop', join(local, 'received'), true],
  ]) {
    await t.test(label, async () => {
      mkdirSync(destination, { recursive: true });
      const progressFile = join(local, `${label}.progress.json`);
      const reply = await runRelay(relayRequest(peer, { files, destination, progressFile, local: isLocal }));
      assert.deepEqual(reply.files, files.map(({ name, size }) => ({ name, sha256: expected[name], size })));
      assert.deepEqual(treeOf(destination), expected);
      const progress = JSON.parse(readFileSync(progressFile, 'utf8'));
      assert.equal(progress.state, 'complete');
      assert.deepEqual([progress.completed, progress.count, progress.bytes], [3, 3, progress.total]);
      assert.equal(readdirSync(local).filter((name) => name.endsWith('.tmp')).length, 0);
    });
  }
});

// Killed in the middle of a large file, the relay run again continues that
// file from what had arrived and ends with the whole file verified.
test('a relay killed mid-copy finishes when run again', TEST_LIMIT, async (t) => {
  const peer = await startPeer(t);
  const bytes = randomBytes(96 * 1024 * 1024);
  const source = accountFolder(t, first, 'source');
  const files = sourceFiles(source, first, { 'big.bin': bytes });
  const destination = accountFolder(t, second, 'target');
  const progressFile = join(tempFolder(t), 'progress.json');
  const input = relayRequest(peer, { files, destination, progressFile });

  const first_ = startRelay(input);
  const arrived = join(destination, 'big.bin');
  const deadline = Date.now() + HANG_MS;
  while (Date.now() < deadline && !(existsSync(arrived) && statSync(arrived).size > 0)) {
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
  first_.child.kill('SIGKILL');
  assert.deepEqual(await first_.reply, { signal: 'SIGKILL' });
  const partial = statSync(arrived).size;
  assert.ok(partial > 0 && partial < bytes.length, `cut at ${partial} bytes`);
  assert.deepEqual(readFileSync(arrived), bytes.subarray(0, partial), 'what arrived is a prefix of the source');

  const reply = await runRelay(input);
  assert.deepEqual(reply.files, [{ name: 'big.bin', sha256: sha256(bytes), size: bytes.length }]);
  assert.equal(sha256(readFileSync(arrived)), sha256(bytes));
});

// A continued copy writes only what is missing: the bytes already at the
// destination are checked against the source and kept, not sent again; a
// file already whole is left as it is.
test('a continued copy sends only the missing bytes', TEST_LIMIT, async (t) => {
  const peer = await startPeer(t);
  const bytes = randomBytes(5 * 1024 * 1024 + 3);
  const [entry] = sourceFiles(accountFolder(t, first, 'source'), first, { 'f.bin': bytes });
  const jobFor = await copyJob(t, peer);

  for (const cut of [0, 2 * 1024 * 1024 + 5, bytes.length]) {
    const destination = tempFolder(t);
    writeFileSync(join(destination, 'f.bin'), bytes.subarray(0, cut));
    let written = 0;
    const counting = (sink) => ({
      lstat: (file) => sink.lstat(file), mkdir: (folder) => sink.mkdir(folder), digest: (file, n) => sink.digest(file, n),
      open: async (file, how) => {
        const output = await sink.open(file, how);
        return { write: (buffer, position) => { written += buffer.length; return output.write(buffer, position); }, close: output.close };
      },
    });
    const files = [{ ...entry, source: entry.path }];
    const [copied] = await copyFiles(jobFor(files, destination, counting), files);
    assert.deepEqual(copied, { name: 'f.bin', sha256: sha256(bytes), size: bytes.length }, `cut at ${cut}`);
    assert.equal(written, bytes.length - cut, `cut at ${cut}`);
    assert.equal(sha256(readFileSync(join(destination, 'f.bin'))), sha256(bytes));
  }
});

// A copy whose bytes differ from the source's own digest fails with the
// checksum error and does not count as copied: a source byte changed in place
// (same size and modification time) after its digest ended and before the
// copy read it, and a destination byte flipped after the last write of a
// continued copy, whose digest is read back from the destination. The sink
// the copy writes through holds it at those points.
test('a copy whose bytes differ from the source is not verified', TEST_LIMIT, async (t) => {
  const peer = await startPeer(t);
  // The source's connection as the copy uses it, with a promise of the end
  // of each command it runs.
  const commands = [];
  const jobFor = await copyJob(t, peer, { commands });
  const bytes = randomBytes(3 * 1024 * 1024 + 7);

  // One byte of `file` inverted in place, its times put back as they were.
  const flip = (file, position) => {
    const { atime, mtime } = statSync(file);
    const fd = openSync(file, 'r+');
    try {
      const byte = Buffer.alloc(1);
      readSync(fd, byte, 0, 1, position);
      byte[0] ^= 0xff;
      writeSync(fd, byte, 0, 1, position);
    } finally {
      closeSync(fd);
    }
    utimesSync(file, atime, mtime);
  };
  const cases = [
    {
      name: 'a source byte changed in place during the copy',
      cut: 0,
      beforeOpen: async (entry, commands) => {
        assert.equal(commands.length, 1, 'the source digest runs as the copy starts');
        await commands[0].ended;
        flip(entry.path, bytes.length >> 1);
      },
      afterClose: () => {},
    },
    {
      name: 'a destination byte flipped before the final check',
      cut: 1024 * 1024 + 5,
      beforeOpen: async () => {},
      afterClose: (file) => flip(file, bytes.length - 1),
    },
  ];
  for (const row of cases) {
    await t.test(row.name, async () => {
      const [entry] = sourceFiles(accountFolder(t, first, 'source'), first, { 'f.bin': bytes });
      const destination = tempFolder(t);
      writeFileSync(join(destination, 'f.bin'), bytes.subarray(0, row.cut));
      commands.length = 0;
      let opened = false;
      const watching = (local) => ({
        lstat: (file) => local.lstat(file), mkdir: (folder) => local.mkdir(folder), digest: (file, n) => local.digest(file, n),
        open: async (file, how) => {
          if (!opened) await row.beforeOpen(entry, commands);
          opened = true;
          const output = await local.open(file, how);
          return { write: output.write, close: async () => { await output.close(); row.afterClose(file); } };
        },
      });
      const files = [{ ...entry, source: entry.path }];
      const job = jobFor(files, destination, watching);
      await assert.rejects(copyFiles(job, files), { message: '文件校验失败：f.bin' });
      assert.equal(job.progress.completed, 0);
    });
  }
});

// The pieces a copy runs on, signed in to both accounts as the relay does,
// for driving `copyFiles` directly. With `withoutPython` the source's
// commands run as on a server without python3 (a PATH without it for the
// command that looks for it), so the digests come one command per file.
// `commands`, when given, gets a promise of the end of each command the
// copy runs on the source.
async function copyJob(t, peer, { sink = 'local', withoutPython = false, commands = null } = {}) {
  const { LocalSink, Progress, RemoteSink, SourceReader } = createRequire(import.meta.url)(RELAY);
  const { signIn, openSftp, Budget } = createRequire(import.meta.url)(CLIENT);
  const source = await signIn(connection(peer, first), new Budget(60));
  t.after(() => source.close());
  const reader = await SourceReader.start(connection(peer, first), 60);
  t.after(() => reader.close());
  const sourceSftp = await openSftp(source);
  let sinkOf = new LocalSink();
  if (sink === 'remote') {
    const target = await signIn(connection(peer, second), new Budget(60));
    t.after(() => target.close());
    sinkOf = new RemoteSink(target, await openSftp(target));
  }
  const watched = {
    client: {
      exec: (command, callback) => {
        const run = withoutPython && command.includes('python3') ? `PATH=/nonexistent; ${command}` : command;
        if (!commands) {
          source.client.exec(run, callback);
          return;
        }
        let ended;
        commands.push({ ended: new Promise((resolve) => { ended = resolve; }) });
        source.client.exec(run, (error, stream) => {
          if (error) ended();
          else stream.on('close', ended);
          callback(error, stream);
        });
      },
    },
  };
  // The job of one copy of `files` into `destination`; `wrap` may stand
  // between the copy and its sink.
  return (files, destination, wrap = (inner) => inner) => ({
    source: watched, sourceSftp, reader, sink: wrap(sinkOf), join: sink === 'remote' ? posix.join : join, destination,
    progress: new Progress(join(tempFolder(t), 'progress.json'), files),
  });
}

const DIGESTS = [
  { label: 'one digest command', withoutPython: false },
  { label: 'a command per file (no python3)', withoutPython: true },
];

// Every file of a many-file copy is checked against the source's own digest,
// not only some: whichever file's bytes come out different on the way (one
// byte changed as it passes to the destination), the copy fails with that
// file's checksum error and does not count it, with the digests from one
// command and from a command per file alike.
test('every file of a many-file copy is verified', TEST_LIMIT, async (t) => {
  const peer = await startPeer(t);
  const contents = Object.fromEntries(Array.from({ length: 40 }, (_, i) => [`part-${i % 3}/f${String(i).padStart(2, '0')}`, randomBytes(100 + i * 97)]));
  const files = sourceFiles(accountFolder(t, first, 'source'), first, contents).map((entry) => ({ ...entry, source: entry.path }));
  for (const digests of DIGESTS) {
    const job = await copyJob(t, peer, { withoutPython: digests.withoutPython });
    for (const spoiled of [null, 0, 21, 39]) {
      await t.test(`${digests.label}, ${spoiled === null ? 'nothing spoiled' : `file ${spoiled} spoiled`}`, async () => {
        const destination = tempFolder(t);
        const name = spoiled === null ? null : files[spoiled].name;
        const spoiling = (inner) => ({
          lstat: (file) => inner.lstat(file), mkdir: (folder) => inner.mkdir(folder), digest: (file, n) => inner.digest(file, n),
          open: async (file, how) => {
            const output = await inner.open(file, how);
            const spoil = name !== null && file === join(destination, name);
            return {
              write: (buffer, position) => {
                if (spoil && position === 0) buffer[0] ^= 0xff;
                return output.write(buffer, position);
              },
              close: output.close,
            };
          },
        });
        const run = job(files, destination, spoiling);
        if (name === null) {
          const copied = await copyFiles(run, files);
          assert.deepEqual(copied, files.map(({ name: n, size }) => ({ name: n, sha256: sha256(contents[n]), size })));
          assert.deepEqual(treeOf(destination), Object.fromEntries(Object.entries(contents).map(([n, bytes]) => [n, sha256(bytes)])));
        } else {
          await assert.rejects(copyFiles(run, files), { message: `文件校验失败：${name}` });
          assert.ok(run.progress.completed < files.length);
        }
      });
    }
  }
});

// Names that a shell would take apart (quotes, spaces, a command
// substitution, backquotes, a line break) reach every command only as data:
// the files cross whole to the other account, fresh and continued from a
// part already there (the source's and the destination's digests of that
// part, the large file's by a command on the destination), and nothing in
// the names runs.
test('a file whose name needs quoting crosses whole', TEST_LIMIT, async (t) => {
  const peer = await startPeer(t);
  const marker = join(tempFolder(t), 'ran');
  const contents = {
    "it's.txt": randomBytes(1000),
    [`say "hi" $(touch ${marker}) \`touch ${marker}\`.txt`]: randomBytes(3000),
    'line\nbreak.txt': randomBytes(10),
    'sub dir/$HOME; touch x.bin': randomBytes(9 * 1024 * 1024 + 5),
  };
  const files = sourceFiles(accountFolder(t, first, 'source'), first, contents).map((entry) => ({ ...entry, source: entry.path }));
  const expected = Object.fromEntries(Object.entries(contents).map(([name, bytes]) => [name, sha256(bytes)]));
  for (const digests of DIGESTS) {
    const job = await copyJob(t, peer, { sink: 'remote', withoutPython: digests.withoutPython });
    for (const continued of [false, true]) {
      await t.test(`${digests.label}, ${continued ? 'continued' : 'fresh'}`, async () => {
        const destination = accountFolder(t, second, 'target');
        if (continued) {
          for (const [name, bytes] of Object.entries(contents)) {
            const file = join(destination, name);
            mkdirSync(dirname(file), { recursive: true });
            own(dirname(file), second);
            writeFileSync(file, bytes.subarray(0, bytes.length >> 1));
            own(file, second);
          }
        }
        const copied = await copyFiles(job(files, destination), files);
        assert.deepEqual(copied, files.map(({ name, size }) => ({ name, sha256: expected[name], size })));
        assert.deepEqual(treeOf(destination), expected);
        assert.equal(existsSync(marker), false, 'nothing in a name ran');
      });
    }
  }
});

// A many-file copy to the other account that meets a file of other content
// at the destination refuses it and leaves it as it was, whether that file is
// as long as the source's (its whole digest differs) or shorter (its part
// differs from the source's start); the files before it are continued.
test('a many-file copy refuses a differing file at the destination', TEST_LIMIT, async (t) => {
  const peer = await startPeer(t);
  const contents = Object.fromEntries(Array.from({ length: 40 }, (_, i) => [`f${String(i).padStart(2, '0')}`, randomBytes(2000 + i)]));
  const files = sourceFiles(accountFolder(t, first, 'source'), first, contents);
  for (const row of [
    { name: 'f20', other: (bytes) => randomBytes(bytes.length) },
    { name: 'f39', other: (bytes) => Buffer.concat([bytes.subarray(0, 100), Buffer.from('x')]) },
  ]) {
    await t.test(`${row.name}, ${row.other(contents[row.name]).length} bytes`, async () => {
      const destination = accountFolder(t, second, 'target');
      const place = (name, bytes) => {
        writeFileSync(join(destination, name), bytes);
        own(join(destination, name), second);
      };
      const other = row.other(contents[row.name]);
      place(row.name, other);
      place('f05', contents.f05.subarray(0, 1000));
      const progressFile = join(tempFolder(t), 'progress.json');
      const reply = await runRelay(relayRequest(peer, { files, destination, progressFile }));
      assert.deepEqual(reply, { error: `目标位置已有内容不同的文件，未覆盖：${row.name}` });
      assert.deepEqual(readFileSync(join(destination, row.name)), other);
      assert.equal(sha256(readFileSync(join(destination, 'f05'))), sha256(contents.f05));
    });
  }
});

// What must not be overwritten or written stays as it is: a destination file
// whose content differs, a source changed since the manifest, and a link in
// the destination that would lead elsewhere.
test('differing, changed and linked files are refused', TEST_LIMIT, async (t) => {
  const peer = await startPeer(t);
  const source = accountFolder(t, first, 'source');
  const [entry] = sourceFiles(source, first, { 'sub/f.txt': Buffer.from('source content\n') });
  const elsewhere = tempFolder(t);
  const cases = [
    {
      name: 'a differing file at the destination',
      prepare: (destination) => { mkdirSync(join(destination, 'sub')); writeFileSync(join(destination, 'sub/f.txt'), 'other\n'); },
      files: [entry],
      error: '目标位置已有内容不同的文件，未覆盖：sub/f.txt',
      kept: { 'sub/f.txt': sha256(Buffer.from('other\n')) },
    },
    {
      name: 'a source touched since the manifest',
      prepare: () => {},
      files: [{ ...entry, mtime: entry.mtime - 10 }],
      error: '来源文件已变化：sub/f.txt',
      kept: {},
    },
    {
      name: 'a link where a folder is expected',
      prepare: (destination) => symlinkSync(elsewhere, join(destination, 'sub')),
      files: [entry],
      error: '接收目录中已有同名的非文件夹项：sub/f.txt',
      kept: {},
    },
  ];
  for (const row of cases) {
    await t.test(row.name, async () => {
      const destination = join(tempFolder(t), 'received');
      mkdirSync(destination);
      row.prepare(destination);
      const progressFile = join(dirname(destination), 'progress.json');
      const reply = await runRelay(relayRequest(peer, { files: row.files, destination, progressFile, local: true }));
      assert.deepEqual(reply, { error: row.error });
      if (Object.keys(row.kept).length) assert.deepEqual(treeOf(destination), row.kept);
      assert.deepEqual(readdirSync(elsewhere), []);
      assert.equal(JSON.parse(readFileSync(progressFile, 'utf8')).state, 'failed');
    });
  }
});

// A manifest naming a path outside the destination is refused before
// anything is written, not even the progress file.
test('a hostile manifest writes nothing', TEST_LIMIT, async (t) => {
  const peer = await startPeer(t);
  const source = accountFolder(t, first, 'source');
  const [good] = sourceFiles(source, first, { 'ok.txt': Buffer.from('fine\n') });
  const names = ['/etc/zelqa-escape', '../escape', 'a/../../escape', 'a\\..\\escape', 'nul\0name', '', './ok.txt', 'a//b'];
  for (const name of names) {
    await t.test(JSON.stringify(name), async () => {
      const folder = tempFolder(t);
      const destination = join(folder, 'received');
      mkdirSync(destination);
      const progressFile = join(folder, 'progress.json');
      const files = [good, { ...good, name }];
      const reply = await runRelay(relayRequest(peer, { files, destination, progressFile, local: true }));
      assert.deepEqual(reply, { error: '文件清单无效' });
      assert.deepEqual(readdirSync(destination), []);
      assert.deepEqual(readdirSync(folder), ['received']);
    });
  }
  assert.equal(existsSync('/etc/zelqa-escape'), false);
});

// Each end is reached only with its trusted host key: a target that shows
// another key is refused and nothing reaches it.
test('a target with another host key is refused', TEST_LIMIT, async (t) => {
  const peer = await startPeer(t);
  const files = sourceFiles(accountFolder(t, first, 'source'), first, { 'a.txt': Buffer.from('alpha\n') });
  const destination = accountFolder(t, second, 'target');
  const blob = Buffer.concat([Buffer.from([0, 0, 0, 11]), Buffer.from('ssh-ed25519'), Buffer.from([0, 0, 0, 32]), randomBytes(32)]);
  const input = relayRequest(peer, { files, destination, progressFile: join(tempFolder(t), 'progress.json') });
  input.target.hostKey = `ssh-ed25519 ${blob.toString('base64')}`;
  assert.deepEqual(await runRelay(input), { error: '服务器主机密钥与已确认的不一致，已拒绝连接' });
  assert.deepEqual(readdirSync(destination), []);
});

// The relay keeps to its budget: past it the answer is the time-out text and
// the progress says at once that no relay works on the transfer any more.
test('a relay past its budget gives up and says so', TEST_LIMIT, async (t) => {
  const peer = await startPeer(t);
  // 1 GiB, sparse: quick to make, far longer than a second to copy.
  const folder = accountFolder(t, first, 'source');
  const [entry] = sourceFiles(folder, first, { 'big.bin': Buffer.alloc(0) });
  truncateSync(entry.path, 1024 * 1024 * 1024);
  const files = [{ ...entry, mtime: Math.floor(statSync(entry.path).mtimeMs / 1000), size: 1024 * 1024 * 1024 }];
  const progressFile = join(tempFolder(t), 'progress.json');
  const input = { ...relayRequest(peer, { files, destination: accountFolder(t, second, 'target'), progressFile }), timeoutSeconds: 1 };
  assert.deepEqual(await runRelay(input), { error: 'SSH 操作超时（1 秒）' });
  const progress = JSON.parse(readFileSync(progressFile, 'utf8'));
  assert.deepEqual([progress.state, progress.detail], ['failed', 'SSH 操作超时（1 秒）']);
});
