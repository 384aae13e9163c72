// The chat view's sender that only ever sends the newest waiting value; its
// polls are the page's own (ui/poll.ts).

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
