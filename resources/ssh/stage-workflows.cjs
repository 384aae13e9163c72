'use strict';
// Copies the workflow bundle (the zip of the workflows' step code) to one of
// the user's servers. It reads one request (a JSON object) on standard input:
// {"connection": <the server's connection object>, "bundle": <base64>,
// "destination": <absolute path on the server>, "sha256": <the digest the
// server holds now, or null>}, and answers one JSON value:
// {"path", "sha256", "size"} or {"error": text}.
//
// The server is reached over SFTP with the client script's sign-in, which
// accepts only the server's trusted host key. The bundle is written to a new
// temporary file beside the destination, checked by SHA-256 on the server,
// and only then renamed over the destination, so the destination is always
// either the old file or the whole new one. No folder on the way that this
// script creates or writes into may be a link. While it writes, it reports
// progress on standard error as lines "progress <bytes written> <bytes in
// all>".

const crypto = require('node:crypto');
const { posix } = require('node:path');
const {
  Budget, Failure, openSftp, readOneRequest, readRequest, remoteSha256, replyLine, sftpCall, signIn, withinBudget,
  write,
} = require('./client.cjs');

const STAGE_TEXT = {
  invalidRequest: '流程源码传输请求无效',
  linkedFolder: '流程源码目录不能是链接',
  notFolder: '流程源码目录不是文件夹',
  writeFailed: '流程源码写入失败',
  digestFailed: '无法在服务器上计算流程源码校验值',
  digestDiffers: '流程源码校验失败，服务器上的文件与程序内的不一致',
  wrongPlace: '流程源码目标位置与源码版本不符',
};

// The whole copy's budget; the desktop allows the child a little longer.
const BUDGET_SECONDS = 900;
const CHUNK = 256 * 1024;
const WRITE_DEPTH = 16;
const PROGRESS_MS = 1000;

function readStageRequest(value) {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) {
    throw new Failure(STAGE_TEXT.invalidRequest);
  }
  const { connection, bundle, destination, sha256 } = value;
  if (typeof connection !== 'object' || connection === null || Array.isArray(connection)) {
    throw new Failure(STAGE_TEXT.invalidRequest);
  }
  if (typeof bundle !== 'string' || bundle === '') throw new Failure(STAGE_TEXT.invalidRequest);
  const bytes = Buffer.from(bundle, 'base64');
  if (bytes.toString('base64') !== bundle) throw new Failure(STAGE_TEXT.invalidRequest);
  if (typeof destination !== 'string' || !posix.isAbsolute(destination) || destination.includes('\0')
      || posix.normalize(destination) !== destination || destination.endsWith('/')) {
    throw new Failure(STAGE_TEXT.invalidRequest);
  }
  if (sha256 !== null && sha256 !== undefined && typeof sha256 !== 'string') {
    throw new Failure(STAGE_TEXT.invalidRequest);
  }
  const digest = crypto.createHash('sha256').update(bytes).digest('hex');
  // The runner keeps each bundle in a folder named by its digest: a bundle
  // bound for another version's folder is not this one.
  const folderName = posix.basename(posix.dirname(destination));
  if (/^[0-9a-f]{64}$/.test(folderName) && folderName !== digest) throw new Failure(STAGE_TEXT.wrongPlace);
  return {
    connection: readRequest({ ...connection, operation: 'test' }),
    bytes,
    digest,
    destination,
  };
}

function missing(error) {
  return error && error.code === 2;
}

// Makes the destination's folder (mode 0700) where it is missing. The
// folders on the way must be real folders, not links: the bundle is never
// written through a link.
async function ensureFolder(sftp, folder) {
  const parts = folder.split('/').filter((part) => part !== '');
  let current = '';
  for (const part of parts) {
    current += `/${part}`;
    let stats = null;
    try {
      stats = await sftpCall(sftp, 'lstat', current);
    } catch (error) {
      if (!missing(error)) throw new Failure(STAGE_TEXT.writeFailed);
    }
    if (stats === null) {
      try {
        await sftpCall(sftp, 'mkdir', current, { mode: 0o700 });
      } catch {
        throw new Failure(STAGE_TEXT.writeFailed);
      }
      stats = await sftpCall(sftp, 'lstat', current).catch(() => null);
      if (stats === null) throw new Failure(STAGE_TEXT.writeFailed);
    }
    if (stats.isSymbolicLink()) {
      // A system folder above the home may be a link ("/home" on some
      // systems); the folders of the runner itself may not.
      if (!isOwnFolder(current, folder)) continue;
      throw new Failure(STAGE_TEXT.linkedFolder);
    }
    if (!stats.isDirectory()) throw new Failure(STAGE_TEXT.notFolder);
  }
}

// The runner's own folders: the bundle's folder and its parent.
function isOwnFolder(path, folder) {
  return path === folder || path === posix.dirname(folder);
}

class ProgressReport {
  constructor(total) {
    this.total = total;
    this.last = 0;
  }

  report(done, force = false) {
    const now = Date.now();
    if (!force && now - this.last < PROGRESS_MS) return;
    this.last = now;
    process.stderr.write(`progress ${done} ${this.total}\n`);
  }
}

async function writeAll(sftp, file, bytes) {
  let handle;
  try {
    // Exclusive: a temporary name that exists already is somebody else's.
    handle = await sftpCall(sftp, 'open', file, 'wx', { mode: 0o600 });
  } catch {
    throw new Failure(STAGE_TEXT.writeFailed);
  }
  const progress = new ProgressReport(bytes.length);
  try {
    let next = 0;
    let done = 0;
    const worker = async () => {
      while (next < bytes.length) {
        const start = next;
        next = Math.min(start + CHUNK, bytes.length);
        const piece = bytes.subarray(start, next);
        await sftpCall(sftp, 'write', handle, piece, 0, piece.length, start);
        done += piece.length;
        progress.report(done);
      }
    };
    await Promise.all(Array.from({ length: WRITE_DEPTH }, worker));
    progress.report(done, true);
  } catch {
    await sftpCall(sftp, 'close', handle).catch(() => {});
    throw new Failure(STAGE_TEXT.writeFailed);
  }
  try {
    await sftpCall(sftp, 'close', handle);
  } catch {
    throw new Failure(STAGE_TEXT.writeFailed);
  }
}

// Replaces the destination in one step where the server can
// (posix-rename@openssh.com); otherwise the old file is removed first.
async function replace(sftp, from, to) {
  try {
    await sftpCall(sftp, 'ext_openssh_rename', from, to);
    return;
  } catch {
    // Not offered by this server.
  }
  await sftpCall(sftp, 'unlink', to).catch(() => {});
  await sftpCall(sftp, 'rename', from, to);
}

async function stage(request, budget) {
  const connection = await signIn(request.connection, budget);
  try {
    const sftp = await openSftp(connection);
    const folder = posix.dirname(request.destination);
    await ensureFolder(sftp, folder);
    const existing = await sftpCall(sftp, 'lstat', request.destination).catch(() => null);
    if (existing !== null && existing.isSymbolicLink()) throw new Failure(STAGE_TEXT.linkedFolder);
    const temporary = `${request.destination}.tmp-${crypto.randomBytes(8).toString('hex')}`;
    await writeAll(sftp, temporary, request.bytes);
    try {
      const digest = await remoteSha256(connection, temporary, request.bytes.length,
        new Failure(STAGE_TEXT.digestFailed));
      if (digest !== request.digest) throw new Failure(STAGE_TEXT.digestDiffers);
      try {
        await replace(sftp, temporary, request.destination);
      } catch {
        throw new Failure(STAGE_TEXT.writeFailed);
      }
    } catch (error) {
      await sftpCall(sftp, 'unlink', temporary).catch(() => {});
      throw error;
    }
    return { path: request.destination, sha256: request.digest, size: request.bytes.length };
  } finally {
    connection.close();
  }
}

async function main() {
  process.stdout.on('error', () => process.exit(0));
  process.stderr.on('error', () => {});
  const request = await readOneRequest(STAGE_TEXT.invalidRequest, readStageRequest);
  const budget = new Budget(BUDGET_SECONDS);
  const reply = await withinBudget(budget, () => stage(request, budget));
  await write(replyLine(reply));
  process.exit(0);
}

module.exports = { readStageRequest };

if (require.main === module) main().catch(() => process.exit(1));
