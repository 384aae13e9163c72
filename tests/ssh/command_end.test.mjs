// How long an "execute" command lives on the server: it ends with its budget
// and with its client (the client's own time-out, its death, or the server's
// count of the budget while the client cannot act), while a durable run in a
// session of its own and what a finished command left in the background go on.
// Each command writes the process ids to watch into a folder of the account;
// a process counts as the same one only while its start time is unchanged.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { test } from 'node:test';

import { CLIENT, NODE, remoteFolder, request, runOnce, startPeer, startPersistent } from './support.mjs';

// A bound only a hang reaches: the server's grace between TERM and KILL is
// two seconds.
const END_LIMIT_MS = 30000;
const POLL_MS = 100;

// The fields of /proc/<pid>/stat after the command name: [state, ppid, pgrp,
// ...]; null when the process is gone.
function statFields(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return text.slice(text.lastIndexOf(')') + 2).split(' ');
  } catch {
    return null;
  }
}

// A process as first seen: its id and start time (field 22), null when it
// had already ended.
function watch(pid) {
  const fields = statFields(pid);
  return { pid, started: fields === null || fields[0] === 'Z' ? null : fields[19] };
}

function running({ pid, started }) {
  const fields = statFields(pid);
  return started !== null && fields !== null && fields[19] === started && fields[0] !== 'Z';
}

// The live members of a process group.
function groupMembers(pgid) {
  return readdirSync('/proc').filter((name) => /^\d+$/.test(name)).map(Number).filter((pid) => {
    const fields = statFields(pid);
    return fields !== null && fields[0] !== 'Z' && Number(fields[2]) === pgid;
  });
}

async function until(condition, what, limitMs = END_LIMIT_MS) {
  const deadline = Date.now() + limitMs;
  while (!condition()) {
    if (Date.now() > deadline) assert.fail(`${what} within ${limitMs} ms`);
    await delay(POLL_MS);
  }
}

// The ids that the command wrote to `names` in `folder`, once all are there.
async function pidsIn(folder, names) {
  const paths = names.map((name) => join(folder, name));
  const complete = (path) => existsSync(path) && readFileSync(path, 'utf8').endsWith('\n');
  await until(() => paths.every(complete), `the command wrote ${names.join(', ')}`);
  return paths.map((path) => watch(Number(readFileSync(path, 'utf8'))));
}

async function allEnd(watched, what) {
  await until(() => watched.every((one) => !running(one)), what);
}

// Ends a durable run that a test left running, with its whole session.
function endLater(t, run) {
  t.after(() => {
    if (running(run)) process.kill(-run.pid, 'SIGKILL');
  });
}

// The commands: the login shell's id in "main", the processes to watch in
// the other files. "$F" is the folder.
const SLEEP = 'echo $$ > "$F/main"; sh -c \'echo $$ > "$F/sleep"; exec sleep 47\'';
const LOOP = 'echo $$ > "$F/main"; while :; do :; done';
const DEAF = 'trap "" TERM; echo $$ > "$F/main"; sh -c \'trap "" TERM; echo $$ > "$F/deaf"; while :; do sleep 1; done\'';
const PIPELINE = 'echo $$ > "$F/main"; sh -c \'echo $$ > "$F/left"; exec sleep 47\' | sh -c \'echo $$ > "$F/right"; exec cat\'';
// As durable execution starts its runner: a session of its own.
const DURABLE = 'nohup setsid sh -c \'echo $$ > "$F/durable"; exec sleep 120\' > /dev/null 2>&1 < /dev/null &';

const inFolder = (folder, command) => `export F='${folder}'; ${command}`;

// A command that runs out of its budget ends on the server with everything
// it started in its session: a sleep, an endless loop in the login shell,
// a command deaf to TERM, a pipeline, in both modes of the client.
test('a command that outlives its budget ends on the server', async (t) => {
  const peer = await startPeer(t);
  const cases = [
    ['a sleep', SLEEP, ['main', 'sleep'], 'one-call'],
    ['an endless loop', LOOP, ['main'], 'one-call'],
    ['deaf to TERM', DEAF, ['main', 'deaf'], 'one-call'],
    ['a pipeline', PIPELINE, ['main', 'left', 'right'], 'one-call'],
    ['a sleep, persistent', SLEEP, ['main', 'sleep'], 'persistent'],
  ];
  const client = startPersistent(t);
  for (const [name, command, files, mode] of cases) {
    await t.test(name, async (t) => {
      const folder = await remoteFolder(t, peer);
      const input = request(peer, { operation: 'execute', command: inFolder(folder, command), timeoutSeconds: 3 });
      const reply = mode === 'persistent' ? client.ask(input) : runOnce(input).then((run) => run.reply);
      const processes = await pidsIn(folder, files);
      assert.deepEqual(await reply, { error: 'SSH 操作超时（3 秒）' });
      await allEnd(processes, 'every process of the command ended');
    });
  }
  // The persistent client goes on serving after its time-out.
  assert.equal((await client.ask(request(peer, { operation: 'execute', command: 'echo next' }))).stdout, 'next\n');
});

// The client killed while its command runs: the command ends on the server,
// with a budget and without one, in both modes; a durable run it started
// goes on.
test('a command ends with its client; a durable run does not', async (t) => {
  const peer = await startPeer(t);
  const cases = [
    ['no budget, one-call', 0, 'one-call'],
    ['a budget, one-call', 600, 'one-call'],
    ['no budget, persistent', 0, 'persistent'],
    ['a budget, persistent', 600, 'persistent'],
  ];
  for (const [name, timeoutSeconds, mode] of cases) {
    await t.test(name, async (t) => {
      const folder = await remoteFolder(t, peer);
      const command = inFolder(folder, `${DURABLE} ${SLEEP}`);
      const input = JSON.stringify(request(peer, { operation: 'execute', command, timeoutSeconds }));
      const child = spawn(NODE, mode === 'persistent' ? [CLIENT, '--persistent'] : [CLIENT], {
        stdio: ['pipe', 'ignore', 'ignore'],
      });
      const exited = new Promise((resolve) => child.on('exit', resolve));
      t.after(() => child.kill('SIGKILL'));
      if (mode === 'persistent') child.stdin.write(`${input}\n`);
      else child.stdin.end(input);
      const [main, sleep, durable] = await pidsIn(folder, ['main', 'sleep', 'durable']);
      endLater(t, durable);
      child.kill('SIGKILL');
      await exited;
      await allEnd([main, sleep], 'the command ended after its client died');
      assert.ok(running(durable), 'the durable run was ended');
    });
  }
});

// A client that cannot act (stopped) keeps its connection open: the server
// ends the command at the budget by its own count.
test('the server ends a command at its budget while the client cannot act', async (t) => {
  const peer = await startPeer(t);
  const folder = await remoteFolder(t, peer);
  const input = request(peer, { operation: 'execute', command: inFolder(folder, SLEEP), timeoutSeconds: 4 });
  const child = spawn(NODE, [CLIENT, '--persistent'], { stdio: ['pipe', 'ignore', 'ignore'] });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  t.after(async () => {
    child.kill('SIGKILL');
    await exited;
  });
  child.stdin.write(`${JSON.stringify(input)}\n`);
  const processes = await pidsIn(folder, ['main', 'sleep']);
  child.kill('SIGSTOP');
  await allEnd(processes, 'the server ended the command at its budget');
  // The client's connection was still open: it is the one that was stopped.
  assert.ok(existsSync(`/proc/${child.pid}`));
});

// A durable run that the command started survives the command's time-out.
test('a durable run survives its command\'s time-out', async (t) => {
  const peer = await startPeer(t);
  const folder = await remoteFolder(t, peer);
  const command = inFolder(folder, `${DURABLE} ${SLEEP}`);
  const run = runOnce(request(peer, { operation: 'execute', command, timeoutSeconds: 3 }));
  const [main, sleep, durable] = await pidsIn(folder, ['main', 'sleep', 'durable']);
  endLater(t, durable);
  assert.deepEqual((await run).reply, { error: 'SSH 操作超时（3 秒）' });
  await allEnd([main, sleep], 'the command ended at its budget');
  assert.ok(running(durable), 'the durable run was ended');
});

// A command that ends in time leaves nothing of its own watch behind, and
// what it left running in the background (redirected, as a log-writing job
// is) goes on.
test('a finished command leaves its background job running and no watcher', async (t) => {
  const peer = await startPeer(t);
  for (const timeoutSeconds of [0, 30]) {
    await t.test(`budget ${timeoutSeconds}`, async (t) => {
      const folder = await remoteFolder(t, peer);
      const command = inFolder(folder, 'echo $$ > "$F/main"; '
        + 'nohup sh -c \'echo $$ > "$F/job"; exec sleep 120\' > /dev/null 2>&1 < /dev/null & echo started');
      const { reply } = await runOnce(request(peer, { operation: 'execute', command, timeoutSeconds }));
      assert.deepEqual([reply.stdout, reply.exitCode], ['started\n', 0]);
      const [main, job] = await pidsIn(folder, ['main', 'job']);
      t.after(() => { if (running(job)) process.kill(job.pid, 'SIGKILL'); });
      // Everything else of the session's group goes; the job stays.
      await until(() => groupMembers(main.pid).every((pid) => pid === job.pid), 'the watcher left');
      assert.ok(running(job), 'the background job was ended');
    });
  }
});
