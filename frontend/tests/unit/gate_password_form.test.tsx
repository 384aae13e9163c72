import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { PasswordForm } from '../../src/gate/password_form';

// The native side as the form sees it: each command answers through a
// promise the test settles, and every call is recorded.
let calls: { name: string; args: unknown }[];
let remembered: { resolve: (value: unknown) => void; reject: (text: string) => void };
// What hub_login answers.
let login: () => Promise<unknown>;

beforeEach(() => {
  calls = [];
  login = () => Promise.resolve(null);
  Object.defineProperty(window, 'zelqa', {
    configurable: true,
    value: {
      invoke: (name: string, args: unknown) => {
        calls.push({ name, args });
        if (name === 'hub_remembered_login') {
          return new Promise((resolve, reject) => {
            remembered = { resolve, reject };
          });
        }
        if (name === 'hub_login') return login();
        return Promise.resolve(null);
      },
      listen: () => Promise.resolve(() => undefined),
    },
  });
});
afterEach(cleanup);

const input = (name: string) => document.querySelector<HTMLInputElement>(`input[name=${name}]`)!;
const rememberBox = () => input('remember');
const type = (name: string, text: string) => fireEvent.input(input(name), { target: { value: text } });
const callsOf = (name: string) => calls.filter((call) => call.name === name);
const fieldError = (name: string) => input(name).closest('.field')?.querySelector('.field-error')?.textContent;

async function settle(value: unknown) {
  await act(async () => {
    remembered.resolve(value);
  });
}

describe('password form', () => {
  // What the user typed while the remembered login was on its way is kept.
  it('keeps typed text over a late remembered login', async () => {
    render(<PasswordForm hub="https://hub.test" />);
    type('username', 'typed');
    await settle({ username: 'stored', password: 'secret' });
    expect(input('username').value).toBe('typed');
    expect(input('password').value).toBe('');
    expect(rememberBox().checked).toBe(false);
  });

  // Unticking forgets only when a login is stored; with none, the box is just a choice for the next sign-in.
  it.each([
    ['nothing remembered', null, 0],
    ['a remembered login', { username: 'stored', password: 'secret' }, 1],
  ])('unticking with %s calls hub_forget_login %i time(s)', async (_name, answer, forgets) => {
    render(<PasswordForm hub="https://hub.test" />);
    await settle(answer);
    if (!rememberBox().checked) fireEvent.click(rememberBox());
    await act(async () => {
      fireEvent.click(rememberBox());
    });
    expect(rememberBox().checked).toBe(false);
    expect(callsOf('hub_forget_login')).toHaveLength(forgets);
  });

  // The sign-in sends the fields untrimmed; only a field left empty is stopped
  // locally, with the error at that field, which is marked invalid and focused.
  it.each([
    ['', 'pw', 'username'],
    ['', '', 'username'],
    ['user', '', 'password'],
    ['  user  ', '  ', null],
  ])('username %j with password %j stops at field %s', async (username, password, field) => {
    const called = field === null;
    render(<PasswordForm hub="https://hub.test" />);
    await settle(null);
    type('username', username);
    type('password', password);
    await act(async () => {
      fireEvent.submit(document.querySelector('form')!);
    });
    if (called) {
      expect(callsOf('hub_login').map((call) => call.args)).toEqual([
        { hub: 'https://hub.test', username, password, remember: false },
      ]);
    } else {
      expect(callsOf('hub_login')).toHaveLength(0);
      expect(fieldError(field)).toBe(field === 'username' ? '请输入用户名' : '请输入密码');
      expect(input(field).getAttribute('aria-invalid')).toBe('true');
      expect(document.activeElement).toBe(input(field));
      const other = field === 'username' ? 'password' : 'username';
      expect(input(other).hasAttribute('aria-invalid')).toBe(false);
      expect(screen.queryByTestId('password-error')).toBeNull();
    }
  });

  // The form opens with the cursor in its first field.
  it('focuses the user name when it appears', async () => {
    render(<PasswordForm hub="https://hub.test" />);
    await settle(null);
    expect(document.activeElement).toBe(input('username'));
  });

  // A wrong password is the password field's error, shown there without its code
  // head, and the cursor goes there; other refusals concern the sign-in as a whole.
  it.each([
    ['UNAUTHORIZED: 用户名或密码错误', 'password', '用户名或密码错误'],
    ['AUTH_NETWORK_ERROR: 无法连接登录服务，请检查地址和网络后重试', null, '无法连接登录服务，请检查地址和网络后重试'],
  ])('a refusal %j is shown at %s', async (refusal, field, shown) => {
    login = () => Promise.reject(refusal);
    render(<PasswordForm hub="https://hub.test" />);
    await settle(null);
    type('username', 'alice');
    type('password', 'wrong');
    await act(async () => {
      fireEvent.submit(document.querySelector('form')!);
      // Lets the refusal travel back through the bridge.
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    if (field) {
      expect(fieldError(field)).toBe(shown);
      expect(input(field).getAttribute('aria-invalid')).toBe('true');
      expect(document.activeElement).toBe(input(field));
      expect(screen.queryByTestId('password-error')).toBeNull();
      // Typing again clears the mark.
      type(field, 'again');
      expect(input(field).hasAttribute('aria-invalid')).toBe(false);
    } else {
      expect(screen.getByTestId('password-error').textContent).toBe(shown);
      expect(input('password').hasAttribute('aria-invalid')).toBe(false);
      expect(document.activeElement).toBe(document.querySelector('button[type=submit]'));
    }
  });
});
