// The company-model bridge's readers, whatever they are given: the start
// record on its standard input, and the requests on its port. A start record
// that is not whole ends the bridge before it serves; a request without the
// bearer is a 401 on any route; with it, an unknown route is a 404 and a chat
// body that is no JSON object a 400, answered before the account's session
// is ever looked for; a body over the limit is a 413.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { join } from 'node:path';
import { request as httpRequest } from 'node:http';
import { createInterface } from 'node:readline';
import fc from 'fast-check';
import { MODULES, tempFolder } from './support.mjs';
import { HANG_MS, TEST_LIMIT as LIMIT } from '../testing/limits.mjs';

// The bridge as the build installed it beside the executable.
const BRIDGE = join(MODULES, '..', '..', 'scripts', 'company-llm.mjs');
const MAX_REQUEST_BYTES = 8 * 1024 * 1024;
const FIELDS = ['accountHome', 'executable', 'key', 'root'];

// Runs the bridge on one input; answers its exit and what it printed, or,
// once it printed a line, that line (and ends it).
function runBridge(input) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [BRIDGE], { stdio: ['pipe', 'pipe', 'pipe'] });
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error('the bridge neither printed nor ended'));
    }, HANG_MS);
    let line;
    let stderr = '';
    child.stderr.on('data', (part) => { stderr += part; });
    createInterface({ input: child.stdout }).once('line', (text) => {
      line = text;
      child.kill('SIGKILL');
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      resolve({ code, line, stderr });
    });
    child.stdin.on('error', () => {});
    child.stdin.end(input);
  });
}

const validRecord = (value) => value !== null && typeof value === 'object' && !Array.isArray(value)
  && FIELDS.every((name) => typeof value[name] === 'string' && value[name].length > 0);

const lineText = fc.string({ unit: 'binary' }).filter((text) => !/[\n\r]/.test(text));
const wholeRecord = fc.record({
  accountHome: fc.string({ minLength: 1 }),
  executable: fc.string({ minLength: 1 }),
  key: fc.string({ minLength: 1 }),
  root: fc.string({ minLength: 1 }),
  appVersion: fc.jsonValue({ maxDepth: 1 }),
});
const brokenRecord = fc.oneof(
  lineText,
  fc.jsonValue({ maxDepth: 2 }).map((value) => JSON.stringify(value)),
  fc.tuple(wholeRecord, fc.constantFrom(...FIELDS), fc.jsonValue({ maxDepth: 1 }))
    .map(([record, name, value]) => JSON.stringify({ ...record, [name]: value })),
  wholeRecord.map((record) => JSON.stringify(record).slice(0, -1)),
).filter((text) => {
  try {
    return !validRecord(JSON.parse(text));
  } catch {
    return true;
  }
});

test('a start record that is not whole ends the bridge before it serves', LIMIT, async () => {
  await fc.assert(
    fc.asyncProperty(brokenRecord, fc.boolean(), async (text, newline) => {
      const { code, line, stderr } = await runBridge(newline ? `${text}\n` : text);
      assert.equal(line, undefined, 'no port line');
      assert.equal(code, 1);
      assert.match(stderr, /start record/);
    }),
    { numRuns: 40 },
  );
});

test('a whole start record, with anything after it, gives the port line', LIMIT, async () => {
  await fc.assert(
    fc.asyncProperty(wholeRecord, fc.string({ unit: 'binary' }), async (record, rest) => {
      const { line } = await runBridge(`${JSON.stringify(record)}\n${rest}`);
      const port = JSON.parse(line);
      assert.deepEqual(Object.keys(port), ['port']);
      assert.ok(Number.isInteger(port.port) && port.port > 0);
    }),
    { numRuns: 20 },
  );
});

// One bridge for the request properties; its session program does not
// exist, so a request that went looking for the session would be answered
// 502, which no property below allows.
async function startBridge(t) {
  const folder = tempFolder(t);
  const key = randomUUID();
  const child = spawn(process.execPath, [BRIDGE], { stdio: ['pipe', 'pipe', 'ignore'] });
  t.after(() => child.kill('SIGKILL'));
  child.stdin.end(`${JSON.stringify({ accountHome: folder, appVersion: '2.0.1', executable: join(folder, 'no-such-program'), key, root: folder })}\n`);
  const line = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the bridge did not announce its port')), HANG_MS);
    createInterface({ input: child.stdout }).once('line', (text) => {
      clearTimeout(timer);
      resolve(text);
    });
  });
  return { port: JSON.parse(line).port, key };
}

function send(bridge, { method, path, authorization, body }) {
  return new Promise((resolve, reject) => {
    const headers = {};
    if (authorization !== undefined) headers.authorization = authorization;
    if (body !== undefined) headers['content-length'] = Buffer.byteLength(body);
    const outgoing = httpRequest({ host: '127.0.0.1', port: bridge.port, method, path, headers, timeout: HANG_MS, agent: false }, (response) => {
      const parts = [];
      response.on('data', (part) => parts.push(part));
      response.on('end', () => resolve({ status: response.statusCode, body: Buffer.concat(parts).toString('utf8') }));
    });
    outgoing.on('timeout', () => outgoing.destroy(new Error('request timed out')));
    outgoing.on('error', reject);
    outgoing.end(body);
  });
}

const METHODS = ['GET', 'POST', 'PUT', 'DELETE', 'PATCH', 'OPTIONS'];
const ROUTES = ['/v1/modes', '/v1/chat/completions'];
const path = fc.oneof(
  fc.constantFrom(...ROUTES, '/', '/v1', '/v1/', '/v1/modes/', '/v1//modes', '/V1/modes', '/v1/chat/completions/x', '//', '//127.0.0.1/v1/modes', '//x/v1/chat/completions'),
  fc.array(fc.string(), { maxLength: 4 }).map((parts) => `/${parts.map(encodeURIComponent).join('/')}`),
).chain((base) => fc.oneof(fc.constant(base), fc.string().map((query) => `${base}?${encodeURIComponent(query)}`)));
// Header values Node will send: visible ASCII and spaces, no line breaks.
const headerText = fc.string({ unit: fc.integer({ min: 0x20, max: 0x7e }).map((code) => String.fromCharCode(code)) });

test('without the bearer every route is refused with 401', LIMIT, async (t) => {
  const bridge = await startBridge(t);
  const authorization = fc.oneof(
    fc.constant(undefined),
    headerText,
    headerText.map((text) => `Bearer ${text}`),
    // (Spaces around a header's value are not part of it in HTTP.)
    fc.constantFrom(`bearer ${bridge.key}`, `Bearer  ${bridge.key}`, bridge.key, `Bearer ${bridge.key.toUpperCase()}`, `Bearer ${bridge.key}x`),
    fc.integer({ min: 0, max: bridge.key.length - 1 }).map((cut) => `Bearer ${bridge.key.slice(0, cut)}`),
  );
  await fc.assert(
    fc.asyncProperty(fc.constantFrom(...METHODS), path, authorization, fc.option(fc.string()), async (method, target, header, body) => {
      const answer = await send(bridge, { method, path: target, authorization: header, body: body ?? undefined });
      assert.equal(answer.status, 401, `${method} ${target} with ${header}: ${answer.body}`);
      assert.equal(JSON.parse(answer.body).error.code, 'unauthorized');
    }),
    { numRuns: 300 },
  );
});

test('with the bearer, other routes are 404 and chat bodies that are no object 400', LIMIT, async (t) => {
  const bridge = await startBridge(t);
  const authorization = `Bearer ${bridge.key}`;
  const elsewhere = fc.tuple(fc.constantFrom(...METHODS), path)
    .filter(([method, target]) => {
      const { pathname } = new URL(`http://127.0.0.1${target}`);
      return !((pathname === ROUTES[0] && method === 'GET') || (pathname === ROUTES[1] && method === 'POST'));
    });
  await fc.assert(
    fc.asyncProperty(elsewhere, async ([method, target]) => {
      const answer = await send(bridge, { method, path: target, authorization });
      assert.equal(answer.status, 404, `${method} ${target}: ${answer.body}`);
    }),
    { numRuns: 200 },
  );
  const noObject = fc.oneof(
    fc.string({ unit: 'binary' }),
    fc.jsonValue({ maxDepth: 2 }).filter((value) => value === null || typeof value !== 'object' || Array.isArray(value)).map((value) => JSON.stringify(value)),
  ).filter((text) => {
    try {
      const value = JSON.parse(text);
      return value === null || typeof value !== 'object' || Array.isArray(value);
    } catch {
      return true;
    }
  });
  await fc.assert(
    fc.asyncProperty(noObject, async (body) => {
      const answer = await send(bridge, { method: 'POST', path: ROUTES[1], authorization, body });
      assert.equal(answer.status, 400, `${JSON.stringify(body)}: ${answer.body}`);
      assert.equal(JSON.parse(answer.body).error.code, 'invalid_request');
    }),
    { numRuns: 200 },
  );
});

test('a chat body over the limit is refused with 413, one at the limit is read', LIMIT, async (t) => {
  const bridge = await startBridge(t);
  const authorization = `Bearer ${bridge.key}`;
  for (const [size, status] of [[MAX_REQUEST_BYTES + 1, 413], [MAX_REQUEST_BYTES * 2, 413], [MAX_REQUEST_BYTES, 400]]) {
    // A body that is no object, so one that was read whole is a 400.
    const answer = await send(bridge, { method: 'POST', path: ROUTES[1], authorization, body: '1'.repeat(size - 2).padStart(size - 1, '[').padEnd(size, ']') });
    assert.equal(answer.status, status, `${size} bytes`);
  }
});
