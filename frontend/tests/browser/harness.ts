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

export async function openPage(browser: Browser, server: PageServer, options: OpenOptions): Promise<StubbedPage> {
  const context = await browser.newContext({
    locale: options.locale ?? 'zh-CN',
    viewport: options.viewport ?? { width: 1240, height: 720 },
    colorScheme: options.colorScheme ?? 'light',
  });
  // Playwright's own 30 s for an action or a locator's wait is a guess of the
  // machine's speed.
  context.setDefaultTimeout(HANG_MS);
  const page = await context.newPage();
  const calls: Call[] = [];
  let handler = options.handler;
  await page.exposeFunction('__zelqaStubInvoke', async (name: string, args: Record<string, unknown>) => {
    calls.push({ name, args, at: Date.now() });
    return handler(name, args);
  });
  await page.addInitScript((startup) => {
    if (startup) (window as unknown as { __ZELQA_STARTUP__: unknown }).__ZELQA_STARTUP__ = startup;
    const expose = window as unknown as {
      __zelqaStubInvoke: (name: string, args: unknown) => Promise<{ value?: unknown; reject?: string; hang?: true }>;
    };
    const api = {
      invoke(name: string, args: unknown) {
        return expose.__zelqaStubInvoke(name, args ?? {}).then((answer) => {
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
    Object.defineProperty(window, 'zelqa', { value: Object.freeze(api) });
  }, options.startup ?? { id: '3f1c2a9e-6b7d-4e8f-9a0b-1c2d3e4f5a6b', skipIntro: true });
  if (options.fakeClock) await page.clock.install();
  await page.goto(server.url);
  return {
    page,
    calls,
    callsOf: (name, action) =>
      calls.filter((call) => call.name === name && (action === undefined || call.args.action === action)),
    setHandler: (next) => {
      handler = next;
    },
    emit: (payload, event = 'event') =>
      page.evaluate(
        ([sent, name]) => {
          const all = (window as unknown as { __zelqaStubListeners?: Map<string, Set<(m: unknown) => void>> }).__zelqaStubListeners;
          for (const listener of Array.from(all?.get(name) ?? [])) listener({ event: name, payload: sent });
        },
        [payload, event] as const,
      ),
    close: () => context.close(),
  };
}

// One browser and one page server for a test file, started before its tests
// and closed after them; the answer opens a stubbed page in them.
export function useBrowser(): (options: OpenOptions) => Promise<StubbedPage> {
  let browser: Browser | undefined;
  let server: PageServer | undefined;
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
    return openPage(browser, server, options);
  };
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
