'use strict';
// The SSH client script. It reads one request (a JSON object) and answers one
// JSON value: the whole input and one reply, or, with --persistent, one
// request per input line and one reply line each, in order, until the input
// ends. A failure is an object whose "error" is a short Chinese text; no text
// ever carries a password, a key or a passphrase.
//
// Operations: "probe" (the server's host key and fingerprint, key exchange
// only), "test" (a sign-in), "execute" (run "command" in the login shell),
// "files" (one page of a folder listing over SFTP). Every operation but
// "probe" asks the server for the algorithm of the trusted "hostKey" and
// refuses any key that is not that one, byte for byte.

const crypto = require('node:crypto');
const posix = require('node:path').posix;
const { Client, utils } = require('ssh2');

// A reply line, its line feed included, stays below this many bytes.
const REPLY_LIMIT = 8388608;
// A request line longer than this is refused without being parsed: a command
// of 6 MiB, every byte written as \u00XX, fits.
const REQUEST_LIMIT = 48 * 1024 * 1024;
const DEFAULT_BUDGET_SECONDS = 30;
// ssh2's own limit for the key exchange and sign-in when the request sets none.
const UNBUDGETED_SIGN_IN_MS = 20000;
const MAX_TIMER_MS = 2 ** 31 - 1;
const LIST_DEFAULT_LIMIT = 100;
const LIST_MAX_LIMIT = 1000;

// What the server's login shell runs for every "execute". The command text
// never travels on the SSH command line, where the server's shell would get
// it as one argument of limited size: it comes on standard input, its lines
// and then a line with a mark of this request, and is run once all of it has
// arrived (a text cut short by a lost connection never runs). The input then
// stays open for as long as the command runs, the commands inside reading
// the empty /dev/null instead: when it closes before the command has ended
// (this client gave up at its budget, died, or the connection went) or the
// budget passes on the server, a watcher ends the command's process group,
// which sshd made for the session: TERM, then KILL after a grace. A run meant
// to outlive its command starts a session of its own (setsid) and is left
// alone; so is what a command left running once it has ended.
const GRACE_SECONDS = 2;

function runScript(command, budget) {
  const mark = `ZELQA_END_${crypto.randomBytes(16).toString('hex')}`;
  const input = `${command}\n${mark}\n`;
  let lines = 0;
  for (let at = input.indexOf('\n'); at !== -1; at = input.indexOf('\n', at + 1)) lines += 1;
  // The watcher waits for the end of input, or for whichever comes first of
  // that and the budget; a reader that saw the end stops the timer.
  const wait = budget === 0
    ? ['  cat <&3']
    : [
      `  sleep ${budget} & z_timer=$!`,
      '  (cat <&3; kill "$z_timer") & z_reader=$!',
      '  exec 3<&-',
      '  wait "$z_timer"',
      '  kill "$z_reader"',
    ];
  const line = [
    'z_main=$$',
    `z_text=$(head -n ${lines})`,
    'case $z_text in',
    `  *"\n${mark}") z_text=\${z_text%${mark}} ;;`,
    '  *) exit 1 ;;',
    'esac',
    'exec 3<&0',
    '(',
    ...wait,
    '  kill -0 "$z_main" || exit 0',
    "  trap '' TERM",
    '  kill -TERM 0',
    `  sleep ${GRACE_SECONDS}`,
    '  kill -KILL 0',
    ') </dev/null >/dev/null 2>&1 &',
    'exec 3<&-',
    'eval "$z_text" </dev/null',
  ].join('\n');
  return { line, input };
}

const TEXT = {
  invalidRequest: 'SSH 请求无效',
  noConnection: '无法连接服务器',
  connectTimeout: '连接服务器超时',
  handshake: 'SSH 握手失败',
  signInRefused: '服务器拒绝登录，请检查用户名、密码或密钥',
  hostKeyDiffers: '服务器主机密钥与已确认的不一致，已拒绝连接',
  trustedKeyInvalid: '已确认的主机密钥无效',
  badKey: '私钥无效或私钥密码错误',
  noCredentials: '缺少登录密码或私钥',
  timeout: (seconds) => `SSH 操作超时（${seconds} 秒）`,
  lost: 'SSH 连接中断',
  lostAfterSend: 'SSH 连接中断，命令可能已在服务器上执行，请核对后再操作',
  execRefused: '服务器拒绝执行命令',
  sftpUnavailable: '服务器不提供 SFTP 文件访问',
  notFound: '目录不存在',
  notDirectory: '路径不是目录',
  noAccess: '无权读取该目录',
  listFailed: '目录读取失败',
  tooLarge: 'SSH 返回内容过大',
  internal: 'SSH 客户端内部错误',
};

// A failure whose message is the text the user sees.
class Failure extends Error {
  constructor(text, { beforeSend = false } = {}) {
    super(text);
    // True when the failure came before anything of the request reached the
    // server, so the request may go again on a fresh connection.
    this.beforeSend = beforeSend;
  }
}

// ---------------------------------------------------------------------------
// Requests

const OPERATIONS = new Set(['probe', 'test', 'execute', 'files']);

function isOptionalText(value) {
  return value === undefined || value === null || typeof value === 'string';
}

function invalid(field) {
  return new Failure(`${TEXT.invalidRequest}：${field}`);
}

// Checks the members this script reads; names a bad member, never its value.
function readRequest(value) {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) throw new Failure(TEXT.invalidRequest);
  if (!OPERATIONS.has(value.operation)) throw invalid('operation');
  if (typeof value.host !== 'string' || value.host === '') throw invalid('host');
  if (!Number.isInteger(value.port) || value.port < 1 || value.port > 65535) throw invalid('port');
  if (typeof value.username !== 'string' || value.username === '') throw invalid('username');
  for (const field of ['hostKey', 'password', 'privateKey', 'passphrase']) {
    if (!isOptionalText(value[field])) throw invalid(field);
  }
  if (value.operation !== 'probe' && typeof value.hostKey !== 'string') throw invalid('hostKey');
  if (value.operation === 'execute' && typeof value.command !== 'string') throw invalid('command');
  return value;
}

// The budget in seconds: a non-negative integer as given (0: none), else 30.
function budgetSeconds(request) {
  const t = request.timeoutSeconds;
  if (!Number.isSafeInteger(t) || t < 0) return DEFAULT_BUDGET_SECONDS;
  // A budget longer than a timer can wait (about 24 days) is none.
  return t * 1000 > MAX_TIMER_MS ? 0 : t;
}

// ---------------------------------------------------------------------------
// Host keys

// The key type named inside an SSH public key blob.
function blobType(blob) {
  if (blob.length < 4) return null;
  const length = blob.readUInt32BE(0);
  if (length === 0 || 4 + length > blob.length) return null;
  return blob.subarray(4, 4 + length).toString('latin1');
}

function hostKeyLine(blob) {
  return `${blobType(blob)} ${blob.toString('base64')}`;
}

// As `ssh-keygen -l` prints it: unpadded base64 of the blob's SHA-256.
function fingerprint(blob) {
  return `SHA256:${crypto.createHash('sha256').update(blob).digest('base64').replace(/=+$/, '')}`;
}

// The signature algorithms under which a server presents a key of each type.
const HOST_KEY_ALGORITHMS = {
  'ssh-ed25519': ['ssh-ed25519'],
  'ecdsa-sha2-nistp256': ['ecdsa-sha2-nistp256'],
  'ecdsa-sha2-nistp384': ['ecdsa-sha2-nistp384'],
  'ecdsa-sha2-nistp521': ['ecdsa-sha2-nistp521'],
  'ssh-rsa': ['rsa-sha2-512', 'rsa-sha2-256', 'ssh-rsa'],
  'ssh-dss': ['ssh-dss'],
};

// The trusted key "<type> <base64>" as its blob and the algorithms to ask for.
function trustedKey(text) {
  const match = /^(\S+) ([A-Za-z0-9+/]+={0,2})$/.exec(text);
  if (!match) throw new Failure(TEXT.trustedKeyInvalid);
  const [, type, base64] = match;
  const blob = Buffer.from(base64, 'base64');
  const algorithms = HOST_KEY_ALGORITHMS[type];
  if (blob.toString('base64') !== base64 || blobType(blob) !== type || !algorithms) {
    throw new Failure(TEXT.trustedKeyInvalid);
  }
  return { blob, algorithms };
}

// ---------------------------------------------------------------------------
// Connections

// One operation's time budget: when it runs out, the operation is answered
// with the time-out text and every connection it used is torn down.
class Budget {
  constructor(seconds) {
    this.seconds = seconds;
    this.deadline = seconds === 0 ? null : Date.now() + seconds * 1000;
    this.connections = new Set();
    this.expired = false;
  }

  remainingMs() {
    return this.deadline === null ? null : Math.max(this.deadline - Date.now(), 0);
  }

  use(connection) {
    this.connections.add(connection);
    if (this.expired) connection.close();
  }

  expire() {
    this.expired = true;
    for (const connection of this.connections) connection.close();
  }
}

// A signed-in (or signing-in) client; `alive` turns false for good when its
// socket goes.
class Connection {
  constructor(key) {
    this.key = key;
    this.client = new Client();
    this.alive = true;
    this.client.on('close', () => { this.alive = false; });
    this.client.on('end', () => { this.alive = false; });
    // Errors after sign-in show in the operation that meets them.
    this.client.on('error', () => { this.alive = false; });
  }

  close() {
    this.alive = false;
    this.client.destroy();
  }
}

function connectionFailure(error, hostKeyRefused) {
  if (hostKeyRefused) return new Failure(TEXT.hostKeyDiffers);
  switch (error.level) {
    case 'client-socket':
      return new Failure(error.code ? `${TEXT.noConnection}（${error.code}）` : TEXT.noConnection);
    case 'client-timeout':
      return new Failure(TEXT.connectTimeout);
    case 'client-authentication':
      return new Failure(TEXT.signInRefused);
    case 'handshake':
      // The server has no key of the trusted key's type any more.
      if (/host key/i.test(error.message)) return new Failure(TEXT.hostKeyDiffers);
      return new Failure(TEXT.handshake);
    default:
      return new Failure(TEXT.lost);
  }
}

function readyTimeout(budget) {
  const remaining = budget.remainingMs();
  // The budget's own timer is to answer first.
  return remaining === null ? UNBUDGETED_SIGN_IN_MS : remaining + 1000;
}

// The server's host key, from the key exchange alone: the key is refused as
// soon as it is seen, so no sign-in follows.
function probe(request, budget) {
  const connection = new Connection(null);
  budget.use(connection);
  return new Promise((resolve, reject) => {
    let seen = null;
    connection.client.on('error', (error) => {
      connection.close();
      if (seen) resolve({ fingerprint: fingerprint(seen), hostKey: hostKeyLine(seen) });
      else reject(connectionFailure(error, false));
    });
    connection.client.on('close', () => {
      if (seen) resolve({ fingerprint: fingerprint(seen), hostKey: hostKeyLine(seen) });
      else reject(new Failure(TEXT.lost));
    });
    connection.client.connect({
      host: request.host,
      port: request.port,
      username: request.username,
      readyTimeout: readyTimeout(budget),
      hostVerifier: (blob) => {
        seen = Buffer.from(blob);
        return false;
      },
    });
  });
}

function credentialsOf(request) {
  const password = typeof request.password === 'string' && request.password !== '' ? request.password : undefined;
  const privateKey =
    typeof request.privateKey === 'string' && request.privateKey !== '' ? request.privateKey : undefined;
  const passphrase = typeof request.passphrase === 'string' ? request.passphrase : '';
  if (password === undefined && privateKey === undefined) throw new Failure(TEXT.noCredentials);
  if (privateKey !== undefined) {
    const parsed = utils.parseKey(privateKey, passphrase === '' ? undefined : passphrase);
    const key = Array.isArray(parsed) ? parsed[0] : parsed;
    if (!key || key instanceof Error || key.getPrivatePEM() === null) throw new Failure(TEXT.badKey);
  }
  return { password, privateKey, passphrase };
}

// What must match for a connection to be used again: the server, the account,
// the trusted key and the credentials. Kept only as a digest.
function reuseKey(request) {
  const parts = [request.host, request.port, request.username, request.hostKey,
    request.password ?? null, request.privateKey ?? null, request.passphrase ?? null];
  return crypto.createHash('sha256').update(JSON.stringify(parts)).digest('hex');
}

// Signs in anew, accepting only the trusted host key.
function signIn(request, budget) {
  const trusted = trustedKey(request.hostKey);
  const credentials = credentialsOf(request);
  const connection = new Connection(reuseKey(request));
  budget.use(connection);
  return new Promise((resolve, reject) => {
    let refused = false;
    let settled = false;
    const fail = (failure) => {
      if (settled) return;
      settled = true;
      connection.close();
      reject(failure);
    };
    connection.client.on('ready', () => {
      if (settled) return;
      settled = true;
      resolve(connection);
    });
    connection.client.on('error', (error) => fail(connectionFailure(error, refused)));
    connection.client.on('close', () => fail(new Failure(refused ? TEXT.hostKeyDiffers : TEXT.lost)));
    connection.client.connect({
      host: request.host,
      port: request.port,
      username: request.username,
      password: credentials.password,
      privateKey: credentials.privateKey,
      passphrase: credentials.privateKey !== undefined && credentials.passphrase !== '' ? credentials.passphrase : undefined,
      tryKeyboard: false,
      readyTimeout: readyTimeout(budget),
      algorithms: { serverHostKey: trusted.algorithms },
      hostVerifier: (blob) => {
        if (Buffer.from(blob).equals(trusted.blob)) return true;
        refused = true;
        return false;
      },
    });
    // Each request is a few small packets each way; with Nagle's algorithm on,
    // one of them waits for the server's delayed acknowledgement (about 40 ms).
    connection.client.setNoDelay(true);
  });
}

// The connection of the persistent mode, kept between requests.
const pool = {
  enabled: false,
  connection: null,

  drop() {
    if (this.connection) this.connection.close();
    this.connection = null;
  },

  // The kept connection when it is alive and made for this very request's
  // server, account, key and credentials; otherwise null (and it is closed).
  reusable(request) {
    if (!this.connection) return null;
    if (this.connection.alive && this.connection.key === reuseKey(request)) return this.connection;
    this.drop();
    return null;
  },

  keep(connection) {
    if (!this.enabled) return;
    if (this.connection && this.connection !== connection) this.connection.close();
    this.connection = connection;
  },
};

// Runs `work` on a signed-in connection: the kept one when it fits, else a
// new one. A kept connection that fails before anything reached the server is
// replaced once by a new one; nothing that may have reached it is sent again.
async function withConnection(request, budget, work) {
  const kept = pool.reusable(request);
  if (kept) {
    budget.use(kept);
    try {
      return await work(kept);
    } catch (failure) {
      const again = failure instanceof Failure && failure.beforeSend && !budget.expired;
      // A connection that still stands after a failure of the work (a missing
      // folder, say) stays kept.
      if (again || !kept.alive) pool.drop();
      if (!again) throw failure;
    }
  }
  const connection = await signIn(request, budget);
  pool.keep(connection);
  try {
    return await work(connection);
  } catch (failure) {
    if (!connection.alive && pool.connection === connection) pool.drop();
    throw failure;
  } finally {
    if (!pool.enabled) connection.close();
  }
}

// ---------------------------------------------------------------------------
// execute

// The JSON-escaped size in bytes of each code point, as JSON.stringify
// writes it.
function escapedSize(codePoint) {
  if (codePoint === 0x22 || codePoint === 0x5c) return 2;
  if (codePoint < 0x20) return [0x08, 0x09, 0x0a, 0x0c, 0x0d].includes(codePoint) ? 2 : 6;
  if (codePoint < 0x80) return 1;
  if (codePoint < 0x800) return 2;
  if (codePoint >= 0xd800 && codePoint <= 0xdfff) return 6;
  return codePoint < 0x10000 ? 3 : 4;
}

function escapedLength(text) {
  let total = 0;
  for (const character of text) total += escapedSize(character.codePointAt(0));
  return total;
}

// The longest prefix of `text`, ending on a character boundary, whose JSON
// form (without the quotes) takes at most `budget` bytes.
function cutEscaped(text, budget) {
  let total = 0;
  let end = 0;
  for (const character of text) {
    const size = escapedSize(character.codePointAt(0));
    if (total + size > budget) break;
    total += size;
    end += character.length;
  }
  return text.slice(0, end);
}

// Collects one output stream, keeping no more than could ever fit a reply.
class Output {
  constructor() {
    this.chunks = [];
    this.bytes = 0;
    this.overflow = false;
  }

  add(chunk) {
    const room = REPLY_LIMIT - this.bytes;
    if (chunk.length > room) this.overflow = true;
    const kept = chunk.length > room ? chunk.subarray(0, room) : chunk;
    if (kept.length > 0) {
      this.chunks.push(Buffer.from(kept));
      this.bytes += kept.length;
    }
  }

  text() {
    return Buffer.concat(this.chunks).toString('utf8');
  }
}

// The execute reply, its outputs cut so that the line stays below the limit.
function executeReply(exitCode, stdoutOutput, stderrOutput) {
  let stdout = stdoutOutput.text();
  let stderr = stderrOutput.text();
  // The reply without its two texts, at its longest ("false" over "true"),
  // and a line feed.
  const frame = JSON.stringify({ exitCode, stderr: '', stderrTruncated: false, stdout: '', stdoutTruncated: false });
  const room = REPLY_LIMIT - 1 - Buffer.byteLength(frame) - 1;
  const outSize = escapedLength(stdout);
  const errSize = escapedLength(stderr);
  let stdoutTruncated = stdoutOutput.overflow;
  let stderrTruncated = stderrOutput.overflow;
  if (outSize + errSize > room) {
    // Each keeps what it needs of its half; what one leaves, the other gets.
    const half = Math.floor(room / 2);
    const outRoom = errSize <= half ? room - errSize : Math.max(half, room - errSize);
    const errRoom = room - Math.min(outSize, outRoom);
    if (outSize > outRoom) {
      stdout = cutEscaped(stdout, outRoom);
      stdoutTruncated = true;
    }
    if (errSize > errRoom) {
      stderr = cutEscaped(stderr, errRoom);
      stderrTruncated = true;
    }
  }
  return { exitCode, stderr, stderrTruncated, stdout, stdoutTruncated };
}

// Runs the command text through runScript and collects both outputs and the
// exit status (null after a signal).
function runCommand(connection, command, budget) {
  const script = runScript(command, budget.seconds);
  return new Promise((resolve, reject) => {
    let sent = false;
    let settled = false;
    const settle = (outcome, value) => {
      connection.client.removeListener('close', onClose);
      if (settled) return;
      settled = true;
      outcome(value);
    };
    const fail = (failure) => settle(reject, failure);
    const done = (value) => settle(resolve, value);
    function onClose() {
      fail(new Failure(sent ? TEXT.lostAfterSend : TEXT.lost, { beforeSend: !sent }));
    }
    connection.client.once('close', onClose);
    try {
      connection.client.exec(script.line, (error, stream) => {
        if (error) {
          const lost = !connection.alive || /No response|Not connected/.test(error.message);
          fail(new Failure(lost ? TEXT.lost : TEXT.execRefused, { beforeSend: true }));
          return;
        }
        const stdout = new Output();
        const stderr = new Output();
        let exitCode = null;
        let exited = false;
        // A write or read error shows as the channel's close.
        stream.on('error', () => {});
        stream.stderr.on('error', () => {});
        stream.on('data', (chunk) => stdout.add(chunk));
        stream.stderr.on('data', (chunk) => stderr.add(chunk));
        stream.on('exit', (code) => {
          exited = true;
          exitCode = Number.isInteger(code) ? code : null;
        });
        stream.on('close', () => {
          // A channel closed by a lost connection is no result.
          if (!exited && !connection.alive) onClose();
          else done(executeReply(exitCode, stdout, stderr));
        });
        sent = true;
        // The input stays open: its end tells the server to end the command.
        stream.write(script.input);
      });
    } catch {
      fail(new Failure(TEXT.lost, { beforeSend: true }));
    }
  });
}

// ---------------------------------------------------------------------------
// Digests on a server (the relay, the bundle copier)

function quote(text) {
  return `'${text.replaceAll("'", "'\"'\"'")}'`;
}

// Runs `command` on the connection's server; its standard output, or
// `failure` when it does not end with 0.
function commandOutput(connection, command, failure) {
  return new Promise((resolve, reject) => {
    connection.client.exec(command, (error, stream) => {
      if (error) return reject(new Failure(TEXT.lost));
      const out = [];
      let code = null;
      stream.on('data', (chunk) => out.push(chunk));
      stream.stderr.resume();
      stream.on('exit', (exitCode) => { code = exitCode; });
      stream.on('close', () => {
        if (code === 0) resolve(Buffer.concat(out).toString('utf8'));
        else reject(failure);
      });
      stream.end();
    });
  });
}

// The SHA-256 of the first `length` bytes of a file on a server, or
// `failure` when the server cannot compute it.
async function remoteSha256(connection, file, length, failure) {
  // OpenSSL's digest is several times faster than coreutils' where it is installed.
  const output = await commandOutput(connection, `head -c ${length} < ${quote(file)} | `
    + '{ if command -v openssl >/dev/null 2>&1; then openssl dgst -sha256 -r; else sha256sum; fi; }', failure);
  const match = /^([0-9a-f]{64})\b/.exec(output);
  if (!match) throw failure;
  return match[1];
}

// ---------------------------------------------------------------------------
// files

function openSftp(connection) {
  return new Promise((resolve, reject) => {
    const onClose = () => reject(new Failure(TEXT.lost, { beforeSend: true }));
    connection.client.once('close', onClose);
    try {
      connection.client.sftp((error, sftp) => {
        connection.client.removeListener('close', onClose);
        if (error) {
          const lost = !connection.alive || /No response|Not connected/.test(error.message);
          reject(new Failure(lost ? TEXT.lost : TEXT.sftpUnavailable, { beforeSend: true }));
        } else {
          // Failures show in the call that meets them.
          sftp.on('error', () => {});
          resolve(sftp);
        }
      });
    } catch {
      connection.client.removeListener('close', onClose);
      reject(new Failure(TEXT.lost, { beforeSend: true }));
    }
  });
}

function sftpCall(sftp, method, ...args) {
  return new Promise((resolve, reject) => {
    sftp[method](...args, (error, value) => (error ? reject(error) : resolve(value)));
  });
}

// SFTP status codes: 2 no such file, 3 permission denied.
function listingFailure(error) {
  if (error instanceof Failure) return error;
  if (error && error.code === 2) return new Failure(TEXT.notFound);
  if (error && error.code === 3) return new Failure(TEXT.noAccess);
  return new Failure(TEXT.listFailed);
}

function readListing(request) {
  const path = request.path ?? '~';
  if (typeof path !== 'string') throw invalid('path');
  const offset = request.offset ?? 0;
  if (!Number.isSafeInteger(offset) || offset < 0) throw invalid('offset');
  const limit = request.limit ?? LIST_DEFAULT_LIMIT;
  if (!Number.isSafeInteger(limit) || limit < 1) throw invalid('limit');
  const showHidden = request.showHidden ?? false;
  if (typeof showHidden !== 'boolean') throw invalid('showHidden');
  return { path, offset, limit: Math.min(limit, LIST_MAX_LIMIT), showHidden };
}

// "~", "" and "~/…" start at the home folder, as does any relative path.
function resolvePath(path, home) {
  let absolute;
  if (path === '' || path === '~') absolute = home;
  else if (path.startsWith('~/')) absolute = posix.join(home, path.slice(2));
  else if (path.startsWith('/')) absolute = path;
  else absolute = posix.join(home, path);
  const normal = posix.normalize(absolute);
  return normal.length > 1 && normal.endsWith('/') ? normal.slice(0, -1) : normal;
}

const TYPE_LETTERS = [
  [0o140000, 's'], [0o120000, 'l'], [0o100000, '-'], [0o060000, 'b'],
  [0o040000, 'd'], [0o020000, 'c'], [0o010000, 'p'],
];

// The mode as `ls -l` shows it, e.g. "drwxr-xr-x".
function permissionsText(mode) {
  const type = TYPE_LETTERS.find(([bits]) => (mode & 0o170000) === bits);
  const letters = [type ? type[1] : '?'];
  const triplets = [[0o400, 0o200, 0o100, 0o4000, 's'], [0o40, 0o20, 0o10, 0o2000, 's'], [0o4, 0o2, 0o1, 0o1000, 't']];
  for (const [r, w, x, special, mark] of triplets) {
    letters.push(mode & r ? 'r' : '-', mode & w ? 'w' : '-');
    if (mode & special) letters.push(mode & x ? mark : mark.toUpperCase());
    else letters.push(mode & x ? 'x' : '-');
  }
  return letters.join('');
}

async function listFolder(connection, listing) {
  const sftp = await openSftp(connection);
  try {
    const home = await sftpCall(sftp, 'realpath', '.');
    const path = resolvePath(listing.path, home);
    const folder = await sftpCall(sftp, 'stat', path);
    if (!folder.isDirectory()) throw new Failure(TEXT.notDirectory);
    const names = await sftpCall(sftp, 'readdir', path);
    const entries = names.filter(({ filename }) =>
      filename !== '.' && filename !== '..' && (listing.showHidden || !filename.startsWith('.')));
    // A link counts as a folder when its target is one; a dangling link as a file.
    await Promise.all(entries.map(async (entry) => {
      entry.link = entry.attrs.isSymbolicLink();
      entry.directory = entry.attrs.isDirectory();
      if (entry.link) {
        try {
          entry.directory = (await sftpCall(sftp, 'stat', posix.join(path, entry.filename))).isDirectory();
        } catch {
          entry.directory = false;
        }
      }
    }));
    entries.sort((a, b) => {
      if (a.directory !== b.directory) return a.directory ? -1 : 1;
      return a.filename < b.filename ? -1 : a.filename > b.filename ? 1 : 0;
    });
    const page = entries.slice(listing.offset, listing.offset + listing.limit);
    const end = listing.offset + page.length;
    return {
      files: page.map((entry) => ({
        directory: entry.directory,
        link: entry.link,
        modified: entry.attrs.mtime,
        name: entry.filename,
        path: posix.join(path, entry.filename),
        permissions: permissionsText(entry.attrs.mode),
        size: entry.attrs.size,
      })),
      home,
      nextOffset: end < entries.length ? end : null,
      parent: path === '/' ? null : posix.dirname(path),
      path,
    };
  } catch (error) {
    throw listingFailure(error);
  } finally {
    sftp.end();
  }
}

// ---------------------------------------------------------------------------
// One request

async function perform(request, budget) {
  switch (request.operation) {
    case 'probe':
      return probe(request, budget);
    case 'test': {
      // A test always signs in anew: it is the check that the credentials work.
      const connection = await signIn(request, budget);
      if (pool.enabled) pool.keep(connection);
      else connection.close();
      return { exitCode: 0, stderr: '', stdout: '' };
    }
    case 'execute':
      return withConnection(request, budget, (connection) => runCommand(connection, request.command, budget));
    case 'files': {
      const listing = readListing(request);
      return withConnection(request, budget, (connection) => listFolder(connection, listing));
    }
    default:
      throw invalid('operation');
  }
}

function errorReply(error) {
  return { error: error instanceof Failure ? error.message : TEXT.internal };
}

async function handle(line) {
  let request;
  try {
    request = readRequest(JSON.parse(line));
  } catch (error) {
    return errorReply(error instanceof Failure ? error : new Failure(TEXT.invalidRequest));
  }
  const budget = new Budget(budgetSeconds(request));
  return withinBudget(budget, () => perform(request, budget), () => {
    if (pool.connection && budget.connections.has(pool.connection)) pool.drop();
  });
}

// The answer of `work` within `budget`: its value, its failure as an error
// reply, or, when the budget runs out first, the time-out reply (after every
// connection of the budget is torn down and `onExpire` has run).
async function withinBudget(budget, work, onExpire = () => {}) {
  let timer = null;
  const expiry = new Promise((resolve) => {
    if (budget.deadline === null) return;
    timer = setTimeout(() => {
      budget.expire();
      const reply = { error: TEXT.timeout(budget.seconds) };
      onExpire(reply);
      resolve(reply);
    }, budget.remainingMs());
  });
  try {
    const reply = await Promise.race([work().catch(errorReply), expiry]);
    // The server ends a command at the same budget, and on a busy machine its
    // end can arrive before this timer runs: an answer after the deadline is
    // still the time-out, never a result.
    if (budget.deadline !== null && budget.remainingMs() === 0 && !('error' in reply)) {
      return { error: TEXT.timeout(budget.seconds) };
    }
    return reply;
  } finally {
    clearTimeout(timer);
  }
}

function replyLine(reply) {
  const line = `${JSON.stringify(reply)}\n`;
  if (Buffer.byteLength(line) < REPLY_LIMIT) return line;
  return `${JSON.stringify({ error: TEXT.tooLarge })}\n`;
}

function write(text) {
  return new Promise((resolve) => {
    process.stdout.write(text, () => resolve());
  });
}

// ---------------------------------------------------------------------------
// Input

// Splits the input into lines as it arrives. A line over REQUEST_LIMIT is
// dropped as it streams in and answered as an invalid request.
async function* inputLines(stream) {
  let parts = [];
  let size = 0;
  let overlong = false;
  for await (const chunk of stream) {
    let start = 0;
    for (;;) {
      const end = chunk.indexOf(0x0a, start);
      const piece = chunk.subarray(start, end === -1 ? chunk.length : end);
      if (!overlong) {
        if (size + piece.length > REQUEST_LIMIT) {
          overlong = true;
          parts = [];
        } else {
          parts.push(piece);
          size += piece.length;
        }
      }
      if (end === -1) break;
      yield overlong ? null : Buffer.concat(parts).toString('utf8').replace(/\r$/, '');
      parts = [];
      size = 0;
      overlong = false;
      start = end + 1;
    }
  }
  if (overlong) yield null;
  else if (size > 0) yield Buffer.concat(parts).toString('utf8').replace(/\r$/, '');
}

async function readWhole(stream) {
  const chunks = [];
  let size = 0;
  for await (const chunk of stream) {
    size += chunk.length;
    if (size > REQUEST_LIMIT) return null;
    chunks.push(chunk);
  }
  return Buffer.concat(chunks).toString('utf8');
}

// The request of a one-call script beside this one (the relay, the bundle
// copier): the whole input as JSON, checked by `check`. Anything else is
// answered with its failure, or with `invalidText`, and the process ends.
async function readOneRequest(invalidText, check) {
  const text = await readWhole(process.stdin);
  try {
    if (text === null) throw new Failure(invalidText);
    let value;
    try {
      value = JSON.parse(text);
    } catch {
      throw new Failure(invalidText);
    }
    return check(value);
  } catch (error) {
    await write(replyLine(errorReply(error)));
    process.exit(0);
  }
  return null;
}

async function main() {
  process.stdout.on('error', () => process.exit(0));
  if (process.argv[2] === '--persistent') {
    pool.enabled = true;
    for await (const line of inputLines(process.stdin)) {
      const reply = line === null ? { error: TEXT.invalidRequest } : await handle(line);
      await write(replyLine(reply));
    }
    pool.drop();
  } else {
    const text = await readWhole(process.stdin);
    const reply = text === null ? { error: TEXT.invalidRequest } : await handle(text);
    await write(replyLine(reply));
  }
  process.exit(0);
}

// The relay (relay.cjs) beside this script signs in and reports failures the same way.
module.exports = {
  Budget, Failure, TEXT, budgetSeconds, errorReply, openSftp, readOneRequest, readRequest, readWhole, remoteSha256,
  replyLine, sftpCall, signIn, withinBudget, write,
};

if (require.main === module) main().catch(() => process.exit(1));
