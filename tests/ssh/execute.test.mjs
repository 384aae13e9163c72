// "execute" of the SSH client script against a real sshd: the command text
// travels on standard input, outputs and exit status come back apart, the
// budget holds, and the reply line stays below the line limit.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { test } from 'node:test';

import { REPLY_LIMIT, request, runOnce, startPeer } from './support.mjs';

// A command far larger than one argument may be (a heredoc of 5 MiB) reaches
// the login shell whole: the server's digest of it matches ours.
test('a 5 MiB command arrives whole', async (t) => {
  const peer = await startPeer(t);
  const payload = randomBytes(3.75 * 1024 * 1024).toString('base64').replace(/.{76}/g, '$&\n');
  assert.ok(payload.length >= 5 * 1024 * 1024);
  const command = `sha256sum <<'ZELQA_PAYLOAD'\n${payload}\nZELQA_PAYLOAD`;
  const { reply, raw } = await runOnce(request(peer, { operation: 'execute', command, timeoutSeconds: 60 }));
  const expected = createHash('sha256').update(`${payload}\n`).digest('hex');
  assert.equal(reply.stdout, `${expected}  -\n`, raw.subarray(0, 300).toString());
  assert.equal(reply.exitCode, 0);
});

// The command runs in the login shell as written: one line longer than the
// kernel lets a single argument be, quotes and expansions as the shell reads
// them, and a command that reads its input meets the end at once.
test('the login shell runs the text as written and its commands see the end of input', async (t) => {
  const peer = await startPeer(t);
  const cases = [
    ['a 200 KB line', `x=${'A'.repeat(200000)}; echo \${#x}`, '200000\n'],
    ['quotes and expansions', `v='it'"'"'s'; printf '%s|%s\\n' "$v" "$(echo $((6 * 7)))"`, "it's|42\n"],
    ['cat ends at once', 'cat; echo after', 'after\n'],
    ['read finds nothing', 'read -r line || echo none', 'none\n'],
    ['the empty command', '', ''],
    ['the login shell', 'echo "$SHELL"', '/bin/bash\n'],
  ];
  for (const [name, command, stdout] of cases) {
    await t.test(name, async () => {
      const { reply, ms } = await runOnce(request(peer, { operation: 'execute', command, timeoutSeconds: 15 }));
      assert.equal(reply.stdout, stdout);
      assert.equal(reply.exitCode, 0);
      // A command left waiting for input would run into the 15 s limit.
      assert.ok(ms < 14000, `took ${ms} ms`);
    });
  }
});

// Standard output, standard error and the exit status come back apart; a
// signal leaves the exit code null.
test('outputs and exit status come apart', async (t) => {
  const peer = await startPeer(t);
  const cases = [
    ['exit status', 'printf out; printf err >&2; exit 7', { stdout: 'out', stderr: 'err', exitCode: 7 }],
    ['interleaved', 'for i in 1 2 3; do echo o$i; echo e$i >&2; done', { stdout: 'o1\no2\no3\n', stderr: 'e1\ne2\ne3\n', exitCode: 0 }],
    ['non-UTF-8 bytes', "printf 'a\\377b'", { stdout: 'a\uFFFDb', stderr: '', exitCode: 0 }],
    ['ended by a signal', 'echo before; kill -KILL $$', { stdout: 'before\n', stderr: '', exitCode: null }],
  ];
  for (const [name, command, expected] of cases) {
    await t.test(name, async () => {
      const { reply } = await runOnce(request(peer, { operation: 'execute', command }));
      assert.deepEqual(
        { stdout: reply.stdout, stderr: reply.stderr, exitCode: reply.exitCode },
        expected,
      );
      assert.deepEqual([reply.stdoutTruncated, reply.stderrTruncated], [false, false]);
    });
  }
});

// The script's own budget answers first: two seconds on a thirty-second
// command is a time-out error. 0 is no budget; a value that is
// no whole number of seconds gives the 30-second default. A budget longer
// than Node's largest timer (2^31 - 1 ms, about 24.8 days), which Node would
// fire at once, is no budget either: the command runs to its end.
test('timeoutSeconds bounds the whole operation', async (t) => {
  const peer = await startPeer(t);
  const cases = [
    [2, 'sleep 30', { error: 'SSH 操作超时（2 秒）' }, 1900],
    [0, 'sleep 3; echo done', 'done\n', 2900],
    ['5', 'sleep 3; echo done', 'done\n', 2900],
    [1.5, 'sleep 3; echo done', 'done\n', 2900],
    [Math.ceil(2 ** 31 / 1000), 'sleep 3; echo done', 'done\n', 2900],
    [30 * 24 * 3600, 'sleep 3; echo done', 'done\n', 2900],
    [Number.MAX_SAFE_INTEGER, 'sleep 3; echo done', 'done\n', 2900],
  ];
  for (const [timeoutSeconds, command, expected, least] of cases) {
    await t.test(`${JSON.stringify(timeoutSeconds)}: ${command}`, async () => {
      const { reply, ms } = await runOnce(request(peer, { operation: 'execute', command, timeoutSeconds }));
      if (typeof expected === 'string') assert.equal(reply.stdout, expected);
      else assert.deepEqual(reply, expected);
      // Not cut short; how long past its end it took is the machine's affair.
      assert.ok(ms >= least, `took ${ms} ms`);
    });
  }
});

// Outputs too large for one reply line are cut on a character boundary and
// flagged, so the line stays below the limit; what fits is kept whole.
test('the reply line stays below the limit', async (t) => {
  const peer = await startPeer(t);

  await t.test('multi-byte output is cut between characters', async () => {
    const { reply, raw } = await runOnce(request(peer, {
      operation: 'execute', command: "yes '中文' | head -c 12000000", timeoutSeconds: 60,
    }));
    assert.ok(raw.length < REPLY_LIMIT, `${raw.length} bytes`);
    assert.ok(raw.length > REPLY_LIMIT - 1000, `only ${raw.length} bytes used`);
    assert.equal(reply.stdoutTruncated, true);
    assert.equal(reply.stderrTruncated, false);
    assert.ok(!reply.stdout.includes('\uFFFD'));
    assert.ok(reply.stdout === '中文\n'.repeat(Math.ceil(reply.stdout.length / 3)).slice(0, reply.stdout.length));
  });

  await t.test('escaped control characters count at their escaped size', async () => {
    const { reply, raw } = await runOnce(request(peer, {
      operation: 'execute', command: 'head -c 3000000 /dev/zero; head -c 3000000 /dev/zero | tr "\\0" e >&2; exit 4', timeoutSeconds: 60,
    }));
    assert.ok(raw.length < REPLY_LIMIT, `${raw.length} bytes`);
    assert.ok(reply.stderr === 'e'.repeat(3000000), `stderr of ${reply.stderr?.length} characters`);
    assert.equal(reply.stderrTruncated, false);
    assert.equal(reply.stdoutTruncated, true);
    assert.ok(/^\0+$/.test(reply.stdout) && reply.stdout.length > 800000);
    assert.equal(reply.exitCode, 4);
  });

  await t.test('a status reply with two logs of 1 MiB fits whole', async () => {
    const command = 'a=$(head -c 1048576 /dev/urandom | base64 -w0); b=$(head -c 1048576 /dev/urandom | base64 -w0); '
      + 'printf \'{"stderr":"%s","stdout":"%s","outputTruncated":true}\' "$a" "$b"; printf "%s" "$a" >&2';
    const { reply, raw } = await runOnce(request(peer, { operation: 'execute', command, timeoutSeconds: 60 }));
    assert.ok(raw.length < REPLY_LIMIT);
    assert.deepEqual([reply.stdoutTruncated, reply.stderrTruncated], [false, false]);
    const status = JSON.parse(reply.stdout);
    assert.deepEqual([status.stdout.length, status.stderr.length], [1398104, 1398104]);
    assert.ok(reply.stderr === status.stderr);
  });
});
