// The SSH client script's request readers, whatever they are given: input
// that is no request is answered with the invalid-request text and nothing
// else, in both modes, one reply per line in order; a request with one bad
// member names that member and never a secret; nothing of it ever reaches a
// server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fc from 'fast-check';
import { runOnce, startPersistent } from './support.mjs';
import { TEST_LIMIT as LIMIT } from '../testing/limits.mjs';

const INVALID = 'SSH 请求无效';
const OPERATIONS = ['probe', 'test', 'execute', 'files'];
const SECRET = 'pw-不要外泄-7d1e';

// True when the client would act on `value` (then a property must not send it).
function actionable(value) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return false;
  return OPERATIONS.includes(value.operation) && typeof value.host === 'string' && value.host !== ''
    && Number.isInteger(value.port) && value.port >= 1 && value.port <= 65535;
}

const parsesToActionable = (text) => {
  try {
    return actionable(JSON.parse(text));
  } catch {
    return false;
  }
};

const noRequest = fc.oneof(
  fc.string({ unit: 'binary' }),
  fc.jsonValue({ maxDepth: 3 }).map((value) => JSON.stringify(value)),
  fc.uint8Array({ maxLength: 64 }).map((bytes) => Buffer.from(bytes).toString('latin1')),
).filter((text) => !parsesToActionable(text));

const isInvalidReply = (reply) => typeof reply?.error === 'string' && reply.error.startsWith(INVALID) && Object.keys(reply).length === 1;

test('input that is no request gets one invalid-request reply', LIMIT, async () => {
  await fc.assert(
    fc.asyncProperty(noRequest, async (text) => {
      const { reply, raw, code } = await runOnce(text);
      assert.ok(isInvalidReply(reply), JSON.stringify(reply));
      assert.equal(code, 0);
      assert.equal(raw.toString('utf8'), `${JSON.stringify(reply)}\n`, 'one line and nothing else');
    }),
    { numRuns: 40 },
  );
});

test('in the persistent mode every line gets its own reply, in order', LIMIT, async (t) => {
  const client = startPersistent(t);
  const line = noRequest.filter((text) => !/[\n]/.test(text));
  await fc.assert(
    fc.asyncProperty(fc.array(fc.tuple(line, fc.boolean()), { minLength: 1, maxLength: 8 }), async (lines) => {
      // A line may end in CR LF.
      client.child.stdin.write(lines.map(([text, crlf]) => `${text}${crlf ? '\r' : ''}\n`).join(''));
      for (let i = 0; i < lines.length; i += 1) {
        const reply = JSON.parse(await client.nextLine());
        assert.ok(isInvalidReply(reply), `line ${i}: ${JSON.stringify(reply)}`);
      }
    }),
    { numRuns: 100 },
  );
  // Still serving: a request after all of them is answered as its own.
  assert.deepEqual(await client.ask({ operation: 'nothing' }), { error: `${INVALID}：operation` });
});

// A request that would be acted on, but for one member; 127.0.0.1:1, where
// nothing listens, in case one ever were.
const BASE = {
  operation: 'execute', host: '127.0.0.1', port: 1, username: 'lin', hostKey: 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA',
  password: SECRET, privateKey: null, passphrase: SECRET, command: 'true', timeoutSeconds: 5,
};
// Fractions JSON can carry: NaN and the infinities would be written as null,
// which for an optional member means "not given", a valid request.
const fraction = fc.double({ noNaN: true, noDefaultInfinity: true }).filter((n) => !Number.isInteger(n));
const notText = fc.oneof(fc.integer(), fc.boolean(), fc.array(fc.string(), { maxLength: 2 }), fc.dictionary(fc.string(), fc.string(), { maxKeys: 2 }));
const WRONG = {
  operation: fc.oneof(fc.string().filter((text) => !OPERATIONS.includes(text)), notText, fc.constant(null)),
  host: fc.oneof(fc.constant(''), notText, fc.constant(null)),
  port: fc.oneof(fc.integer({ max: 0 }), fc.integer({ min: 65536 }), fraction, fc.string(), fc.constant(null)),
  username: fc.oneof(fc.constant(''), notText, fc.constant(null)),
  hostKey: fc.oneof(notText, fc.constant(null)),
  password: notText,
  privateKey: notText,
  passphrase: notText,
  command: fc.oneof(notText, fc.constant(null)),
};
// A listing's own members, checked before any connection.
const WRONG_LISTING = {
  path: notText,
  offset: fc.oneof(fc.integer({ max: -1 }), fraction, fc.string(), fc.boolean()),
  limit: fc.oneof(fc.integer({ max: 0 }), fraction, fc.string(), fc.boolean()),
  showHidden: fc.oneof(fc.integer(), fc.string(), fc.array(fc.boolean(), { maxLength: 1 })),
};

const oneWrong = fc.oneof(
  ...Object.entries(WRONG).map(([name, wrong]) => wrong.map((value) => [name, { ...BASE, [name]: value }])),
  ...Object.entries(WRONG_LISTING).map(([name, wrong]) => wrong.map((value) => [name, { ...BASE, operation: 'files', [name]: value }])),
);

test('a request with one bad member names it and no secret', LIMIT, async (t) => {
  const client = startPersistent(t);
  await fc.assert(
    fc.asyncProperty(oneWrong, async ([name, request]) => {
      const reply = await client.ask(request);
      assert.deepEqual(reply, { error: `${INVALID}：${name}` }, JSON.stringify(request));
      assert.ok(!JSON.stringify(reply).includes(SECRET));
    }),
    { numRuns: 300 },
  );
});
