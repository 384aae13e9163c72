// The built page in Debian's Chromium with a stand-in for the native side:
// window.zelqa.invoke reaches `handle` in the test, which answers like the
// program would (a value, or a rejection with one text) and sees every call.
import { createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';
import { chromium } from 'playwright-core';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, inject } from 'vitest';
import { HANG_MS } from '../limits';

export const CHROMIUM = process.env.ZELQA_CHROMIUM ?? '/usr/bin/chromium';

const types: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
};

export interface PageServer {
  url: string;
  close: () => Promise<void>;
}

// Serves the built page on 127.0.0.1 only.
export async function servePage(dir: string = inject('distDir')): Promise<PageServer> {
  const server = createServer(async (request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url ?? '/', 'http://x').pathname)).replace(/^([/\\])+/, '');
    if (path.startsWith('..')) {
      response.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(join(dir, path || 'index.html'));
      response.writeHead(200, { 'content-type': types[extname(path || 'index.html')] ?? 'application/octet-stream' });
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}/index.html`,
    close: () => new Promise<void>((resolve) => server.close(() => resolve())),
  };
}

export async function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    // Tests run as root, where Chromium's sandbox cannot start.
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
}

export interface Call {
  name: string;
  args: Record<string, unknown>;
  at: number;
}

// What a handler answers: a value, or { reject: text } for a command failure.
// `hang: true` never answers (a sign-in that restarts the program).
export type Answer = { value: unknown } | { reject: string } | { hang: true };
export type Handler = (name: string, args: Record<string, unknown>) => Answer | Promise<Answer>;

export interface StubbedPage {
  page: Page;
  calls: Call[];
  callsOf: (name: string, action?: string) => Call[];
  setHandler: (handler: Handler) => void;
  // Sends a native event (by default "event") with this payload to the page's listeners.
  emit: (payload: unknown, event?: string) => Promise<void>;
  close: () => Promise<void>;
}

export interface OpenOptions {
  handler: Handler;
  locale?: string;
  startup?: { id: string; skipIntro: boolean };
  // Installs Playwright's fake clock before the page loads.
  fakeClock?: boolean;
  viewport?: { width: number; height: number };
  // The system's appearance, which the gate follows.
  colorScheme?: 'light' | 'dark';
}

// A page kept for the next test that opens one in the same language: a new
// page costs Chromium a renderer process, most of what a short test takes.
// Its stand-in reaches whichever test holds it now.
interface Held {
  page: Page;
  locale: string;
  handler: Handler;
  calls: Call[];
}

// Where the stand-in finds its startup record: in the address, since the
// script that installs it runs before the page and cannot ask the test.
const STARTUP_PARAM = 'zelqa-stub-startup';
const DEFAULT_STARTUP = { id: '3f1c2a9e-6b7d-4e8f-9a0b-1c2d3e4f5a6b', skipIntro: true };

async function newHeld(browser: Browser, locale: string, fakeClock: boolean): Promise<Held> {
  const context = await browser.newContext({ locale });
  // Playwright's own 30 s for an action or a locator's wait is a guess of the
  // machine's speed.
  context.setDefaultTimeout(HANG_MS);
  const page = await context.newPage();
  const held: Held = { page, locale, handler: () => hang, calls: [] };
  await page.exposeFunction('__zelqaStubInvoke', async (name: string, args: Record<string, unknown>) => {
    held.calls.push({ name, args, at: Date.now() });
    return held.handler(name, args);
  });
  await page.addInitScript((param) => {
    const given = new URLSearchParams(location.search).get(param);
    if (given) (window as unknown as { __ZELQA_STARTUP__: unknown }).__ZELQA_STARTUP__ = JSON.parse(given);
    const expose = window as unknown as {
      __zelqaStubInvoke: (name: string, args: unknown) => Promise<{ value?: unknown; reject?: string; hang?: true }>;
    };
    const api = {
      invoke(name: string, args: unknown) {
        // The arguments travel as JSON text, as they do to the native side
        // (a channel becomes its toJSON form, undefined members drop out).
        const sent = JSON.parse(JSON.stringify(args ?? {})) as unknown;
        return expose.__zelqaStubInvoke(name, sent).then((answer) => {
          if (answer.hang) return new Promise(() => undefined);
          if ('reject' in answer) return Promise.reject(answer.reject);
          return answer.value;
        });
      },
      listen(event: string, callback: (message: { event: string; payload: unknown }) => void) {
        const all = ((window as unknown as { __zelqaStubListeners?: Map<string, Set<unknown>> }).__zelqaStubListeners ??= new Map());
        const set = all.get(event) ?? new Set();
        all.set(event, set);
        set.add(callback);
        return Promise.resolve(() => {
          set.delete(callback);
        });
      },
    };
    // A channel passed in a call reaches the stand-in as {__zelqaChannel: id};
    // a test sends it messages through window.__zelqaStubChannels.
    const channels = new Map<number, { onmessage: (message: unknown) => void }>();
    let nextChannel = 1;
    class Channel {
      id = nextChannel++;
      onmessage: (message: unknown) => void;
      constructor(onmessage: (message: unknown) => void) {
        this.onmessage = onmessage;
        channels.set(this.id, this);
      }
      toJSON() {
        return { __zelqaChannel: this.id };
      }
    }
    Object.defineProperty(window, '__zelqaStubChannels', { value: channels });
    Object.defineProperty(window, 'zelqa', { value: Object.freeze({ ...api, Channel }) });
  }, STARTUP_PARAM);
  // A spinner or a pulse that turns forever has Chromium draw a frame after
  // frame while a test waits on the stand-in; held still, they draw once.
  // No test looks at them moving.
  await page.addInitScript(() => {
    document.addEventListener('DOMContentLoaded', () => {
      const still = document.createElement('style');
      still.textContent = '*, *::before, *::after { animation-play-state: paused !important; }';
      document.head.append(still);
    });
  });
  if (fakeClock) await page.clock.install();
  return held;
}

// Leaves a page as a new one would be: no document, nothing stored by the
// origin, the mouse at the corner. False when the page cannot be reset.
async function reset(held: Held, origin: string): Promise<boolean> {
  try {
    const { page } = held;
    if (page.isClosed()) return false;
    if (page.url().startsWith(origin)) {
      await page.evaluate(() => {
        localStorage.clear();
        sessionStorage.clear();
      });
    }
    await page.goto('about:blank');
    await page.context().clearCookies();
    await page.mouse.move(0, 0);
    held.handler = () => hang;
    held.calls = [];
    return true;
  } catch {
    return false;
  }
}

// Opens the built page on a fresh or a reset page from `idle`; its close puts
// the page back in `idle`. A fake clock stays with a page, so such a page is
// never kept.
export async function openPage(browser: Browser, server: PageServer, options: OpenOptions, idle: Held[] = []): Promise<StubbedPage> {
  const locale = options.locale ?? 'zh-CN';
  const fakeClock = options.fakeClock ?? false;
  const at = fakeClock ? -1 : idle.findIndex((kept) => kept.locale === locale);
  const held = at >= 0 ? idle.splice(at, 1)[0]! : await newHeld(browser, locale, fakeClock);
  const { page } = held;
  held.handler = options.handler;
  held.calls = [];
  await page.setViewportSize(options.viewport ?? { width: 1240, height: 720 });
  await page.emulateMedia({ colorScheme: options.colorScheme ?? 'light' });
  const url = new URL(server.url);
  url.searchParams.set(STARTUP_PARAM, JSON.stringify(options.startup ?? DEFAULT_STARTUP));
  await page.goto(url.href);
  const origin = url.origin;
  return {
    page,
    get calls() {
      return held.calls;
    },
    callsOf: (name, action) =>
      held.calls.filter((call) => call.name === name && (action === undefined || call.args.action === action)),
    setHandler: (next) => {
      held.handler = next;
    },
    emit: (payload, event = 'event') =>
      page.evaluate(
        ([sent, name]) => {
          const all = (window as unknown as { __zelqaStubListeners?: Map<string, Set<(m: unknown) => void>> }).__zelqaStubListeners;
          for (const listener of Array.from(all?.get(name) ?? [])) listener({ event: name, payload: sent });
        },
        [payload, event] as const,
      ),
    close: async () => {
      if (!fakeClock && (await reset(held, origin))) idle.push(held);
      else await page.context().close();
    },
  };
}

// One browser and one page server for a test file, started before its tests
// and closed after them; the answer opens a stubbed page in them, reusing a
// page an earlier test closed.
export function useBrowser(): (options: OpenOptions) => Promise<StubbedPage> {
  let browser: Browser | undefined;
  let server: PageServer | undefined;
  const idle: Held[] = [];
  beforeAll(async () => {
    server = await servePage();
    browser = await launchBrowser();
  });
  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });
  return (options) => {
    if (!browser || !server) throw new Error('the browser is not started');
    return openPage(browser, server, options, idle);
  };
}

// Sends messages, in order, to the channel that the page passed as `onEvent`.
export async function sendToChannel(page: Page, channel: unknown, messages: unknown[]): Promise<void> {
  const id = (channel as { __zelqaChannel?: number } | undefined)?.__zelqaChannel;
  await page.evaluate(
    ([to, sent]) => {
      const all = (window as unknown as { __zelqaStubChannels: Map<number, { onmessage: (m: unknown) => void }> }).__zelqaStubChannels;
      for (const message of sent) all.get(to)?.onmessage(message);
    },
    [id ?? -1, messages] as const,
  );
}

export const value = (v: unknown): Answer => ({ value: v });
export const reject = (text: string): Answer => ({ reject: text });
export const hang: Answer = { hang: true };

// A hub that knows nobody signed in: the status the gate starts from.
export const SIGNED_OUT = {
  authenticated: false,
  state: 'reauth_required',
  hub: 'http://127.0.0.1:9',
  error: 'UNAUTHORIZED: 已退出，请重新登录',
  errorCode: 'auth_session_expired',
};

export const DEMO_USER = {
  id: '5d6b3a2e-8c41-4f0e-9a7b-2c1d3e4f5a60',
  username: 'demo',
  role: 'user',
  authorizations: ['qa'],
};

export const SIGNED_IN = {
  authenticated: true,
  state: 'authenticated',
  localAccess: false,
  hub: 'http://127.0.0.1:9',
  user: DEMO_USER,
  inviteRequired: false,
  inviteBound: true,
};

export const PATHS = {
  bioenv: '/home/demo/.zelqa/bioenv',
  dshHome: '/home/demo/.zelqa/dsh',
  logs: '/home/demo/.zelqa/logs',
  root: '/home/demo/.zelqa',
  skills: '/home/demo/.zelqa/skills',
  workspace: '/home/demo/.zelqa/workspace',
};

// What a signed-in native side answers to the frame's start-up calls, or
// undefined for any other command.
export function signedInStartup(name: string, settings: unknown, credential: unknown): Answer | undefined {
  if (name === 'hub_status') return value(SIGNED_IN);
  if (name === 'app_info') return value(APP_INFO);
  if (name === 'settings_get') return value(settings);
  if (name === 'credential_get') return value(credential);
  return undefined;
}

export const APP_INFO = { dark: false, dshVersion: '?', paths: PATHS, platform: 'linux', runtime: 'webkit', version: '1.4.2' };

// A whole settings record as settings_get answers it, fresh for each caller.
export function settingsRecord(): Record<string, unknown> {
  return {
    useChinaMirror: true,
    workspace: PATHS.workspace,
    onboarded: true,
    theme: 'system',
    language: 'system',
    mode: 'online',
    offlineBaseUrl: '',
    offlineModel: '',
    offlineApiKey: '',
    remoteDshUrl: '',
    platformUrl: '',
    currentProjectId: '',
    ragflowUrl: 'http://127.0.0.1:9380',
    ragflowMode: 'local',
    imageBaseUrl: 'https://img.example.com/v1',
    imageApiKey: 'sk-im••••9xyz',
    imageModel: 'paint-2',
    mcpServers: [
      { name: 'files', transport: 'stdio', command: 'npx', args: ['-y', '@demo/files'], url: '', env: {}, enabled: null },
    ],
    demosSeeded: false,
  };
}
