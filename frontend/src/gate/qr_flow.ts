// The WeChat QR flow as the page runs it: create the flow, open WeChat's page
// in the system browser, then poll until the flow ends or its lifetime is over.
// Kept apart from the markup so its timing rules can be tested on their own.
import { authFlows } from '../bridge/api';
import { failureText } from '../bridge/native';
import { isAccountError } from '../bridge/types';
import type { Profile, QrCreateAnswer, QrMode, QrOpenAnswer, QrPollAnswer } from '../bridge/types';

export const POLL_INTERVAL_MS = 1500;
export const MAX_LIFETIME_SECONDS = 300;

export type QrView =
  | { phase: 'idle' }
  | { phase: 'starting' }
  // `deadline` in epoch milliseconds; `openError` when the browser did not open.
  | { phase: 'waiting'; deadline: number; reopening: boolean; openError?: string }
  | { phase: 'expired' }
  | { phase: 'conflict' }
  | { phase: 'not_registered' }
  // The hub's refusal, its message as given.
  | { phase: 'refused'; message: string }
  // A command failure, its text as given.
  | { phase: 'failed'; text: string }
  | { phase: 'bound'; user: Profile }
  // A confirmed sign-in or registration: the program restarts.
  | { phase: 'signing_in' };

export interface QrCalls {
  create: (mode: QrMode) => Promise<QrCreateAnswer>;
  open: (state: string) => Promise<QrOpenAnswer>;
  poll: (state: string) => Promise<QrPollAnswer>;
  cancel: (state: string) => Promise<unknown>;
}

export const nativeQrCalls: QrCalls = {
  create: authFlows.qrCreate,
  open: authFlows.qrOpen,
  poll: authFlows.qrPoll,
  cancel: authFlows.qrCancel,
};

// The flow's lifetime as the page counts it: 1 to 300 seconds, 300 when unusable.
export function lifetimeSeconds(expiresIn: unknown): number {
  if (typeof expiresIn !== 'number' || !Number.isFinite(expiresIn) || expiresIn < 0) return MAX_LIFETIME_SECONDS;
  return Math.min(Math.max(Math.floor(expiresIn), 1), MAX_LIFETIME_SECONDS);
}

export class QrFlow {
  private view: QrView = { phase: 'idle' };
  // Bumped whenever the current flow is abandoned: answers of an older run are ignored.
  private run = 0;
  private disposed = false;
  private state: string | undefined;
  // True while the native side may still hold the flow (so a cancel is owed).
  private live = false;
  private deadline = 0;
  private polling = false;
  private pollTimer: ReturnType<typeof setTimeout> | undefined;
  private expiryTimer: ReturnType<typeof setTimeout> | undefined;

  constructor(
    private readonly mode: QrMode,
    private readonly onView: (view: QrView) => void,
    private readonly calls: QrCalls = nativeQrCalls,
  ) {}

  current(): QrView {
    return this.view;
  }

  // Starts a new flow; ignored while one is starting or waiting.
  async start(): Promise<void> {
    if (this.disposed || this.view.phase === 'starting' || this.view.phase === 'waiting') return;
    const run = ++this.run;
    this.state = undefined;
    this.show({ phase: 'starting' });
    // Counted from before the request, so the page never waits past the native expiry.
    const created = Date.now();
    let answer: QrCreateAnswer;
    try {
      answer = await this.calls.create(this.mode);
    } catch (reason) {
      if (this.isCurrent(run)) this.show({ phase: 'failed', text: failureText(reason) });
      return;
    }
    if (!this.isCurrent(run)) {
      // Cancelled while the flow was being created: drop it on the native side too.
      if (!isAccountError(answer) && typeof answer.state === 'string') this.calls.cancel(answer.state).catch(() => undefined);
      return;
    }
    if (isAccountError(answer)) {
      this.show({ phase: 'refused', message: answer.error.message });
      return;
    }
    this.state = answer.state;
    this.live = true;
    this.deadline = created + lifetimeSeconds(answer.expires_in) * 1000;
    this.show({ phase: 'waiting', deadline: this.deadline, reopening: false });
    this.expiryTimer = setTimeout(() => this.onDeadline(run), Math.max(0, this.deadline - Date.now()));
    await this.openPage(run);
    if (this.isCurrent(run) && this.waiting()) this.schedulePoll(run);
  }

  // Opens WeChat's page again (the user closed the browser tab).
  async reopen(): Promise<void> {
    if (this.view.phase !== 'waiting' || this.view.reopening) return;
    await this.openPage(this.run);
  }

  // The user gave up: tell the native side once and show the start again.
  cancel(): void {
    this.abandon();
    this.show({ phase: 'idle' });
  }

  // The component goes away: cancel a pending flow and never poll again.
  dispose(): void {
    this.abandon();
    this.disposed = true;
  }

  private async openPage(run: number): Promise<void> {
    const state = this.state;
    if (state === undefined || this.view.phase !== 'waiting') return;
    this.show({ ...this.view, reopening: true, openError: undefined });
    let answer: QrOpenAnswer;
    try {
      answer = await this.calls.open(state);
    } catch (reason) {
      if (this.isCurrent(run) && this.view.phase === 'waiting') {
        this.show({ ...this.view, reopening: false, openError: failureText(reason) });
      }
      return;
    }
    if (!this.isCurrent(run) || this.view.phase !== 'waiting') return;
    if (isAccountError(answer)) {
      this.show({ ...this.view, reopening: false, openError: answer.error.message });
    } else if (answer.status === 'expired') {
      this.expire();
    } else {
      this.show({ ...this.view, reopening: false });
    }
  }

  private schedulePoll(run: number): void {
    if (this.pollTimer !== undefined) clearTimeout(this.pollTimer);
    this.pollTimer = setTimeout(() => {
      this.pollTimer = undefined;
      void this.poll(run);
    }, POLL_INTERVAL_MS);
  }

  private async poll(run: number): Promise<void> {
    const state = this.state;
    if (!this.isCurrent(run) || this.polling || state === undefined || this.view.phase !== 'waiting') return;
    if (Date.now() >= this.deadline) {
      this.expire();
      return;
    }
    this.polling = true;
    let answer: QrPollAnswer;
    try {
      answer = await this.calls.poll(state);
    } catch (reason) {
      if (!this.isCurrent(run)) return;
      this.polling = false;
      this.end({ phase: 'failed', text: failureText(reason) });
      return;
    }
    if (!this.isCurrent(run)) return;
    this.polling = false;
    if (isAccountError(answer)) {
      this.end({ phase: 'refused', message: answer.error.message });
      return;
    }
    switch (answer.status) {
      case 'pending':
        if (Date.now() >= this.deadline) this.expire();
        else this.schedulePoll(run);
        return;
      case 'expired':
        this.finished({ phase: 'expired' });
        return;
      case 'conflict':
        this.finished({ phase: 'conflict' });
        return;
      case 'not_registered':
        this.finished({ phase: 'not_registered' });
        return;
      case 'confirmed':
        this.finished(this.mode === 'bind' && answer.user ? { phase: 'bound', user: answer.user } : { phase: 'signing_in' });
        return;
      default:
        // The native side answers no other status; end rather than poll on blindly.
        this.end({ phase: 'expired' });
    }
  }

  private onDeadline(run: number): void {
    this.expiryTimer = undefined;
    // A poll under way decides when it answers: a confirming one never does,
    // since the program restarts.
    if (this.isCurrent(run) && !this.polling && this.view.phase === 'waiting') this.expire();
  }

  // The lifetime is over: the native side drops the flow by itself.
  private expire(): void {
    this.finished({ phase: 'expired' });
  }

  // The native side has already removed the flow.
  private finished(view: QrView): void {
    this.live = false;
    this.stopTimers();
    this.run++;
    this.show(view);
  }

  // Ended on this side while the native flow may remain: cancel it there.
  private end(view: QrView): void {
    this.abandon();
    this.show(view);
  }

  private abandon(): void {
    this.run++;
    this.polling = false;
    this.stopTimers();
    if (this.live && this.state !== undefined) {
      this.live = false;
      this.calls.cancel(this.state).catch(() => undefined);
    }
  }

  private stopTimers(): void {
    if (this.pollTimer !== undefined) clearTimeout(this.pollTimer);
    if (this.expiryTimer !== undefined) clearTimeout(this.expiryTimer);
    this.pollTimer = undefined;
    this.expiryTimer = undefined;
  }

  // Read through a call: the view changes across awaits, which narrowing cannot see.
  private waiting(): Extract<QrView, { phase: 'waiting' }> | null {
    return this.view.phase === 'waiting' ? this.view : null;
  }

  private isCurrent(run: number): boolean {
    return !this.disposed && run === this.run;
  }

  private show(view: QrView): void {
    this.view = view;
    if (!this.disposed) this.onView(view);
  }
}
