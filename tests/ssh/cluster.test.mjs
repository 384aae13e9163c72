// The sshd peer's sessions on the one-machine Slurm cluster of the tests'
// fixture: the runner's placement, run over SSH in the account as the program
// runs it, sees a verified cluster, and the same machine seen through a plain
// peer is one whose cluster cannot be verified.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { remoteFolder, request, runOnce, startPeer } from './support.mjs';

const MODULES = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'src', 'remote', 'server', 'runner');
const UNVERIFIED = '检测到调度客户端，但无法核实集群；未在连接节点运行分析';

// The placement as the runner decides it, in a HOME of the test's own so that
// no placement the user saved in the account counts.
async function placement(peer, home) {
  const code = [
    'import json, sys',
    `sys.path.insert(0, ${JSON.stringify(MODULES)})`,
    'import scheduler_backend',
    'print(json.dumps({"conf": __import__("os").environ.get("SLURM_CONF"), "placement": scheduler_backend.inspect(None)}))',
  ].join('\n');
  const command = `HOME='${home}' exec python3 -B -c '${code.replaceAll("'", "'\\''")}'`;
  const { reply, raw } = await runOnce(request(peer, { operation: 'execute', command, timeoutSeconds: 60 }));
  assert.equal(reply.exitCode, 0, raw.toString());
  return JSON.parse(reply.stdout);
}

test('the runner over SSH places work through the fixture cluster, and only with it', async (t) => {
  const peer = await startPeer(t, { slurm: true });
  if (peer.skip) return t.skip(peer.skip);
  const facts = JSON.parse(readFileSync(process.env.ZELQA_SLURM_FACTS, 'utf8'));
  const seen = await placement(peer, await remoteFolder(t, peer));
  assert.equal(seen.conf, facts.conf);
  assert.deepEqual(seen.placement, {
    mode: 'auto',
    state: 'batch',
    cluster: facts.cluster,
    detail: '通过 Slurm 提交计算节点作业',
  });

  // This machine has the Slurm clients: a session without the cluster's
  // settings finds them and cannot verify any cluster.
  const plain = await startPeer(t);
  const unseen = await placement(plain, await remoteFolder(t, plain));
  assert.equal(unseen.conf, null);
  if (existsSync('/usr/bin/sbatch')) {
    assert.deepEqual(unseen.placement, { state: 'unavailable', detail: UNVERIFIED });
  } else {
    assert.notEqual(unseen.placement.state, 'batch');
  }
});
