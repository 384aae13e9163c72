// The stand-in agent's atomically written files under SIGKILL: a driver saves
// one file in a loop with the real save code and is killed at a random moment,
// again and again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { NODE, tempFolder } from './support.mjs';
import { WRITERS } from './stand_in_saves.mjs';
import { HANG_MS, TEST_LIMIT } from '../testing/limits.mjs';

const DRIVER = join(dirname(fileURLToPath(import.meta.url)), 'save_driver.mjs');
// Enough to show the fault: before the one rule, most kills of every writer
// left a temporary. A count, not a time share, so that a busy machine (where
// one Node start can take seconds) makes the test slower, not weaker.
const KILLS_PER_WRITER = 15;

// Starts the driver on `writer` and resolves with the child once its loop
// runs, or rejects when it ends first or does not start in time.
function startDriver(writer, home) {
  const child = spawn(NODE, [DRIVER, writer, home, '100000'], { stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return new Promise((resolve, reject) => {
    let stderr = '';
    const limit = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`the driver did not start: ${stderr}`));
    }, HANG_MS);
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    child.stdout.once('data', () => {
      clearTimeout(limit);
      resolve({ child, exited });
    });
    exited.then(({ code }) => {
      clearTimeout(limit);
      reject(new Error(`the driver ended with ${code} before its loop: ${stderr}`));
    });
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The names in `folder` that are neither in `before` nor the writer's own.
function newNames(folder, before, writer) {
  return readdirSync(folder).filter((name) => !before.has(name) && !writer.own(name));
}

// After every kill the file is whole, and once the next save has run no
// temporary file of any writer is left beside it.
for (const [name, writer] of Object.entries(WRITERS)) {
  test(`${name}: every kill leaves a whole file and no leftover`, TEST_LIMIT, async (t) => {
    const home = join(tempFolder(t), 'dsh-home');
    mkdirSync(home, { recursive: true });
    writer.save(await writer.open(home), 0);
    const folder = writer.folder(home);
    const settled = new Set(readdirSync(folder));

    let kills = 0;
    const torn = [];
    const leftovers = [];
    while (kills < KILLS_PER_WRITER) {
      const driver = await startDriver(name, home);
      await sleep(Math.random() * 3);
      driver.child.kill('SIGKILL');
      const { signal } = await driver.exited;
      assert.equal(signal, 'SIGKILL', 'the driver ended before the kill');
      kills += 1;
      if (!(await writer.whole(home))) torn.push(kills);
      writer.save(await writer.open(home), kills % 2);
      const left = newNames(folder, settled, writer);
      if (left.length > 0) leftovers.push(`kill ${kills}: ${left[0]}`);
    }
    console.log(`${name}: ${kills} kills, ${torn.length} torn files, ${leftovers.length} with leftovers`);
    assert.deepEqual(torn, [], 'kills after which the file was not whole');
    assert.deepEqual(leftovers.slice(0, 3), [], `${leftovers.length} kills after which a temporary stayed`);
  });
}
