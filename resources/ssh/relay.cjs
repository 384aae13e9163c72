'use strict';
// The relay: copies a transfer's files from one server straight to another
// (or to a folder of this desktop) without the data resting anywhere in
// between. It reads one request (a JSON object) on standard input and answers
// one JSON value: {"files": [{name, size, sha256}]} or {"error": text}.
//
// Both ends are reached over SFTP with the client script's sign-in, which
// accepts only each server's trusted host key. Each file is read with many
// requests in flight and written in order, so a file at the destination is
// always a prefix of its source: a run that was cut off is continued where it
// stopped, after checking that the prefix already there is the source's own.
// A file whose content at the destination differs is never overwritten. Each
// file is checked by SHA-256 against the source's own digest of it, worked
// out on the source server, before it counts as copied. Several files are in
// flight at once (small ones many, a large one alone), and one command on the
// source works out the digests of all of them. While it works the relay
// rewrites the progress file at least every PROGRESS_MS.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');
const { posix } = path;
const {
  Budget, Failure, TEXT, budgetSeconds, errorReply, openSftp, readOneRequest, readRequest, remoteSha256, replyLine,
  sftpCall, signIn, withinBudget, write,
} = require('./client.cjs');

const RELAY_TEXT = {
  invalidRequest: '传输请求无效',
  invalidManifest: '文件清单无效',
  sourceChanged: (name) => `来源文件已变化：${name}`,
  readFailed: (name) => `来源文件读取失败：${name}`,
  writeFailed: (name) => `目标文件写入失败：${name}`,
  differs: (name) => `目标位置已有内容不同的文件，未覆盖：${name}`,
  notFolder: (name) => `接收目录中已有同名的非文件夹项：${name}`,
  notFile: (name) => `接收目录中已有同名的非普通文件：${name}`,
  checksum: (name) => `文件校验失败：${name}`,
  hashFailed: '无法在服务器上计算文件校验值',
};

const PROGRESS_MS = 2000;
// Reads in flight per file; with the server's largest read (about 255 KiB
// for OpenSSH) this keeps both SSH channels' windows full.
const READ_DEPTH = 32;
const WRITE_DEPTH = 32;
// Files in flight at once, and the sizes they may add up to: small files go
// many at a time so that their round trips overlap; a file larger than
// FLIGHT_BYTES goes alone with the whole read window.
const FLIGHT_FILES = 32;
const FLIGHT_BYTES = 8 * 1024 * 1024;
// Files up to this size are hashed on the copy's own thread: starting a
// hashing thread costs more than hashing them.
const IN_PLACE_HASH = 8 * 1024 * 1024;
// Commands (exec channels) run at once on one connection; sshd allows 10
// sessions per connection, and the SFTP channels are sessions too.
const COMMAND_SLOTS = 4;

// ---------------------------------------------------------------------------
// The request

// A manifest name: a relative path of "/"-separated parts that names a file
// beneath the destination. Absolute names, "\\", NUL, empty, "." and ".."
// parts are refused before anything is written.
function safeName(name) {
  if (typeof name !== 'string' || name === '' || name.startsWith('/')) return false;
  if (name.includes('\\') || name.includes('\0')) return false;
  return name.split('/').every((part) => part !== '' && part !== '.' && part !== '..');
}

function readManifest(files) {
  if (!Array.isArray(files)) throw new Failure(RELAY_TEXT.invalidManifest);
  const seen = new Set();
  return files.map((entry) => {
    if (typeof entry !== 'object' || entry === null || Array.isArray(entry)) {
      throw new Failure(RELAY_TEXT.invalidManifest);
    }
    const { name, path: source, size, mtime } = entry;
    if (!safeName(name) || seen.has(name)) throw new Failure(RELAY_TEXT.invalidManifest);
    if (typeof source !== 'string' || !source.startsWith('/') || source.includes('\0')) {
      throw new Failure(RELAY_TEXT.invalidManifest);
    }
    if (!Number.isSafeInteger(size) || size < 0) throw new Failure(RELAY_TEXT.invalidManifest);
    seen.add(name);
    return { name, source, size, mtime: Number.isSafeInteger(mtime) ? mtime : null };
  });
}

function readConnection(value) {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) throw new Failure(RELAY_TEXT.invalidRequest);
  return readRequest({ ...value, operation: 'test' });
}

function readRelayRequest(value) {
  if (typeof value !== 'object' || value === null || value.kind !== 'transfer') {
    throw new Failure(RELAY_TEXT.invalidRequest);
  }
  const local = value.local === true;
  const files = readManifest(value.files);
  const { destination } = value;
  const absolute = local ? path.isAbsolute(destination ?? '') : posix.isAbsolute(destination ?? '');
  if (typeof destination !== 'string' || !absolute || destination.includes('\0')) {
    throw new Failure(RELAY_TEXT.invalidRequest);
  }
  if (typeof value.progressFile !== 'string' || value.progressFile === '') {
    throw new Failure(RELAY_TEXT.invalidRequest);
  }
  return {
    source: readConnection(value.source),
    target: local ? null : readConnection(value.target),
    destination,
    files,
    local,
    progressFile: value.progressFile,
    seconds: budgetSeconds(value),
  };
}

// ---------------------------------------------------------------------------
// Progress

class Progress {
  constructor(file, files) {
    this.file = file;
    this.count = files.length;
    this.total = files.reduce((sum, entry) => sum + entry.size, 0);
    this.completed = 0;
    this.bytes = 0;
    this.detail = '';
    this.timer = null;
    this.finished = false;
  }

  start() {
    this.save('running');
    this.timer = setInterval(() => this.save('running'), PROGRESS_MS);
  }

  // The last word: nothing is written after it.
  finish(state, detail) {
    if (this.finished) return;
    this.finished = true;
    clearInterval(this.timer);
    if (detail !== undefined) this.detail = detail;
    this.save(state);
  }

  // Replaced whole through a sibling file, so a reader never sees half of it.
  save(state) {
    const value = {
      bytes: this.bytes, completed: this.completed, count: this.count, detail: this.detail, state,
      total: this.total, updated: Date.now() / 1000,
    };
    const temporary = `${this.file}.${crypto.randomUUID()}.tmp`;
    try {
      fs.writeFileSync(temporary, JSON.stringify(value), { mode: 0o600 });
      fs.renameSync(temporary, this.file);
    } catch {
      fs.rmSync(temporary, { force: true });
    }
  }
}

// ---------------------------------------------------------------------------
// Digests

// The SHA-256 of the bytes handed to it, worked out on a thread of its own so
// that the copy's thread only moves data. Buffers are handed over whole, not
// copied, and must not be used afterwards.
const HASH_THREAD = `
const { parentPort } = require('node:worker_threads');
const hash = require('node:crypto').createHash('sha256');
parentPort.on('message', (bytes) => {
  if (bytes === null) parentPort.postMessage(hash.digest('hex'));
  else hash.update(new Uint8Array(bytes));
});`;

class ThreadHash {
  constructor() {
    this.worker = new Worker(HASH_THREAD, { eval: true });
    this.worker.unref();
  }

  // `buffer` must own its whole memory (Buffer.allocUnsafe of a large size does).
  update(buffer) {
    if (buffer.byteOffset === 0 && buffer.byteLength === buffer.buffer.byteLength) {
      this.worker.postMessage(buffer.buffer, [buffer.buffer]);
    } else {
      this.worker.postMessage(Uint8Array.from(buffer).buffer);
    }
  }

  digest() {
    return new Promise((resolve, reject) => {
      this.worker.once('message', (value) => {
        this.worker.terminate();
        resolve(value);
      });
      this.worker.once('error', reject);
      this.worker.postMessage(null);
    });
  }
}

// The same for a small file, on the copy's own thread.
class InPlaceHash {
  constructor() {
    this.hash = crypto.createHash('sha256');
  }

  update(buffer) {
    this.hash.update(buffer);
  }

  digest() {
    return Promise.resolve(this.hash.digest('hex'));
  }
}

// ---------------------------------------------------------------------------
// Remote commands

// `text` as one word of a POSIX shell command line.
function quote(text) {
  return `'${text.replaceAll("'", "'\"'\"'")}'`;
}

// At most COMMAND_SLOTS commands at once on each connection; the others wait
// their turn.
const commandSlots = new WeakMap();

async function inSlot(connection, work) {
  let slots = commandSlots.get(connection);
  if (!slots) {
    slots = { free: COMMAND_SLOTS, waiting: [] };
    commandSlots.set(connection, slots);
  }
  if (slots.free > 0) slots.free -= 1;
  else await new Promise((resolve) => slots.waiting.push(resolve));
  try {
    return await work();
  } finally {
    const next = slots.waiting.shift();
    if (next) next();
    else slots.free += 1;
  }
}

// The SHA-256 of the first `length` bytes of a file on a server.
function remoteDigest(connection, file, length) {
  return inSlot(connection, () => remoteSha256(connection, file, length, new Failure(RELAY_TEXT.hashFailed)));
}

function localDigest(file, length) {
  return new Promise((resolve, reject) => {
    const hash = crypto.createHash('sha256');
    if (length === 0) return resolve(hash.digest('hex'));
    fs.createReadStream(file, { start: 0, end: length - 1, highWaterMark: 1 << 20 })
      .on('data', (chunk) => hash.update(chunk))
      .on('error', reject)
      .on('end', () => resolve(hash.digest('hex')));
  });
}

// The facts and digests of a whole manifest from one command on the source:
// standard input carries "<size> NUL <path> NUL" per file (paths stay data,
// never part of a command line), and the output has two lines per file, in
// the order given: "<size> <mtime>" (bytes, whole seconds) when the path is
// a regular file, else "-"; then the lower-case hex SHA-256 of the file's
// first <size> bytes, or "-" when it cannot be read. Lines are flushed every
// few milliseconds, and a large file's facts before it is read, so the
// first files can be copied while the later ones are still being hashed.
const DIGEST_PROGRAM = `
import hashlib, os, stat, sys, time
fields = sys.stdin.buffer.read().split(b"\\0")
out = sys.stdout.buffer
flushed = time.monotonic()
for i in range(0, len(fields) - 1, 2):
    left = int(fields[i])
    try:
        facts = os.stat(fields[i + 1])
    except OSError:
        facts = None
    if facts is None or not stat.S_ISREG(facts.st_mode):
        out.write(b"-\\n-\\n")
        continue
    out.write(("%d %d\\n" % (facts.st_size, facts.st_mtime_ns // 1000000000)).encode())
    if left > 1048576:
        out.flush()
    digest = hashlib.sha256()
    try:
        with open(fields[i + 1], "rb") as f:
            while left > 0:
                piece = f.read(min(left, 1048576))
                if not piece:
                    break
                digest.update(piece)
                left -= len(piece)
        out.write(digest.hexdigest().encode() + b"\\n")
    except OSError:
        out.write(b"-\\n")
    if time.monotonic() - flushed > 0.005:
        out.flush()
        flushed = time.monotonic()
out.flush()
`;
// The exit status that says the server has no python3.
const NO_PYTHON = 97;
const DIGEST_COMMAND = `command -v python3 >/dev/null 2>&1 || exit ${NO_PYTHON}; `
  + `exec python3 -E -S -c ${quote(DIGEST_PROGRAM)}`;

class SourceDigests {
  // Starts the command for `entries` (manifest entries with `source` and
  // `size`) on the source's `connection`; `sftp` is its SFTP session.
  constructor(connection, sftp, entries) {
    this.connection = connection;
    this.sftp = sftp;
    this.entries = entries;
    this.facts = entries.map(() => deferred());
    this.digests = entries.map(() => deferred());
    // The next output line: the facts of file line / 2 when even, else its digest.
    this.line = 0;
    this.stream = null;
    // Without python3 each file is looked at over SFTP and hashed by a
    // command of its own, as the copy comes to it.
    this.single = false;
    this.ready = deferred();
    if (entries.length === 0) this.ready.resolve();
    else this.start();
  }

  // The source file's facts when it is a regular file ({size, mtime}), else
  // null; a failure of the command is the copy's failure. A large file is
  // looked at over SFTP, so that its copy need not wait for the command to
  // start.
  async factsOf(index) {
    if (this.entries[index].size <= IN_PLACE_HASH) {
      await this.ready.promise;
      if (!this.single) return this.facts[index].promise;
    }
    const stats = await sftpCall(this.sftp, 'stat', this.entries[index].source).catch(() => null);
    return stats && stats.isFile() ? { size: stats.size, mtime: stats.mtime } : null;
  }

  // The source's own digest of the file's first `size` bytes.
  async digestOf(index) {
    await this.ready.promise;
    if (!this.single) return this.digests[index].promise;
    return remoteDigest(this.connection, this.entries[index].source, this.entries[index].size);
  }

  // Ends the command when the copy no longer needs it.
  close() {
    if (this.stream) this.stream.close();
  }

  start() {
    const input = Buffer.concat(this.entries.flatMap((entry) => [
      Buffer.from(`${entry.size}\0`), Buffer.from(entry.source, 'utf8'), Buffer.from('\0'),
    ]));
    inSlot(this.connection, () => new Promise((done) => {
      this.connection.client.exec(DIGEST_COMMAND, (error, stream) => {
        if (error) {
          this.failRest(new Failure(TEXT.lost));
          return done();
        }
        this.stream = stream;
        let pending = '';
        let code = null;
        stream.setEncoding('utf8');
        stream.on('data', (text) => {
          pending += text;
          for (let end = pending.indexOf('\n'); end !== -1; end = pending.indexOf('\n')) {
            this.take(pending.slice(0, end));
            pending = pending.slice(end + 1);
          }
          if (pending.length > 64) this.failRest(new Failure(RELAY_TEXT.hashFailed));
        });
        stream.stderr.resume();
        stream.on('exit', (exitCode) => { code = exitCode; });
        stream.on('close', () => {
          if (code === NO_PYTHON && this.line === 0) {
            this.single = true;
            this.ready.resolve();
          } else {
            this.failRest(new Failure(RELAY_TEXT.hashFailed));
          }
          done();
        });
        stream.on('error', () => {});
        stream.end(input);
      });
    })).catch(() => this.failRest(new Failure(TEXT.lost)));
  }

  take(line) {
    const index = this.line >> 1;
    if (index >= this.entries.length) return;
    this.ready.resolve();
    const factsLine = (this.line & 1) === 0;
    this.line += 1;
    const facts = factsLine && /^(\d+) (-?\d+)$/.exec(line);
    if (facts) this.facts[index].resolve({ size: Number(facts[1]), mtime: Number(facts[2]) });
    else if (factsLine && line === '-') this.facts[index].resolve(null);
    else if (!factsLine && /^[0-9a-f]{64}$/.test(line)) this.digests[index].resolve(line);
    else if (!factsLine && line === '-') this.digests[index].reject(new Failure(RELAY_TEXT.hashFailed));
    else {
      this.line -= 1;
      this.failRest(new Failure(RELAY_TEXT.hashFailed));
    }
  }

  // Every fact and digest not yet given fails with `failure`.
  failRest(failure) {
    this.ready.resolve();
    for (let line = this.line; line < 2 * this.entries.length; line += 1) {
      (line & 1 ? this.digests : this.facts)[line >> 1].reject(failure);
    }
    this.line = 2 * this.entries.length;
  }
}

// A promise with its settling functions, marked as handled.
function deferred() {
  let resolve;
  let reject;
  const promise = settled(new Promise((yes, no) => { resolve = yes; reject = no; }));
  return { promise, resolve, reject };
}

// ---------------------------------------------------------------------------
// Destinations: the receiving server over SFTP, or this desktop's files.

function missing(error) {
  return error && (error.code === 2 || error.code === 'ENOENT');
}

// How a sink opens a file for writing: "new" makes it and fails when
// anything is there already (a link included), "over" empties an existing
// file, "append" writes on after what is there.
const OPEN_FLAGS = { new: 'wx', over: 'w', append: 'r+' };

class RemoteSink {
  constructor(connection, sftp) {
    this.connection = connection;
    this.sftp = sftp;
  }

  async lstat(file) {
    try {
      const stats = await sftpCall(this.sftp, 'lstat', file);
      return { directory: stats.isDirectory(), file: stats.isFile(), size: stats.size };
    } catch (error) {
      if (missing(error)) return null;
      throw error;
    }
  }

  mkdir(folder) {
    return sftpCall(this.sftp, 'mkdir', folder, { mode: 0o700 });
  }

  async open(file, how) {
    const handle = await sftpCall(this.sftp, 'open', file, OPEN_FLAGS[how], { mode: 0o600 });
    return {
      // The SFTP client copies the bytes into its request as it is called.
      copied: true,
      write: (buffer, position) => sftpCall(this.sftp, 'write', handle, buffer, 0, buffer.length, position),
      close: () => sftpCall(this.sftp, 'close', handle),
    };
  }

  // A small file is read back over SFTP and hashed here; a large one is
  // hashed on its server.
  async digest(file, length) {
    if (length > IN_PLACE_HASH) return remoteDigest(this.connection, file, length);
    const handle = await sftpCall(this.sftp, 'open', file, 'r');
    try {
      const hash = crypto.createHash('sha256');
      if (length > 0) hash.update(await readFully(this.sftp, handle, 0, length));
      return hash.digest('hex');
    } finally {
      sftpCall(this.sftp, 'close', handle).catch(() => {});
    }
  }
}

class LocalSink {
  async lstat(file) {
    try {
      const stats = await fs.promises.lstat(file);
      return { directory: stats.isDirectory(), file: stats.isFile(), size: stats.size };
    } catch (error) {
      if (missing(error)) return null;
      throw error;
    }
  }

  mkdir(folder) {
    return fs.promises.mkdir(folder, { mode: 0o700 });
  }

  async open(file, how) {
    const { O_WRONLY, O_CREAT, O_EXCL, O_TRUNC, O_NOFOLLOW } = fs.constants;
    const flags = { new: O_CREAT | O_EXCL, over: O_CREAT | O_TRUNC, append: O_CREAT }[how];
    const handle = await fs.promises.open(file, O_WRONLY | O_NOFOLLOW | flags, 0o600);
    // Local writes go one at a time, so the file stays a prefix of its source.
    let chain = Promise.resolve();
    return {
      write: (buffer, position) => {
        chain = chain.then(() => handle.write(buffer, 0, buffer.length, position));
        return chain;
      },
      close: () => chain.finally(() => handle.close()),
    };
  }

  digest(file, length) {
    return localDigest(file, length);
  }
}

// Whether `folder` is a real folder (a link is not), made when missing.
async function readyFolder(sink, folder) {
  const stats = await sink.lstat(folder);
  if (stats === null) await sink.mkdir(folder);
  return stats === null || stats.directory;
}

// The folder of `name` beneath the destination, made where missing; no
// part of it may be anything but a real folder (a link is refused), so
// nothing is ever written outside the destination. `folders` keeps each
// folder's check for the files that follow in the same run.
async function folderOf(sink, join, destination, name, folders) {
  let folder = destination;
  for (const part of name.split('/').slice(0, -1)) {
    folder = join(folder, part);
    let ready = folders.get(folder);
    if (!ready) {
      ready = settled(readyFolder(sink, folder));
      folders.set(folder, ready);
    }
    if (!(await ready)) throw new Failure(RELAY_TEXT.notFolder(name));
  }
  return folder;
}

// ---------------------------------------------------------------------------
// Copying

// The source's bytes are read on a thread of its own, over a connection of
// its own, so that taking them in (decryption, SFTP replies) and sending
// them on run side by side. The thread keeps READ_DEPTH reads in flight per
// file and hands each piece over whole, in order within its file, never more
// than WINDOW pieces ahead of what the destination has taken.
const WINDOW = READ_DEPTH + WRITE_DEPTH;

class SourceReader {
  static start(connection, seconds) {
    const worker = new Worker(__filename, { workerData: { connection, seconds } });
    return new Promise((resolve, reject) => {
      worker.once('error', () => reject(new Failure(TEXT.internal)));
      worker.once('message', (message) => {
        if (message.ready) resolve(new SourceReader(worker));
        else {
          worker.terminate();
          reject(new Failure(message.error));
        }
      });
    });
  }

  constructor(worker) {
    this.worker = worker;
    this.reads = new Map();
    this.nextId = 1;
    this.broken = false;
    worker.on('message', (message) => {
      const read = this.reads.get(message.id);
      if (read) read(message);
      // A piece of a read that has already failed: its room is free again.
      else if (message.buffer) this.worker.postMessage({ credit: 1 });
    });
    worker.on('error', () => {
      this.broken = true;
      for (const read of [...this.reads.values()]) read({ broken: true });
    });
  }

  // Bytes [from, size) of the source file `file`, each piece handed to
  // `take(buffer, position)` in order; `take` answers when the piece is
  // written. Settles once every piece is written.
  read(file, from, size, take) {
    return new Promise((resolve, reject) => {
      if (this.broken) return reject(new Failure(TEXT.internal));
      const id = this.nextId;
      this.nextId += 1;
      const written = [];
      const end = (error) => {
        this.reads.delete(id);
        if (error) {
          this.worker.postMessage({ cancel: id });
          reject(error);
        } else {
          Promise.all(written).then(() => resolve(), reject);
        }
      };
      this.reads.set(id, (message) => {
        if (message.buffer) {
          const done = settled(take(Buffer.from(message.buffer), message.position));
          done.finally(() => this.worker.postMessage({ credit: 1 })).catch(() => {});
          done.catch(end);
          written.push(done);
        } else if (message.done) {
          end(null);
        } else if (message.broken) {
          end(new Failure(TEXT.internal));
        } else {
          const failure = new Failure('read');
          failure.short = message.short;
          end(failure);
        }
      });
      this.worker.postMessage({ id, file, from, size });
    });
  }

  close() {
    return this.worker.terminate();
  }
}

// The reading thread's side of SourceReader.
async function readerThread({ connection, seconds }) {
  let sftp;
  try {
    const signedIn = await signIn(connection, new Budget(seconds));
    coalesceWrites(signedIn);
    sftp = await openSftp(signedIn);
  } catch (error) {
    parentPort.postMessage(errorReply(error));
    return;
  }
  let credits = WINDOW;
  let waiting = [];
  const cancelled = new Set();
  const copy = async ({ id, file, from, size }) => {
    const chunk = Math.min(sftp._maxReadLen || 32768, sftp._maxWriteLen || 32768);
    const handle = await sftpCall(sftp, 'open', file, 'r');
    try {
      let next = from;
      const reads = [];
      const issue = () => {
        if (next >= size) return;
        const position = next;
        const length = Math.min(chunk, size - position);
        next += length;
        reads.push(settled(readFully(sftp, handle, position, length).then((buffer) => ({ buffer, position }))));
      };
      for (let i = 0; i < READ_DEPTH; i += 1) issue();
      while (reads.length && !cancelled.has(id)) {
        const { buffer, position } = await reads.shift();
        issue();
        while (credits === 0) await new Promise((resolve) => { waiting.push(resolve); });
        credits -= 1;
        parentPort.postMessage({ id, buffer: buffer.buffer, position }, [buffer.buffer]);
      }
    } finally {
      sftpCall(sftp, 'close', handle).catch(() => {});
    }
  };
  parentPort.on('message', (message) => {
    if (message.credit) {
      credits += message.credit;
      const woken = waiting;
      waiting = [];
      for (const wake of woken) wake();
      return;
    }
    if (message.cancel) {
      cancelled.add(message.cancel);
      return;
    }
    const { id } = message;
    copy(message).then(
      () => parentPort.postMessage({ id, done: true }),
      (error) => parentPort.postMessage({ id, failed: true, short: Boolean(error && error.short) }),
    ).finally(() => cancelled.delete(id));
  });
  parentPort.postMessage({ ready: true });
}

// The promise itself, marked as handled: when one request fails, those still
// in flight fail too, after the copy has already given up.
function settled(promise) {
  promise.catch(() => {});
  return promise;
}

// Exactly `length` bytes at `position`; a file that ends earlier has changed.
async function readFully(sftp, handle, position, length) {
  // Its own memory, never a slice of the shared pool: it is handed to
  // other threads whole.
  const buffer = Buffer.allocUnsafeSlow(length);
  let done = 0;
  while (done < length) {
    const got = await new Promise((resolve, reject) => {
      sftp.read(handle, buffer, done, length - done, position + done, (error, bytes) => {
        if (error) reject(error);
        else resolve(bytes);
      });
    });
    if (!got) {
      const failure = new Failure('short');
      failure.short = true;
      throw failure;
    }
    done += got;
  }
  return buffer;
}

// File `index` of the manifest, looked at and hashed on the source by
// `digests`. Answers its entry of the relay's answer once its copy is
// verified.
async function copyFile(job, entry, index, digests, folders) {
  const { source, sink, join, destination, progress } = job;
  progress.detail = entry.name;
  const [placed, looked] = await Promise.allSettled([
    folderOf(sink, join, destination, entry.name, folders),
    digests.factsOf(index),
  ]);
  if (placed.status === 'rejected') throw placed.reason;
  if (looked.status === 'rejected') throw looked.reason;
  const facts = looked.value;
  if (!facts || facts.size !== entry.size || (entry.mtime !== null && facts.mtime !== entry.mtime)) {
    throw new Failure(RELAY_TEXT.sourceChanged(entry.name));
  }
  // Worked out on the source while the copy runs.
  const sourceDigest = settled(digests.digestOf(index));
  const file = join(placed.value, entry.name.split('/').pop());
  const writeFailed = () => new Failure(RELAY_TEXT.writeFailed(entry.name));
  // Most files are new at the destination: made at once, without a look first.
  let output = await sink.open(file, 'new').catch(() => null);
  let from = 0;
  // The digest of what was already there, when that is the whole file.
  let whole = null;
  let hash = null;
  try {
    let present = 0;
    if (output === null) {
      const stats = await sink.lstat(file);
      if (stats === null) throw writeFailed();
      if (!stats.file) throw new Failure(RELAY_TEXT.notFile(entry.name));
      present = stats.size;
    }
    if (present > entry.size) throw new Failure(RELAY_TEXT.differs(entry.name));
    if (present > 0) {
      const [here, there] = await Promise.all([sink.digest(file, present), present === entry.size
        ? sourceDigest : remoteDigest(source, entry.source, present)]);
      if (here !== there) throw new Failure(RELAY_TEXT.differs(entry.name));
      from = present;
      if (present === entry.size) whole = here;
    }
    progress.bytes += from;
    if (from === 0) hash = entry.size > IN_PLACE_HASH ? new ThreadHash() : new InPlaceHash();
    if (from < entry.size || present === 0) {
      try {
        if (output === null) output = await sink.open(file, from > 0 ? 'append' : 'over');
        await job.reader.read(entry.source, from, entry.size, (buffer, position) => {
          const { length } = buffer;
          const written = output.write(buffer, position);
          // A sink that copied the bytes on the call frees the buffer at once;
          // the others once it is written, in order all the same.
          if (hash && output.copied) hash.update(buffer);
          else if (hash) written.then(() => hash.update(buffer), () => {});
          return written.then(() => { progress.bytes += length; });
        }).catch((error) => {
          if (error instanceof Failure && error.message !== 'read') throw error;
          throw new Failure(error.short ? RELAY_TEXT.sourceChanged(entry.name) : RELAY_TEXT.readFailed(entry.name));
        });
      } catch (error) {
        throw error instanceof Failure ? error : writeFailed();
      }
    }
  } finally {
    if (output) await output.close().catch(() => {});
  }
  const expected = await sourceDigest;
  const copied = whole ?? (hash ? await hash.digest() : await sink.digest(file, entry.size));
  if (copied !== expected) throw new Failure(RELAY_TEXT.checksum(entry.name));
  progress.completed += 1;
  return { name: entry.name, sha256: expected, size: entry.size };
}

// Every file of `entries`, several in flight, each verified; answers the
// relay's `files` in manifest order. After a failure no further file starts,
// those in flight run out, and the failure of the first failed file in
// manifest order is the answer.
async function copyFiles(job, entries) {
  const digests = new SourceDigests(job.source, job.sourceSftp, entries);
  const folders = new Map();
  const copied = new Array(entries.length);
  const failures = [];
  let next = 0;
  let flying = 0;
  let flyingBytes = 0;
  try {
    await new Promise((resolve) => {
      const admit = () => {
        while (failures.length === 0 && next < entries.length && flying < FLIGHT_FILES
          && (flying === 0 || flyingBytes + entries[next].size <= FLIGHT_BYTES)) {
          const index = next;
          const entry = entries[index];
          next += 1;
          flying += 1;
          flyingBytes += entry.size;
          copyFile(job, entry, index, digests, folders).then(
            (file) => { copied[index] = file; },
            (error) => { failures.push({ index, error }); },
          ).finally(() => {
            flying -= 1;
            flyingBytes -= entry.size;
            admit();
          });
        }
        if (flying === 0) resolve();
      };
      admit();
    });
  } finally {
    digests.close();
  }
  if (failures.length) throw failures.reduce((a, b) => (b.index < a.index ? b : a)).error;
  return copied;
}

// Lets a connection send what one turn of the event loop asks of it in one
// write: with Nagle's algorithm off, every SFTP request of many small files
// in flight would otherwise be a system call and a packet of its own. The
// socket is the pinned SSH library's own (ssh2 1.17), reached as it keeps it.
function coalesceWrites(connection) {
  const socket = connection && connection.client._sock;
  if (!socket || typeof socket.cork !== 'function') return;
  const write = socket.write;
  let corked = false;
  socket.write = function coalesced(...args) {
    if (!corked) {
      corked = true;
      socket.cork();
      process.nextTick(() => {
        corked = false;
        socket.uncork();
      });
    }
    return write.apply(socket, args);
  };
}

async function relay(request, budget, progress) {
  progress.start();
  const readers = [];
  try {
    // All three sign-ins at once: the source's for looking at files, its
    // reader's, and the target's.
    const [source, reader, target] = await Promise.all([
      signIn(request.source, budget),
      SourceReader.start(request.source, request.seconds),
      request.local ? Promise.resolve(null) : signIn(request.target, budget),
    ].map(settled));
    readers.push(reader);
    coalesceWrites(source);
    coalesceWrites(target);
    const sourceSftp = await openSftp(source);
    const sink = request.local ? new LocalSink() : new RemoteSink(target, await openSftp(target));
    const join = request.local ? path.join : posix.join;
    const root = await sink.lstat(request.destination);
    if (!root || !root.directory) throw new Failure(RELAY_TEXT.notFolder('.'));
    const job = { source, sourceSftp, reader, sink, join, destination: request.destination, progress };
    const files = await copyFiles(job, request.files);
    progress.finish('complete', '');
    return { files };
  } catch (error) {
    progress.finish('failed', error instanceof Failure ? error.message : TEXT.internal);
    throw error;
  } finally {
    for (const reader of readers) reader.close();
  }
}

async function main() {
  process.stdout.on('error', () => process.exit(0));
  const request = await readOneRequest(RELAY_TEXT.invalidRequest, readRelayRequest);
  const budget = new Budget(request.seconds);
  const progress = new Progress(request.progressFile, request.files);
  // Said at once on a time-out, so nobody waits 90 s for a relay that has given up.
  const reply = await withinBudget(budget, () => relay(request, budget, progress),
    (timedOut) => progress.finish('failed', timedOut.error));
  await write(replyLine(reply));
  process.exit(0);
}

// The relay's tests drive copies through these.
module.exports = {
  DIGEST_PROGRAM, LocalSink, Progress, RemoteSink, SourceReader, copyFiles, readRelayRequest,
};

if (!isMainThread) readerThread(workerData);
else if (require.main === module) main().catch(() => process.exit(1));
