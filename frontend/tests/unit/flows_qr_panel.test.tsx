import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/preact';
import type { Profile } from '../../src/bridge/types';
import { clockText, WechatQrPanel } from '../../src/gate/qr_panel';
import { flush, tick } from './support';

interface Sent {
  action: string;
  body: Record<string, unknown>;
}

// hub_auth_flow answered per action; "qr_poll" answers from a queue (then stays pending).
function installNative(polls: unknown[] = []) {
  const sent: Sent[] = [];
  let created = 0;
  window.zelqa = {
    invoke: (_name: string, args?: unknown) => {
      const call = args as Sent;
      sent.push(call);
      switch (call.action) {
        case 'qr_create':
          created += 1;
          return Promise.resolve({ ok: true, state: `st-${created}`, expires_in: 120 });
        case 'qr_open':
        case 'qr_cancel':
          return Promise.resolve({ ok: true });
        case 'qr_poll':
          return Promise.resolve(polls.shift() ?? { ok: true, status: 'pending' });
        default:
          return Promise.reject('unexpected');
      }
    },
    listen: () => Promise.resolve(() => undefined),
  };
  return { sent, of: (action: string) => sent.filter((s) => s.action === action) };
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


beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2025-03-01T08:00:00Z'));
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.zelqa;
});

describe('WechatQrPanel', () => {
  // Start asks for consent, then creates the flow for the mode and opens its page.
  it('creates and opens only after consent', async () => {
    const native = installNative();
    let agree = false;
    render(<WechatQrPanel mode="register" confirm={() => Promise.resolve(agree)} />);
    fireEvent.click(screen.getByRole('button', { name: '微信扫码注册' }));
    await flush();
    expect(native.sent).toEqual([]);
    agree = true;
    fireEvent.click(screen.getByRole('button', { name: '微信扫码注册' }));
    await flush();
    expect(native.sent).toEqual([
      { action: 'qr_create', body: { mode: 'register' } },
      { action: 'qr_open', body: { state: 'st-1' } },
    ]);
    expect(screen.getByText('已在浏览器打开微信扫码页面，请用微信扫码并在手机上确认')).toBeTruthy();
    expect(screen.getByTestId('qr-time-left').textContent).toBe('二维码将在 2:00 后失效');
    await tick(5_000);
    expect(screen.getByTestId('qr-time-left').textContent).toBe('二维码将在 1:55 后失效');
  });

  // Leaving the view or switching mode while a flow is pending cancels it once.
  it('cancels a pending flow on unmount and on a mode switch', async () => {
    const native = installNative();
    const view = render(<WechatQrPanel mode="login" />);
    fireEvent.click(screen.getByRole('button', { name: '微信扫码登录' }));
    await flush();
    await tick(1_500);
    view.rerender(<WechatQrPanel mode="register" />);
    await flush();
    expect(native.of('qr_cancel')).toEqual([{ action: 'qr_cancel', body: { state: 'st-1' } }]);
    expect(screen.getByRole('button', { name: '微信扫码注册' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '微信扫码注册' }));
    await flush();
    const polled = native.of('qr_poll').length;
    view.unmount();
    expect(native.of('qr_cancel').map((s) => s.body.state)).toEqual(['st-1', 'st-2']);
    await tick(20_000);
    expect(native.of('qr_poll')).toHaveLength(polled);
    expect(vi.getTimerCount()).toBe(0);
  });

  // A confirmed binding hands its profile over once and shows success.
  it('reports a confirmed binding', async () => {
    installNative([{ ok: true, status: 'pending' }, { ok: true, status: 'confirmed', authenticated: false, user: PROFILE }]);
    const onBound = vi.fn();
    render(<WechatQrPanel mode="bind" onBound={onBound} />);
    fireEvent.click(screen.getByRole('button', { name: '绑定微信' }));
    await flush();
    await tick(3_000);
    expect(onBound).toHaveBeenCalledTimes(1);
    expect(onBound).toHaveBeenCalledWith(PROFILE);
    expect(screen.getByTestId('qr-message').textContent).toBe('微信已绑定');
  });

  // "not_registered" while signing in suggests registering.
  it('suggests registering for an unknown WeChat', async () => {
    installNative([{ ok: true, status: 'not_registered' }]);
    const onRegister = vi.fn();
    render(<WechatQrPanel mode="login" onRegister={onRegister} />);
    fireEvent.click(screen.getByRole('button', { name: '微信扫码登录' }));
    await flush();
    await tick(1_500);
    expect(screen.getByTestId('qr-message').textContent).toBe('该微信尚未注册账号，请先用微信扫码注册。');
    fireEvent.click(screen.getByRole('button', { name: '去注册' }));
    expect(onRegister).toHaveBeenCalledTimes(1);
  });

  // The time left reads as minutes and seconds.
  it('formats the time left', () => {
    expect([clockText(300), clockText(65), clockText(9), clockText(0), clockText(-2)]).toEqual(['5:00', '1:05', '0:09', '0:00', '0:00']);
  });
});
