// Stands in for the company-model bridge where a test needs its output lines
// exactly: reads the start record, writes its own process id to the file
// ZELQA_TEST_BRIDGE_PID_FILE and the record to ZELQA_TEST_BRIDGE_RECORD_FILE
// (when named), writes the texts of the JSON array ZELQA_TEST_BRIDGE_OUTPUT to
// standard output as they are, then stays until it is killed (or ends at once
// when ZELQA_TEST_BRIDGE_EXIT is "1").
import { writeFileSync } from 'node:fs';
import readline from 'node:readline';

const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
lines.once('line', (record) => {
  lines.close();
  if (process.env.ZELQA_TEST_BRIDGE_PID_FILE) writeFileSync(process.env.ZELQA_TEST_BRIDGE_PID_FILE, String(process.pid));
  if (process.env.ZELQA_TEST_BRIDGE_RECORD_FILE) writeFileSync(process.env.ZELQA_TEST_BRIDGE_RECORD_FILE, record);
  const output = JSON.parse(process.env.ZELQA_TEST_BRIDGE_OUTPUT ?? '[]');
  process.stdout.write(output.join(''), () => {
    if (process.env.ZELQA_TEST_BRIDGE_EXIT === '1') process.exit(0);
  });
  setInterval(() => {}, 60_000);
});
