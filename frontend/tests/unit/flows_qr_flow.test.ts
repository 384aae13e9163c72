// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CommandError } from '../../src/bridge/native';
import type { Profile, QrCreateAnswer, QrMode, QrOpenAnswer, QrPollAnswer } from '../../src/bridge/types';
import { lifetimeSeconds, POLL_INTERVAL_MS, QrFlow } from '../../src/gate/qr_flow';
import type { QrCalls, QrView } from '../../src/gate/qr_flow';

// A stand-in for the four native calls whose answers the test gives one by one.
interface Pending<T> {
  resolve: (value: T) => void;
  reject: (reason: unknown) => void;
}

function deferred<T>(): { promise: Promise<T>; handle: Pending<T> } {
  let handle!: Pending<T>;
  const promise = new Promise<T>((resolve, reject) => {
    handle = { resolve, reject };
  });
  return { promise, handle };
}

class FakeNative implements QrCalls {
  creates: Pending<QrCreateAnswer>[] = [];
  opens: Pending<QrOpenAnswer>[] = [];
  polls: { state: string; at: number; answer: Pending<QrPollAnswer> }[] = [];
  cancels: string[] = [];
  // Answers every open at once unless told otherwise.
  openAnswer: QrOpenAnswer | null = { ok: true };

  create = (mode: QrMode) => {
    void mode;
    const d = deferred<QrCreateAnswer>();
    this.creates.push(d.handle);
    return d.promise;
  };
  open = (state: string) => {
    void state;
    if (this.openAnswer) return Promise.resolve(this.openAnswer);
    const d = deferred<QrOpenAnswer>();
    this.opens.push(d.handle);
    return d.promise;
  };
  poll = (state: string) => {
    const d = deferred<QrPollAnswer>();
    this.polls.push({ state, at: Date.now(), answer: d.handle });
    return d.promise;
  };
  cancel = (state: string) => {
    this.cancels.push(state);
    return Promise.resolve({ ok: true as const });
  };
  lastPoll() {
    return this.polls[this.polls.length - 1]!.answer;
  }
}

const PROFILE: Profile = {
  id: '5d6b3a2e-8c41-4f0e-9a7b-2c1d3e4f5a60',
  username: 'demo',
  role: 'user',
  authorizations: [],
  phone: null,
  has_password: true,
  avatar: null,
  wechat_bound: true,
};

// Lets pending promise callbacks run without moving the clock.
const settle = () => vi.advanceTimersByTimeAsync(0);

function setup(mode: QrMode = 'login') {
  const native = new FakeNative();
  const views: QrView[] = [];
  const flow = new QrFlow(mode, (view) => views.push(view), native);
  const phase = () => flow.current().phase;
  return { native, views, flow, phase };
}

// Starts a flow and lets create and open answer.
async function started(mode: QrMode = 'login', expiresIn = 300) {
  const s = setup(mode);
  void s.flow.start();
  s.native.creates[0]!.resolve({ ok: true, state: 'st-1', expires_in: expiresIn });
  await settle();
  return s;
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2025-03-01T08:00:00Z'));
});
afterEach(() => {
  vi.useRealTimers();
});

describe('lifetimeSeconds', () => {
  // The answered lifetime is used only between 1 and 300 seconds.
  it('takes expires_in between 1 and 300, else 300', () => {
    const cases: [unknown, number][] = [
      [120, 120],
      [0, 1],
      [600, 300],
      [undefined, 300],
      ['90', 300],
      [-1, 300],
    ];
    for (const [given, expected] of cases) expect(lifetimeSeconds(given), String(given)).toBe(expected);
  });
});

describe('QR polling', () => {
  // Polls start 1.5 s after the page opened and follow each answer by 1.5 s.
  it('polls every 1.5 s with the answered state, one poll at a time', async () => {
    const { native, phase } = await started();
    expect(phase()).toBe('waiting');
    expect(native.polls).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS - 1);
    expect(native.polls).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(native.polls.map((p) => p.state)).toEqual(['st-1']);
    // The hub is slow: no second poll while the first is outstanding.
    await vi.advanceTimersByTimeAsync(10_000);
    expect(native.polls).toHaveLength(1);
    native.lastPoll().resolve({ ok: true, status: 'pending' });
    await settle();
    const answeredAt = Date.now();
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    expect(native.polls).toHaveLength(2);
    expect(native.polls[1]!.at - answeredAt).toBe(POLL_INTERVAL_MS);
    expect(phase()).toBe('waiting');
  });

  // Past expires_in no poll is sent and the flow shows as expired.
  it('stops at the lifetime and shows expired', async () => {
    const { native, phase } = await started('login', 4);
    for (let i = 0; i < 10 && native.polls.length < 3; i++) {
      await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
      if (native.polls.length > 0) native.lastPoll().resolve({ ok: true, status: 'pending' });
      await settle();
    }
    const sent = native.polls.length;
    await vi.advanceTimersByTimeAsync(4_000);
    expect(phase()).toBe('expired');
    expect(native.polls.every((p) => p.at < Date.UTC(2025, 2, 1, 8, 0, 4))).toBe(true);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(native.polls).toHaveLength(sent);
    expect(vi.getTimerCount()).toBe(0);
    // An expired flow is gone on the native side: nothing to cancel.
    expect(native.cancels).toEqual([]);
  });

  // A poll still outstanding at the deadline decides: "pending" then means expired.
  it('lets an outstanding poll answer at the deadline', async () => {
    const { native, phase } = await started('login', 2);
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    expect(native.polls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(phase()).toBe('waiting');
    native.lastPoll().resolve({ ok: true, status: 'pending' });
    await settle();
    expect(phase()).toBe('expired');
    await vi.advanceTimersByTimeAsync(5_000);
    expect(native.polls).toHaveLength(1);
  });

  // Every status but "pending" ends polling with its own view.
  it('ends on each non-pending status', async () => {
    const cases: { mode: QrMode; answer: QrPollAnswer; phase: QrView['phase'] }[] = [
      { mode: 'login', answer: { ok: true, status: 'expired' }, phase: 'expired' },
      { mode: 'bind', answer: { ok: true, status: 'conflict' }, phase: 'conflict' },
      { mode: 'login', answer: { ok: true, status: 'not_registered' }, phase: 'not_registered' },
      { mode: 'bind', answer: { ok: true, status: 'confirmed', authenticated: false, user: PROFILE }, phase: 'bound' },
      { mode: 'register', answer: { ok: true, status: 'confirmed', authenticated: true, user: PROFILE }, phase: 'signing_in' },
      {
        mode: 'login',
        answer: { ok: false, error: { code: 'NOT_FOUND', message: '二维码已失效，请重新获取' }, cooldown: 60 },
        phase: 'refused',
      },
    ];
    for (const c of cases) {
      const { native, flow, phase } = await started(c.mode);
      await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
      native.lastPoll().resolve(c.answer);
      await settle();
      expect(phase(), JSON.stringify(c.answer)).toBe(c.phase);
      await vi.advanceTimersByTimeAsync(10_000);
      expect(native.polls, c.phase).toHaveLength(1);
      const view = flow.current();
      if (view.phase === 'bound') expect(view.user).toEqual(PROFILE);
      if (view.phase === 'refused') expect(view.message).toBe('二维码已失效，请重新获取');
      // Statuses the native side ended need no cancel; a refusal cancels once.
      expect(native.cancels, c.phase).toEqual(c.phase === 'refused' ? ['st-1'] : []);
    }
  });

  // A confirming poll of a sign-in never answers (the program restarts): keep waiting.
  it('keeps waiting while a poll is outstanding', async () => {
    const { native, phase } = await started('login', 300);
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(phase()).toBe('waiting');
    expect(native.polls).toHaveLength(1);
  });

  // A command failure of a poll shows its text as given and stops.
  it('shows a poll failure text and stops polling', async () => {
    const { native, flow } = await started();
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    native.lastPoll().reject(new CommandError('扫码状态异常'));
    await settle();
    expect(flow.current()).toEqual({ phase: 'failed', text: '扫码状态异常' });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(native.polls).toHaveLength(1);
  });
});

describe('QR cancel', () => {
  // Cancel sends qr_cancel once with the state and no poll follows, even one already answered late.
  it('cancels once and never polls again', async () => {
    const { native, flow, phase } = await started();
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    const outstanding = native.lastPoll();
    flow.cancel();
    flow.cancel();
    flow.dispose();
    expect(native.cancels).toEqual(['st-1']);
    expect(phase()).toBe('idle');
    outstanding.resolve({ ok: true, status: 'pending' });
    await settle();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(native.polls).toHaveLength(1);
    expect(phase()).toBe('idle');
    expect(vi.getTimerCount()).toBe(0);
  });

  // Leaving the view between two polls cancels and clears the poll timer.
  it('cancels on dispose between polls', async () => {
    const { native, flow, views } = await started();
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    native.lastPoll().resolve({ ok: true, status: 'pending' });
    await settle();
    const shown = views.length;
    flow.dispose();
    expect(native.cancels).toEqual(['st-1']);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(native.polls).toHaveLength(1);
    expect(views).toHaveLength(shown);
    // A disposed flow cannot be started again.
    await flow.start();
    expect(native.creates).toHaveLength(1);
  });

  // Cancelled while qr_create is under way: the flow it answers is cancelled at once and never opened.
  it('cancels a flow that is answered after the user gave up', async () => {
    const { native, flow, phase } = setup();
    void flow.start();
    expect(phase()).toBe('starting');
    flow.cancel();
    native.creates[0]!.resolve({ ok: true, state: 'late-1', expires_in: 300 });
    await settle();
    expect(native.cancels).toEqual(['late-1']);
    expect(phase()).toBe('idle');
    await vi.advanceTimersByTimeAsync(10_000);
    expect(native.polls).toHaveLength(0);
  });

  // Nothing is pending after an expiry or a finished flow: dispose sends no cancel.
  it('sends no cancel once the flow ended', async () => {
    const { native, flow } = await started('bind');
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    native.lastPoll().resolve({ ok: true, status: 'confirmed', authenticated: false, user: PROFILE });
    await settle();
    flow.dispose();
    expect(native.cancels).toEqual([]);
  });
});

describe('QR start and open', () => {
  // The hub's refusal and a command failure of qr_create show as given; no open or poll follows.
  it('shows refusals and failures of qr_create', async () => {
    const refused = setup();
    void refused.flow.start();
    refused.native.creates[0]!.resolve({ ok: false, error: { code: 'AUTH_UNAVAILABLE', message: '账号服务暂不可用，请稍后重试' } });
    await settle();
    expect(refused.flow.current()).toEqual({ phase: 'refused', message: '账号服务暂不可用，请稍后重试' });

    const failed = setup();
    void failed.flow.start();
    failed.native.creates[0]!.reject(new CommandError('扫码请求过多，请稍后重试'));
    await settle();
    expect(failed.flow.current()).toEqual({ phase: 'failed', text: '扫码请求过多，请稍后重试' });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(refused.native.polls.length + failed.native.polls.length).toBe(0);
  });

  // qr_open answering "expired" ends the flow before any poll.
  it('treats an expired answer of qr_open as expiry', async () => {
    const { native, flow, phase } = setup();
    native.openAnswer = { ok: true, status: 'expired' };
    void flow.start();
    native.creates[0]!.resolve({ ok: true, state: 'st-1', expires_in: 300 });
    await settle();
    expect(phase()).toBe('expired');
    await vi.advanceTimersByTimeAsync(10_000);
    expect(native.polls).toHaveLength(0);
  });

  // A browser that did not open is shown, but the flow goes on (the user may open it again).
  it('keeps polling after a failed open and reopens on demand', async () => {
    const { native, flow } = setup();
    native.openAnswer = null;
    void flow.start();
    native.creates[0]!.resolve({ ok: true, state: 'st-1', expires_in: 300 });
    await settle();
    native.opens[0]!.reject(new CommandError('无法打开微信登录页面，请重试'));
    await settle();
    expect(flow.current()).toMatchObject({ phase: 'waiting', openError: '无法打开微信登录页面，请重试' });
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    expect(native.polls).toHaveLength(1);
    void flow.reopen();
    expect(flow.current()).toMatchObject({ phase: 'waiting', reopening: true, openError: undefined });
    native.opens[1]!.resolve({ ok: true });
    await settle();
    expect(flow.current()).toMatchObject({ phase: 'waiting', reopening: false });
  });

  // A new start after an ended flow runs a fresh flow with its own state.
  it('starts again after an expiry', async () => {
    const { native, flow, phase } = await started('login', 1);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(phase()).toBe('expired');
    void flow.start();
    native.creates[1]!.resolve({ ok: true, state: 'st-2', expires_in: 300 });
    await settle();
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    expect(native.polls.map((p) => p.state)).toEqual(['st-2']);
  });
});
