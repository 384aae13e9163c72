// Countdowns toward a deadline: the SMS resend wait and the QR code's time left.
// Every tick reads the clock again, so a late timer (a throttled or hidden
// page) shows the true time left instead of drifting behind it.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';

// The longest wait the native side ever answers; anything larger is a fault.
export const MAX_COOLDOWN_SECONDS = 3600;

export function secondsLeft(deadline: number, now: number): number {
  return Math.max(0, Math.ceil((deadline - now) / 1000));
}

// A cooldown as answered, made safe to count: whole seconds, 0 to the maximum.
export function cooldownSeconds(value: unknown): number {
  if (typeof value !== 'number' || !Number.isFinite(value) || value <= 0) return 0;
  return Math.min(Math.ceil(value), MAX_COOLDOWN_SECONDS);
}

// Calls onTick with the whole seconds left at once and at every second crossed
// until 0. Answers the function that stops it.
export function runCountdown(deadline: number, onTick: (left: number) => void): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let stopped = false;
  const tick = () => {
    timer = undefined;
    if (stopped) return;
    const rest = deadline - Date.now();
    const left = secondsLeft(deadline, Date.now());
    onTick(left);
    if (left <= 0 || stopped) return;
    // Wake just as the shown number has to change.
    timer = setTimeout(tick, Math.max(1, rest - (left - 1) * 1000));
  };
  tick();
  return () => {
    stopped = true;
    if (timer !== undefined) clearTimeout(timer);
  };
}

export interface Cooldown {
  // Seconds still to wait; 0 when the action may run.
  left: number;
  start: (seconds: unknown) => void;
  clear: () => void;
}

// The wait before an action may run again, cleared when the component goes.
export function useCooldown(): Cooldown {
  const [left, setLeft] = useState(0);
  const stop = useRef<(() => void) | undefined>(undefined);
  const clear = useCallback(() => {
    stop.current?.();
    stop.current = undefined;
    setLeft(0);
  }, []);
  const start = useCallback(
    (seconds: unknown) => {
      clear();
      const wait = cooldownSeconds(seconds);
      if (wait > 0) stop.current = runCountdown(Date.now() + wait * 1000, setLeft);
    },
    [clear],
  );
  useEffect(() => () => stop.current?.(), []);
  return { left, start, clear };
}

// Seconds left until a deadline (epoch milliseconds); 0 without one.
export function useSecondsLeft(deadline: number | null): number {
  const [left, setLeft] = useState(() => (deadline === null ? 0 : secondsLeft(deadline, Date.now())));
  useEffect(() => {
    if (deadline === null) {
      setLeft(0);
      return undefined;
    }
    return runCountdown(deadline, setLeft);
  }, [deadline]);
  return left;
}
