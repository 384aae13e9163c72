// @vitest-environment node
// The chat view's bounds sender keeps one call out and sends only the
// newest waiting value.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { NewestOnly } from '../../src/panes/chat/schedule';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('NewestOnly', () => {
  function sender() {
    const sent: number[] = [];
    const settle: ((ok: boolean) => void)[] = [];
    const newest = new NewestOnly<number>(
      (value) =>
        new Promise<void>((resolve, reject) => {
          sent.push(value);
          settle.push((ok) => (ok ? resolve() : reject(new Error('refused'))));
        }),
    );
    return { sent, settle, newest };
  }

  it('sends the newest value that waited once the call out has ended', async () => {
    const side = sender();
    side.newest.push(1);
    side.newest.push(2);
    side.newest.push(3);
    await vi.advanceTimersByTimeAsync(0);
    expect(side.sent).toEqual([1]);
    side.settle[0]!(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(side.sent).toEqual([1, 3]);
    // A refused call lets the next value go all the same.
    side.newest.push(4);
    side.settle[1]!(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(side.sent).toEqual([1, 3, 4]);
  });

  it('does not send again the value it sent or holds last', async () => {
    const side = sender();
    side.newest.push(7);
    await vi.advanceTimersByTimeAsync(0);
    side.newest.push(7);
    side.newest.push(8);
    side.newest.push(8);
    side.settle[0]!(true);
    await vi.advanceTimersByTimeAsync(0);
    side.settle[1]!(true);
    side.newest.push(8);
    side.newest.push(7);
    await vi.advanceTimersByTimeAsync(0);
    expect(side.sent).toEqual([7, 8, 7]);
  });
});
