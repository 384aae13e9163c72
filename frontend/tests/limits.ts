// How long the front end's tests wait. Only a hang reaches these bounds: CTest
// runs these tests beside the native suites, and on a machine that busy a
// page can take tens of seconds to settle, so no wait guesses its speed. A
// wait that checks that something does NOT happen keeps its own short window.

// One wait for something meant to happen: a poll, a locator, a page action.
export const HANG_MS = 120_000;

// One test, or one hook, which may wait several times.
export const TEST_MS = 300_000;
