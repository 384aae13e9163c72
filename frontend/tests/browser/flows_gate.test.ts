import { describe, expect, it } from 'vitest';
import { SIGNED_OUT, useBrowser, value } from './harness';
import type { Handler, StubbedPage } from './harness';

const openPage = useBrowser();

// A signed-out hub; hub_auth_flow actions answer from `actions` (a missing one answers null).
function flowHandler(actions: Record<string, (body: Record<string, unknown>) => unknown>): Handler {
  return (name, args) => {
    if (name === 'hub_status') return value(SIGNED_OUT);
    if (name === 'hub_auth_flow') {
      const action = actions[args.action as string];
      return value(action ? action((args.body ?? {}) as Record<string, unknown>) : null);
    }
    return value(null);
  };
}

// Pauses the page's clock shortly after the time it shows. The clock runs on
// until the pause arrives, which on a busy machine can take longer than any
// fixed margin; a pause that came too late is aimed again, further ahead.
async function pauseSoon(page: StubbedPage['page']) {
  for (let attempt = 0; ; attempt += 1) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + 1_000 * 2 ** attempt);
      return;
    } catch (error) {
      if (attempt >= 4 || !String(error).includes('to the past')) throw error;
    }
  }
}

// Opens the gate on a paused clock, picks the login method and ticks the consent box.
async function openGateAt(handler: Handler, method: '短信登录' | '微信登录'): Promise<StubbedPage> {
  const stub = await openPage({ handler, fakeClock: true });
  const { page } = stub;
  await pauseSoon(page);
  await page.getByRole('tab', { name: '登录', exact: true }).click();
  await page.getByRole('tab', { name: method }).click();
  await page.getByText(/^我已阅读并同意/).click();
  return stub;
}

// Lets the page take the stub's answers (they arrive outside the paused clock).
async function settled(stub: StubbedPage, count: () => number, expected: number) {
  await expect.poll(count).toBe(expected);
  await stub.page.clock.runFor(1);
}

describe('flows in the sign-in gate', () => {
  // The answered cooldown counts down on the send button, which comes back when it ends.
  it('counts the SMS cooldown down on the button', async () => {
    const stub = await openGateAt(flowHandler({ sms_send: () => ({ ok: true, cooldown: 60 }) }), '短信登录');
    const { page } = stub;
    try {
      await page.getByLabel('手机号').fill('13800138000');
      await page.getByRole('button', { name: '获取验证码' }).click();
      await settled(stub, () => stub.callsOf('hub_auth_flow', 'sms_send').length, 1);
      expect(stub.callsOf('hub_auth_flow', 'sms_send')[0]!.args.body).toEqual({ phone: '13800138000', purpose: 'login' });
      const send = page.getByTestId('sms-send');
      await expect.poll(() => send.textContent()).toBe('60 秒后重新获取');
      expect(await send.isDisabled()).toBe(true);
      await page.clock.runFor(30_000);
      await expect.poll(() => send.textContent()).toBe('30 秒后重新获取');
      expect(await send.isDisabled()).toBe(true);
      await page.clock.runFor(30_000);
      await expect.poll(() => send.textContent()).toBe('重新获取');
      expect(await send.isEnabled()).toBe(true);
      expect(stub.callsOf('hub_auth_flow', 'sms_send')).toHaveLength(1);
    } finally {
      await stub.close();
    }
  });

  // Polls run every 1.5 s until expires_in has passed; then none follows and the expired state shows.
  it('stops QR polling at expiry', async () => {
    const stub = await openGateAt(
      flowHandler({
        qr_create: () => ({ ok: true, state: 'st-expiry', expires_in: 5 }),
        qr_open: () => ({ ok: true }),
        qr_poll: () => ({ ok: true, status: 'pending' }),
      }),
      '微信登录',
    );
    const { page } = stub;
    const polls = () => stub.callsOf('hub_auth_flow', 'qr_poll').length;
    try {
      await page.getByRole('button', { name: '微信扫码登录' }).click();
      await settled(stub, () => stub.callsOf('hub_auth_flow', 'qr_open').length, 1);
      await expect.poll(() => page.getByText('已在浏览器打开微信扫码页面', { exact: false }).count()).toBe(1);
      // 1.5, 3.0 and 4.5 s: three polls fit into the 5 s lifetime.
      for (let i = 1; i <= 3; i++) {
        await page.clock.runFor(1_500);
        await settled(stub, polls, i);
      }
      await page.clock.runFor(1_500);
      await expect.poll(() => page.getByTestId('qr-message').textContent()).toBe('二维码已失效，请重新获取');
      await page.clock.runFor(30_000);
      expect(polls()).toBe(3);
      expect(stub.callsOf('hub_auth_flow', 'qr_poll').every((c) => (c.args.body as { state: string }).state === 'st-expiry')).toBe(true);
      expect(await page.getByRole('button', { name: '重新获取' }).isEnabled()).toBe(true);
    } finally {
      await stub.close();
    }
  });

  // Cancel sends qr_cancel with the state once and no poll follows.
  it('stops QR polling on cancel', async () => {
    const stub = await openGateAt(
      flowHandler({
        qr_create: () => ({ ok: true, state: 'st-cancel', expires_in: 300 }),
        qr_open: () => ({ ok: true }),
        qr_poll: () => ({ ok: true, status: 'pending' }),
        qr_cancel: () => ({ ok: true }),
      }),
      '微信登录',
    );
    const { page } = stub;
    const polls = () => stub.callsOf('hub_auth_flow', 'qr_poll').length;
    try {
      await page.getByRole('button', { name: '微信扫码登录' }).click();
      await settled(stub, () => stub.callsOf('hub_auth_flow', 'qr_open').length, 1);
      await page.clock.runFor(1_500);
      await settled(stub, polls, 1);
      await page.getByRole('button', { name: '取消' }).click();
      await expect.poll(() => stub.callsOf('hub_auth_flow', 'qr_cancel').map((c) => c.args.body)).toEqual([{ state: 'st-cancel' }]);
      await page.clock.runFor(30_000);
      expect(polls()).toBe(1);
      expect(await page.getByRole('button', { name: '微信扫码登录' }).isVisible()).toBe(true);
      // Leaving the method afterwards owes nothing more.
      await page.getByRole('tab', { name: '短信登录' }).click();
      await page.clock.runFor(5_000);
      expect(stub.callsOf('hub_auth_flow', 'qr_cancel')).toHaveLength(1);
    } finally {
      await stub.close();
    }
  });
  // A WeChat that is not registered yet leads from the login panel to the WeChat registration.
  it('offers the registration when the scanned WeChat has no account', async () => {
    const stub = await openGateAt(
      flowHandler({
        qr_create: () => ({ ok: true, state: 'st-new', expires_in: 300 }),
        qr_open: () => ({ ok: true }),
        qr_poll: () => ({ ok: true, status: 'not_registered' }),
      }),
      '微信登录',
    );
    const { page } = stub;
    try {
      await page.getByRole('button', { name: '微信扫码登录' }).click();
      await settled(stub, () => stub.callsOf('hub_auth_flow', 'qr_open').length, 1);
      await page.clock.runFor(1_500);
      await settled(stub, () => stub.callsOf('hub_auth_flow', 'qr_poll').length, 1);
      await page.getByRole('button', { name: '去注册' }).click();
      expect(await page.getByRole('tab', { name: '微信注册' }).getAttribute('aria-selected')).toBe('true');
      expect(await page.getByRole('button', { name: '微信扫码注册' }).isVisible()).toBe(true);
      expect(stub.callsOf('hub_auth_flow', 'qr_create').map((c) => c.args.body)).toEqual([{ mode: 'login' }]);
    } finally {
      await stub.close();
    }
  });
});
