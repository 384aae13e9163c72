import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/preact';
import type { Profile } from '../../src/bridge/types';
import { SmsCodeForm } from '../../src/gate/sms_form';
import { isMainlandMobile } from '../../src/app/phone';
import { flush, tick } from './support';

type Reply = { value: unknown } | { reject: string } | 'hang';
interface Sent {
  name: string;
  args: { action?: string; body?: Record<string, unknown> };
}

// The native side as the page sees it: each hub_auth_flow action answers from `replies`.
function installNative(replies: Record<string, Reply>) {
  const sent: Sent[] = [];
  window.zelqa = {
    invoke: (name: string, args?: unknown) => {
      const call = { name, args: (args ?? {}) as Sent['args'] };
      sent.push(call);
      const reply = replies[call.args.action ?? name];
      if (reply === undefined || reply === 'hang') return new Promise(() => undefined);
      if ('reject' in reply) return Promise.reject(reply.reject);
      return Promise.resolve(reply.value);
    },
    listen: () => Promise.resolve(() => undefined),
  };
  return sent;
}

const PROFILE: Profile = {
  id: '5d6b3a2e-8c41-4f0e-9a7b-2c1d3e4f5a60',
  username: 'demo',
  role: 'user',
  authorizations: [],
  phone: '13800138000',
  has_password: true,
  avatar: null,
  wechat_bound: false,
};

const phoneInput = () => screen.getByLabelText('手机号') as HTMLInputElement;
const codeInput = () => screen.getByLabelText('短信验证码') as HTMLInputElement;
const sendButton = () => screen.getByTestId('sms-send') as HTMLButtonElement;

async function typeInto(input: HTMLInputElement, text: string) {
  fireEvent.input(input, { target: { value: text } });
  await flush();
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2025-03-01T08:00:00Z'));
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.zelqa;
});

describe('phone number check', () => {
  // The page refuses exactly what the native side refuses.
  it('accepts only 11 ASCII digits starting 1 then 3 to 9', () => {
    const cases: [string, boolean][] = [
      ['13800138000', true],
      ['19912345678', true],
      ['12812345678', false],
      ['10812345678', false],
      ['1380013800', false],
      ['138001380000', false],
      ['23800138000', false],
      ['1380013800a', false],
      ['１3800138000', false],
      ['138 0013 8000', false],
    ];
    for (const [phone, ok] of cases) expect(isMainlandMobile(phone), phone).toBe(ok);
  });

  // A bad number shows an inline error and nothing reaches the native side.
  it('shows an inline error before any call', async () => {
    const sent = installNative({});
    const confirm = vi.fn(() => Promise.resolve(true));
    render(<SmsCodeForm purpose="login" confirm={confirm} />);
    await typeInto(phoneInput(), '12812345678');
    fireEvent.click(sendButton());
    await flush();
    expect(screen.getByText('请输入正确的 11 位手机号')).toBeTruthy();
    await typeInto(codeInput(), '12345');
    fireEvent.click(screen.getByRole('button', { name: '登录' }));
    await flush();
    expect(screen.getByText('请输入 6 位数字验证码')).toBeTruthy();
    expect(sent).toEqual([]);
    expect(confirm).not.toHaveBeenCalled();
  });
});

describe('sending the code', () => {
  // The answered cooldown runs on the button; afterwards it offers to send again.
  it('counts the cooldown down on the button and frees it afterwards', async () => {
    const sent = installNative({ sms_send: { value: { ok: true, cooldown: 60 } } });
    render(<SmsCodeForm purpose="register" />);
    await typeInto(phoneInput(), ' 13800138000 ');
    fireEvent.click(sendButton());
    await flush();
    expect(sent.map((c) => c.args)).toEqual([{ action: 'sms_send', body: { phone: '13800138000', purpose: 'register' } }]);
    expect(sendButton().disabled).toBe(true);
    expect(sendButton().textContent).toBe('60 秒后重新获取');
    await tick(59_000);
    expect(sendButton().textContent).toBe('1 秒后重新获取');
    await tick(1_000);
    expect(sendButton().disabled).toBe(false);
    expect(sendButton().textContent).toBe('重新获取');
  });

  // The hub's refusal shows its message and its cooldown runs too; 0 leaves the button free.
  it('shows a refusal with its cooldown', async () => {
    const refusal = { ok: false, error: { code: 'SMS_COOLDOWN', message: '操作过于频繁，请等待倒计时结束后重试' }, cooldown: 45 };
    installNative({ sms_send: { value: refusal } });
    render(<SmsCodeForm purpose="login" />);
    await typeInto(phoneInput(), '13800138000');
    fireEvent.click(sendButton());
    await flush();
    expect(screen.getByTestId('sms-message').textContent).toBe('操作过于频繁，请等待倒计时结束后重试');
    expect(sendButton().textContent).toBe('45 秒后重新获取');
    expect(sendButton().disabled).toBe(true);
    cleanup();

    installNative({ sms_send: { value: { ...refusal, error: { code: 'VALIDATION', message: '输入内容无效或验证码错误、已过期，请检查后重试' }, cooldown: 0 } } });
    render(<SmsCodeForm purpose="login" />);
    await typeInto(phoneInput(), '13800138000');
    fireEvent.click(sendButton());
    await flush();
    expect(screen.getByTestId('sms-message').textContent).toBe('输入内容无效或验证码错误、已过期，请检查后重试');
    expect(sendButton().disabled).toBe(false);
  });

  // A command failure shows its text exactly and leaves the button usable.
  it('shows a command failure as given', async () => {
    installNative({ sms_send: { reject: '对话保存尚未确认，请稍后再登录' } });
    render(<SmsCodeForm purpose="login" />);
    await typeInto(phoneInput(), '13800138000');
    fireEvent.click(sendButton());
    await flush();
    expect(screen.getByTestId('sms-message').textContent).toBe('对话保存尚未确认，请稍后再登录');
    expect(sendButton().disabled).toBe(false);
  });

  // Without consent nothing is sent.
  it('asks confirm first and stops when it says no', async () => {
    const sent = installNative({ sms_send: { value: { ok: true, cooldown: 60 } } });
    const confirm = vi.fn(() => Promise.resolve(false));
    render(<SmsCodeForm purpose="login" confirm={confirm} />);
    await typeInto(phoneInput(), '13800138000');
    fireEvent.click(sendButton());
    await flush();
    await typeInto(codeInput(), '123456');
    fireEvent.click(screen.getByRole('button', { name: '登录' }));
    await flush();
    expect(confirm).toHaveBeenCalledTimes(2);
    expect(sent).toEqual([]);
  });

  // Leaving the form during a countdown leaves no timer behind.
  it('clears the countdown on unmount', async () => {
    installNative({ sms_send: { value: { ok: true, cooldown: 60 } } });
    const view = render(<SmsCodeForm purpose="login" />);
    await typeInto(phoneInput(), '13800138000');
    fireEvent.click(sendButton());
    await flush();
    expect(vi.getTimerCount()).toBe(1);
    view.unmount();
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('submitting the code', () => {
  // A sign-in or registration that succeeds never answers: the button stays busy.
  it('stays busy while sign-in or registration runs', async () => {
    const cases = [
      { purpose: 'login' as const, idle: '登录', busy: '正在登录…', action: 'sms_login' },
      { purpose: 'register' as const, idle: '注册并登录', busy: '正在注册…', action: 'phone_register' },
    ];
    for (const c of cases) {
      const sent = installNative({ [c.action]: 'hang' });
      render(<SmsCodeForm purpose={c.purpose} />);
      await typeInto(phoneInput(), '13800138000');
      await typeInto(codeInput(), ' 123456 ');
      fireEvent.click(screen.getByRole('button', { name: c.idle }));
      await flush();
      expect(sent.map((s) => s.args), c.action).toEqual([{ action: c.action, body: { phone: '13800138000', code: '123456' } }]);
      const busy = screen.getByRole('button', { name: c.busy }) as HTMLButtonElement;
      expect(busy.disabled).toBe(true);
      expect(phoneInput().disabled).toBe(true);
      cleanup();
    }
  });

  // A refused or failed sign-in shows the native text and frees the button.
  it('shows a refused or failed sign-in', async () => {
    const cases: [Reply, string][] = [
      [{ value: { ok: false, error: { code: 'UNAUTHORIZED', message: '登录验证未通过，请检查账号、密码或验证码；未设密码可使用短信或微信登录' }, cooldown: 60 } }, '登录验证未通过，请检查账号、密码或验证码；未设密码可使用短信或微信登录'],
      [{ reject: '请输入正确的手机号和 6 位验证码' }, '请输入正确的手机号和 6 位验证码'],
    ];
    for (const [reply, text] of cases) {
      installNative({ sms_login: reply });
      render(<SmsCodeForm purpose="login" />);
      await typeInto(phoneInput(), '13800138000');
      await typeInto(codeInput(), '123456');
      fireEvent.click(screen.getByRole('button', { name: '登录' }));
      await flush();
      expect(screen.getByTestId('sms-message').textContent).toBe(text);
      expect((screen.getByRole('button', { name: '登录' }) as HTMLButtonElement).disabled).toBe(false);
      cleanup();
    }
  });

  // A binding hands the answered profile to onBound and says so.
  it('binds and reports the new profile', async () => {
    const sent = installNative({ phone_bind: { value: { ok: true, user: PROFILE } } });
    const onBound = vi.fn();
    render(<SmsCodeForm purpose="bind" onBound={onBound} />);
    await typeInto(phoneInput(), '13800138000');
    await typeInto(codeInput(), '654321');
    fireEvent.click(screen.getByRole('button', { name: '绑定手机号' }));
    await flush();
    expect(sent.map((s) => s.args)).toEqual([{ action: 'phone_bind', body: { phone: '13800138000', code: '654321' } }]);
    expect(onBound).toHaveBeenCalledWith(PROFILE);
    expect(screen.getByTestId('sms-message').textContent).toBe('手机号已绑定');
    expect(codeInput().value).toBe('');
  });
});
