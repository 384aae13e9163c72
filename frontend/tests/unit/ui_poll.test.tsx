// The page's poll: a call at once (or after one period), the next one period
// after the previous call has ended, never two at a time; a failure does not
// end it, the task's STOP_POLLING and the stop do, for good; a component's
// poll ends with the component and starts over when its key changes.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, render } from '@testing-library/preact';
import { startPoll, STOP_POLLING, usePoll } from '../../src/ui/poll';
import type { Timers } from '../../src/ui/poll';
import { flush, tick } from './support';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  cleanup();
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

describe('startPoll, told when to stop', () => {
  // Each row: what the task's calls answer in turn ('fail' rejects, 'ok'
  // after the last), and the calls made in five and a half periods: all six,
  // or those up to the one that answered STOP_POLLING.
  it.each([
    ['failures go on polling', ['fail', 'ok', 'fail', 'fail'], 6],
    ['stop on the first call', ['stop', 'ok'], 1],
    ['stop after a failure', ['fail', 'stop', 'ok'], 2],
    ['stop after answers', ['ok', 'ok', 'stop', 'ok', 'ok'], 3],
  ] as [string, string[], number][])('%s', async (_label, answers, calls) => {
    let made = 0;
    const task = async () => {
      const answer = answers[made++];
      if (answer === 'fail') throw new Error('refused');
      return answer === 'stop' ? STOP_POLLING : answer;
    };
    const stop = startPoll(task, 1000);
    await vi.advanceTimersByTimeAsync(5500);
    expect(made).toBe(calls);
    stop();
  });

  it('waits one period before its first call when not immediate', async () => {
    const held = heldCalls();
    const begin = Date.now();
    const stop = startPoll(held.task, 1000, { immediate: false });
    await vi.advanceTimersByTimeAsync(999);
    expect(held.started).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    held.settle[0]!(true);
    await vi.advanceTimersByTimeAsync(1000);
    expect(held.started.map((at) => at - begin)).toEqual([1000, 2000]);
    stop();
  });
});

// Timers the test fires by hand: no clock at all, fake or real.
function handTimers() {
  const due = new Map<number, { run: () => void; ms: number }>();
  const cleared: number[] = [];
  let next = 0;
  const timers: Timers = {
    set: (run, ms) => {
      due.set(++next, { run, ms });
      return next;
    },
    clear: (handle) => {
      cleared.push(handle as number);
      due.delete(handle as number);
    },
  };
  const fire = () => {
    const [handle, entry] = [...due.entries()][0]!;
    due.delete(handle);
    entry.run();
  };
  return { timers, due, cleared, fire };
}

describe('startPoll on injected timers', () => {
  it('waits on the timers it is given, and its stop clears the one it set', async () => {
    const hand = handTimers();
    let made = 0;
    const stop = startPoll(async () => void (made += 1), 750, { timers: hand.timers, immediate: false });
    expect([...hand.due.values()].map((entry) => entry.ms)).toEqual([750]);
    for (let round = 1; round <= 3; round += 1) {
      hand.fire();
      await vi.advanceTimersByTimeAsync(0);
      expect(made).toBe(round);
      expect([...hand.due.values()].map((entry) => entry.ms)).toEqual([750]);
    }
    const [waiting] = [...hand.due.keys()];
    stop();
    expect(hand.cleared).toEqual([waiting]);
    expect(hand.due.size).toBe(0);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(made).toBe(3);
  });
});

describe('usePoll', () => {
  function Poller(props: { task: () => unknown; every?: number | undefined; restartOn: unknown }) {
    usePoll(props.task, props.every, [props.restartOn]);
    return null;
  }

  it('polls while mounted and not after', async () => {
    const task = vi.fn(async () => undefined);
    const view = render(<Poller task={task} every={1000} restartOn="a" />);
    await tick(2500);
    expect(task).toHaveBeenCalledTimes(3);
    view.unmount();
    await tick(10_000);
    expect(task).toHaveBeenCalledTimes(3);
  });

  it('starts over when its key changes and stays off without a period', async () => {
    const task = vi.fn(async () => undefined);
    const view = render(<Poller task={task} every={1000} restartOn="a" />);
    await tick(500);
    expect(task).toHaveBeenCalledTimes(1);
    view.rerender(<Poller task={task} every={1000} restartOn="b" />);
    await flush();
    expect(task).toHaveBeenCalledTimes(2);
    // Only the new poll goes on: one call a period, not two.
    await tick(1000);
    expect(task).toHaveBeenCalledTimes(3);
    view.rerender(<Poller task={task} every={undefined} restartOn="b" />);
    await tick(10_000);
    expect(task).toHaveBeenCalledTimes(3);
  });

  it('calls the task of the latest render', async () => {
    const seen: string[] = [];
    const view = render(<Poller task={() => seen.push('first')} every={1000} restartOn="a" />);
    await flush();
    view.rerender(<Poller task={() => seen.push('second')} every={1000} restartOn="a" />);
    await tick(1000);
    expect(seen).toEqual(['first', 'second']);
  });
});
