// Saves one of the stand-in agent's files in a loop with its real code,
// alternating two versions, until it is killed; the kill test stops it with
// SIGKILL at a random moment.
//
//   node save_driver.mjs <writer> <home> <saves>
//
// After its first save it writes "r" to standard output, so the killer knows
// the loop runs. It ends by itself after <saves> saves.
import { writeSync } from 'node:fs';
import { WRITERS } from './stand_in_saves.mjs';

const [writerName, home, savesText] = process.argv.slice(2);
const writer = WRITERS[writerName];
if (!writer) process.exit(2);
const opened = await writer.open(home);
const saves = Number(savesText);
for (let i = 0; i < saves; i += 1) {
  writer.save(opened, i % 2);
  if (i === 0) writeSync(1, 'r');
}
