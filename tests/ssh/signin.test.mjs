// The probe, sign-in and host key checks of the SSH client script against a
// real sshd.
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { test } from 'node:test';

import { first, keygenFingerprint, request, runOnce, second, startPeer } from './support.mjs';

const TEXT = {
  signInRefused: '服务器拒绝登录，请检查用户名、密码或密钥',
  hostKeyDiffers: '服务器主机密钥与已确认的不一致，已拒绝连接',
  badKey: '私钥无效或私钥密码错误',
};

// Lines of sshd's log that only a sign-in attempt writes.
const signInLines = (log) => log.split('\n').filter((line) => /Accepted |Failed |Invalid user|authentication/.test(line));

// A probe without any credential answers the server's key line and the
// fingerprint that ssh-keygen prints for it, and never begins a sign-in.
test('a probe answers the host key and its fingerprint without signing in', async (t) => {
  const peer = await startPeer(t);
  const { reply } = await runOnce(request(peer, { operation: 'probe', hostKey: null, password: '', passphrase: '' }));
  assert.equal(reply.hostKey, peer.hostKey);
  assert.equal(reply.fingerprint, keygenFingerprint(t, peer.hostKey));
  assert.match(reply.fingerprint, /^SHA256:[A-Za-z0-9+/]{43}$/);
  assert.deepEqual(signInLines(peer.log()), []);
});

// Each kind of credential signs in for "test" and runs a command for
// "execute"; the RSA key is in the PEM format, the other under a passphrase.
test('password, plain key, passphrase key and RSA PEM key all sign in', async (t) => {
  const peer = await startPeer(t);
  for (const [auth, account] of [['password', first], ['plain', first], ['passphrase', second], ['rsa', second]]) {
    await t.test(auth, async () => {
      const tested = await runOnce(request(peer, { operation: 'test' }, { account, auth }));
      assert.equal(tested.reply.error, undefined, tested.raw.toString());
      assert.equal(tested.reply.exitCode, 0);
      const ran = await runOnce(request(peer, { operation: 'execute', command: 'id -un' }, { account, auth }));
      assert.deepEqual([ran.reply.stdout, ran.reply.exitCode], [`${account.user}\n`, 0]);
    });
  }
  assert.equal(peer.signIns(), 8);
});

// Each failure has its own text, which never carries the secret that failed;
// a host key other than the trusted one is refused before any sign-in.
test('a wrong password, a wrong passphrase and another host key each fail with their own text', async (t) => {
  const otherPeer = await startPeer(t);
  const cases = [
    { name: 'wrong password', fields: { password: 'not-the-password' }, text: TEXT.signInRefused, secret: 'not-the-password' },
    { name: 'wrong passphrase', auth: 'passphrase', fields: { passphrase: 'not-the-passphrase' }, text: TEXT.badKey, secret: 'not-the-passphrase' },
    { name: 'passphrase missing', auth: 'passphrase', fields: { passphrase: '' }, text: TEXT.badKey },
    { name: 'key that is no key', auth: 'plain', fields: { privateKey: 'not a key' }, text: TEXT.badKey, secret: 'not a key' },
    { name: 'unknown account', fields: { username: 'zelqa-nobody' }, text: TEXT.signInRefused },
    { name: 'another host key', fields: { hostKey: otherPeer.hostKey }, text: TEXT.hostKeyDiffers, noSignIn: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async (tc) => {
      const peer = await startPeer(tc);
      for (const operation of ['test', 'execute', 'files']) {
        const { reply, raw } = await runOnce(request(peer, { operation, command: 'true', ...c.fields }, { auth: c.auth }));
        assert.deepEqual(reply, { error: c.text }, `${operation}: ${raw}`);
        if (c.secret) assert.ok(!raw.toString().includes(c.secret));
      }
      if (c.noSignIn) assert.deepEqual(signInLines(peer.log()), []);
      assert.equal(peer.signIns(), 0);
    });
  }
});

// A server with an RSA and an ed25519 key: the client asks for the trusted
// key's algorithm, so either key, once trusted, is the one presented; a
// key of a type the server lacks is refused as a different key.
test('the trusted key decides which host key algorithm the client asks for', async (t) => {
  const peer = await startPeer(t, { rsa: true });
  assert.ok(peer.rsaKey);
  for (const hostKey of [peer.hostKey, peer.rsaKey]) {
    const { reply, raw } = await runOnce(request(peer, { operation: 'execute', command: 'echo ok', hostKey }));
    assert.equal(reply.stdout, 'ok\n', raw.toString());
  }
  const plain = await startPeer(t);
  const { reply } = await runOnce(request(plain, { operation: 'test', hostKey: peer.rsaKey }));
  assert.deepEqual(reply, { error: TEXT.hostKeyDiffers });
  assert.equal(plain.signIns(), 0);
});

// Requests the script cannot act on are answered with an error object, one
// naming the bad member; a changed byte of the trusted key is refused.
test('malformed requests and trusted keys are refused', async (t) => {
  const peer = await startPeer(t);
  const [type, base64] = peer.hostKey.split(' ');
  const flipped = `${type} ${base64.slice(0, 30)}${base64[30] === 'A' ? 'B' : 'A'}${base64.slice(31)}`;
  const cases = [
    ['not JSON', 'hello', 'SSH 请求无效'],
    ['an array', '[]', 'SSH 请求无效'],
    ['empty input', '', 'SSH 请求无效'],
    ['unknown operation', request(peer, { operation: 'shell' }), 'SSH 请求无效：operation'],
    ['port as text', request(peer, { operation: 'test', port: String(peer.port) }), 'SSH 请求无效：port'],
    ['no trusted key', request(peer, { operation: 'test', hostKey: null }), 'SSH 请求无效：hostKey'],
    ['execute without command', request(peer, { operation: 'execute' }), 'SSH 请求无效：command'],
    ['no credential', request(peer, { operation: 'test', password: '' }), '缺少登录密码或私钥'],
    ['key line with comment', request(peer, { operation: 'test', hostKey: `${peer.hostKey} me@host` }), '已确认的主机密钥无效'],
    ['key type and blob disagree', request(peer, { operation: 'test', hostKey: `ssh-rsa ${base64}` }), '已确认的主机密钥无效'],
    ['one byte of the key changed', request(peer, { operation: 'test', hostKey: flipped }), TEXT.hostKeyDiffers],
    ['negative offset', request(peer, { operation: 'files', offset: -1 }), 'SSH 请求无效：offset'],
    ['showHidden as text', request(peer, { operation: 'files', showHidden: 'true' }), 'SSH 请求无效：showHidden'],
  ];
  for (const [name, input, text] of cases) {
    await t.test(name, async () => {
      const { reply } = await runOnce(input);
      assert.deepEqual(reply, { error: text });
    });
  }
  assert.equal(peer.signIns(), 0);
});

// Nothing listens on the port: the failure names the connection, promptly.
test('a server that does not answer gives the connection text', async (t) => {
  const peer = await startPeer(t);
  const listener = createServer();
  await new Promise((resolve) => listener.listen(0, '127.0.0.1', resolve));
  const { port } = listener.address();
  await new Promise((resolve) => listener.close(resolve));
  const { reply } = await runOnce(request({ ...peer, port }, { operation: 'test' }));
  assert.match(reply.error, /^无法连接服务器/);
});
