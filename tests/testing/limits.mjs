// How long a Node test waits. Only a hang reaches these bounds: the whole
// suite loads the machine so heavily that starting a Node program can take
// tens of seconds, so no wait guesses how fast the machine is. A wait that
// checks that something does NOT happen keeps its own short window.

// One wait for something meant to happen: an announcement, an answer, a
// record, a selector.
export const HANG_MS = 120_000;

// One test (node:test's option), which may wait several times.
export const TEST_LIMIT = { timeout: 300_000 };
