#!/usr/bin/env node
// The program's account check as the agent shell calls it, for the shell's
// tests that need a confirmed account without a signed-in one: with
// "--auth-check" it prints {"ok":true} once; with "--auth-serve" it answers
// every {"requestId": N} line with that id, ok and the account "peer-account".
import { createInterface } from 'node:readline';

const ACCOUNT_REF = 'peer-account';

if (process.argv[2] === '--auth-check') {
  process.stdout.write(`${JSON.stringify({ ok: true, accountRef: ACCOUNT_REF })}\n`);
} else if (process.argv[2] === '--auth-serve') {
  const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
  lines.on('line', (line) => {
    let requestId;
    try {
      requestId = JSON.parse(line)?.requestId;
    } catch {
      return;
    }
    process.stdout.write(`${JSON.stringify({ requestId, ok: true, accountRef: ACCOUNT_REF, sessionEpoch: 1 })}\n`);
  });
} else {
  process.stderr.write('account_check: --auth-check or --auth-serve\n');
  process.exit(2);
}
