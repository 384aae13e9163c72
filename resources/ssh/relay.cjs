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
// file is checked by SHA-256 against the source's own `sha256sum` before it
// counts as copied. While it works the relay rewrites the progress file at
// least every PROGRESS_MS.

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

// ---------------------------------------------------------------------------
// Remote commands

// The SHA-256 of the first `length` bytes of a file on a server.
function remoteDigest(connection, file, length) {
  return remoteSha256(connection, file, length, new Failure(RELAY_TEXT.hashFailed));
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

// ---------------------------------------------------------------------------
// Destinations: the receiving server over SFTP, or this desktop's files.

function missing(error) {
  return error && (error.code === 2 || error.code === 'ENOENT');
}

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

  async open(file, append) {
    const handle = await sftpCall(this.sftp, 'open', file, append ? 'r+' : 'w', { mode: 0o600 });
    return {
      // The SFTP client copies the bytes into its request as it is called.
      copied: true,
      write: (buffer, position) => sftpCall(this.sftp, 'write', handle, buffer, 0, buffer.length, position),
      close: () => sftpCall(this.sftp, 'close', handle),
    };
  }

  digest(file, length) {
    return remoteDigest(this.connection, file, length);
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

  async open(file, append) {
    const { O_WRONLY, O_CREAT, O_TRUNC, O_NOFOLLOW } = fs.constants;
    const handle = await fs.promises.open(file, O_WRONLY | O_CREAT | O_NOFOLLOW | (append ? 0 : O_TRUNC), 0o600);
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

// The path of `name` beneath the destination, with its folders made; no
// part of it may be anything but a real folder (a link is refused), so
// nothing is ever written outside the destination.
async function place(sink, join, destination, name) {
  const parts = name.split('/');
  let folder = destination;
  for (const part of parts.slice(0, -1)) {
    folder = join(folder, part);
    const stats = await sink.lstat(folder);
    if (stats === null) await sink.mkdir(folder);
    else if (!stats.directory) throw new Failure(RELAY_TEXT.notFolder(name));
  }
  const file = join(folder, parts[parts.length - 1]);
  const stats = await sink.lstat(file);
  if (stats !== null && !stats.file) throw new Failure(RELAY_TEXT.notFile(name));
  return { file, present: stats === null ? 0 : stats.size };
}

// ---------------------------------------------------------------------------
// Copying

// The source's bytes are read on a thread of its own, over a connection of
// its own, so that taking them in (decryption, SFTP replies) and sending
// them on run side by side. The thread keeps READ_DEPTH reads in flight and
// hands each piece over whole, in order, never more than WINDOW pieces ahead
// of what the destination has taken.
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
  }

  // Bytes [from, size) of the source file `file`, each piece handed to
  // `take(buffer, position)` in order; `take` answers when the piece is
  // written. Settles once every piece is written.
  read(file, from, size, take) {
    return new Promise((resolve, reject) => {
      const written = [];
      const end = (error) => {
        this.worker.off('message', onMessage);
        this.worker.off('error', onError);
        if (error) reject(error);
        else Promise.all(written).then(() => resolve(), reject);
      };
      const onMessage = (message) => {
        if (message.buffer) {
          const done = settled(take(Buffer.from(message.buffer), message.position));
          done.then(() => this.worker.postMessage({ credit: 1 }), end);
          written.push(done);
        } else if (message.done) {
          end(null);
        } else {
          const failure = new Failure('read');
          failure.short = message.short;
          end(failure);
        }
      };
      const onError = () => end(new Failure(TEXT.internal));
      this.worker.on('message', onMessage);
      this.worker.on('error', onError);
      this.worker.postMessage({ file, from, size });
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
    sftp = await openSftp(await signIn(connection, new Budget(seconds)));
  } catch (error) {
    parentPort.postMessage(errorReply(error));
    return;
  }
  let credits = 0;
  let wake = null;
  const copy = async ({ file, from, size }) => {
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
      while (reads.length) {
        const { buffer, position } = await reads.shift();
        issue();
        while (credits === 0) await new Promise((resolve) => { wake = resolve; });
        credits -= 1;
        parentPort.postMessage({ buffer: buffer.buffer, position }, [buffer.buffer]);
      }
    } finally {
      sftpCall(sftp, 'close', handle).catch(() => {});
    }
  };
  parentPort.on('message', (message) => {
    if (message.credit) {
      credits += message.credit;
      if (wake) wake();
      wake = null;
      return;
    }
    credits = WINDOW;
    copy(message).then(
      () => parentPort.postMessage({ done: true }),
      (error) => parentPort.postMessage({ failed: true, short: Boolean(error && error.short) }),
    );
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

async function copyFile(job, entry) {
  const { source, sourceSftp, sink, join, destination, progress } = job;
  progress.detail = entry.name;
  const { file, present } = await place(sink, join, destination, entry.name);
  const stats = await sftpCall(sourceSftp, 'stat', entry.source).catch(() => null);
  if (!stats || !stats.isFile() || stats.size !== entry.size || (entry.mtime !== null && stats.mtime !== entry.mtime)) {
    throw new Failure(RELAY_TEXT.sourceChanged(entry.name));
  }
  // The source's own digest is worked out on its server while the copy runs.
  const sourceDigest = remoteDigest(source, entry.source, entry.size);
  sourceDigest.catch(() => {});
  let from = 0;
  // The digest of what was already there, when that is the whole file.
  let whole = null;
  if (present > entry.size) throw new Failure(RELAY_TEXT.differs(entry.name));
  if (present > 0) {
    const [here, there] = await Promise.all([sink.digest(file, present), remoteDigest(source, entry.source, present)]);
    if (here !== there) throw new Failure(RELAY_TEXT.differs(entry.name));
    from = present;
    if (present === entry.size) whole = here;
  }
  progress.bytes += from;
  const hash = from === 0 ? new ThreadHash() : null;
  if (from < entry.size || present === 0) {
    let output;
    try {
      output = await sink.open(file, from > 0).catch(() => {
        throw new Failure(RELAY_TEXT.writeFailed(entry.name));
      });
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
      throw error instanceof Failure ? error : new Failure(RELAY_TEXT.writeFailed(entry.name));
    } finally {
      if (output) await output.close().catch(() => {});
    }
  }
  const expected = await sourceDigest;
  const copied = whole ?? (hash ? await hash.digest() : await sink.digest(file, entry.size));
  if (copied !== expected) throw new Failure(RELAY_TEXT.checksum(entry.name));
  progress.completed += 1;
  return { name: entry.name, sha256: expected, size: entry.size };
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
    const sourceSftp = await openSftp(source);
    const sink = request.local ? new LocalSink() : new RemoteSink(target, await openSftp(target));
    const join = request.local ? path.join : posix.join;
    const root = await sink.lstat(request.destination);
    if (!root || !root.directory) throw new Failure(RELAY_TEXT.notFolder('.'));
    const job = { source, sourceSftp, reader, sink, join, destination: request.destination, progress };
    const files = [];
    for (const entry of request.files) files.push(await copyFile(job, entry));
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

// The relay's tests drive single copies through these.
module.exports = { LocalSink, Progress, SourceReader, copyFile, readRelayRequest };

if (!isMainThread) readerThread(workerData);
else if (require.main === module) main().catch(() => process.exit(1));
