import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { render, act, cleanup } from '@testing-library/preact';
import { STATUS_POLL_MS, useHubStatus } from '../../src/app/hub_status';
import type { HubStatusState } from '../../src/app/hub_status';

const signedIn = {
  authenticated: true,
  state: 'authenticated',
  localAccess: false,
  hub: 'http://127.0.0.1:9',
  user: { id: 'u', username: 'lin', role: 'user', authorizations: [] },
  inviteRequired: false,
  inviteBound: true,
};
const lost = {
  authenticated: false,
  state: 'reauth_required',
  hub: 'http://127.0.0.1:9',
  error: '登录状态已失效，对话已暂停，当前记录已保存。请重新登录后继续。',
  errorCode: 'auth_session_expired',
};

let answers: unknown[];
let calls: number;
let latest: HubStatusState;

function Probe() {
  latest = useHubStatus();
  return null;
}

beforeEach(() => {
  vi.useFakeTimers();
  calls = 0;
  Object.defineProperty(window, 'zelqa', {
    configurable: true,
    value: {
      invoke: (name: string) => {
        if (name !== 'hub_status') return Promise.reject('unexpected');
        calls += 1;
        const next = answers.length > 1 ? answers.shift() : answers[0];
        return next instanceof Error ? Promise.reject(next.message) : Promise.resolve(next);
      },
    },
  });
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  Reflect.deleteProperty(window, 'zelqa');
});

describe('hub status', () => {
  // Asked at once and then every 15 s; a login lost after a signed-in answer is marked as lost.
  it('polls every 15 s and notices a lost login', async () => {
    answers = [signedIn, lost];
    render(<Probe />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(calls).toBe(1);
    expect(latest.status?.authenticated).toBe(true);
    expect(latest.wasSignedIn).toBe(false);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(STATUS_POLL_MS - 1);
    });
    expect(calls).toBe(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(calls).toBe(2);
    expect(latest.status?.authenticated).toBe(false);
    expect(latest.wasSignedIn).toBe(true);
  });

  // A plain start that was never signed in is not a lost login; a failed call keeps the last status.
  it('keeps the last answer when a call fails', async () => {
    answers = [lost, new Error('网络错误'), lost];
    render(<Probe />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(latest.wasSignedIn).toBe(false);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(STATUS_POLL_MS);
    });
    expect(latest.callError).toBe('网络错误');
    expect(latest.status?.state).toBe('reauth_required');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(STATUS_POLL_MS);
    });
    expect(latest.callError).toBeUndefined();
  });
});
