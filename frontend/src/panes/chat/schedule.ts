// The chat view's timing: polls that never overlap and stop when the view
// closes, and a sender that only ever sends the newest waiting value.

export interface Timers {
  set: (run: () => void, ms: number) => unknown;
  clear: (handle: unknown) => void;
}

const realTimers: Timers = {
  set: (run, ms) => setTimeout(run, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

// Runs `task` at once and then `intervalMs` after each run has ended, so a
// slow answer delays the next call instead of piling calls up. A failure is
// the task's own business; the poll goes on. The answer stops it: no call
// starts afterwards, and the one in flight schedules nothing.
export function startPoll(task: () => Promise<unknown>, intervalMs: number, timers: Timers = realTimers): () => void {
  let stopped = false;
  let handle: unknown;
  const run = () => {
    handle = undefined;
    if (stopped) return;
    void Promise.resolve()
      .then(task)
      .catch(() => undefined)
      .then(() => {
        if (!stopped) handle = timers.set(run, intervalMs);
      });
  };
  run();
  return () => {
    stopped = true;
    if (handle !== undefined) timers.clear(handle);
  };
}

// Sends values one call at a time: a value pushed while a call is out waits,
// and a newer one replaces it, so only the newest waiting value goes out
// once the previous call has ended. A value equal to the last one sent (or
// waiting) is not sent again.
export class NewestOnly<T> {
  private busy = false;
  private waiting: { value: T } | undefined;
  private last: { value: T } | undefined;

  constructor(
    private readonly send: (value: T) => Promise<unknown>,
    private readonly same: (a: T, b: T) => boolean = (a, b) => JSON.stringify(a) === JSON.stringify(b),
  ) {}

  push(value: T): void {
    const latest = this.waiting ?? this.last;
    if (latest && this.same(latest.value, value)) return;
    if (this.busy) {
      this.waiting = { value };
      return;
    }
    this.run(value);
  }

  private run(value: T): void {
    this.busy = true;
    this.last = { value };
    void Promise.resolve()
      .then(() => this.send(value))
      .catch(() => undefined)
      .then(() => {
        this.busy = false;
        const next = this.waiting;
        this.waiting = undefined;
        if (next) this.run(next.value);
      });
  }
}
