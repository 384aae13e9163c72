import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { PasswordForm } from '../../src/gate/password_form';

// The native side as the form sees it: each command answers through a
// promise the test settles, and every call is recorded.
let calls: { name: string; args: unknown }[];
let remembered: { resolve: (value: unknown) => void; reject: (text: string) => void };

beforeEach(() => {
  calls = [];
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

  // The sign-in sends the fields untrimmed; only a field left empty is stopped locally.
  it.each([
    ['', 'pw', false],
    ['user', '', false],
    ['  user  ', '  ', true],
  ])('username %j with password %j calls hub_login: %s', async (username, password, called) => {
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
      expect(screen.getByTestId('password-error').textContent).toBe('请输入用户名和密码');
    }
  });
});
