import { describe, expect, it } from 'vitest';
import { APP_INFO, DEMO_USER, hang, reject, settingsRecord, SIGNED_IN, useBrowser, value } from './harness';
import type { Answer, OpenOptions } from './harness';

const openBrowserPage = useBrowser();

// The frame opens on the chat view; these tests start on the account pane.
async function openPage(options: OpenOptions) {
  const stub = await openBrowserPage(options);
  await stub.page.locator('button[data-pane=account]').click();
  return stub;
}

const PROFILE = {
  ...DEMO_USER,
  phone: '13812345678',
  has_password: true,
  avatar: null,
  wechat_bound: false,
};

type FlowHandler = (action: string, body: Record<string, unknown>) => Answer | Promise<Answer>;

// The signed-in frame with plausible records; account actions go to `flow`.
function signedIn(flow: FlowHandler, status: object = SIGNED_IN, rest: (name: string) => Answer | undefined = () => undefined) {
  return (name: string, args: Record<string, unknown>): Answer | Promise<Answer> => {
    switch (name) {
      case 'hub_status':
        return value(status);
      case 'settings_get':
        return value(settingsRecord());
      case 'app_info':
        return value(APP_INFO);
      case 'credential_get':
        return value({ hasKey: true, masked: 'sk-…a1b2' });
      case 'hub_auth_flow':
        return flow(String(args.action), (args.body ?? {}) as Record<string, unknown>);
      default:
        return rest(name) ?? value(null);
    }
  };
}

describe('account pane', () => {
  // Until "me" answers the status user is shown; the profile then fills the pane.
  it('shows the status user at once and the profile from "me"', async () => {
    let answerMe: (answer: Answer) => void = () => undefined;
    const meAnswer = new Promise<Answer>((resolve) => (answerMe = resolve));
    const stub = await openPage({
      handler: signedIn((action) => (action === 'me' ? meAnswer : value(null))),
    });
    try {
      const { page } = stub;
      await expect.poll(() => page.getByTestId('account-username').textContent()).toBe('demo');
      await expect.poll(() => page.getByTestId('account-role').textContent()).toBe('普通用户');
      await expect.poll(() => page.getByTestId('account-loading').isVisible()).toBe(true);
      answerMe(value({ ok: true, user: { ...PROFILE, username: 'demo-hub' } }));
      await expect.poll(() => page.getByTestId('account-username').textContent()).toBe('demo-hub');
      await expect.poll(() => page.getByTestId('account-phone-state').textContent()).toBe('已绑定 138****5678');
      await expect.poll(() => page.getByTestId('account-wechat-state').textContent()).toBe('未绑定');
      expect(await page.getByTestId('account-summary').textContent()).toContain('http://127.0.0.1:9');
      expect(await page.locator('.account-tag').allTextContents()).toEqual(['qa']);
      expect(stub.callsOf('hub_auth_flow', 'me')).toHaveLength(1);
    } finally {
      await stub.close();
    }
  });

  // A refused "me" shows the hub's message; a failed command shows its own text.
  it('shows the account error message and the command failure text of "me"', async () => {
    let first = true;
    const stub = await openPage({
      handler: signedIn((action) => {
        if (action !== 'me') return value(null);
        if (first) {
          first = false;
          return value({
            ok: false,
            error: { code: 'UNAUTHORIZED', message: '登录验证未通过，请检查账号、密码或验证码；未设密码可使用短信或微信登录' },
            cooldown: 60,
          });
        }
        return reject('登录账号已变化，请重新打开账号设置');
      }),
    });
    try {
      const { page } = stub;
      await expect
        .poll(() => page.getByTestId('account-load-error').textContent())
        .toBe('登录验证未通过，请检查账号、密码或验证码；未设密码可使用短信或微信登录');
      await page.getByRole('button', { name: '重试' }).click();
      await expect.poll(() => page.getByTestId('account-load-error').textContent()).toBe('登录账号已变化，请重新打开账号设置');
      expect(await page.getByTestId('account-username').textContent()).toBe('demo');
    } finally {
      await stub.close();
    }
  });

  // A new user name goes as {username} alone and the answered profile is shown.
  it('changes the user name', async () => {
    const stub = await openPage({
      handler: signedIn((action, body) => {
        if (action === 'me') return value({ ok: true, user: PROFILE });
        if (action === 'update') return value({ ok: true, user: { ...PROFILE, username: String(body.username) } });
        return value(null);
      }),
    });
    try {
      const { page } = stub;
      const field = page.getByRole('textbox', { name: '用户名' });
      await expect.poll(() => field.inputValue()).toBe('demo');
      await field.fill('  newname ');
      await page.getByRole('button', { name: '保存用户名' }).click();
      await expect.poll(() => page.getByTestId('account-username').textContent()).toBe('newname');
      expect(stub.callsOf('hub_auth_flow', 'update').map((call) => call.args.body)).toEqual([{ username: 'newname' }]);
      expect(await page.getByTestId('account-username-notice').textContent()).toBe('用户名已更新');
    } finally {
      await stub.close();
    }
  });

  // A refused change shows the hub's message next to the form and keeps the old name.
  it('shows the account error message of a refused change', async () => {
    const stub = await openPage({
      handler: signedIn((action) => {
        if (action === 'me') return value({ ok: true, user: PROFILE });
        return value({
          ok: false,
          error: { code: 'CONFLICT', message: '该手机号、微信或用户名已被使用，请直接登录或更换' },
          cooldown: 60,
        });
      }),
    });
    try {
      const { page } = stub;
      await page.getByRole('textbox', { name: '用户名' }).fill('taken');
      await page.getByRole('button', { name: '保存用户名' }).click();
      await expect
        .poll(() => page.getByTestId('account-username-notice').textContent())
        .toBe('该手机号、微信或用户名已被使用，请直接登录或更换');
      expect(await page.getByTestId('account-username').textContent()).toBe('demo');
    } finally {
      await stub.close();
    }
  });

  // Without a password on the account only new_password is sent, after a local repeat check.
  it('sets a first password with new_password alone', async () => {
    const stub = await openPage({
      handler: signedIn((action) => {
        if (action === 'me') return value({ ok: true, user: { ...PROFILE, has_password: false } });
        if (action === 'update') return value({ ok: true, user: { ...PROFILE, has_password: true } });
        return value(null);
      }),
    });
    try {
      const { page } = stub;
      await expect.poll(() => page.getByTestId('account-password-card').textContent()).toContain('尚未设置密码');
      expect(await page.getByLabel('当前密码', { exact: true }).count()).toBe(0);
      await page.getByLabel('新密码', { exact: true }).fill('s3cret pass');
      await page.getByLabel('再次输入新密码', { exact: true }).fill('s3cret pas');
      await page.getByRole('button', { name: '设置密码' }).click();
      await expect.poll(() => page.getByTestId('account-password-card').textContent()).toContain('两次输入的新密码不一致');
      expect(stub.callsOf('hub_auth_flow', 'update')).toHaveLength(0);
      await page.getByLabel('再次输入新密码', { exact: true }).fill('s3cret pass');
      await page.getByRole('button', { name: '设置密码' }).click();
      await expect.poll(() => page.getByTestId('account-password-notice').textContent()).toBe('密码已设置');
      expect(stub.callsOf('hub_auth_flow', 'update').map((call) => call.args.body)).toEqual([{ new_password: 's3cret pass' }]);
      // The account has a password now: the form asks for the current one.
      await expect.poll(() => page.getByLabel('当前密码', { exact: true }).count()).toBe(1);
      expect(await page.getByLabel('新密码', { exact: true }).inputValue()).toBe('');
    } finally {
      await stub.close();
    }
  });

  // With a password on the account the change carries the old and the new one.
  it('changes a password with old and new password', async () => {
    const stub = await openPage({
      handler: signedIn((action) => {
        if (action === 'me') return value({ ok: true, user: PROFILE });
        return reject('账号设置无效');
      }),
    });
    try {
      const { page } = stub;
      await page.getByLabel('当前密码', { exact: true }).fill('old pw');
      await page.getByLabel('新密码', { exact: true }).fill('new pw');
      await page.getByLabel('再次输入新密码', { exact: true }).fill('new pw');
      await page.getByRole('button', { name: '修改密码' }).click();
      await expect.poll(() => page.getByTestId('account-password-notice').textContent()).toBe('账号设置无效');
      expect(stub.callsOf('hub_auth_flow', 'update').map((call) => call.args.body)).toEqual([
        { old_password: 'old pw', new_password: 'new pw' },
      ]);
    } finally {
      await stub.close();
    }
  });

  // A picked picture is scaled to at most 128 px and sent as a small inline image.
  it('sends a scaled avatar', async () => {
    const stub = await openPage({
      handler: signedIn((action, body) => {
        if (action === 'me') return value({ ok: true, user: PROFILE });
        if (action === 'update') return value({ ok: true, user: { ...PROFILE, avatar: body.avatar } });
        return value(null);
      }),
    });
    try {
      const { page } = stub;
      await expect.poll(() => page.getByTestId('account-avatar-initial').textContent()).toBe('D');
      // A 600×300 noisy picture, made in the page so that it is a real PNG.
      const png = await page.evaluate(() => {
        const canvas = document.createElement('canvas');
        canvas.width = 600;
        canvas.height = 300;
        const context = canvas.getContext('2d')!;
        for (let i = 0; i < 4000; i++) {
          context.fillStyle = `hsl(${(i * 47) % 360} 70% ${30 + (i % 40)}%)`;
          context.fillRect((i * 131) % 600, (i * 71) % 300, 9, 9);
        }
        return canvas.toDataURL('image/png').split(',')[1]!;
      });
      await page.getByLabel('选择头像图片').setInputFiles({ name: 'me.png', mimeType: 'image/png', buffer: Buffer.from(png, 'base64') });
      await expect.poll(() => stub.callsOf('hub_auth_flow', 'update').length).toBe(1);
      const body = stub.callsOf('hub_auth_flow', 'update')[0]!.args.body as Record<string, unknown>;
      expect(Object.keys(body)).toEqual(['avatar']);
      const avatar = String(body.avatar);
      expect(avatar).toMatch(/^data:image\/(png|jpeg);base64,/);
      expect(avatar.length).toBeLessThan(60_000);
      const size = await page.evaluate(async (src) => {
        const image = new Image();
        image.src = src;
        await image.decode();
        return [image.naturalWidth, image.naturalHeight];
      }, avatar);
      expect(size).toEqual([128, 64]);
      await expect.poll(() => page.getByTestId('account-avatar-image').getAttribute('src')).toBe(avatar);
    } finally {
      await stub.close();
    }
  });

  // Sign-out asks first; a confirmed one calls hub_logout and stays busy (the program restarts).
  it('asks before signing out and then calls hub_logout', async () => {
    const stub = await openPage({
      handler: signedIn((action) => (action === 'me' ? value({ ok: true, user: PROFILE }) : value(null)), SIGNED_IN, (name) =>
        name === 'hub_logout' ? hang : undefined,
      ),
    });
    try {
      const { page } = stub;
      const paneButton = page.getByTestId('account-signout').getByRole('button', { name: '退出登录' });
      await paneButton.click();
      const dialog = page.getByRole('dialog', { name: '退出登录' });
      await dialog.getByRole('button', { name: '取消' }).click();
      await expect.poll(() => dialog.count()).toBe(0);
      expect(stub.callsOf('hub_logout')).toHaveLength(0);
      await paneButton.click();
      await dialog.getByRole('button', { name: '退出登录' }).click();
      await expect.poll(() => stub.callsOf('hub_logout').length).toBe(1);
      const busy = page.getByTestId('account-signout').getByRole('button', { name: '正在退出…' });
      await expect.poll(() => busy.isDisabled()).toBe(true);
    } finally {
      await stub.close();
    }
  });

  // A refused sign-out (declined in the native dialog) shows its text and frees the button.
  it('shows the text of a failed sign-out', async () => {
    const stub = await openPage({
      handler: signedIn((action) => (action === 'me' ? value({ ok: true, user: PROFILE }) : value(null)), SIGNED_IN, (name) =>
        name === 'hub_logout' ? reject('已取消退出') : undefined,
      ),
    });
    try {
      const { page } = stub;
      await page.getByTestId('account-signout').getByRole('button', { name: '退出登录' }).click();
      await page.getByRole('dialog', { name: '退出登录' }).getByRole('button', { name: '退出登录' }).click();
      await expect.poll(() => page.getByTestId('account-signout-error').textContent()).toBe('已取消退出');
      expect(await page.getByTestId('account-signout').getByRole('button', { name: '退出登录' }).isEnabled()).toBe(true);
    } finally {
      await stub.close();
    }
  });

  // Only a role of exactly "admin" offers the admin console; its failure text is shown.
  it('offers the admin console only to admins', async () => {
    for (const role of ['user', 'Admin', 'admin']) {
      const status = { ...SIGNED_IN, user: { ...DEMO_USER, role } };
      const stub = await openPage({
        handler: signedIn(
          (action) => (action === 'me' ? value({ ok: true, user: { ...PROFILE, role } }) : value(null)),
          status,
          (name) => (name === 'hub_admin' ? reject('仅管理员可以打开管理后台') : undefined),
        ),
      });
      try {
        const { page } = stub;
        await expect.poll(() => page.getByTestId('account-phone-state').count(), { message: role }).toBe(1);
        const button = page.getByRole('button', { name: '打开管理后台' });
        if (role !== 'admin') {
          expect(await button.count(), role).toBe(0);
          expect(await page.getByTestId('account-role').textContent()).toBe('普通用户');
          continue;
        }
        expect(await page.getByTestId('account-role').textContent()).toBe('管理员');
        await button.click();
        await expect.poll(() => stub.callsOf('hub_admin').length).toBe(1);
        await expect.poll(() => page.getByTestId('account-summary-notice').textContent()).toBe('仅管理员可以打开管理后台');
      } finally {
        await stub.close();
      }
    }
  });
});
