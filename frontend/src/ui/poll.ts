// The page's one way of asking again and again: a poll that never has two
// calls out at once, that stops for good when told, and whose timers are
// injected so that tests drive time without waiting for it.
import { useEffect, useRef } from 'preact/hooks';

export interface Timers {
  set: (run: () => void, ms: number) => unknown;
  clear: (handle: unknown) => void;
}

const realTimers: Timers = {
  set: (run, ms) => setTimeout(run, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

// A task answers this to end its poll after the call that answered it.
export const STOP_POLLING: unique symbol = Symbol('stop polling');

export interface PollOptions {
  // False: the first call waits one period too.
  immediate?: boolean;
  timers?: Timers;
}

// Runs `task` at once (or one period from now) and then `intervalMs` after
// each call has ended, so a slow answer delays the next call instead of
// piling calls up. A failure is the task's own business: the poll goes on;
// only the task's STOP_POLLING or the answer's stop ends it. After the stop
// no call starts, and the one out schedules nothing.
export function startPoll(task: () => unknown, intervalMs: number, options: PollOptions = {}): () => void {
  const timers = options.timers ?? realTimers;
  let stopped = false;
  let handle: unknown;
  const run = () => {
    handle = undefined;
    if (stopped) return;
    void Promise.resolve()
      .then(task)
      .catch(() => undefined)
      .then((answer) => {
        if (answer === STOP_POLLING) stopped = true;
        if (!stopped) handle = timers.set(run, intervalMs);
      });
  };
  if (options.immediate === false) handle = timers.set(run, intervalMs);
  else run();
  return () => {
    stopped = true;
    if (handle !== undefined) timers.clear(handle);
    handle = undefined;
  };
}

// Polls while the component is mounted and `intervalMs` is given, with the
// task of the latest render; starts over when a value of `restartOn` changes.
export function usePoll(task: () => unknown, intervalMs: number | undefined, restartOn: readonly unknown[] = [], options: PollOptions = {}): void {
  const latest = useRef(task);
  latest.current = task;
  useEffect(() => (intervalMs === undefined ? undefined : startPoll(() => latest.current(), intervalMs, options)), [intervalMs, ...restartOn]);
}
