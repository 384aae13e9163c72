import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { render, act, cleanup } from '@testing-library/preact';
import { nextHubView, STATUS_POLL_MS, useHubStatus } from '../../src/app/hub_status';
import type { HubStatusState, HubView } from '../../src/app/hub_status';
import type { HubStatus } from '../../src/bridge/types';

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
const unreachable = {
  authenticated: false,
  state: 'unavailable',
  hub: 'http://127.0.0.1:9',
  error: 'AUTH_NETWORK_ERROR: 无法连接登录服务，请检查地址和网络后重试',
  errorCode: 'auth_network_error',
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
    expect(latest.view?.kind).toBe('signed-in');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(STATUS_POLL_MS - 1);
    });
    expect(calls).toBe(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(calls).toBe(2);
    expect(latest.view?.kind).toBe('lost');
  });

  // A plain start that was never signed in is not a lost login; a failed call keeps the last status.
  it('keeps the last answer when a call fails', async () => {
    answers = [lost, new Error('网络错误'), lost];
    render(<Probe />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(latest.view?.kind).toBe('gate');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(STATUS_POLL_MS);
    });
    expect(latest.callError).toBe('网络错误');
    expect(latest.view?.kind).toBe('gate');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(STATUS_POLL_MS);
    });
    expect(latest.callError).toBeUndefined();
  });
});

// What the page shows after each answer, from a run of answers.
function viewsOf(answers: HubStatus[]): (string | undefined)[] {
  let view: HubView | undefined;
  return answers.map((answer) => {
    view = nextHubView(view, answer);
    if (view.kind === 'signed-in') return view.unreachable ? 'signed-in, unreachable' : 'signed-in';
    if (view.kind === 'lost') return `lost (${view.lost.state})`;
    return `gate (${view.status.state})`;
  });
}

describe('what the page shows', () => {
  const S = signedIn as HubStatus;
  const U = unreachable as HubStatus;
  const L = lost as HubStatus;
  // An unreachable hub keeps a signed-in user where they are until it answers
  // again; only a lost login shows the gate, and a hub out of reach then does
  // not hide that the login was lost.
  it.each([
    ['a start with the hub out of reach', [U, S], ['gate (unavailable)', 'signed-in']],
    ['an outage while signed in', [S, U, U, S], ['signed-in', 'signed-in, unreachable', 'signed-in, unreachable', 'signed-in']],
    ['a lost login', [S, L], ['signed-in', 'lost (reauth_required)']],
    ['a lost login, then the hub out of reach', [S, L, U], ['signed-in', 'lost (reauth_required)', 'lost (reauth_required)']],
    ['an outage that ends in a lost login', [S, U, L], ['signed-in', 'signed-in, unreachable', 'lost (reauth_required)']],
    ['a login that comes back', [S, L, S], ['signed-in', 'lost (reauth_required)', 'signed-in']],
    ['a plain start', [L], ['gate (reauth_required)']],
  ])('%s', (_name, answers, views) => {
    expect(viewsOf(answers)).toEqual(views);
  });

  // While the hub is out of reach the frame keeps the user of the last signed-in answer.
  it('keeps the last signed-in answer through an outage', () => {
    const first = nextHubView(undefined, signedIn as HubStatus);
    const during = nextHubView(first, unreachable as HubStatus);
    expect(during.kind === 'signed-in' && during.status).toBe(signedIn);
    expect(during.kind === 'signed-in' && during.unreachable).toBe(unreachable);
  });
});
