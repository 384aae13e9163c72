import { afterEach, describe, expect, it, vi } from 'vitest';
import { BALANCE_EVENT, CommandError, failureText, invoke } from '../../src/bridge/native';
import { COMMAND_NAMES, commandMethods } from '../../src/bridge/commands';

function installBridge(invokeImpl: (name: string, args: unknown) => Promise<unknown>) {
  Object.defineProperty(window, 'zelqa', { value: { invoke: invokeImpl, listen: vi.fn() }, configurable: true });
}

afterEach(() => {
  Reflect.deleteProperty(window, 'zelqa');
});

describe('invoke', () => {
  // A refusal keeps the native side's text unchanged, whatever form the rejection took.
  it.each([
    ['a text', 'UNAUTHORIZED: 用户名或密码错误', 'UNAUTHORIZED: 用户名或密码错误'],
    ['an Error', new Error('bridge gone'), 'bridge gone'],
    ['an object', { code: 1 }, '{"code":1}'],
  ])('rejects %s with a CommandError carrying its text', async (_label, reason, text) => {
    installBridge(() => Promise.reject(reason));
    const failure = await invoke('hub_login', {}).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(CommandError);
    expect(failureText(failure)).toBe(text);
  });

  // The command name and its one argument object reach the bridge as given.
  it('passes the name and the argument object through', async () => {
    const seen: unknown[] = [];
    installBridge((name, args) => {
      seen.push([name, args]);
      return Promise.resolve({ ok: true });
    });
    await expect(invoke('settings_set', { patch: { theme: 'dark' } })).resolves.toEqual({ ok: true });
    expect(seen).toEqual([['settings_set', { patch: { theme: 'dark' } }]]);
  });

  // An error text naming an exhausted balance raises the page event as well as failing the call.
  it('raises the balance event only for BALANCE_INSUFFICIENT texts', async () => {
    const events: unknown[] = [];
    const listener = (event: Event) => events.push((event as CustomEvent).detail);
    window.addEventListener(BALANCE_EVENT, listener);
    try {
      installBridge(() => Promise.reject('BALANCE_INSUFFICIENT: 余额不足'));
      await expect(invoke('assistant_ask', {})).rejects.toBeInstanceOf(CommandError);
      installBridge(() => Promise.reject('其他错误'));
      await expect(invoke('assistant_ask', {})).rejects.toBeInstanceOf(CommandError);
    } finally {
      window.removeEventListener(BALANCE_EVENT, listener);
    }
    expect(events).toEqual([{ command: 'assistant_ask', error: 'BALANCE_INSUFFICIENT: 余额不足' }]);
  });

  // Without the native bridge (a page opened elsewhere) a call fails instead of hanging.
  it('fails when the page has no bridge', async () => {
    await expect(invoke('hub_status')).rejects.toBeInstanceOf(CommandError);
  });
});

describe('command methods', () => {
  // Each command name appears once, and its method invokes exactly that command.
  it('offers one method per distinct command', async () => {
    expect(new Set(COMMAND_NAMES).size).toBe(COMMAND_NAMES.length);
    const seen: string[] = [];
    installBridge((name) => {
      seen.push(name);
      return Promise.resolve(null);
    });
    const methods = commandMethods();
    await methods.hub_status();
    await methods.workspace_files({ path: '' });
    expect(seen).toEqual(['hub_status', 'workspace_files']);
  });
});
