// "files" of the SSH client script: a folder listing over SFTP, page by page,
// against a real sshd. The folders are made in the first account's home.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, symlinkSync, utimesSync, writeFileSync, chmodSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';

import { first, remoteFolder, request, runOnce, startPeer } from './support.mjs';

const list = (peer, fields) => runOnce(request(peer, { operation: 'files', timeoutSeconds: 30, controlLane: true, ...fields }));

// 250 entries come in pages of 100 until `nextOffset` is null, in one order,
// each entry once.
test('a large folder pages by offset and limit to a null nextOffset', async (t) => {
  const peer = await startPeer(t);
  const folder = await remoteFolder(t, peer);
  const made = await runOnce(request(peer, {
    operation: 'execute', command: `cd '${folder}' && for i in $(seq -w 1 250); do : > "f$i"; done`,
  }));
  assert.equal(made.reply.exitCode, 0);

  const names = [];
  const offsets = [];
  let offset = 0;
  for (let page = 0; page < 5 && offset !== null; ++page) {
    const { reply } = await list(peer, { path: folder, offset, limit: 100, showHidden: false });
    assert.equal(reply.path, folder);
    assert.equal(reply.parent, dirname(folder));
    assert.equal(reply.home, first.home);
    names.push(...reply.files.map((entry) => entry.name));
    offsets.push(reply.nextOffset);
    offset = reply.nextOffset;
  }
  assert.deepEqual(offsets, [100, 200, null]);
  assert.equal(names.length, 250);
  assert.deepEqual(names, Array.from({ length: 250 }, (_, i) => `f${String(i + 1).padStart(3, '0')}`));
});

// The entries' members: hidden ones only when asked for, links marked (a
// link to a folder counts as a folder), sizes, times and modes as on disk.
test('entries show type, link, size, time and mode; hidden ones only on request', async (t) => {
  const peer = await startPeer(t);
  const folder = await remoteFolder(t, peer);
  mkdirSync(join(folder, 'sub'));
  mkdirSync(join(folder, '.hidden-folder'));
  writeFileSync(join(folder, '.hidden'), '');
  writeFileSync(join(folder, 'five'), '12345');
  chmodSync(join(folder, 'five'), 0o640);
  utimesSync(join(folder, 'five'), 1700000000, 1700000000);
  symlinkSync('sub', join(folder, 'to-sub'));
  symlinkSync('five', join(folder, 'to-five'));
  symlinkSync('nowhere', join(folder, 'dangling'));

  const plain = (await list(peer, { path: folder })).reply;
  assert.deepEqual(plain.files.map((entry) => entry.name), ['sub', 'to-sub', 'dangling', 'five', 'to-five']);
  const entry = (name) => plain.files.find((e) => e.name === name);
  assert.deepEqual(entry('five'), {
    directory: false, link: false, modified: 1700000000, name: 'five', path: `${folder}/five`, permissions: '-rw-r-----', size: 5,
  });
  assert.deepEqual([entry('sub').directory, entry('sub').link, entry('sub').permissions[0]], [true, false, 'd']);
  assert.deepEqual([entry('to-sub').directory, entry('to-sub').link], [true, true]);
  assert.deepEqual([entry('to-five').directory, entry('to-five').link], [false, true]);
  assert.deepEqual([entry('dangling').directory, entry('dangling').link], [false, true]);
  assert.equal(entry('to-sub').permissions[0], 'l');

  const all = (await list(peer, { path: folder, showHidden: true })).reply;
  assert.deepEqual(all.files.map((e) => e.name),
    ['.hidden-folder', 'sub', 'to-sub', '.hidden', 'dangling', 'five', 'to-five']);
});

// Folder names that a shell would run are only names: each is listed and
// listed into, and nothing they spell happens.
test('a path never becomes shell text', async (t) => {
  const peer = await startPeer(t);
  const folder = await remoteFolder(t, peer);
  const hostile = ['$(touch x)', '`touch x`', "a'; touch x; '", '"; touch x; "', 'b;touch x', '~'];
  for (const name of hostile) mkdirSync(join(folder, name));
  writeFileSync(join(folder, '$(touch x)', 'inside'), '');

  const { reply } = await list(peer, { path: folder });
  assert.deepEqual(reply.files.map((e) => e.name).sort(), [...hostile].sort());
  for (const name of hostile) {
    await t.test(name, async () => {
      const inner = (await list(peer, { path: `${folder}/${name}` })).reply;
      assert.equal(inner.path, `${folder}/${name}`);
      assert.deepEqual(inner.files.map((e) => e.name), name === '$(touch x)' ? ['inside'] : []);
    });
  }
  assert.ok(!existsSync(join(folder, 'x')));
  assert.ok(!existsSync(join(first.home, 'x')));
  assert.deepEqual(readdirSync(join(folder, '$(touch x)')), ['inside']);
});

// "~", "" and relative paths start at home; "/" has no parent; a missing
// folder, a file and a folder the account may not read each have their text.
test('paths resolve from home, and bad paths have their own texts', async (t) => {
  const peer = await startPeer(t);
  const folder = await remoteFolder(t, peer);
  writeFileSync(join(folder, 'file'), '');
  mkdirSync(join(folder, 'closed'), { mode: 0o700 });
  const relative = folder.slice(first.home.length + 1);
  const cases = [
    ['~', { path: first.home, parent: dirname(first.home) }],
    ['', { path: first.home, parent: dirname(first.home) }],
    [`~/${relative}`, { path: folder, parent: first.home }],
    [relative, { path: folder, parent: first.home }],
    [`${folder}/../${relative}/`, { path: folder, parent: first.home }],
    ['/', { path: '/', parent: null }],
    [`${folder}/missing`, { error: '目录不存在' }],
    [`${folder}/file`, { error: '路径不是目录' }],
    [`${folder}/closed`, { error: '无权读取该目录' }],
  ];
  for (const [path, expected] of cases) {
    await t.test(path || '(empty)', async () => {
      const { reply } = await list(peer, { path });
      if (expected.error) assert.deepEqual(reply, expected);
      else assert.deepEqual({ path: reply.path, parent: reply.parent }, expected);
    });
  }
});
