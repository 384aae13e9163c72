import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { AccountPane } from '../../src/panes/AccountPane';
import { StaticAppData } from '../../src/app/app_data';
import type { AppData } from '../../src/app/app_data';
import type { Profile, SignedInStatus } from '../../src/bridge/types';

const USER = { id: 'u1', username: 'demo', role: 'user', authorizations: [] };
const STATUS: SignedInStatus = {
  authenticated: true,
  state: 'authenticated',
  localAccess: false,
  hub: 'https://hub.test',
  user: USER,
  inviteRequired: false,
  inviteBound: true,
};
const PROFILE: Profile = { ...USER, phone: null, has_password: true, avatar: null, wechat_bound: false };

// The native side: "me" answers through promises the test settles, "update"
// answers at once with the new name; every call is recorded.
let calls: { name: string; args: { action?: string; body?: Record<string, unknown> } }[];
let meAnswers: ((value: unknown) => void)[];

beforeEach(() => {
  calls = [];
  meAnswers = [];
  Object.defineProperty(window, 'zelqa', {
    configurable: true,
    value: {
      invoke: (name: string, args: { action?: string; body?: Record<string, unknown> }) => {
        calls.push({ name, args });
        if (name === 'hub_auth_flow' && args.action === 'me') return new Promise((resolve) => meAnswers.push(resolve));
        if (name === 'hub_auth_flow' && args.action === 'update') {
          return Promise.resolve({ ok: true, user: { ...PROFILE, username: args.body?.username } });
        }
        return Promise.resolve(null);
      },
      listen: () => Promise.resolve(() => undefined),
    },
  });
});
afterEach(cleanup);

function renderPane(refreshStatus: () => Promise<unknown>) {
  const data: AppData = {
    status: STATUS,
    appInfo: undefined,
    settings: undefined,
    credential: undefined,
    loadErrors: [],
    loaded: true,
    saveSettings: () => Promise.reject(new Error('not used')),
    setCredential: () => undefined,
    refreshStatus,
  };
  return render(
    <StaticAppData value={data}>
      <AccountPane />
    </StaticAppData>,
  );
}

// Runs a step and lets the chain of answers behind it settle.
async function step(run: () => unknown) {
  await act(async () => {
    run();
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
}

describe('account pane', () => {
  // A failed "me" can be retried; a change that renames the user refreshes the
  // frame's copy of the status once, a change that keeps the name does not.
  it('retries "me" and refreshes the status only after a rename', async () => {
    const refreshStatus = vi.fn(() => Promise.resolve(undefined));
    renderPane(refreshStatus);
    expect(screen.getByTestId('account-username').textContent).toBe('demo');
    await step(() => meAnswers[0]!({ ok: false, error: { code: 'AUTH_UNAVAILABLE', message: '账号服务暂不可用，请稍后重试' } }));
    expect(screen.getByTestId('account-load-error').textContent).toBe('账号服务暂不可用，请稍后重试');
    expect(screen.queryByRole('textbox', { name: '用户名' })).toBeNull();

    await step(() => fireEvent.click(screen.getByRole('button', { name: '重试' })));
    await step(() => meAnswers[1]!({ ok: true, user: PROFILE }));
    expect(screen.queryByTestId('account-load-error')).toBeNull();
    expect(refreshStatus).not.toHaveBeenCalled();

    const field = screen.getByRole('textbox', { name: '用户名' }) as HTMLInputElement;
    await step(() => fireEvent.input(field, { target: { value: 'demo ' } }));
    await step(() => fireEvent.submit(field.closest('form')!));
    // The same name (after trimming) is refused locally.
    expect(screen.getByText('与当前用户名相同')).toBeTruthy();
    await step(() => fireEvent.input(field, { target: { value: 'renamed' } }));
    await step(() => fireEvent.submit(field.closest('form')!));
    expect(screen.getByTestId('account-username').textContent).toBe('renamed');
    expect(field.value).toBe('renamed');
    expect(refreshStatus).toHaveBeenCalledTimes(1);
    expect(calls.filter((call) => call.args.action === 'update').map((call) => call.args.body)).toEqual([{ username: 'renamed' }]);
  });
});
