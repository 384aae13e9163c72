// The page behaves like a desktop program: errors in the user's language at
// what they concern, focus and keyboard, selection, a hub out of reach that
// is not a lost login, and true statements (desktop_screens.test.ts: the
// screens hold their layout).
import { mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, inject, it } from 'vitest';
import { PATHS, SIGNED_IN, SIGNED_OUT, useBrowser, value } from './harness';
import type { StubbedPage } from './harness';
import { gate, openPane, pageRunner, SHOTS, signedIn } from './desktop_pages';

const withPage = pageRunner(useBrowser());

const UNREACHABLE = {
  authenticated: false,
  state: 'unavailable',
  hub: SIGNED_IN.hub,
  error: 'AUTH_NETWORK_ERROR: 无法连接登录服务，请检查地址和网络后重试',
  errorCode: 'auth_network_error',
};

const focusedName = (stub: StubbedPage) => stub.page.evaluate(() => document.activeElement?.getAttribute('name') ?? null);

describe('errors in the user language', () => {
  // A wrong password on the English gate: the English wording, no code head,
  // at the password field, which has focus.
  it('shows a wrong password in English at the password field', async () => {
    await withPage({ handler: gate, locale: 'en-US' }, async (stub) => {
      const { page } = stub;
      await page.getByTestId('password-form').waitFor();
      expect(await page.evaluate(() => document.documentElement.lang)).toBe('en');
      await page.locator('input[name=username]').fill('alice');
      await page.locator('input[name=password]').fill('wrong');
      await page.keyboard.press('Enter');
      const field = page.locator('.field', { has: page.locator('input[name=password]') });
      await expect.poll(() => field.locator('.field-error').textContent()).toBe('The user name or password is not correct.');
      expect(await focusedName(stub)).toBe('password');
      expect(await page.locator('input[name=password]').getAttribute('aria-invalid')).toBe('true');
      const text = await page.locator('body').innerText();
      expect(text).not.toContain('UNAUTHORIZED');
      expect(text).not.toContain('用户名或密码错误');
    });
  });
});

describe('focus and keyboard', () => {
  // The gate opens with the cursor in its first field; Tab then walks the
  // controls in the order they stand on the screen, top to bottom and left
  // to right within a row.
  it('starts in the first field and tabs in screen order', async () => {
    await withPage({ handler: gate }, async (stub) => {
      const { page } = stub;
      await page.getByTestId('password-form').waitFor();
      await expect.poll(() => focusedName(stub)).toBe('username');
      // From the first control of the window to the last of the gate.
      await page.locator('.window-btn').first().focus();
      const count = await page.evaluate(
        () => document.querySelectorAll('button:not([disabled]), input:not([disabled]), [tabindex]:not([tabindex="-1"])').length,
      );
      expect(count).toBeGreaterThan(10);
      const boxes: { name: string; x: number; y: number; h: number }[] = [];
      for (let step = 0; step < count; step += 1) {
        boxes.push(
          await page.evaluate(() => {
            const active = document.activeElement as HTMLElement;
            // A hidden check box stands for its label.
            const shown = active.closest('label.checkbox') ?? active;
            const box = shown.getBoundingClientRect();
            return { name: active.getAttribute('name') ?? active.textContent ?? '', x: box.left, y: box.top, h: box.height };
          }),
        );
        await page.keyboard.press('Tab');
      }
      for (let at = 1; at < boxes.length; at += 1) {
        const [before, now] = [boxes[at - 1]!, boxes[at]!];
        const sameRow = Math.abs(now.y - before.y) < Math.max(before.h, now.h) / 2;
        expect(sameRow ? now.x > before.x : now.y > before.y, `${before.name} then ${now.name}`).toBe(true);
      }
    });
  });

  // A dialog takes focus, keeps Tab and Shift+Tab inside until it closes, and
  // gives focus back to the button that opened it.
  it('keeps focus inside a dialog and gives it back', async () => {
    await withPage({ handler: signedIn() }, async (stub) => {
      const { page } = stub;
      await openPane(stub, 'account');
      await page.getByTestId('account-signout').waitFor();
      const opener = page.getByTestId('account-signout').getByRole('button');
      await opener.focus();
      await page.keyboard.press('Enter');
      const dialog = page.getByTestId('account-signout-confirm');
      await dialog.waitFor();
      const inside = () => page.evaluate(() => !!document.activeElement?.closest('[data-testid=account-signout-confirm]'));
      await expect.poll(inside).toBe(true);
      for (const key of ['Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
        await page.keyboard.press(key);
        expect(await inside(), key).toBe(true);
      }
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      expect(await page.evaluate(() => document.activeElement?.closest('[data-testid=account-signout]') !== null)).toBe(true);
      expect(stub.callsOf('hub_logout')).toEqual([]);
    });
  });
});

describe('selection', () => {
  // Select-all takes the messages and fields a user may copy, never the
  // interface's own words; the built style sheet keeps the prefixed property
  // that WebKitGTK reads.
  it('selects messages and not the interface', async () => {
    await withPage({ handler: gate }, async (stub) => {
      const { page } = stub;
      await page.getByTestId('password-form').waitFor();
      await page.getByRole('button', { name: '登录', exact: true }).click();
      await page.locator('.field-error').waitFor();
      await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
      await page.keyboard.press('Control+A');
      const selected = await page.evaluate(() => window.getSelection()?.toString() ?? '');
      expect(selected).toContain('请输入用户名');
      expect(selected).toContain(SIGNED_OUT.hub);
      for (const word of ['密码登录', '记住密码', '服务地址', 'Zelqa']) expect(selected).not.toContain(word);
    });
    const dist = inject('distDir');
    const css = readdirSync(join(dist, 'assets'))
      .filter((name) => name.endsWith('.css'))
      .map((name) => readFileSync(join(dist, 'assets', name), 'utf8'))
      .join('\n');
    expect(css).toMatch(/-webkit-user-select:\s*none/);
    expect(css).toMatch(/-webkit-user-select:\s*text/);
  });
});

describe('a hub out of reach', () => {
  // A signed-in user stays on their pane with what they typed while the hub
  // cannot be reached, sees a notice, and the notice goes once it answers.
  // The notice floats: nothing of the frame moves when it comes or goes.
  it.each([
    ['zh-CN', 'light'],
    ['en-US', 'dark'],
  ] as const)('keeps the user where they are and tells them (%s, %s)', async (locale, colorScheme) => {
    let status: unknown = SIGNED_IN;
    const handler = signedIn({}, { hub_status: () => value(status) });
    await withPage({ handler, fakeClock: true, locale, colorScheme }, async (stub) => {
      const { page } = stub;
      await openPane(stub, 'model');
      await page.locator('input[name=image-model]').fill('typed-model');
      const boxes = () =>
        Promise.all(['main.content', 'nav.sidebar', '.titlebar'].map((selector) => page.locator(selector).boundingBox()));
      const before = await boxes();
      status = UNREACHABLE;
      await page.clock.runFor(15_500);
      await page.getByTestId('hub-unreachable').waitFor();
      expect(await boxes()).toEqual(before);
      const notice = (await page.getByTestId('hub-unreachable').boundingBox())!;
      const sidebar = before[1]!;
      expect(notice.x + notice.width).toBeLessThanOrEqual(sidebar.x + sidebar.width);
      // A list too long for the window scrolls: at its end the last item
      // lies clear of the notice.
      await page.locator('nav.sidebar .sidebar-nav').evaluate((list) => {
        list.scrollTop = list.scrollHeight;
      });
      const lastItem = (await page.locator('nav.sidebar .nav-item').last().boundingBox())!;
      expect(lastItem.y + lastItem.height).toBeLessThanOrEqual(notice.y);
      expect(await page.locator('main.content').getAttribute('data-pane')).toBe('model');
      expect(await page.locator('input[name=image-model]').inputValue()).toBe('typed-model');
      expect(await page.getByTestId('sign-in-gate').count()).toBe(0);
      mkdirSync(SHOTS, { recursive: true });
      await page.screenshot({ path: join(SHOTS, `hub-unreachable-${locale}-${colorScheme}.png`) });
      status = SIGNED_IN;
      await page.clock.runFor(15_500);
      await page.getByTestId('hub-unreachable').waitFor({ state: 'detached' });
      expect(await page.locator('input[name=image-model]').inputValue()).toBe('typed-model');
    });
  });

  // A lost login shows the gate, in the language the user chose; what they
  // typed stays underneath should the login come back.
  it('shows the gate for a lost login in the chosen language', async () => {
    let status: unknown = SIGNED_IN;
    const handler = signedIn({ language: 'en' }, { hub_status: () => value(status) });
    await withPage({ handler, fakeClock: true, locale: 'zh-CN' }, async (stub) => {
      const { page } = stub;
      await openPane(stub, 'model');
      await page.locator('input[name=image-model]').fill('typed-model');
      status = { ...SIGNED_OUT, error: 'UNAUTHORIZED: 登录已过期，请重新登录' };
      await page.clock.runFor(15_500);
      await page.getByTestId('password-form').waitFor();
      expect(await page.getByTestId('gate-status-error').textContent()).toBe('Your sign-in has expired. Please sign in again.');
      expect(await page.getByRole('button', { name: 'Sign in', exact: true }).count()).toBe(1);
      status = SIGNED_IN;
      await page.clock.runFor(15_500);
      await page.getByTestId('password-form').waitFor({ state: 'detached' });
      expect(await page.locator('main.content').getAttribute('data-pane')).toBe('model');
      expect(await page.locator('input[name=image-model]').inputValue()).toBe('typed-model');
    });
  });
});

describe('true statements', () => {
  // The working folder is shown whole where it fits, shortened in the middle
  // (its start and its last folder in view) where it does not, with the full
  // path on hover and in a copy.
  it.each([
    ['a short path', PATHS.workspace, false],
    ['a long path', `/home/demo/${'very-long-folder-name/'.repeat(8)}results-2024`, true],
  ])('shows %s', async (_name, path, shortened) => {
    await withPage({ handler: signedIn({ workspace: path }), viewport: { width: 960, height: 600 } }, async (stub) => {
      await openPane(stub, 'general');
      const shown = stub.page.getByTestId('workspace-path-text');
      expect(await shown.getAttribute('data-tip')).toBe(path);
      expect(await shown.textContent()).toBe(path);
      const fit = await shown.evaluate((element) => {
        const cut = (part: Element | null) => (part ? part.scrollWidth > part.clientWidth : false);
        return { head: cut(element.querySelector('.path-text-head')), tail: cut(element.querySelector('.path-text-tail')) };
      });
      expect(fit).toEqual({ head: shortened, tail: false });
    });
  });

  // An agent version that cannot be read is said in words, not as "?".
  it('says when no agent version can be read', async () => {
    await withPage({ handler: signedIn() }, async (stub) => {
      await openPane(stub, 'general');
      expect(await stub.page.getByTestId('about-dsh-missing').textContent()).toBe('未找到已安装的智能体');
      expect(await stub.page.getByTestId('about-card').innerText()).not.toMatch(/\?/);
    });
  });
});
