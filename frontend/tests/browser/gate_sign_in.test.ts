import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { SHOTS } from './desktop_pages';
import { hang, reject, SIGNED_OUT, useBrowser, value } from './harness';
import type { Handler, StubbedPage } from './harness';

const openPage = useBrowser();

const HUB = 'https://hub.example.test:8443';

// A signed-out hub with nothing remembered, unless `overrides` answers first.
function gateHandler(overrides: Record<string, (args: Record<string, unknown>) => ReturnType<Handler>> = {}): Handler {
  return (name, args) => {
    const own = overrides[name];
    if (own) return own(args);
    if (name === 'hub_status') return value({ ...SIGNED_OUT, hub: HUB });
    if (name === 'hub_remembered_login') return value(null);
    return value(null);
  };
}

async function withGate(handler: Handler, body: (stub: StubbedPage) => Promise<void>): Promise<void> {
  const stub = await openPage({ handler });
  try {
    await stub.page.getByTestId('password-form').waitFor();
    await body(stub);
  } finally {
    await stub.close();
  }
}

// Fills the fields the way a script outside the page does: set .value, send input.
async function fillByEvents(stub: StubbedPage, username: string, password: string) {
  await stub.page.evaluate(
    ([user, secret]) => {
      const form = document.querySelector('form[data-testid=password-form]')!;
      for (const [field, text] of [
        ['username', user],
        ['password', secret],
      ] as const) {
        const input = form.querySelector<HTMLInputElement>(`input[name=${field}]`)!;
        input.value = text;
        input.dispatchEvent(new Event('input', { bubbles: true }));
      }
    },
    [username, password],
  );
}

describe('gate password sign-in', () => {
  // The hub's refusal is shown at the password field without its code head,
  // the field is marked and focused, and the form can be used again.
  it('shows the hub text of a wrong password at the password field and enables the form again', async () => {
    const handler = gateHandler({ hub_login: () => reject('UNAUTHORIZED: 用户名或密码错误') });
    await withGate(handler, async (stub) => {
      const { page } = stub;
      await fillByEvents(stub, 'alice', 'wrong-password');
      await page.locator('form[data-testid=password-form] button[type=submit]').click();
      const passwordField = page.locator('.field', { has: page.locator('input[name=password]') });
      await expect.poll(() => passwordField.locator('.field-error').textContent()).toBe('用户名或密码错误');
      expect(await page.locator('input[name=password]').getAttribute('aria-invalid')).toBe('true');
      expect(await page.evaluate(() => document.activeElement?.getAttribute('name'))).toBe('password');
      expect(await page.getByTestId('password-error').count()).toBe(0);
      expect(stub.callsOf('hub_login')).toHaveLength(1);
      expect(stub.callsOf('hub_login')[0]!.args).toEqual({
        hub: HUB,
        username: 'alice',
        password: 'wrong-password',
        remember: false,
      });
      const submit = page.getByRole('button', { name: '登录', exact: true });
      expect(await submit.isEnabled()).toBe(true);
      expect(await page.locator('input[name=username]').isEnabled()).toBe(true);
      expect(await page.locator('input[name=password]').isEnabled()).toBe(true);
    });
  });

  // The card keeps its place and height while errors come and go: a field's
  // error, the form's message, and both going again once the user types.
  it('keeps the card still while errors come and go', async () => {
    const handler = gateHandler({
      hub_remembered_login: () => value({ username: 'bob', password: 'secret' }),
      hub_login: () => reject('UNAUTHORIZED: 用户名或密码错误'),
      hub_forget_login: () => reject('无法清除保存的登录信息'),
    });
    await withGate(handler, async (stub) => {
      const { page } = stub;
      const box = page.getByRole('checkbox', { name: '记住密码' });
      await expect.poll(() => box.isChecked()).toBe(true);
      const card = () => page.locator('.gate-card').boundingBox();
      const still = await card();
      await page.locator('form[data-testid=password-form] button[type=submit]').click();
      await page.locator('.field.has-error input[name=password]').waitFor();
      expect(await card()).toEqual(still);
      await page.locator('input[name=password]').fill('another');
      await expect.poll(() => page.locator('.field-error').count()).toBe(0);
      expect(await card()).toEqual(still);
      await page.getByText('记住密码').click();
      await page.getByTestId('password-error').waitFor();
      expect(await card()).toEqual(still);
      mkdirSync(SHOTS, { recursive: true });
      await page.screenshot({ path: join(SHOTS, 'gate-card-with-error.png') });
    });
  });

  // An empty field is answered at once at that field, without a sign-in call.
  it('refuses empty fields without calling hub_login', async () => {
    await withGate(gateHandler(), async (stub) => {
      const { page } = stub;
      await page.getByRole('button', { name: '登录', exact: true }).click();
      const usernameField = page.locator('.field', { has: page.locator('input[name=username]') });
      await expect.poll(() => usernameField.locator('.field-error').textContent()).toBe('请输入用户名');
      expect(await page.evaluate(() => document.activeElement?.getAttribute('name'))).toBe('username');
      expect(stub.callsOf('hub_login')).toHaveLength(0);
    });
  });

  // A remembered login fills both fields and ticks the box; the sign-in then
  // carries remember: true and the hub of the last status answer.
  it('fills a remembered login and signs in with remember and the status hub', async () => {
    const handler = gateHandler({
      hub_remembered_login: () => value({ username: 'bob', password: ' p@ss word ' }),
      hub_login: () => hang,
    });
    await withGate(handler, async (stub) => {
      const { page } = stub;
      await expect.poll(() => page.locator('input[name=username]').inputValue()).toBe('bob');
      expect(await page.locator('input[name=password]').inputValue()).toBe(' p@ss word ');
      expect(await page.getByRole('checkbox', { name: '记住密码' }).isChecked()).toBe(true);
      await page.getByRole('button', { name: '登录', exact: true }).click();
      await expect.poll(() => stub.callsOf('hub_login').length).toBe(1);
      expect(stub.callsOf('hub_login')[0]!.args).toEqual({ hub: HUB, username: 'bob', password: ' p@ss word ', remember: true });
    });
  });

  // Unticking the box after a remembered fill forgets the stored login, once.
  it('forgets the remembered login when the box is unticked', async () => {
    const handler = gateHandler({ hub_remembered_login: () => value({ username: 'bob', password: 'secret' }) });
    await withGate(handler, async (stub) => {
      const { page } = stub;
      const box = page.getByRole('checkbox', { name: '记住密码' });
      await expect.poll(() => box.isChecked()).toBe(true);
      await page.getByText('记住密码').click();
      await expect.poll(() => stub.callsOf('hub_forget_login').length).toBe(1);
      expect(await box.isChecked()).toBe(false);
      // Ticking and unticking again has nothing left to forget.
      await page.getByText('记住密码').click();
      await page.getByText('记住密码').click();
      await page.waitForTimeout(100);
      expect(stub.callsOf('hub_forget_login')).toHaveLength(1);
    });
  });

  // A failed forget shows its text and leaves the box ticked, since the login is still stored.
  it('shows why forgetting failed', async () => {
    const handler = gateHandler({
      hub_remembered_login: () => value({ username: 'bob', password: 'secret' }),
      hub_forget_login: () => reject('无法清除保存的登录信息'),
    });
    await withGate(handler, async (stub) => {
      const { page } = stub;
      const box = page.getByRole('checkbox', { name: '记住密码' });
      await expect.poll(() => box.isChecked()).toBe(true);
      await page.getByText('记住密码').click();
      await expect.poll(() => page.getByTestId('password-error').textContent()).toBe('无法清除保存的登录信息');
      expect(await box.isChecked()).toBe(true);
    });
  });

  // A remembered login that cannot be read says why, and leaves the form empty.
  it('shows the failure of reading the remembered login', async () => {
    const handler = gateHandler({ hub_remembered_login: () => reject('无法读取保存的登录信息，请重新输入') });
    await withGate(handler, async (stub) => {
      const { page } = stub;
      await expect.poll(() => page.getByTestId('password-error').textContent()).toBe('无法读取保存的登录信息，请重新输入');
      expect(await page.locator('input[name=username]').inputValue()).toBe('');
    });
  });

  // A sign-in in flight (the program is about to restart) keeps the button busy and the fields disabled.
  it('stays busy while the sign-in is in flight', async () => {
    await withGate(gateHandler({ hub_login: () => hang }), async (stub) => {
      const { page } = stub;
      await fillByEvents(stub, 'carol', 'pw');
      await page.locator('form[data-testid=password-form] button[type=submit]').click();
      const submit = page.locator('form[data-testid=password-form] button[type=submit]');
      await expect.poll(() => submit.textContent()).toBe('正在登录…');
      expect(await submit.isDisabled()).toBe(true);
      expect(await submit.getAttribute('aria-busy')).toBe('true');
      expect(await page.locator('input[name=username]').isDisabled()).toBe(true);
      expect(await page.locator('input[name=password]').isDisabled()).toBe(true);
      // Still busy a while later: nothing answers a sign-in that restarts.
      await page.waitForTimeout(300);
      expect(await submit.isDisabled()).toBe(true);
      expect(stub.callsOf('hub_login')).toHaveLength(1);
    });
  });
});

describe('gate consent', () => {
  // Without consent the SMS code request asks first, and "取消" makes no hub_auth_flow call.
  it('asks for consent before an SMS code and calls nothing on cancel', async () => {
    await withGate(gateHandler(), async (stub) => {
      const { page } = stub;
      await page.getByRole('tab', { name: '短信登录' }).click();
      await page.locator('input[type=tel], input[name=phone]').first().fill('13800138000');
      await page.getByRole('button', { name: '获取验证码' }).click();
      const dialog = page.getByRole('dialog');
      await dialog.waitFor();
      await dialog.getByRole('button', { name: '取消' }).click();
      await dialog.waitFor({ state: 'detached' });
      await page.waitForTimeout(150);
      expect(stub.callsOf('hub_auth_flow')).toHaveLength(0);
      expect(await page.getByRole('checkbox', { name: /我已阅读并同意/ }).isChecked()).toBe(false);
    });
  });

  // Agreeing in the dialog ticks the box and lets the code request go on.
  it('ticks the box and goes on when the user agrees', async () => {
    const handler = gateHandler({ hub_auth_flow: () => value({ ok: true, cooldown: 60 }) });
    await withGate(handler, async (stub) => {
      const { page } = stub;
      await page.getByRole('tab', { name: '短信登录' }).click();
      await page.locator('input[type=tel], input[name=phone]').first().fill('13800138000');
      await page.getByRole('button', { name: '获取验证码' }).click();
      await page.getByRole('dialog').getByRole('button', { name: '同意并继续' }).click();
      await expect.poll(() => stub.callsOf('hub_auth_flow', 'sms_send').length).toBe(1);
      expect(stub.callsOf('hub_auth_flow', 'sms_send')[0]!.args.body).toEqual({ phone: '13800138000', purpose: 'login' });
      expect(await page.getByRole('checkbox', { name: /我已阅读并同意/ }).isChecked()).toBe(true);
    });
  });

  // With the box ticked beforehand, no dialog is shown; the password sign-in never asks.
  it('does not ask once the box is ticked, nor for a password sign-in', async () => {
    const handler = gateHandler({
      hub_auth_flow: () => value({ ok: true, cooldown: 60 }),
      hub_login: () => reject('UNAUTHORIZED: 用户名或密码错误'),
    });
    await withGate(handler, async (stub) => {
      const { page } = stub;
      await fillByEvents(stub, 'dave', 'pw');
      await page.getByRole('button', { name: '登录', exact: true }).click();
      await expect.poll(() => stub.callsOf('hub_login').length).toBe(1);
      expect(await page.getByRole('dialog').count()).toBe(0);

      await page.getByText('我已阅读并同意').click();
      await page.getByRole('tab', { name: '注册', exact: true }).click();
      await page.locator('input[type=tel], input[name=phone]').first().fill('13800138000');
      await page.getByRole('button', { name: '获取验证码' }).click();
      await expect.poll(() => stub.callsOf('hub_auth_flow', 'sms_send').length).toBe(1);
      expect(stub.callsOf('hub_auth_flow', 'sms_send')[0]!.args.body).toEqual({ phone: '13800138000', purpose: 'register' });
      expect(await page.getByRole('dialog').count()).toBe(0);
    });
  });
});

describe('gate method switching', () => {
  // Each switch gives a fresh form: what was typed under SMS sign-in does not carry over to registration.
  it('starts a fresh SMS form for registration', async () => {
    const handler = gateHandler({ hub_auth_flow: () => value({ ok: true, cooldown: 60 }) });
    await withGate(handler, async (stub) => {
      const { page } = stub;
      await page.getByText('我已阅读并同意').click();
      await page.getByRole('tab', { name: '短信登录' }).click();
      await page.locator('input[name=phone]').fill('13800138000');
      await page.getByRole('tab', { name: '注册', exact: true }).click();
      await page.getByRole('tab', { name: '手机号注册' }).waitFor();
      expect(await page.locator('input[name=phone]').inputValue()).toBe('');
      await page.locator('input[name=phone]').fill('13900139000');
      await page.getByRole('button', { name: '获取验证码' }).click();
      await expect.poll(() => stub.callsOf('hub_auth_flow', 'sms_send').map((call) => call.args.body)).toEqual([
        { phone: '13900139000', purpose: 'register' },
      ]);
    });
  });

  // Leaving the WeChat method while its QR flow waits cancels that flow at the hub.
  it('cancels a waiting WeChat flow when another method is chosen', async () => {
    const handler = gateHandler({
      hub_auth_flow: (args) => {
        if (args.action === 'qr_create') return value({ ok: true, state: 'qr-state-1', expires_in: 300 });
        if (args.action === 'qr_poll') return value({ ok: true, status: 'pending' });
        return value({ ok: true });
      },
    });
    await withGate(handler, async (stub) => {
      const { page } = stub;
      await page.getByText('我已阅读并同意').click();
      await page.getByRole('tab', { name: '微信登录' }).click();
      await page.getByRole('button', { name: '微信扫码登录' }).click();
      await expect.poll(() => stub.callsOf('hub_auth_flow', 'qr_create').length).toBe(1);
      expect(stub.callsOf('hub_auth_flow', 'qr_create')[0]!.args.body).toEqual({ mode: 'login' });
      await page.getByRole('tab', { name: '密码登录' }).click();
      await expect.poll(() => stub.callsOf('hub_auth_flow', 'qr_cancel').map((call) => call.args.body)).toEqual([
        { state: 'qr-state-1' },
      ]);
    });
  });
});

describe('gate status notices', () => {
  const cases = [
    {
      name: 'an unreachable hub shows its error',
      status: { ...SIGNED_OUT, hub: HUB, state: 'unavailable', error: 'NETWORK_ERROR: 无法连接账号服务', errorCode: 'auth_network_error' },
      shown: '无法连接账号服务',
    },
    {
      name: 'a plain start asks to sign in without an error',
      status: { ...SIGNED_OUT, hub: HUB },
      shown: undefined,
    },
  ];
  // Only an unavailable hub (or a lost login) puts the status error on the gate.
  it.each(cases)('$name', async ({ status, shown }) => {
    const handler = gateHandler({ hub_status: () => value(status) });
    await withGate(handler, async (stub) => {
      const { page } = stub;
      expect(await page.getByTestId('gate-hub').textContent()).toContain(HUB);
      if (shown === undefined) {
        expect(await page.getByTestId('gate-status').count()).toBe(0);
        expect(await page.getByText(SIGNED_OUT.error).count()).toBe(0);
      } else {
        expect(await page.getByTestId('gate-status-error').textContent()).toBe(shown);
      }
    });
  });

  // A login lost while the program ran brings the gate back with hub_status's pause message.
  it('shows the pause message when the login is lost while running', async () => {
    const lost = {
      ...SIGNED_OUT,
      hub: HUB,
      error: '登录状态已失效，对话已暂停，当前记录已保存。请重新登录后继续。',
      pauseReport: { ok: true },
    };
    const signedIn = {
      authenticated: true,
      state: 'authenticated',
      localAccess: false,
      hub: HUB,
      user: { id: '5d6b3a2e-8c41-4f0e-9a7b-2c1d3e4f5a60', username: 'demo', role: 'user', authorizations: [] },
      inviteRequired: false,
      inviteBound: true,
    };
    const stub = await openPage({
      fakeClock: true,
      handler: (name) => value(name === 'hub_status' ? signedIn : null),
    });
    try {
      await expect.poll(() => stub.callsOf('hub_status').length).toBeGreaterThan(0);
      stub.setHandler((name) => value(name === 'hub_status' ? lost : null));
      await stub.page.clock.runFor(15_500);
      await stub.page.getByTestId('password-form').waitFor();
      expect(await stub.page.getByTestId('gate-status-error').textContent()).toBe(lost.error);
    } finally {
      await stub.close();
    }
  });
});
