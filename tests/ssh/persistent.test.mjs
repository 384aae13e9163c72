// The persistent mode of the SSH client script: one reply line per request
// line, in order; a connection reused only for the same server, account,
// host key and credentials; nothing sent twice.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { first, remoteFolder, request, second, startPeer, startPersistent } from './support.mjs';

const execute = (peer, command, options, fields = {}) =>
  request(peer, { operation: 'execute', command, ...fields }, options);

// Ten commands in a row sign in once.
test('ten executes share one sign-in', async (t) => {
  const peer = await startPeer(t);
  const client = startPersistent(t);
  for (let i = 0; i < 10; ++i) {
    const reply = await client.ask(execute(peer, `echo ${i}`));
    assert.deepEqual([reply.stdout, reply.exitCode], [`${i}\n`, 0]);
  }
  assert.equal(peer.signIns(), 1);
});

// Another credential, account or trusted key signs in anew (or is refused),
// and the next good request still works.
test('a connection is reused only for the same login', async (t) => {
  const peer = await startPeer(t, { rsa: true });
  const client = startPersistent(t);
  const steps = [
    ['password', execute(peer, 'id -un'), `${first.user}\n`, 1],
    ['the same again', execute(peer, 'id -un'), `${first.user}\n`, 1],
    ['a key', execute(peer, 'id -un', { auth: 'plain' }), `${first.user}\n`, 2],
    ['the password again', execute(peer, 'id -un'), `${first.user}\n`, 3],
    ['the RSA host key', execute(peer, 'id -un', {}, { hostKey: peer.rsaKey }), `${first.user}\n`, 4],
    ['another account', execute(peer, 'id -un', { account: second }), `${second.user}\n`, 5],
    ['a wrong password', execute(peer, 'id -un', { account: second }, { password: 'wrong' }), { error: '服务器拒绝登录，请检查用户名、密码或密钥' }, 5],
    ['the right one', execute(peer, 'id -un', { account: second }), `${second.user}\n`, 6],
    ['a test signs in anew', request(peer, { operation: 'test' }, { account: second }), '', 7],
    ['and is kept', execute(peer, 'id -un', { account: second }), `${second.user}\n`, 7],
    ['a missing folder', request(peer, { operation: 'files', path: '/no/such/folder' }, { account: second }), { error: '目录不存在' }, 7],
    ['keeps the connection', execute(peer, 'id -un', { account: second }), `${second.user}\n`, 7],
  ];
  for (const [name, input, expected, signIns] of steps) {
    const reply = await client.ask(input);
    if (typeof expected === 'string') assert.equal(reply.stdout, expected, name);
    else assert.deepEqual(reply, expected, name);
    assert.equal(peer.signIns(), signIns, name);
  }
});

// sshd restarted between two requests (every session ended): the next
// request signs in again and works.
test('after an sshd restart the next request works', async (t) => {
  const peer = await startPeer(t);
  const client = startPersistent(t);
  assert.equal((await client.ask(execute(peer, 'echo one'))).stdout, 'one\n');
  await peer.restart();
  assert.equal((await client.ask(execute(peer, 'echo two'))).stdout, 'two\n');
  assert.equal((await client.ask(request(peer, { operation: 'files', path: '~' }))).path, first.home);
  assert.equal(peer.signIns(), 2);
});

// A command whose connection dies after it reached the server is reported,
// not sent again.
test('a command that may have run is never resent', async (t) => {
  const peer = await startPeer(t);
  const folder = await remoteFolder(t, peer);
  const client = startPersistent(t);
  assert.equal((await client.ask(execute(peer, 'true'))).exitCode, 0);
  // The login shell's parent is the session's sshd; killing it drops the connection.
  const reply = await client.ask(execute(peer, `echo ran >> '${folder}/count'; kill -KILL $PPID; sleep 5`));
  assert.deepEqual(reply, { error: 'SSH 连接中断，命令可能已在服务器上执行，请核对后再操作' });
  assert.equal(readFileSync(join(folder, 'count'), 'utf8'), 'ran\n');
  assert.equal((await client.ask(execute(peer, 'echo next'))).stdout, 'next\n');
  assert.equal(readFileSync(join(folder, 'count'), 'utf8'), 'ran\n');
});

// Lines that are no request each get an error line; requests sent all at
// once are answered one line each, in order; the budget's time-out leaves the
// process serving.
test('every line gets its own reply, in order', async (t) => {
  const peer = await startPeer(t);
  const client = startPersistent(t);
  const lines = [
    'garbage',
    JSON.stringify(execute(peer, 'sleep 1; echo slow')),
    '',
    '{}',
    `${JSON.stringify(execute(peer, 'echo crlf'))}\r`,
    '[1,2]',
    JSON.stringify(execute(peer, 'sleep 30', {}, { timeoutSeconds: 2 })),
    JSON.stringify(request(peer, { operation: 'probe', hostKey: null, password: '', passphrase: '' })),
    JSON.stringify(execute(peer, 'echo last')),
  ];
  client.child.stdin.write(`${lines.join('\n')}\n`);
  const replies = [];
  for (let i = 0; i < lines.length; ++i) replies.push(JSON.parse(await client.nextLine()));
  assert.deepEqual(replies[0], { error: 'SSH 请求无效' });
  assert.equal(replies[1].stdout, 'slow\n');
  assert.deepEqual(replies[2], { error: 'SSH 请求无效' });
  assert.deepEqual(replies[3], { error: 'SSH 请求无效：operation' });
  assert.equal(replies[4].stdout, 'crlf\n');
  assert.deepEqual(replies[5], { error: 'SSH 请求无效' });
  assert.deepEqual(replies[6], { error: 'SSH 操作超时（2 秒）' });
  assert.equal(replies[7].hostKey, peer.hostKey);
  assert.equal(replies[8].stdout, 'last\n');
  client.child.stdin.end();
  assert.deepEqual(await client.exited, { code: 0, signal: null });
});
