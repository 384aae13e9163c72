// The shell's start, its address, its cookie and the requests it refuses.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  OWN_PLUGINS, PLUGIN, call, cookieOf, envelope, patchText, request, rpc, spawnShell, startShell,
  startWithCookie, waitFor,
} from './support.mjs';
import { HANG_MS, TEST_LIMIT as LIMIT } from '../testing/limits.mjs';


// Listening sockets on `port` from the kernel's tables, as "address:port" hex.
function listeners(port) {
  const found = [];
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try {
      text = readFileSync(table, 'utf8');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      const [, local, , state] = line.trim().split(/\s+/);
      if (state === '0A' && local && parseInt(local.split(':')[1], 16) === port) found.push(`${table}:${local}`);
    }
  }
  return found;
}

const PAGE_URL = /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{64}\/$/;

// Started as the desktop starts it, the shell announces one loopback URL on
// standard output and listens on 127.0.0.1 only.
test('announces its URL and listens on the loopback only', LIMIT, async (t) => {
  const shell = await startShell(t);
  assert.match(shell.url, PAGE_URL);
  const line = shell.stdout.toString().split('\n').find((each) => each.includes('http://127.0.0.1:'));
  assert.ok(line.endsWith(shell.url), line);
  const hexPort = shell.port.toString(16).toUpperCase().padStart(4, '0');
  assert.deepEqual(listeners(shell.port), [`/proc/net/tcp:0100007F:${hexPort}`]);
});

// The home comes from DSH_HOME: the plug-ins whose entry files exist are
// loaded from its patch file, the others are named in the log and skipped.
test('loads the existing plug-ins of its patch file and skips the others', LIMIT, async (t) => {
  const shell = await startShell(t, {
    patch: patchText([
      ...OWN_PLUGINS,
      ['kavrel-step-guard', PLUGIN('step-guard')],
      ['mcp-kavrel_ssh', '@rozodezi-ai/dsh-mcp-client'],
    ]),
  });
  const log = shell.stdout.toString();
  for (const id of ['zelqa-auth-guard', 'zelqa-auto-recovery']) assert.match(log, new RegExp(`loaded ${id}\\b`));
  for (const id of ['kavrel-step-guard', 'mcp-kavrel_ssh']) assert.match(log, new RegExp(`skipped ${id}: .* does not exist`));
  // The store opens once the shell has announced itself.
  assert.ok(await waitFor(shell, () => existsSync(join(shell.home, 'zelqa-recovery.sqlite'))),
    'the recovery plug-in keeps its store in the home');

  const bare = await startShell(t, { patch: null });
  assert.match(bare.stdout.toString(), /no patch file/);
  assert.doesNotMatch(bare.stdout.toString(), /\[plugins\] loaded/);
  assert.ok(!existsSync(join(bare.home, 'zelqa-recovery.sqlite')), 'no plug-in without a patch file');
});

// Without a home the shell refuses to start rather than write elsewhere.
test('refuses to start without DSH_HOME', LIMIT, async (t) => {
  const shell = spawnShell(t, { env: { DSH_HOME: undefined } });
  const { code } = await shell.exited;
  assert.equal(code, 2);
  assert.match(shell.stderr.toString(), /DSH_HOME is not set/);
  assert.doesNotMatch(shell.stdout.toString(), /http:\/\/127\.0\.0\.1:/);
});

// A GET of the URL hands out a host-only, HttpOnly, SameSite=Strict cookie
// named "dsh-auth-..."; an RPC without exactly that cookie answers 401.
test('the RPC needs the cookie that a GET of the URL sets', LIMIT, async (t) => {
  const shell = await startShell(t);
  const page = await request(shell.url);
  assert.equal(page.status, 200);
  const [setCookie] = page.headers['set-cookie'];
  assert.match(setCookie, /^dsh-auth-[^=;]+=[0-9a-f]{64}; /);
  const attributes = setCookie.split(';').slice(1).map((each) => each.trim());
  assert.ok(attributes.includes('HttpOnly'), setCookie);
  assert.ok(attributes.includes('SameSite=Strict'), setCookie);
  assert.ok(!attributes.some((each) => /^domain=/i.test(each)), setCookie);

  const cookie = await cookieOf(shell);
  const [name, value] = cookie.split('=');
  const rows = [
    ['no cookie', undefined, 401],
    ['a wrong value', `${name}=${'0'.repeat(64)}`, 401],
    ['a shorter value', `${name}=${value.slice(1)}`, 401],
    ['another name', `dsh-auth-other=${value}`, 401],
    ['the cookie among others', `theme=dark; ${cookie}; x=1`, 200],
    ['the cookie', cookie, 200],
  ];
  for (const [label, sent, status] of rows) {
    const answer = await rpc(shell, 'session/list', {}, { cookie: sent, key: '_request' });
    assert.equal(answer.status, status, label);
    if (status === 401) assert.deepEqual(answer.body, { result: { ok: false, error: 'unauthorized' } }, label);
  }
});

// The page, and with it the cookie, is only at the announced address: a
// random path, new at every start, that neither the command line nor the
// environment of the shell shows. Any other address gets no cookie.
test('hands out the cookie only at the announced address', LIMIT, async (t) => {
  const shell = await startShell(t);
  const path = new URL(shell.url).pathname;
  const token = path.slice(1, -1);
  const other = token.replace(/^./, (c) => (c === '0' ? '1' : '0'));
  const rows = [
    ['the announced address', 'GET', path, 200, true],
    ['with a query', 'GET', `${path}?lang=en`, 200, true],
    ['the root', 'GET', '/', 404, false],
    ['without the last slash', 'GET', `/${token}`, 404, false],
    ['below it', 'GET', `${path}index.html`, 404, false],
    ['in capitals', 'GET', `/${token.toUpperCase()}/`, 404, false],
    ['one character changed', 'GET', `/${other}/`, 404, false],
    ['shorter', 'GET', `/${token.slice(1)}/`, 404, false],
    ['a file of the page', 'GET', '/assets/app.js', 200, false],
    ['an RPC address', 'GET', '/api/session/list', 401, false],
    ['POST to the address', 'POST', path, 404, false],
  ];
  for (const [label, method, sent, status, cookie] of rows) {
    const answer = await request(`${shell.origin}${sent}`, { method });
    assert.equal(answer.status, status, label);
    const given = (answer.headers['set-cookie'] ?? []).some((each) => each.startsWith('dsh-auth-'));
    assert.equal(given, cookie, label);
  }
  const page = await request(shell.url);
  assert.equal(page.headers['referrer-policy'], 'same-origin');

  for (const file of ['cmdline', 'environ']) {
    assert.ok(!readFileSync(`/proc/${shell.child.pid}/${file}`, 'latin1').includes(token), file);
  }
  const again = await startShell(t);
  assert.match(again.url, PAGE_URL);
  assert.notEqual(new URL(again.url).pathname, path);
});

// What another local account can do with the shell's port: it asks for the
// page at the root with the right Host and for a made-up address, and
// creates a project and a conversation with whatever cookie it got. It gets
// no cookie, every RPC is refused, nothing changes, and the shell's command
// line does not show it the address.
test('another local account gets no cookie and no RPC', LIMIT, async (t) => {
  const facts = process.env.ZELQA_SSH_FACTS;
  assert.ok(facts, 'ZELQA_SSH_FACTS must name the test accounts of the SSH fixture');
  const { user } = JSON.parse(readFileSync(facts, 'utf8')).accounts[0];
  const shell = await startShell(t);
  const token = new URL(shell.url).pathname.slice(1, -1);

  const script = `
    const { request } = require('node:http');
    const { readFileSync } = require('node:fs');
    const [port, pid] = process.argv.slice(1);
    const host = '127.0.0.1:' + port;
    const ask = (method, path, headers, body) => new Promise((resolve, reject) => {
      const outgoing = request({ host: '127.0.0.1', port, method, path, headers: { Host: host, ...headers }, timeout: ${HANG_MS} },
        (response) => { response.resume(); response.on('end', () => resolve({ status: response.statusCode, cookies: response.headers['set-cookie'] ?? [] })); });
      outgoing.on('timeout', () => outgoing.destroy(new Error('timed out')));
      outgoing.on('error', reject);
      outgoing.end(body);
    });
    const envelope = (method, args) => JSON.stringify({ type: 'client-request', rpcId: 'r-' + method, method, payload: { args } });
    const readable = (file) => { try { return readFileSync(file, 'latin1'); } catch { return null; } };
    (async () => {
      const root = await ask('GET', '/', {});
      const guessed = await ask('GET', '/' + '0'.repeat(64) + '/', {});
      const cookie = [...root.cookies, ...guessed.cookies].map((each) => each.split(';')[0]).join('; ');
      const post = (method, args) => ask('POST', '/api/' + method, { 'Content-Type': 'application/json', ...(cookie ? { Cookie: cookie } : {}) }, envelope(method, args));
      const project = await post('workspace/create', { request: { path: '/tmp' } });
      const conversation = await post('session/create', { request: {} });
      const list = await post('session/list', { _request: {} });
      process.stdout.write(JSON.stringify({
        uid: process.getuid(), root, guessed, cookie, project: project.status, conversation: conversation.status,
        list: list.status, cmdline: readable('/proc/' + pid + '/cmdline'), environ: readable('/proc/' + pid + '/environ'),
      }));
    })().catch((error) => { process.stderr.write(String(error)); process.exit(1); });
  `;
  const output = await new Promise((resolve, reject) => {
    execFile('runuser', ['-u', user, '--', process.execPath, '-e', script, String(shell.port), String(shell.child.pid)],
      { cwd: '/', timeout: HANG_MS }, (error, stdout, stderr) => (error ? reject(new Error(`${error.message}\n${stderr}`)) : resolve(stdout)));
  });
  const seen = JSON.parse(output);
  assert.notEqual(seen.uid, process.getuid());
  assert.deepEqual(seen.root, { status: 404, cookies: [] });
  assert.deepEqual(seen.guessed, { status: 404, cookies: [] });
  assert.equal(seen.cookie, '');
  assert.deepEqual([seen.project, seen.conversation, seen.list], [401, 401, 401]);
  assert.ok(seen.cmdline !== null && !seen.cmdline.includes(token), 'the command line is readable but holds no address');
  assert.equal(seen.environ, null, 'the environment is not readable');

  // Nothing was created; the desktop's road, the announced address, works.
  shell.cookie = await cookieOf(shell);
  assert.deepEqual(await call(shell, 'workspace/list', {}), { items: [], archivedSessionIds: [] });
  assert.deepEqual(await call(shell, 'session/list', {}, '_request'), { items: [] });
});

// Requests addressed to another host name or coming from another origin are
// refused before anything else, also with a good cookie, and change nothing.
test('refuses requests whose Host or Origin is not its own address', LIMIT, async (t) => {
  const shell = await startWithCookie(t);
  const own = `127.0.0.1:${shell.port}`;
  const rows = [
    ['own address', { Host: own }, 200],
    ['own origin', { Host: own, Origin: `http://${own}` }, 200],
    ['localhost', { Host: `localhost:${shell.port}` }, 403],
    ['another port', { Host: `127.0.0.1:${shell.port + 1}` }, 403],
    ['a rebinding name', { Host: `evil.example:${shell.port}` }, 403],
    ['no port', { Host: '127.0.0.1' }, 403],
    ['a foreign origin', { Host: own, Origin: 'http://evil.example' }, 403],
    ['a null origin', { Host: own, Origin: 'null' }, 403],
    ['localhost origin', { Host: own, Origin: `http://localhost:${shell.port}` }, 403],
  ];
  for (const [label, headers, status] of rows) {
    const page = await request(shell.url, { headers });
    assert.equal(page.status, status, `GET, ${label}`);
    if (status === 403) assert.equal(page.headers['set-cookie'], undefined, label);
    const created = await rpc(shell, 'workspace/create', { path: shell.workspace }, { headers });
    assert.equal(created.status, status, `RPC, ${label}`);
  }
  const state = JSON.parse(readFileSync(join(shell.home, 'storages', 'workspace.json'), 'utf8'));
  assert.equal(Object.keys(state.tables.workspaces).length, 1, 'only the allowed requests reached the store');
});

// A body that is not the envelope for the addressed method is refused.
test('refuses malformed envelopes and unknown methods', LIMIT, async (t) => {
  const shell = await startWithCookie(t);
  const post = (path, body) => request(`${shell.origin}/api/${path}`, {
    method: 'POST', headers: { Cookie: shell.cookie, 'Content-Type': 'application/json' }, body,
  });
  const good = JSON.parse(envelope('session/list', {}, '_request'));
  const rows = [
    ['not JSON', 'session/list', '{', 400],
    ['wrong type', 'session/list', JSON.stringify({ ...good, type: 'server-request' }), 400],
    ['no rpcId', 'session/list', JSON.stringify({ ...good, rpcId: undefined }), 400],
    ['method of another address', 'session/create', JSON.stringify(good), 400],
    ['two arguments', 'session/list', JSON.stringify({ ...good, payload: { args: { request: {}, _request: {} } } }), 400],
    ['no payload', 'session/list', JSON.stringify({ ...good, payload: undefined }), 400],
    ['unknown method', 'session/delete', envelope('session/delete', {}), 404],
    ['too large', 'session/list', JSON.stringify({ ...good, pad: 'x'.repeat(9 * 1024 * 1024) }), 413],
  ];
  for (const [label, path, body, status] of rows) {
    const answer = await post(path, body);
    assert.equal(answer.status, status, label);
    const parsed = JSON.parse(answer.body.toString());
    assert.equal(parsed.result.ok, false, label);
    assert.equal(typeof parsed.result.error, 'string', label);
  }
  assert.deepEqual(await call(shell, 'session/list', {}, '_request'), { items: [] });
});

// Without a signed-in account the real account check refuses, so the guard
// writes nothing, and a guard file left from an earlier start is removed.
test('the guard writes nothing when the account check fails', LIMIT, async (t) => {
  const shell = spawnShell(t);
  writeFileSync(shell.env.ZELQA_AUTH_GUARD_FILE, shell.env.ZELQA_AUTH_GUARD_NONCE);
  assert.ok(await waitFor(shell, (s) => /http:\/\/127\.0\.0\.1:\d/.test(s.stdout.toString())));
  assert.match(shell.stdout.toString(), /account check refused: auth_[a-z_]+/);
  assert.ok(!existsSync(shell.env.ZELQA_AUTH_GUARD_FILE));
});
