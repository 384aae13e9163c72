// The page's scheduler of requests that reach a server. A server is often
// far away and slow, and the pane asks the same things again as the user
// moves about: an answer is reused for a while (a load snapshot for 15 s, a
// folder page for 3 s), equal requests in flight share one answer, and no
// more than four requests run at once, so one slow server cannot pile up
// SSH sessions.

export const METRICS_REUSE_MS = 15_000;
export const LISTING_REUSE_MS = 3_000;
export const MAX_RUNNING = 4;

interface Kept {
  at: number;
  value: unknown;
}

export class RequestScheduler {
  private readonly kept = new Map<string, Kept>();
  private readonly flying = new Map<string, Promise<unknown>>();
  private readonly waiting: (() => void)[] = [];
  private running = 0;

  constructor(
    private readonly limit = MAX_RUNNING,
    private readonly now: () => number = () => Date.now(),
  ) {}

  // Runs `task` under the limit. With a `key`, an equal request in flight
  // gets the same answer, and a successful answer younger than `reuseMs`
  // is given again without a request. Failures are never kept.
  request<T>(task: () => Promise<T>, key?: string, reuseMs = 0): Promise<T> {
    if (key === undefined) return this.limited(task);
    const kept = this.kept.get(key);
    if (kept && this.now() - kept.at < reuseMs) return Promise.resolve(kept.value as T);
    const flying = this.flying.get(key);
    if (flying) return flying as Promise<T>;
    const promise = this.limited(task).then(
      (value) => {
        if (this.flying.get(key) === promise) {
          this.flying.delete(key);
          this.kept.set(key, { at: this.now(), value });
        }
        return value;
      },
      (reason: unknown) => {
        if (this.flying.get(key) === promise) this.flying.delete(key);
        throw reason;
      },
    );
    this.flying.set(key, promise);
    return promise;
  }

  // Drops what is kept, and stops sharing what is in flight, for keys that
  // begin with `prefix`: after a server changed, its old answers are stale.
  forget(prefix: string): void {
    for (const key of [...this.kept.keys()]) if (key.startsWith(prefix)) this.kept.delete(key);
    for (const key of [...this.flying.keys()]) if (key.startsWith(prefix)) this.flying.delete(key);
  }

  // How many requests run now (for tests and diagnostics).
  active(): number {
    return this.running;
  }

  private async limited<T>(task: () => Promise<T>): Promise<T> {
    if (this.running >= this.limit) await new Promise<void>((resolve) => this.waiting.push(resolve));
    else this.running += 1;
    try {
      return await task();
    } finally {
      // The slot passes straight to the next waiting request.
      const next = this.waiting.shift();
      if (next) next();
      else this.running -= 1;
    }
  }
}
