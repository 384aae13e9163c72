// Moves the fake clock inside act(), letting pending answers and renders run.
import { act } from '@testing-library/preact';
import { vi } from 'vitest';

export const tick = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

export const flush = () => tick(0);
