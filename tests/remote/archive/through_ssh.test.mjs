// The archive program end to end through the installed SSH client script and
// the sshd peer: a durable execution laid out the way the start request lays
// it out (program shipped as base64 in a quoted heredoc), prepared, run and
// collected in the signed-in account, then listed, read and exported through
// the program's direct requests.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { remoteFolder, request, runOnce, startPeer } from '../../ssh/support.mjs';

const PROGRAM = readFileSync(new URL('../../../src/remote/server/scripts/execution_archive.py', import.meta.url));
const SCOPE = 'e'.repeat(64);
const SECRET = 'hunter2-correct-horse';
const quote = (text) => `'${text.replaceAll("'", "'\\''")}'`;

async function execute(peer, command) {
  const { reply, raw } = await runOnce(request(peer, { operation: 'execute', command, timeoutSeconds: 120 }));
  assert.equal(reply.exitCode, 0, raw.toString());
  return reply.stdout;
}

// direct_request in the execution folder's own copy of the program.
function directRequest(home, folder, body) {
  return [
    `export HOME=${quote(home)}`,
    `cd ${quote(folder)} && python3 -B -c 'import json, sys; sys.path.insert(0, "."); import archive; ` +
      `print(json.dumps(archive.direct_request(json.load(sys.stdin))))' <<'ZELQA_BODY'`,
    JSON.stringify(body),
    'ZELQA_BODY',
  ].join('\n');
}

test('a run is archived on the server and served back through SSH', async (t) => {
  const peer = await startPeer(t);
  const home = await remoteFolder(t, peer);
  const folder = `${home}/.zelqa/ssh-executions/${SCOPE}/e2e`;
  const command = `mkdir -p ~/proj/out && cd ~/proj && echo "login password=${SECRET}" && ` +
    'printf "gene\\t5\\n" > out/counts.tsv';
  await execute(peer, [
    'set -e',
    'umask 077',
    `export HOME=${quote(home)}`,
    `d=${quote(folder)}`,
    'mkdir -p "$d"',
    'base64 -d > "$d/archive.py" <<\'ZELQA_ARCHIVE\'',
    PROGRAM.toString('base64').replace(/.{76}/g, '$&\n'),
    'ZELQA_ARCHIVE',
    `printf %s ${quote(Buffer.from(command).toString('base64'))} | base64 -d > "$d/command.sh"`,
    'python3 -B "$d/archive.py" prepare "$d"',
    '(cd "$HOME" && bash "$d/command.sh") > "$d/stdout.log" 2> "$d/stderr.log"; echo $? > "$d/exit"',
    'python3 -B "$d/archive.py" collect "$d"',
  ].join('\n'));

  const id = `ssh--${SCOPE}--e2e`;
  const listed = JSON.parse(await execute(peer, directRequest(home, folder, { scopes: [SCOPE] })));
  assert.deepEqual(listed.items.map((item) => [item.id, item.state]), [[id, 'complete']]);
  assert.equal(listed.items[0].archiveState, 'incomplete');

  const read = JSON.parse(await execute(peer, directRequest(home, folder, {
    scopes: [SCOPE], id, action: 'read', path: 'logs/stdout.log',
  })));
  assert.equal(Buffer.from(read.data, 'base64').toString(), 'login password=[REDACTED]\n');

  const [bundle] = JSON.parse(await execute(peer, directRequest(home, folder, { scopes: [SCOPE], id, action: 'export' })));
  assert.equal(bundle.name, `analysis-${id}.zip`);
  const tested = await execute(peer, `unzip -t ${quote(bundle.path)} && unzip -l ${quote(bundle.path)}`);
  assert.match(tested, /No errors detected/);
  assert.match(tested, /results\/[0-9a-f]{12}\/out\/counts\.tsv/);
  // No file of the archive or its download holds the secret.
  const found = await execute(peer, `grep -rlF ${quote(SECRET)} ${quote(`${folder}/_zelqa_archive`)} ` +
    `${quote(`${folder}/archive-downloads`)} || echo none`);
  assert.equal(found, 'none\n');
});
