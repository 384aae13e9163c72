import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, renderHook } from '@testing-library/preact';
import { cooldownSeconds, runCountdown, secondsLeft, useCooldown, useSecondsLeft } from '../../src/gate/cooldown';

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2025-03-01T08:00:00Z'));
});
afterEach(() => {
  vi.useRealTimers();
});

describe('countdown arithmetic', () => {
  // Whole seconds are rounded up, so "1" shows until the deadline itself.
  it('rounds the time left up to whole seconds and never goes below zero', () => {
    const cases: [number, number][] = [
      [60_000, 60],
      [59_001, 60],
      [59_000, 59],
      [1, 1],
      [0, 0],
      [-5_000, 0],
    ];
    for (const [rest, expected] of cases) expect(secondsLeft(1_000_000 + rest, 1_000_000), `rest ${rest}`).toBe(expected);
  });

  // Answers are counted only as whole, positive seconds within the native maximum.
  it('takes an answered cooldown as whole seconds between 0 and 3600', () => {
    const cases: [unknown, number][] = [
      [60, 60],
      [0, 0],
      [-3, 0],
      [2.2, 3],
      [7200, 3600],
      [undefined, 0],
      ['60', 0],
      [Number.NaN, 0],
    ];
    for (const [given, expected] of cases) expect(cooldownSeconds(given), String(given)).toBe(expected);
  });
});

describe('runCountdown', () => {
  // One tick per second, each reading the clock, ending at 0 and then silent.
  it('ticks once a second down to zero and stops', () => {
    const ticks: number[] = [];
    runCountdown(Date.now() + 3_000, (left) => ticks.push(left));
    expect(ticks).toEqual([3]);
    vi.advanceTimersByTime(1_000);
    expect(ticks).toEqual([3, 2]);
    vi.advanceTimersByTime(2_000);
    expect(ticks).toEqual([3, 2, 1, 0]);
    vi.advanceTimersByTime(10_000);
    expect(ticks).toEqual([3, 2, 1, 0]);
    expect(vi.getTimerCount()).toBe(0);
  });

  // A timer that fires late (a throttled page) shows the true time left, not one second less.
  it('follows the clock when a timer fires late instead of drifting', () => {
    const ticks: number[] = [];
    const deadline = Date.now() + 60_000;
    runCountdown(deadline, (left) => ticks.push(left));
    // The page was asleep for 25 s: the clock moved without the timer firing.
    vi.setSystemTime(Date.now() + 25_000);
    vi.advanceTimersByTime(1_000);
    expect(ticks.at(-1)).toBe(34);
    vi.setSystemTime(deadline + 5_000);
    vi.advanceTimersByTime(1_000);
    expect(ticks.at(-1)).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
  });

  // Stopping clears the pending timer and no tick comes after it.
  it('stops ticking once stopped', () => {
    const ticks: number[] = [];
    const stop = runCountdown(Date.now() + 5_000, (left) => ticks.push(left));
    stop();
    expect(vi.getTimerCount()).toBe(0);
    vi.advanceTimersByTime(10_000);
    expect(ticks).toEqual([5]);
  });
});

describe('useCooldown', () => {
  // start() counts from a deadline; a new start replaces the old countdown.
  it('counts the answered seconds down and restarts on a new answer', () => {
    const { result } = renderHook(() => useCooldown());
    act(() => result.current.start(60));
    expect(result.current.left).toBe(60);
    act(() => {
      vi.advanceTimersByTime(10_000);
    });
    expect(result.current.left).toBe(50);
    act(() => result.current.start(5));
    expect(result.current.left).toBe(5);
    act(() => {
      vi.advanceTimersByTime(5_000);
    });
    expect(result.current.left).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
  });

  // An error answer with cooldown 0 (or none) leaves the action free at once.
  it('leaves nothing to wait for a cooldown of zero or none', () => {
    const { result } = renderHook(() => useCooldown());
    act(() => result.current.start(30));
    act(() => result.current.start(0));
    expect(result.current.left).toBe(0);
    act(() => result.current.start(undefined));
    expect(result.current.left).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
  });

  // Leaving the form clears its timer.
  it('clears its timer on unmount and on clear()', () => {
    const { result, unmount } = renderHook(() => useCooldown());
    act(() => result.current.start(60));
    expect(vi.getTimerCount()).toBe(1);
    act(() => result.current.clear());
    expect(result.current.left).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
    act(() => result.current.start(60));
    unmount();
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('useSecondsLeft', () => {
  // The QR time left follows its deadline and stops with it.
  it('counts to a deadline and stops without one', () => {
    const deadline = Date.now() + 2_500;
    const { result, rerender } = renderHook((props: { deadline: number | null }) => useSecondsLeft(props.deadline), {
      initialProps: { deadline: deadline as number | null },
    });
    expect(result.current).toBe(3);
    act(() => {
      vi.advanceTimersByTime(500);
    });
    expect(result.current).toBe(2);
    rerender({ deadline: null });
    expect(result.current).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
  });
});
