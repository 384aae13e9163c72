// The shell's HTTP face on the loopback: the page (which hands out the
// session cookie) and its files, the RPC "POST /api/<method>", the page's
// event stream and the conversation export.
// Only requests addressed to this very address are served, so a web page of
// another origin cannot reach it through a browser (DNS rebinding, forms).
// Every local account can reach the port, so the page, and with it the
// cookie, is served only at a random path that this process tells nobody but
// its parent, through the announcement on its output.
import { createServer } from 'node:http';
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { RpcError } from './rpc_error.js';
import { tokenMatches } from './management.js';

const BODY_LIMIT = 8 * 1024 * 1024;
const HOST = '127.0.0.1';

const WEB = new URL('../web/', import.meta.url);
// The page's own files; nothing else is served from the folder.
const ASSETS = {
  'app.js': 'text/javascript; charset=utf-8',
  'markdown.js': 'text/javascript; charset=utf-8',
  'native_texts.js': 'text/javascript; charset=utf-8',
  'app.css': 'text/css; charset=utf-8',
};
const THEMES = new Set(['light', 'dark']);

function escapeAttribute(text) {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// The page in the locale and theme of the settings file as it is now.
function pageText(settings) {
  const locale = settings?.locale?.preference;
  const theme = settings?.['ui-theme']?.preference;
  const template = readFileSync(fileURLToPath(new URL('index.html', WEB)), 'utf8');
  return template
    .replace('{{lang}}', locale === 'en' || locale === 'zh' ? locale : '')
    .replace('{{theme}}', escapeAttribute(THEMES.has(theme) ? theme : 'system'));
}

export class WebServer {
  constructor({ store, methods, switches, log, events, settings }) {
    this.store = store;
    this.methods = methods;
    this.log = log;
    this.events = events;
    this.settings = settings;
    this.failNextRpc = switches.has('rpc-401');
    this.cookieValue = randomBytes(32).toString('hex');
    this.pagePath = `/${randomBytes(32).toString('hex')}/`;
    this.server = createServer((request, response) => {
      this.#handle(request, response).catch((error) => {
        this.log(`[web] ${request.method} ${request.url}: ${error.stack ?? error}`);
        if (!response.headersSent) sendJson(response, 500, { result: { ok: false, error: 'internal error' } });
        else response.destroy();
      });
    });
  }

  listen(port) {
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, HOST, () => {
        this.port = this.server.address().port;
        this.cookieName = `dsh-auth-${this.port}`;
        resolve(this.port);
      });
    });
  }

  get url() {
    return `http://${HOST}:${this.port}${this.pagePath}`;
  }

  async #handle(request, response) {
    const own = `${HOST}:${this.port}`;
    const origin = request.headers.origin;
    if (request.headers.host !== own || (origin !== undefined && origin !== `http://${own}`)) {
      sendJson(response, 403, { result: { ok: false, error: 'forbidden' } });
      return;
    }
    const url = new URL(request.url, `http://${own}`);
    if (request.method === 'GET' && tokenMatches(this.pagePath, url.pathname)) {
      // Host-only, not for scripts, and never sent on requests that other
      // sites start.
      response.setHeader('Set-Cookie', `${this.cookieName}=${this.cookieValue}; Path=/; HttpOnly; SameSite=Strict`);
      // The page's address is a secret: no request it makes may carry it away.
      response.writeHead(200, {
        'Content-Type': 'text/html; charset=utf-8',
        'Cache-Control': 'no-store',
        'Referrer-Policy': 'same-origin',
      });
      response.end(pageText(this.settings()));
      return;
    }
    if (request.method === 'GET' && url.pathname.startsWith('/assets/')) {
      const name = url.pathname.slice('/assets/'.length);
      if (!Object.hasOwn(ASSETS, name)) {
        sendJson(response, 404, { error: 'not found' });
        return;
      }
      response.writeHead(200, { 'Content-Type': ASSETS[name], 'Cache-Control': 'no-store' });
      response.end(readFileSync(fileURLToPath(new URL(name, WEB))));
      return;
    }
    if (!url.pathname.startsWith('/api/')) {
      sendJson(response, 404, { error: 'not found' });
      return;
    }
    if (!this.#hasCookie(request)) {
      sendJson(response, 401, { result: { ok: false, error: 'unauthorized' } });
      return;
    }
    const method = url.pathname.slice('/api/'.length);
    if (request.method === 'GET' && method === 'session.export') {
      await this.#export(url, response);
      return;
    }
    if (request.method === 'GET' && method === 'events') {
      this.events.attach(response);
      return;
    }
    if (request.method !== 'POST') {
      sendJson(response, 405, { result: { ok: false, error: 'method not allowed' } });
      return;
    }
    await this.#rpc(method, request, response);
  }

  #hasCookie(request) {
    for (const part of (request.headers.cookie ?? '').split(';')) {
      const equals = part.indexOf('=');
      if (equals < 0) continue;
      if (part.slice(0, equals).trim() === this.cookieName && tokenMatches(this.cookieValue, part.slice(equals + 1).trim())) {
        return true;
      }
    }
    return false;
  }

  async #rpc(method, request, response) {
    const body = await readBody(request, BODY_LIMIT);
    if (body === undefined) {
      sendJson(response, 413, { result: { ok: false, error: 'request too large' } });
      return;
    }
    if (this.failNextRpc) {
      this.failNextRpc = false;
      sendJson(response, 401, { result: { ok: false, error: 'unauthorized' } });
      return;
    }
    const args = envelopeArgs(body, method);
    if (typeof args === 'string') {
      sendJson(response, 400, { result: { ok: false, error: args } });
      return;
    }
    const handler = this.methods.get(method);
    if (!handler) {
      sendJson(response, 404, { result: { ok: false, error: `unknown method ${method}` } });
      return;
    }
    try {
      const value = await handler(args);
      sendJson(response, 200, { result: { ok: true, value: value ?? null } });
    } catch (error) {
      if (!(error instanceof RpcError)) throw error;
      sendJson(response, 200, { result: { ok: false, error: error.message } });
    }
  }

  async #export(url, response) {
    const session = this.store.session(url.searchParams.get('sessionId'));
    if (!session) {
      sendJson(response, 404, { error: 'unknown conversation' });
      return;
    }
    // The zip writer is loaded by the first export, not by every start.
    const { exportZip } = await import('./session_export.js');
    const zip = exportZip(this.store, session, url.searchParams.get('includeDescendants') === 'true');
    response.writeHead(200, {
      'Content-Type': 'application/zip',
      'Content-Disposition': `attachment; filename="${session.sessionId}.zip"`,
      'Cache-Control': 'no-store',
    });
    zip.pipe(response);
  }
}

// The `args` member of a well-formed envelope for `method`, or what is wrong.
function envelopeArgs(body, method) {
  let envelope;
  try {
    envelope = JSON.parse(body);
  } catch {
    return 'body is not JSON';
  }
  if (typeof envelope !== 'object' || envelope === null) return 'envelope must be an object';
  if (envelope.type !== 'client-request') return 'type must be "client-request"';
  if (typeof envelope.rpcId !== 'string' || envelope.rpcId === '') return 'rpcId must be a text';
  if (envelope.method !== method) return 'method does not match the address';
  const args = envelope.payload?.args;
  if (typeof args !== 'object' || args === null || Array.isArray(args) || Object.keys(args).length !== 1) {
    return 'payload.args must hold one member';
  }
  return args;
}

function readBody(request, limit) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    // Past the limit the rest is read and dropped, so the refusal can still
    // be answered on the same connection.
    request.on('data', (chunk) => {
      size += chunk.length;
      if (size <= limit) chunks.push(chunk);
    });
    request.on('end', () => resolve(size > limit ? undefined : Buffer.concat(chunks).toString('utf8')));
    request.on('error', reject);
  });
}

function sendJson(response, status, value) {
  const text = JSON.stringify(value);
  response.writeHead(status, {
    'Content-Type': 'application/json; charset=utf-8',
    'Content-Length': Buffer.byteLength(text),
    'Cache-Control': 'no-store',
  });
  response.end(text);
}
