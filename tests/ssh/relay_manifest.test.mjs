// The relay's reader of a transfer's manifest, whatever names it is given:
// a name is taken only when it names a place beneath the destination, and
// then the file's path stays beneath it.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { dirname, isAbsolute, join, relative, resolve } from 'node:path';
import { test } from 'node:test';
import fc from 'fast-check';

import { TEST_LIMIT } from '../testing/limits.mjs';

const { readRelayRequest } = createRequire(import.meta.url)(join(dirname(process.env.ZELQA_SSH_CLIENT), 'relay.cjs'));
const DESTINATION = '/srv/received';
const connection = { host: '127.0.0.1', hostKey: 'ssh-ed25519 AAAA', passphrase: '', password: 'p', port: 22, privateKey: null, username: 'u' };

function request(name) {
  return {
    destination: DESTINATION, kind: 'transfer', local: true, progressFile: '/tmp/p.json', resume: true, source: connection,
    target: null, timeoutSeconds: 43200, files: [{ mtime: 1, name, path: '/data/x', size: 1 }],
  };
}

function accepted(name) {
  try {
    readRelayRequest(request(name));
    return true;
  } catch (failure) {
    assert.equal(failure.message, '文件清单无效');
    return false;
  }
}

const piece = fc.constantFrom('a', 'b.txt', '.', '..', '', '\\', '\0', '...', '.hidden', '子目录');
const names = fc.oneof(
  fc.array(piece, { maxLength: 5 }).map((parts) => parts.join('/')),
  fc.array(piece, { maxLength: 5 }).map((parts) => `/${parts.join('/')}`),
  fc.string({ unit: 'binary', maxLength: 24 }),
);

test('an accepted name stays beneath the destination', TEST_LIMIT, () => {
  fc.assert(
    fc.property(names, (name) => {
      if (!accepted(name)) return;
      const inside = relative(DESTINATION, resolve(DESTINATION, name));
      assert.ok(inside !== '' && inside !== '..' && !inside.startsWith('../') && !isAbsolute(inside), name);
      assert.ok(!name.includes('\\') && !name.includes('\0'), name);
    }),
    { numRuns: 2000 },
  );
});

// The names the transfer refuses before anything is written, and some it takes.
test('hostile names are refused, plain ones taken', () => {
  for (const name of ['/etc/passwd', '../x', 'a/../../x', '..', 'a\\..\\x', 'a\0b', '', '.', 'a//b', 'a/./b', 'a/']) {
    assert.equal(accepted(name), false, JSON.stringify(name));
  }
  for (const name of ['a', 'a/b/c.txt', '...', '.hidden', '子目录/结果.tsv', 'a..b']) {
    assert.equal(accepted(name), true, JSON.stringify(name));
  }
});
