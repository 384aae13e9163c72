// Whole-file replacement for state files: a reader sees the old content or the
// new one, never a part, also when the process dies half way. A temporary file
// that a dead writer left is removed by the next write into its folder.
import {
  closeSync, fsyncSync, mkdirSync, openSync, readdirSync, renameSync, rmSync, writeSync,
} from 'node:fs';
import { randomBytes, randomUUID } from 'node:crypto';
import { basename, dirname, join } from 'node:path';

// Tells this process's temporaries from those of an earlier process that had
// the same id.
const PROCESS_TAG = randomBytes(8).toString('hex');
const UUID = '[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}';
// ".<target>.<writer's pid>-<writer's tag>-<uuid>.tmp": the writer is named so
// that a later write can tell whether it may still finish.
const TEMPORARY = new RegExp(`^\\..+\\.([0-9]{1,10})-([0-9a-f]{16})-${UUID}\\.tmp$`);
// What earlier versions named a temporary of `target`; no writer makes these
// any more.
const writerlessName = (target) => new RegExp(`^${escapeRegExp(`.${basename(target)}.`)}${UUID}\\.tmp$`);

// `flush: false` leaves out the flushes to disk, for a file that only hands
// something to a process reading it now and means nothing after a crash:
// readers still see the old content or the new, whole.
export function writeFileAtomic(target, data, { flush = true } = {}) {
  const folder = dirname(target);
  mkdirSync(folder, { recursive: true });
  removeStaleTemporaries(target);
  const temporary = join(folder, `.${basename(target)}.${process.pid}-${PROCESS_TAG}-${randomUUID()}.tmp`);
  try {
    const fd = openSync(temporary, 'wx', 0o600);
    try {
      const bytes = typeof data === 'string' ? Buffer.from(data, 'utf8') : data;
      let written = 0;
      while (written < bytes.length) written += writeSync(fd, bytes, written);
      if (flush) fsyncSync(fd);
    } finally {
      closeSync(fd);
    }
    renameSync(temporary, target);
  } catch (error) {
    rmSync(temporary, { force: true });
    throw error;
  }
  if (flush) syncFolder(folder);
}

// Removes the temporaries in the folder of `target` whose writers are gone:
// those of any file of the folder (some, like a conversation's first record,
// are written only once) and those that earlier versions left for `target`.
// Failures are ignored; the write goes on.
function removeStaleTemporaries(target) {
  const folder = dirname(target);
  const earlier = writerlessName(target);
  let names;
  try {
    names = readdirSync(folder);
  } catch {
    return;
  }
  for (const name of names) {
    const match = TEMPORARY.exec(name);
    if (match ? writerGone(Number(match[1]), match[2]) : earlier.test(name)) {
      rmSync(join(folder, name), { force: true });
    }
  }
}

// True when the process `pid` of `tag` can no longer finish its temporary.
function writerGone(pid, tag) {
  if (pid === process.pid) return tag !== PROCESS_TAG;
  if (pid < 1 || pid > 0x7fffffff) return true;
  try {
    process.kill(pid, 0);
    return false;
  } catch (error) {
    // EPERM: a process of another user has that id.
    return error.code === 'ESRCH';
  }
}

function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// Appends one record and makes it durable; used for conversation logs, whose
// readers skip a torn last line.
export function appendDurable(target, text) {
  const fd = openSync(target, 'a', 0o600);
  try {
    const bytes = Buffer.from(text, 'utf8');
    let written = 0;
    while (written < bytes.length) written += writeSync(fd, bytes, written);
    fsyncSync(fd);
  } finally {
    closeSync(fd);
  }
}

function syncFolder(folder) {
  let fd;
  try {
    fd = openSync(folder, 'r');
    fsyncSync(fd);
  } catch {
    // Some file systems cannot sync a folder; the rename is still atomic.
  } finally {
    if (fd !== undefined) closeSync(fd);
  }
}
