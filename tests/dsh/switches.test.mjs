// The fault switches of DSH_TEST_SWITCHES, each giving the fault that the
// desktop's start-up, output and RPC tests need.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  BOOTSTRAP, ENTRY, announcement, call, cookieOf, request, rpc, spawnShell, startShell, tempFolder, waitFor,
} from './support.mjs';
import { TEST_LIMIT as LIMIT } from '../testing/limits.mjs';

const ANNOUNCED = /http:\/\/127\.0\.0\.1:\d+/;

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// Switches seen on the output streams and in the exit code. Each row starts a
// shell of its own, so each has the limit of a test.
test('start-up switches', async (t) => {
  const rows = [
    ['announce-late=1500', async (shell) => {
      assert.ok(await waitFor(shell, (s) => ANNOUNCED.test(s.stdout)));
      assert.ok(Date.now() - shell.started >= 1500, 'announced late');
    }],
    ['announce-stderr', async (shell) => {
      assert.ok(await waitFor(shell, (s) => ANNOUNCED.test(s.stderr)));
      assert.doesNotMatch(shell.stdout.toString(), /http:\/\/127/);
      assert.equal((await request(announcement(shell.stderr).url)).status, 200, 'the announced server answers');
    }],
    ['announce-no-port', async (shell) => {
      assert.ok(await waitFor(shell, (s) => s.stdout.includes('http://127.0.0.1:')));
      assert.match(shell.stdout.toString(), /http:\/\/127\.0\.0\.1:(?!\d)/);
      assert.doesNotMatch(shell.stdout.toString(), ANNOUNCED);
    }],
    ['exit-before=3', async (shell) => {
      assert.equal((await shell.exited).code, 3);
      assert.doesNotMatch(shell.stdout.toString() + shell.stderr.toString(), /http:\/\/127/);
    }],
    ['exit-after=4', async (shell) => {
      assert.equal((await shell.exited).code, 4);
      assert.match(shell.stdout.toString(), ANNOUNCED);
    }],
    ['exit-after=0', async (shell) => {
      assert.equal((await shell.exited).code, 0);
      assert.match(shell.stdout.toString(), ANNOUNCED);
    }],
    ['hang', async (shell) => {
      assert.equal(await waitFor(shell, (s) => s.stdout.includes('http://'), 2000), false);
      assert.equal(shell.child.exitCode, null, 'still running');
    }],
    ['non-utf8', async (shell) => {
      assert.ok(await waitFor(shell, (s) => ANNOUNCED.test(s.stdout)));
      const firstLine = shell.stdout.subarray(0, shell.stdout.indexOf(0x0a));
      assert.throws(() => new TextDecoder('utf-8', { fatal: true }).decode(firstLine));
    }],
    ['damaged-runtime', async (shell) => {
      assert.ok(await waitFor(shell, (s) => ANNOUNCED.test(s.stdout)));
      assert.match(shell.stderr.toString(), /Mismatched native Koffi/);
    }],
    ['bogus-switch', async (shell) => {
      assert.equal((await shell.exited).code, 2);
      assert.match(shell.stderr.toString(), /unknown test switch "bogus-switch"/);
    }],
  ];
  for (const [switches, check] of rows) {
    await t.test(switches, LIMIT, async (t) => check(spawnShell(t, { switches })));
  }
});

// The grandchild belongs to the shell's process tree and outlives nothing on
// its own: the test ends it after checking its parent.
test('grandchild switch starts a child of the shell', LIMIT, async (t) => {
  const shell = await startShell(t, { switches: 'grandchild' });
  const pid = Number(/grandchild pid (\d+)/.exec(shell.stdout.toString())[1]);
  t.after(() => { if (alive(pid)) process.kill(pid, 'SIGKILL'); });
  assert.ok(alive(pid));
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  assert.equal(parent, shell.child.pid);
});

// "rpc-401" refuses the next RPC although its cookie is good; the repeat with
// a fresh cookie is answered.
test('rpc-401 refuses one RPC', LIMIT, async (t) => {
  const shell = await startShell(t, { switches: 'rpc-401' });
  shell.cookie = await cookieOf(shell);
  assert.equal((await rpc(shell, 'session/list', {}, { key: '_request' })).status, 401);
  shell.cookie = await cookieOf(shell);
  assert.deepEqual(await call(shell, 'session/list', {}, '_request'), { items: [] });
});

// "dump" writes the process id, the command line and the environment the
// shell received, and its two configuration files as it reads them.
test('dump writes the arguments and the environment', LIMIT, async (t) => {
  const dump = join(tempFolder(t), 'dump.json');
  const shell = spawnShell(t, { switches: `exit-before=0,dump=${dump}`, env: { KAVREL_IMAGE_MODEL: 'm1' } });
  assert.equal((await shell.exited).code, 0);
  const written = JSON.parse(readFileSync(dump, 'utf8'));
  assert.deepEqual(written.execArgv, ['--require', BOOTSTRAP, '--expose-internals', '--max-http-header-size=65536']);
  assert.deepEqual(written.argv.slice(1), [ENTRY, 'web', '--port', '0', '--no-open']);
  assert.equal(written.cwd, shell.workspace);
  for (const name of ['DSH_HOME', 'ZELQA_RECOVERY_MANAGEMENT_TOKEN', 'ZELQA_AUTH_GUARD_NONCE', 'KAVREL_IMAGE_MODEL']) {
    assert.equal(written.env[name], shell.env[name], name);
  }
  assert.equal(written.pid, shell.child.pid);
  assert.equal(written.config.patch.value[0].id, 'ui-jobs');
  assert.equal(written.config.settings.missing, 'ENOENT');
});
