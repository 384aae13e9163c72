// What the desktop-feel tests share: the native sides they stand in for (a
// signed-in one, the gate's), a page opened for one body and closed after it,
// and where screenshots are kept.
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { hang, reject, settingsRecord, SIGNED_IN, SIGNED_OUT, signedInStartup, value } from './harness';
import type { Answer, Handler, OpenOptions, StubbedPage } from './harness';

// Where the screenshots are kept: the build's artefacts when the build runs
// the tests, else a folder under the temporary directory.
export const SHOTS = process.env.ZELQA_SCREENSHOT_DIR ?? join(tmpdir(), 'zelqa-screenshots');

// Each language and theme a screen is looked at in.
export const LOOKS = [
  ['zh', 'light'],
  ['zh', 'dark'],
  ['en', 'light'],
  ['en', 'dark'],
] as const;

// A signed-in native side with `settings` over the usual record.
export function signedIn(settings: Record<string, unknown> = {}, more: Record<string, (args: Record<string, unknown>) => Answer> = {}): Handler {
  const record = { ...settingsRecord(), ...settings };
  return (name, args) => {
    const own = more[name];
    if (own) return own(args);
    const startup = signedInStartup(name, record, { hasKey: true, masked: 'sk-ab••••wxyz' });
    if (startup) return startup;
    if (name === 'hub_auth_flow' && args.action === 'me') {
      return value({ ok: true, user: { ...SIGNED_IN.user, phone: '138****8000', has_password: true, avatar: null, wechat_bound: false } });
    }
    return hang;
  };
}

export const gate: Handler = (name) => {
  if (name === 'hub_status') return value(SIGNED_OUT);
  if (name === 'hub_login') return reject('UNAUTHORIZED: 用户名或密码错误');
  return value(null);
};

// Runs `body` on a page that `openPage` (the file's useBrowser()) opens, and
// closes the page after it.
export function pageRunner(openPage: (options: OpenOptions) => Promise<StubbedPage>) {
  return async (options: OpenOptions, body: (stub: StubbedPage) => Promise<void>) => {
    const stub = await openPage(options);
    try {
      await body(stub);
    } finally {
      await stub.close();
    }
  };
}

export async function openPane(stub: StubbedPage, pane: string) {
  await stub.page.locator(`button[data-pane=${pane}]`).click();
  await stub.page.locator(`main[data-pane=${pane}] .pane-title`).waitFor();
}
