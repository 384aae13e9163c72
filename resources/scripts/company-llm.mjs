// The company-model bridge: a loopback chat-completions endpoint in the form
// of the OpenAI API, through which the desktop program and the agent reach the
// company model. It forwards each request to the hub's model service with the
// signed-in account's session, which it learns from the program itself.
//
// Standard input: one start record (JSON line) with `accountHome`,
// `appVersion`, `executable`, `key` and `root`.
// Standard output: the port line {"port": N} first; then one line
// {"event":"balance_required","source":...} each time the hub reports an
// exhausted balance. Nothing else is written there.
import http from 'node:http';
import https from 'node:https';
import readline from 'node:readline';
import { execFile } from 'node:child_process';
import { timingSafeEqual } from 'node:crypto';
import { pipeline } from 'node:stream';

// The largest request body the bridge takes; "/modes" tells callers.
const MAX_REQUEST_BYTES = 8 * 1024 * 1024;
// The largest refusal body of the hub that is read to pass its error on.
const MAX_REFUSAL_BYTES = 1024 * 1024;
const HUB_MODELS_PATH = '/api/llm/models';
const HUB_CHAT_PATH = '/api/llm/chat/completions';
// A caller marks a request as one of the agent's turns with this header and
// the value "chat"; a hub refusal for want of funds then names that source.
const SOURCE_HEADER = 'x-zelqa-source';
const SESSION_TIMEOUT_MS = 60_000;

const agents = {
  'http:': new http.Agent({ keepAlive: true }),
  'https:': new https.Agent({ keepAlive: true }),
};

function readStartRecord() {
  return new Promise((resolve) => {
    const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
    let done = false;
    lines.once('line', (line) => {
      done = true;
      lines.close();
      try {
        resolve(JSON.parse(line));
      } catch {
        resolve(null);
      }
    });
    lines.once('close', () => {
      if (!done) resolve(null);
    });
  });
}

function validRecord(record) {
  if (record === null || typeof record !== 'object' || Array.isArray(record)) return false;
  return ['accountHome', 'executable', 'key', 'root'].every(
    (name) => typeof record[name] === 'string' && record[name].length > 0,
  );
}

function sendJson(res, status, body) {
  if (res.headersSent) {
    res.destroy();
    return;
  }
  const text = JSON.stringify(body);
  res.writeHead(status, {
    'content-type': 'application/json; charset=utf-8',
    'content-length': Buffer.byteLength(text),
  });
  res.end(text);
}

function sendError(res, status, code, message) {
  sendJson(res, status, { error: { message, code } });
}

// Reads a stream whole, or null when it is longer than `limit` bytes.
function readBody(stream, limit) {
  return new Promise((resolve, reject) => {
    const parts = [];
    let size = 0;
    let over = false;
    stream.on('data', (part) => {
      if (over) return;
      size += part.length;
      if (size > limit) {
        over = true;
        parts.length = 0;
        return;
      }
      parts.push(part);
    });
    stream.on('end', () => resolve(over ? null : Buffer.concat(parts)));
    stream.on('error', reject);
  });
}

// The path of a request target, dot segments resolved. The target is always
// a path here: "//host/..." names no other host, and a target that is no
// path at all has none.
function pathOf(target) {
  try {
    return new URL(`http://127.0.0.1${target ?? '/'}`).pathname;
  } catch {
    return '';
  }
}

function parseJson(bytes) {
  try {
    return JSON.parse(bytes.toString('utf8'));
  } catch {
    return undefined;
  }
}

class Bridge {
  constructor(record) {
    this.record = record;
    this.expected = Buffer.from(`Bearer ${record.key}`, 'utf8');
    this.session = null; // {hub, token}
    this.pendingSession = null;
  }

  authorized(header) {
    if (typeof header !== 'string') return false;
    const given = Buffer.from(header, 'utf8');
    return given.length === this.expected.length && timingSafeEqual(given, this.expected);
  }

  // The session of the signed-in account from "--company-llm-session": either
  // {session} or {refusal} with the mode's status, code and message. Callers
  // that arrive while one run is under way share it.
  loadSession() {
    if (this.pendingSession) return this.pendingSession;
    this.pendingSession = new Promise((resolve) => {
      const env = { ...process.env, KAVREL_HOME: this.record.root, ZELQA_ACCOUNT_HOME: this.record.accountHome };
      execFile(
        this.record.executable,
        ['--company-llm-session'],
        { env, timeout: SESSION_TIMEOUT_MS, maxBuffer: 1024 * 1024, windowsHide: true },
        (_error, stdout) => {
          this.pendingSession = null;
          const line = parseJson(Buffer.from(String(stdout).split('\n')[0] ?? ''));
          if (line && typeof line.hub === 'string' && typeof line.token === 'string') {
            this.session = { hub: line.hub.replace(/\/+$/, ''), token: line.token };
            resolve({ session: this.session });
          } else if (line && line.ok === false && line.error && typeof line.error === 'object') {
            const { status, code, message } = line.error;
            resolve({
              refusal: {
                status: Number.isInteger(status) && status >= 400 && status <= 599 ? status : 401,
                code: typeof code === 'string' ? code : 'auth_session_expired',
                message: typeof message === 'string' ? message : '登录已过期，请重新登录',
              },
            });
          } else {
            resolve({ refusal: { status: 502, code: 'session_unavailable', message: '无法读取登录状态，请重试' } });
          }
        },
      );
    });
    return this.pendingSession;
  }

  async currentSession() {
    return this.session ? { session: this.session } : this.loadSession();
  }

  // One request to the hub; resolves with the response (its body unread).
  send(session, method, path, body) {
    return new Promise((resolve, reject) => {
      const url = new URL(path, `${session.hub}/`);
      const transport = url.protocol === 'https:' ? https : http;
      const headers = { authorization: `Bearer ${session.token}`, accept: 'application/json, text/event-stream' };
      if (body) {
        headers['content-type'] = 'application/json';
        headers['content-length'] = body.length;
      }
      const request = transport.request(url, { method, headers, agent: agents[url.protocol] }, resolve);
      request.on('error', reject);
      request.end(body);
    });
  }

  // Sends with the current session; after a 401 of the hub the session is
  // fetched anew and the request repeated once. Resolves with {response} or
  // {refusal}.
  async forward(method, path, body) {
    let current = await this.currentSession();
    if (current.refusal) return current;
    let response = await this.send(current.session, method, path, body);
    if (response.statusCode !== 401) return { response };
    response.resume();
    if (this.session === current.session) this.session = null;
    current = await this.currentSession();
    if (current.refusal) return current;
    response = await this.send(current.session, method, path, body);
    return { response };
  }

  // Passes a refusal of the hub on with its status, message and code.
  async refuse(res, response, source) {
    const bytes = await readBody(response, MAX_REFUSAL_BYTES).catch(() => null);
    const parsed = bytes ? parseJson(bytes) : undefined;
    const error = parsed && typeof parsed.error === 'object' && parsed.error !== null ? parsed.error : {};
    const code = typeof error.code === 'string' ? error.code : `http_${response.statusCode}`;
    if (response.statusCode === 402 || code === 'BALANCE_INSUFFICIENT') {
      const event = { event: 'balance_required' };
      if (source !== undefined) event.source = source;
      process.stdout.write(`${JSON.stringify(event)}\n`);
    }
    // The hub's own message only: a caller tells a refusal without one apart.
    sendJson(res, response.statusCode, { error: typeof error.message === 'string' ? { message: error.message, code } : { code } });
  }

  async modes(res) {
    const outcome = await this.forward('GET', HUB_MODELS_PATH);
    if (outcome.refusal) return sendError(res, outcome.refusal.status, outcome.refusal.code, outcome.refusal.message);
    const { response } = outcome;
    if (response.statusCode < 200 || response.statusCode > 299) return this.refuse(res, response, undefined);
    const bytes = await readBody(response, MAX_REFUSAL_BYTES);
    const list = bytes ? parseJson(bytes) : undefined;
    const models = list && Array.isArray(list.models) ? list.models : [];
    const model = models.find((entry) => entry && typeof entry === 'object' && entry.enabled !== false);
    if (!model) return sendError(res, 403, 'model_unavailable', '当前账号没有可用的对话模型');
    sendJson(res, 200, {
      model: model.id,
      contextWindow: model.context_window,
      maxOutputTokens: model.max_output_tokens,
      maxRequestBytes: MAX_REQUEST_BYTES,
      inputModalities: model.input_modalities,
      levels: model.reasoning_levels,
      default: model.default_reasoning,
    });
  }

  async chat(req, res) {
    const body = await readBody(req, MAX_REQUEST_BYTES);
    if (body === null) return sendError(res, 413, 'request_too_large', '请求内容过长');
    const parsed = parseJson(body);
    if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) {
      return sendError(res, 400, 'invalid_request', '请求格式无效');
    }
    const marker = req.headers[SOURCE_HEADER];
    const source = typeof marker === 'string' ? marker : undefined;
    const outcome = await this.forward('POST', HUB_CHAT_PATH, body);
    if (outcome.refusal) return sendError(res, outcome.refusal.status, outcome.refusal.code, outcome.refusal.message);
    const { response } = outcome;
    if (response.statusCode < 200 || response.statusCode > 299) return this.refuse(res, response, source);
    res.writeHead(response.statusCode, {
      'content-type': response.headers['content-type'] ?? 'application/json',
      'cache-control': 'no-cache',
    });
    res.flushHeaders();
    // A stream the hub breaks off is broken off here too, so that the caller
    // never takes a partial answer for a whole one.
    pipeline(response, res, (error) => {
      if (error) res.destroy();
    });
  }

  async handle(req, res) {
    if (!this.authorized(req.headers.authorization)) {
      req.resume();
      return sendError(res, 401, 'unauthorized', '对话连接凭据无效');
    }
    const path = pathOf(req.url);
    if (path === '/v1/modes' && req.method === 'GET') return this.modes(res);
    if (path === '/v1/chat/completions' && req.method === 'POST') return this.chat(req, res);
    req.resume();
    return sendError(res, 404, 'not_found', '不支持此请求');
  }
}

const record = await readStartRecord();
if (!validRecord(record)) {
  process.stderr.write('company-llm: the start record is missing or incomplete\n');
  process.exit(1);
}
const bridge = new Bridge(record);
const server = http.createServer((req, res) => {
  bridge.handle(req, res).catch(() => sendError(res, 502, 'upstream_unavailable', '模型服务暂不可用，请稍后重试'));
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${JSON.stringify({ port: server.address().port })}\n`);
  // The first caller (the agent's launch asks "/modes" at once) needs the
  // session: its lookup starts now rather than with that request. A refusal
  // is not kept, so the request then asks again.
  bridge.loadSession();
});
