// The chat view's timing: a poll waits for its call to end before the next
// one is due and stops for good; the bounds sender keeps one call out and
// sends only the newest waiting value.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { NewestOnly, startPoll } from '../../src/panes/chat/schedule';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

// Calls that the test settles by hand, with the times they started.
function heldCalls() {
  const started: number[] = [];
  const settle: ((ok: boolean) => void)[] = [];
  const task = () =>
    new Promise<void>((resolve, reject) => {
      started.push(Date.now());
      settle.push((ok) => (ok ? resolve() : reject(new Error('refused'))));
    });
  return { started, settle, task };
}

describe('startPoll', () => {
  it('calls at once, then one period after each call has ended, never two at a time', async () => {
    const held = heldCalls();
    const begin = Date.now();
    const stop = startPoll(held.task, 1000);
    await vi.advanceTimersByTimeAsync(0);
    expect(held.started.map((at) => at - begin)).toEqual([0]);
    // The first call is slow: no second call while it is out.
    await vi.advanceTimersByTimeAsync(2500);
    expect(held.started).toHaveLength(1);
    held.settle[0]!(true);
    await vi.advanceTimersByTimeAsync(999);
    expect(held.started).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(held.started.map((at) => at - begin)).toEqual([0, 3500]);
    // A refused call does not end the poll.
    held.settle[1]!(false);
    await vi.advanceTimersByTimeAsync(1000);
    expect(held.started).toHaveLength(3);
    stop();
  });

  it.each([
    ['while a call is out', true],
    ['while waiting for the next call', false],
  ])('starts nothing after it was stopped %s', async (_, duringCall) => {
    const held = heldCalls();
    const stop = startPoll(held.task, 1000);
    await vi.advanceTimersByTimeAsync(0);
    if (!duringCall) {
      held.settle[0]!(true);
      await vi.advanceTimersByTimeAsync(500);
    }
    stop();
    held.settle[0]!(true);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(held.started).toHaveLength(1);
  });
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
