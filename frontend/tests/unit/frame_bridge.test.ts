import { afterEach, describe, expect, it, vi } from 'vitest';
import { BALANCE_EVENT, CommandError, failureText, invoke } from '../../src/bridge/native';
import { COMMAND_NAMES, commandMethods } from '../../src/bridge/commands';
import type { Host, HubStatus, Settings } from '../../src/bridge/generated/commands';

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
    const failure = await invoke('hub_status').catch((e: unknown) => e);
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
    const ask = { model: 'zelqa', question: 'q', context: '' };
    const events: unknown[] = [];
    const listener = (event: Event) => events.push((event as CustomEvent).detail);
    window.addEventListener(BALANCE_EVENT, listener);
    try {
      installBridge(() => Promise.reject('BALANCE_INSUFFICIENT: 余额不足'));
      await expect(invoke('assistant_ask', ask)).rejects.toBeInstanceOf(CommandError);
      installBridge(() => Promise.reject('其他错误'));
      await expect(invoke('assistant_ask', ask)).rejects.toBeInstanceOf(CommandError);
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

describe('typed commands', () => {
  // The native declarations bind the page's calls: a name that is no command,
  // missing or mistyped arguments and a wrong answer type each fail the type
  // check that runs before these tests (an unused @ts-expect-error fails it too).
  it('holds calls to the arguments and answers the native side declares', async () => {
    installBridge(() => Promise.resolve(null));
    // @ts-expect-error: not a command
    await invoke('hub_statuz');
    // @ts-expect-error: hub_login takes four arguments
    await invoke('hub_login', { hub: 'h', username: 'u', password: 'p' });
    // @ts-expect-error: `remember` is a boolean
    await invoke('hub_login', { hub: 'h', username: 'u', password: 'p', remember: 'yes' });
    // @ts-expect-error: ssh_hosts_list takes no arguments
    await invoke('ssh_hosts_list', { id: 'h1' });
    // @ts-expect-error: ssh_hosts_save takes a draft
    await invoke('ssh_hosts_save');
    // @ts-expect-error: settings_get answers the settings, not a host list
    const hosts: Host[] = await invoke('settings_get');
    // @ts-expect-error: hub_status answers a status, not the settings
    const settings: Settings = await invoke('hub_status');
    // An optional argument may be left out; the answer has the declared type.
    const bound: Host[] = await invoke('ssh_hosts_bind', { id: 'h1' });
    const status: HubStatus = await invoke('hub_status');
    expect([hosts, settings, bound, status]).toEqual([null, null, null, null]);
  });
});
