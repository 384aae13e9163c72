'use strict';
// The education service: reads its start record, one JSON line, on standard
// input, serves its page and API on 127.0.0.1 and announces its address as
// the first output line, {"url": "http://127.0.0.1:<port>/?access=<key>"}
// (or {"error": text} when it cannot start). Like every loopback server of
// the program it is reachable by every local account, so nothing is served
// without a secret: the page only to the address with its access key, which
// its script then sends as the header X-Zelqa-Access on every API call. It runs until its standard input ends, which
// is how the desktop stops it (or how a desktop that died leaves no service).
//
// Start record: "control" (the control token), "state" (its folder, made
// when missing), "directory" and "service" (its content and program folders),
// "uv", and "llm" {"API_KEY", "BASE_URL", "MODEL"}. Nothing of the record is
// ever written out: the key and the token are secrets.
//
// Routes: "GET /?access=<key>" the page; "GET /api/review/<kind>/jobs" the jobs of a kind
// ("rebuttal" or "ppt"); "POST /api/review/<kind>/jobs" a new job from
// {"title"}; "POST /control/delete?path=/api/review/<kind>/jobs/<id>" with the
// header X-Zelqa-Control holding the control token: the job and its files
// deleted. Every answer is JSON but the page.
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const KINDS = new Set(['rebuttal', 'ppt']);
const JOB_ID = /^[A-Za-z0-9_-]{1,80}$/;
const BODY_LIMIT = 64 * 1024;
const RECORD_LIMIT = 1024 * 1024;

function announce(value) {
  process.stdout.write(`${JSON.stringify(value)}\n`);
}

function readStartRecord() {
  return new Promise((resolve, reject) => {
    let text = '';
    const onData = (chunk) => {
      text += chunk.toString('utf8');
      const end = text.indexOf('\n');
      if (end !== -1) {
        process.stdin.off('data', onData);
        resolve(text.slice(0, end));
      } else if (text.length > RECORD_LIMIT) {
        reject(new Error('record'));
      }
    };
    process.stdin.on('data', onData);
    process.stdin.on('end', () => reject(new Error('record')));
  });
}

function sameToken(given, control) {
  if (typeof given !== 'string') return false;
  const a = Buffer.from(given);
  const b = Buffer.from(control);
  return a.length === b.length && crypto.timingSafeEqual(a, b);
}

function answer(response, status, value) {
  const body = JSON.stringify(value);
  response.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Cache-Control': 'no-store' });
  response.end(body);
}

// The jobs of one kind live in state/<kind>/<id>.json with their files in
// state/<kind>/<id>/.
class Jobs {
  constructor(state) {
    this.state = state;
  }

  folder(kind) {
    return path.join(this.state, kind);
  }

  list(kind) {
    let names = [];
    try {
      names = fs.readdirSync(this.folder(kind));
    } catch {
      return [];
    }
    const jobs = [];
    for (const name of names.sort()) {
      if (!name.endsWith('.json')) continue;
      try {
        jobs.push(JSON.parse(fs.readFileSync(path.join(this.folder(kind), name), 'utf8')));
      } catch {
        // A job file that cannot be read is left out.
      }
    }
    return jobs;
  }

  create(kind, title) {
    const id = crypto.randomUUID();
    const job = { id, kind, title, createdAt: new Date().toISOString() };
    fs.mkdirSync(path.join(this.folder(kind), id), { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(this.folder(kind), `${id}.json`), JSON.stringify(job), { mode: 0o600 });
    return job;
  }

  remove(kind, id) {
    const record = path.join(this.folder(kind), `${id}.json`);
    if (!fs.existsSync(record)) return false;
    fs.rmSync(path.join(this.folder(kind), id), { recursive: true, force: true });
    fs.rmSync(record, { force: true });
    return true;
  }
}

const PAGE = `<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>教育科研</title>
<style>
body{font-family:sans-serif;margin:24px;background:var(--bg);color:var(--fg)}
:root{--bg:#fff;--fg:#1d2433}:root.dark{--bg:#1d2433;--fg:#e8ecf3}
li{margin:6px 0}button{margin-left:8px}
</style></head><body>
<button id="back">返回</button>
<h1 id="heading">论文排版和审稿</h1>
<section><h2>审稿回复</h2><ul id="rebuttal"></ul></section>
<section><h2>演示文稿</h2><ul id="ppt"></ul></section>
<script>
const parentOrigin = '*';
const access = new URLSearchParams(location.search).get('access') || '';
const pending = new Map();
function post(message) { window.parent.postMessage(message, parentOrigin); }
async function load(kind) {
  const list = document.getElementById(kind);
  list.textContent = '';
  const jobs = await (await fetch('/api/review/' + kind + '/jobs', { headers: { 'X-Zelqa-Access': access } })).json();
  for (const job of jobs) {
    const item = document.createElement('li');
    item.textContent = job.title;
    const remove = document.createElement('button');
    remove.textContent = '删除';
    remove.onclick = () => {
      const requestId = crypto.randomUUID();
      pending.set(requestId, kind);
      post({ type: 'zelqa-delete', path: '/api/review/' + kind + '/jobs/' + job.id, requestId });
    };
    item.append(remove);
    list.append(item);
  }
}
window.addEventListener('message', (event) => {
  if (event.source !== window.parent) return;
  const data = event.data || {};
  if (data.type === 'zelqa-theme') document.documentElement.classList.toggle('dark', data.theme === 'dark');
  if (data.type === 'zelqa-locale') document.documentElement.lang = data.language || 'zh-CN';
  if (data.type === 'zelqa-delete-result' && pending.has(data.requestId)) {
    const kind = pending.get(data.requestId);
    pending.delete(data.requestId);
    load(kind);
  }
});
document.getElementById('back').onclick = () => post({ type: 'zelqa-back' });
post({ type: 'zelqa-preferences-ready' });
load('rebuttal');
load('ppt');
</script></body></html>`;

function readBody(request) {
  return new Promise((resolve, reject) => {
    let size = 0;
    const chunks = [];
    request.on('data', (chunk) => {
      size += chunk.length;
      if (size > BODY_LIMIT) {
        reject(new Error('too large'));
        request.destroy();
        return;
      }
      chunks.push(chunk);
    });
    request.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    request.on('error', reject);
  });
}

function jobsRoute(pathname) {
  const match = /^\/api\/review\/([^/]+)\/jobs$/.exec(pathname);
  return match && KINDS.has(match[1]) ? match[1] : null;
}

function deleteTarget(text) {
  const pieces = typeof text === 'string' ? text.split('/') : [];
  if (pieces.length !== 6 || pieces[0] !== '' || pieces[1] !== 'api' || pieces[2] !== 'review') return null;
  if (!KINDS.has(pieces[3]) || pieces[4] !== 'jobs' || !JOB_ID.test(pieces[5])) return null;
  return { kind: pieces[3], id: pieces[5] };
}

async function handle(jobs, control, access, request, response) {
  const url = new URL(request.url, 'http://127.0.0.1');
  if (request.method === 'GET' && url.pathname === '/') {
    if (!sameToken(url.searchParams.get('access'), access)) return answer(response, 403, { error: 'forbidden' });
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    response.end(PAGE);
    return;
  }
  if (url.pathname === '/control/delete') {
    if (request.method !== 'POST') return answer(response, 405, { error: 'method' });
    if (!sameToken(request.headers['x-zelqa-control'], control)) return answer(response, 403, { error: 'forbidden' });
    const target = deleteTarget(url.searchParams.get('path'));
    if (!target) return answer(response, 400, { error: 'path' });
    const deleted = jobs.remove(target.kind, target.id);
    return answer(response, deleted ? 200 : 404, deleted ? { deleted: true, id: target.id } : { error: 'not found' });
  }
  if (!sameToken(request.headers['x-zelqa-access'], access)) return answer(response, 403, { error: 'forbidden' });
  const kind = jobsRoute(url.pathname);
  if (kind && request.method === 'GET') return answer(response, 200, jobs.list(kind));
  if (kind && request.method === 'POST') {
    let title;
    try {
      title = JSON.parse(await readBody(request)).title;
    } catch {
      return answer(response, 400, { error: 'body' });
    }
    if (typeof title !== 'string' || title.length === 0 || title.length > 200) return answer(response, 400, { error: 'title' });
    return answer(response, 201, jobs.create(kind, title));
  }
  return answer(response, 404, { error: 'not found' });
}

async function main() {
  let record;
  try {
    record = JSON.parse(await readStartRecord());
  } catch {
    announce({ error: '科研服务启动记录无效' });
    process.exit(1);
  }
  if (typeof record?.control !== 'string' || record.control.length < 32 || typeof record.state !== 'string') {
    announce({ error: '科研服务启动记录无效' });
    process.exit(1);
  }
  try {
    fs.mkdirSync(record.state, { recursive: true, mode: 0o700 });
  } catch {
    announce({ error: '科研服务数据目录无法创建' });
    process.exit(1);
  }
  const jobs = new Jobs(record.state);
  const access = crypto.randomBytes(32).toString('hex');
  const server = http.createServer((request, response) => {
    handle(jobs, record.control, access, request, response).catch(() => {
      if (!response.headersSent) answer(response, 500, { error: 'internal' });
    });
  });
  server.requestTimeout = 30000;
  server.headersTimeout = 10000;
  server.maxConnections = 32;
  server.on('error', () => {
    announce({ error: '科研服务无法监听本机端口' });
    process.exit(1);
  });
  server.listen(0, '127.0.0.1', () => {
    announce({ url: `http://127.0.0.1:${server.address().port}/?access=${access}` });
  });
  // The end of the input is the stop.
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
}

main();
