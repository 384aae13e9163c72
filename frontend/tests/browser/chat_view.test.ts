// The chat view in Chromium against a stand-in native side that keeps the
// agent's projects and conversations: the start's phases and its failure,
// the agent view's rectangle as the layout and the overlays change, the
// conversation menu's flows with their texts, the native events and the
// guide; screenshots of the starting and running screens and the open menu.
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { hang, reject, settingsRecord, signedInStartup, useBrowser, value } from './harness';
import type { Answer, StubbedPage } from './harness';
import type { Locator } from 'playwright-core';
import { LOOKS } from './desktop_pages';

const openPage = useBrowser();
const SHOTS = process.env.ZELQA_SCREENSHOT_DIR ?? join(tmpdir(), 'zelqa-screenshots');

const RUNNING = { state: 'running', url: 'http://127.0.0.1:4100', log: [] };

interface Session {
  sessionId: string;
  workspaceId: string;
  preview: string | null;
  updatedAt: string;
  projections: { values: { title: string } };
}

const conversation = (sessionId: string, title: string, updatedAt: string, workspaceId = 'workspace-a'): Session => ({
  sessionId,
  workspaceId,
  preview: title === '' ? null : title,
  updatedAt,
  projections: { values: { title } },
});

type Hook = (args: Record<string, unknown>) => Answer | Promise<Answer> | undefined;

// The native side of a signed-in user whose agent keeps two projects; `on`
// answers a command (or a "dsh_rpc" method, as "dsh_rpc:method") instead.
function agentSide(options: { status?: unknown; on?: Record<string, Hook>; sessions?: Session[] } = {}) {
  const side = {
    workspaces: [
      { workspaceId: 'workspace-a', title: '我的分析', path: '/home/demo/analysis', sessionIds: [] as string[] },
      { workspaceId: 'workspace-b', title: '单细胞', path: '/data/sc', sessionIds: [] as string[] },
    ],
    sessions: options.sessions ?? [
      conversation('session-aaa', '火山图与差异基因', '2026-12-10T10:00:00Z'),
      conversation('session-bbb', '质控报告', '2026-12-09T10:00:00Z'),
      conversation('session-old', '旧的草稿', '2026-12-01T10:00:00Z'),
      conversation('session-ccc', '细胞聚类', '2026-12-08T10:00:00Z', 'workspace-b'),
    ],
    archived: ['session-old'],
    created: 0,
  };
  const handler = async (name: string, args: Record<string, unknown>): Promise<Answer> => {
    const key = name === 'dsh_rpc' ? `dsh_rpc:${String(args.method)}` : name;
    const own = await options.on?.[key]?.(args);
    if (own) return own;
    const startup = signedInStartup(name, settingsRecord(), { hasKey: true, masked: 'sk-ab••••wxyz' });
    if (startup) return startup;
    const payload = (args.payload ?? {}) as Record<string, unknown>;
    switch (key) {
      case 'dsh_status':
        return value(options.status ?? RUNNING);
      case 'dsh_start':
        return value(RUNNING);
      case 'dsh_rpc:workspace.list':
        return value({ items: side.workspaces, archivedSessionIds: side.archived });
      case 'dsh_rpc:session.list':
        return value({ items: side.sessions });
      case 'dsh_rpc:workspace.archiveSession':
        side.archived.push(String(payload.sessionId));
        return value({ archived: true });
      case 'dsh_rpc:workspace.create':
        side.workspaces.push({ workspaceId: 'workspace-new', title: 'new-data', path: String(payload.path), sessionIds: [] });
        return value({ created: true });
      case 'dsh_rpc:session.reasoning':
        return value({ levels: ['none', 'low', 'high'], selected: 'low' });
      case 'dsh_rpc:session.reasoningSet':
        return value({ levels: ['none', 'low', 'high'], selected: payload.effort });
      case 'dsh_rpc:session.knowledgeStatus':
        return value({ enabled: false, status: 'off' });
      case 'dsh_rpc:server.files':
        return value([]);
      case 'dsh_new_session': {
        side.created += 1;
        const id = `session-new-${side.created}`;
        side.sessions.push(conversation(id, '', '2026-12-11T10:00:00Z', String(args.workspaceId)));
        return value(id);
      }
      case 'session_delete':
        side.sessions = side.sessions.filter((each) => each.sessionId !== args.sessionId);
        return value(2);
      default:
        return value(null);
    }
  };
  return { side, handler };
}

interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

async function box(locator: Locator): Promise<Box> {
  const found = await locator.boundingBox();
  if (!found) throw new Error('not laid out');
  return found;
}

// Whether `rect` lies wholly outside `cover`.
const outside = (rect: Box | undefined, cover: Box) =>
  rect !== undefined &&
  (rect.x + rect.width <= cover.x || cover.x + cover.width <= rect.x || rect.y + rect.height <= cover.y || cover.y + cover.height <= rect.y);

async function chatArea(stub: StubbedPage) {
  const box = await stub.page.getByTestId('chat-area').boundingBox();
  if (!box) throw new Error('the chat area is not laid out');
  return { x: box.x, y: box.y, width: box.width, height: box.height };
}

const lastBounds = (stub: StubbedPage) => stub.callsOf('dsh_bounds').at(-1)?.args;

async function shot(stub: StubbedPage, name: string) {
  mkdirSync(SHOTS, { recursive: true });
  await stub.page.screenshot({ path: join(SHOTS, `chat-${name}.png`) });
}

describe('chat view: the agent start', () => {
  it('starts a stopped agent and shows each phase of the start', async () => {
    const { handler } = agentSide({ status: { state: 'stopped', log: [] }, on: { dsh_start: () => hang } });
    const stub = await openPage({ handler });
    try {
      const { page } = stub;
      await expect.poll(() => stub.callsOf('dsh_start').length).toBe(1);
      // Until the start says more, the view is connecting and offers no start.
      await expect.poll(() => page.getByTestId('chat-phase').textContent()).toBe('正在连接智能体…');
      expect(await page.getByRole('button', { name: '启动智能体' }).count()).toBe(0);
      const phases: [object, string, string | null][] = [
        [{ phase: 'verifying', elapsedMs: 40, completed: 120, total: 340 }, '正在启动智能体', '已校验 120 / 340 个文件'],
        [{ phase: 'preparing', elapsedMs: 900 }, '正在准备运行环境', null],
        [{ phase: 'launching', elapsedMs: 1500 }, '正在启动对话服务', null],
      ];
      for (const [progress, title, detail] of phases) {
        await stub.emit({ type: 'dsh', status: { state: 'starting', log: [], progress } });
        await expect.poll(() => page.getByTestId('chat-phase').textContent()).toBe(title);
        expect(await page.getByTestId('chat-phase-detail').count()).toBe(detail === null ? 0 : 1);
        if (detail) {
          expect(await page.getByTestId('chat-phase-detail').textContent()).toBe(detail);
          await shot(stub, 'starting');
        }
      }
      // The agent's view stays parked while the agent starts.
      await expect.poll(() => lastBounds(stub)?.visible).toBe(false);
      expect(stub.callsOf('dsh_bounds').every((call) => call.args.visible === false)).toBe(true);
    } finally {
      await stub.close();
    }
  });

  it('shows a failed start with its log on demand, and retries', async () => {
    const failed = { state: 'error', error: 'node 未找到', log: ['[spawn] node --expose-internals', '[error] node not found at /opt/node'] };
    const { handler } = agentSide({ status: failed });
    const stub = await openPage({ handler });
    try {
      const { page } = stub;
      await expect.poll(() => page.getByTestId('chat-error-text').textContent()).toBe('node 未找到');
      expect(await page.getByTestId('chat-log').count()).toBe(0);
      await page.getByRole('button', { name: '查看日志' }).click();
      expect(await page.getByTestId('chat-log').textContent()).toBe(failed.log.join('\n'));
      expect(stub.callsOf('dsh_start')).toHaveLength(0);
      await page.getByRole('button', { name: '重试' }).click();
      await expect.poll(() => stub.callsOf('dsh_start').length).toBe(1);
      // The running agent's view then covers the area.
      await expect.poll(() => lastBounds(stub)?.visible).toBe(true);
    } finally {
      await stub.close();
    }
  });
});

describe('chat view: an agent that stops', () => {
  it('says the running agent stopped unexpectedly, keeps the projects and offers the restart', async () => {
    const { handler } = agentSide();
    const stub = await openPage({ handler });
    try {
      const { page } = stub;
      const titles = page.locator('.chat-conversation-open');
      await expect.poll(() => titles.count()).toBe(3);
      await stub.emit({ type: 'dsh', status: { state: 'error', error: 'dsh 退出，代码 137', log: ['[dsh exited with 137]'] } });
      await expect.poll(() => page.getByTestId('chat-error-title').textContent()).toBe('智能体意外停止了');
      expect(await titles.allTextContents()).toEqual(['火山图与差异基因', '质控报告', '细胞聚类']);
      await shot(stub, 'stopped-unexpectedly');
      // Nothing that needs the agent is offered while it is away.
      expect(await page.getByTestId('chat-projects').locator('[aria-haspopup=menu]').count()).toBe(0);
      const before = stub.callsOf('dsh_start').length;
      await page.getByRole('button', { name: '重新启动智能体' }).click();
      await expect.poll(() => stub.callsOf('dsh_start').length).toBe(before + 1);
      await expect.poll(() => lastBounds(stub)?.visible).toBe(true);
      await expect.poll(() => page.getByTestId('chat-projects').locator('[aria-haspopup=menu]').count()).toBeGreaterThan(0);
    } finally {
      await stub.close();
    }
  });
});

describe('chat view: the agent\'s errors in English', () => {
  // The native side's texts show in the page's language: an exit with its
  // code, and a start that failed on the account service's time-out.
  it.each([
    ['stopped', { state: 'error', error: 'dsh 退出，代码 137', log: [] }, 'The agent stopped unexpectedly', 'The agent exited with code 137.'],
    [
      'refused',
      { state: 'error', error: '登录服务响应超时，请稍后重试。', log: [] },
      'The agent did not start',
      'The account service did not answer in time. Please try again later.',
    ],
  ] as const)('words a %s agent in English', async (name, status, title, detail) => {
    const { handler } = agentSide(name === 'refused' ? { status } : {});
    const stub = await openPage({ handler, locale: 'en-US' });
    try {
      const { page } = stub;
      if (name === 'stopped') {
        await expect.poll(() => page.locator('.chat-conversation-open').count()).toBe(3);
        await stub.emit({ type: 'dsh', status });
      }
      await expect.poll(() => page.getByTestId('chat-error-title').textContent()).toBe(title);
      expect(await page.getByTestId('chat-error-text').textContent()).toBe(detail);
      await shot(stub, `${name}-en`);
    } finally {
      await stub.close();
    }
  });
});

describe('chat view: the agent view over the chat area', () => {
  it('follows the area on resize, steps out of what overlays cover and is parked on leave', async () => {
    const { handler } = agentSide();
    const stub = await openPage({ handler });
    try {
      const { page } = stub;
      await expect.poll(async () => lastBounds(stub)).toEqual({ rect: await chatArea(stub), visible: true });
      await page.setViewportSize({ width: 1100, height: 660 });
      await expect.poll(async () => lastBounds(stub)).toEqual({ rect: await chatArea(stub), visible: true });
      expect((lastBounds(stub)?.rect as { height: number }).height).toBeLessThan(660);
      await shot(stub, 'running');

      // The header menu, the guide and a dialog each take their rectangle
      // out of the area; the agent's view keeps the largest part left.
      const area = await chatArea(stub);
      const stepsAside = async (cover: Locator) => {
        await expect.poll(async () => outside(lastBounds(stub)?.rect as Box, await box(cover))).toBe(true);
        const bounds = lastBounds(stub)!;
        const rect = bounds.rect as Box;
        expect(bounds.visible).toBe(true);
        expect(rect.x).toBeGreaterThanOrEqual(area.x);
        expect(rect.y).toBeGreaterThanOrEqual(area.y);
        expect(rect.x + rect.width).toBeLessThanOrEqual(area.x + area.width);
        expect(rect.y + rect.height).toBeLessThanOrEqual(area.y + area.height);
        expect(rect.width * rect.height).toBeLessThan(area.width * area.height);
      };
      await page.getByTestId('chat-menu').click();
      await stepsAside(page.getByRole('menu'));
      await shot(stub, 'menu');
      await page.keyboard.press('Escape');
      await expect.poll(async () => lastBounds(stub)).toEqual({ rect: area, visible: true });
      await page.getByTestId('guide-open').click();
      await stepsAside(page.getByTestId('guide-panel'));
      await page.getByTestId('guide-open').click();
      await expect.poll(async () => lastBounds(stub)).toEqual({ rect: area, visible: true });
      await page.getByTestId('chat-menu').click();
      await page.getByRole('menuitem', { name: '永久删除' }).click();
      await stepsAside(page.getByRole('dialog'));
      await page.keyboard.press('Escape');
      await expect.poll(async () => lastBounds(stub)).toEqual({ rect: area, visible: true });

      await page.locator('button[data-pane=servers]').click();
      await expect.poll(() => lastBounds(stub)).toEqual({ rect: { x: 0, y: 0, width: 0, height: 0 }, visible: false });
      const polls = stub.calls.length;
      await page.waitForTimeout(2500);
      expect(stub.calls.slice(polls).filter((call) => call.name.startsWith('dsh_') && call.name !== 'dsh_status')).toEqual([]);
    } finally {
      await stub.close();
    }
  });

  it('draws the side bar menus above the list, whole and labelled, beside the agent view', async () => {
    // Enough conversations that the list scrolls and the last project sits at the window's bottom.
    const day = (i: number) => `2026-12-${String(10 + (i % 15)).padStart(2, '0')}T10:00:00Z`;
    const many = Array.from({ length: 24 }, (_, i) => conversation(`session-${i}`, `分析 ${i}`, day(i)));
    const { handler } = agentSide({ sessions: [...many, conversation('session-ccc', '细胞聚类', '2026-12-08T10:00:00Z', 'workspace-b')] });
    const stub = await openPage({ handler, viewport: { width: 1100, height: 640 } });
    try {
      const { page } = stub;
      const list = page.getByTestId('chat-projects');
      await expect.poll(() => page.locator('.chat-conversation').count()).toBe(25);
      await expect.poll(async () => lastBounds(stub)).toEqual({ rect: await chatArea(stub), visible: true });
      const area = await chatArea(stub);
      await list.evaluate((element) => {
        element.scrollTop = element.scrollHeight;
      });
      const view = { width: 1100, height: 640 };
      for (const name of ['单细胞 的更多操作', '我的分析 的更多操作']) {
        const trigger = page.getByRole('button', { name, exact: true });
        await trigger.scrollIntoViewIfNeeded();
        await trigger.click();
        const menu = page.getByRole('menu', { name });
        const placed = await box(menu);
        const anchor = await box(trigger);
        // Whole on screen, beside its button (below or above), and drawn outside the list.
        expect(placed.x).toBeGreaterThanOrEqual(8);
        expect(placed.y).toBeGreaterThanOrEqual(8);
        expect(placed.x + placed.width).toBeLessThanOrEqual(view.width - 8);
        expect(placed.y + placed.height).toBeLessThanOrEqual(view.height - 8);
        expect(placed.y >= anchor.y + anchor.height || placed.y + placed.height <= anchor.y).toBe(true);
        expect(await menu.evaluate((element) => element.closest('[data-testid=chat-projects]') === null)).toBe(true);
        // Each item shows its label in full.
        for (const label of await menu.locator('.menu-item-label').all()) {
          const text = await box(label);
          expect(text.width).toBeGreaterThan(20);
          expect(text.x + text.width).toBeLessThanOrEqual(placed.x + placed.width);
          expect(await label.evaluate((element) => element.scrollWidth <= element.clientWidth)).toBe(true);
        }
        expect(await menu.getByRole('menuitem').allTextContents()).toEqual(['重命名项目', '移除项目']);
        // The list did not scroll sideways for it, and the agent's view was left as it was.
        expect(await list.evaluate((element) => [element.scrollLeft, element.scrollWidth <= element.clientWidth])).toEqual([0, true]);
        expect(lastBounds(stub)).toEqual({ rect: area, visible: true });
        await page.keyboard.press('Escape');
        await expect.poll(() => menu.count()).toBe(0);
      }
    } finally {
      await stub.close();
    }
  });

  it('sends only the newest waiting rectangle after the previous call ended', async () => {
    let release: () => void = () => undefined;
    let holding = false;
    const { handler } = agentSide({
      on: {
        dsh_bounds: () =>
          holding
            ? new Promise<Answer>((resolve) => {
                release = () => resolve(value(null));
              })
            : undefined,
      },
    });
    const stub = await openPage({ handler });
    try {
      const { page } = stub;
      await expect.poll(() => lastBounds(stub)?.visible).toBe(true);
      const before = stub.callsOf('dsh_bounds').length;
      holding = true;
      await page.setViewportSize({ width: 1200, height: 700 });
      await expect.poll(() => stub.callsOf('dsh_bounds').length).toBe(before + 1);
      const held = before + 1;
      holding = false;
      for (const width of [1180, 1160, 1140]) {
        await page.setViewportSize({ width, height: 700 });
        // Resize events and observers run before the next frame's callbacks:
        // after two frames the page has measured this width, however busy the machine.
        await expect.poll(() => page.evaluate(() => window.innerWidth)).toBe(width);
        await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      }
      expect(stub.callsOf('dsh_bounds')).toHaveLength(held);
      release();
      await expect.poll(() => stub.callsOf('dsh_bounds').length).toBe(held + 1);
      expect(lastBounds(stub)).toEqual({ rect: await chatArea(stub), visible: true });
    } finally {
      await stub.close();
    }
  });
});

describe('chat view: projects and conversations', () => {
  it('lists the projects without archived conversations, opens the newest and tells the pages the folders', async () => {
    const { handler } = agentSide();
    const stub = await openPage({ handler });
    try {
      const { page } = stub;
      const titles = page.locator('.chat-conversation-open');
      await expect.poll(() => titles.allTextContents()).toEqual(['火山图与差异基因', '质控报告', '细胞聚类']);
      await expect.poll(() => stub.callsOf('dsh_open_session').map((call) => call.args.sessionId)).toEqual(['session-aaa']);
      expect(await page.getByTestId('chat-title').textContent()).toBe('火山图与差异基因');
      await expect.poll(() => stub.callsOf('dsh_set_context')[0]?.args).toEqual({
        workspaces: { 我的分析: '/home/demo/analysis', 单细胞: '/data/sc' },
      });
      await page.getByRole('button', { name: '细胞聚类' }).click();
      await expect.poll(() => stub.callsOf('dsh_open_session').at(-1)?.args.sessionId).toBe('session-ccc');
      await expect.poll(() => stub.callsOf('dsh_rpc').filter((c) => c.args.method === 'session.reasoning').at(-1)?.args.payload).toEqual({
        sessionId: 'session-ccc',
      });
      // A project folder picked by the user joins the list.
      stub.setHandler(agentSide({ on: { pick_folder: () => value('/data/new-data') } }).handler);
      await page.getByRole('button', { name: '添加项目文件夹' }).click();
      await expect.poll(() => stub.callsOf('dsh_rpc').find((c) => c.args.method === 'workspace.create')?.args.payload).toEqual({
        path: '/data/new-data',
      });
    } finally {
      await stub.close();
    }
  });

  // Each row: what the menu item does, what the native side answers, and
  // what the page then says.
  it.each([
    ['export', '分享（导出对话记录）', { session_export: () => value('/home/demo/Zelqa-对话-session-aaa.zip') }, '已导出到 /home/demo/Zelqa-对话-session-aaa.zip'],
    ['a failed export', '分享（导出对话记录）', { session_export: () => reject('dsh 未运行') }, '导出失败：dsh 未运行'],
    ['a new conversation that fails', '新建对话', { dsh_new_session: () => reject('no sessionId') }, '新建失败：no sessionId'],
  ] as [string, string, Record<string, Hook>, string][])('%s', async (_, item, on, said) => {
    const { handler } = agentSide({ on });
    const stub = await openPage({ handler });
    try {
      const { page } = stub;
      await expect.poll(() => page.getByTestId('chat-title').textContent()).toBe('火山图与差异基因');
      await page.getByTestId('chat-menu').click();
      await page.getByRole('menuitem', { name: item }).click();
      await expect.poll(() => page.getByTestId('chat-flash').textContent()).toBe(said);
    } finally {
      await stub.close();
    }
  });

  it('reuses a blank conversation of the project, else creates one', async () => {
    const { handler, side } = agentSide();
    const stub = await openPage({ handler });
    try {
      const { page } = stub;
      await expect.poll(() => page.getByTestId('chat-title').textContent()).toBe('火山图与差异基因');
      await page.getByTestId('chat-menu').click();
      await page.getByRole('menuitem', { name: '新建对话' }).click();
      await expect.poll(() => stub.callsOf('dsh_new_session').map((call) => call.args)).toEqual([{ workspaceId: 'workspace-a' }]);
      await expect.poll(() => page.getByTestId('chat-title').textContent()).toBe('新对话');
      expect(side.sessions.at(-1)?.sessionId).toBe('session-new-1');
      // The new conversation is still blank: "new" opens it again.
      await page.getByTestId('chat-menu').click();
      await page.getByRole('menuitem', { name: '新建对话' }).click();
      await expect.poll(() => stub.callsOf('dsh_open_session').at(-1)?.args.sessionId).toBe('session-new-1');
      expect(stub.callsOf('dsh_new_session')).toHaveLength(1);
      // It gets the composer as a new one does, once it is asked for.
      await expect.poll(() => stub.callsOf('plugin:dsh|focus_composer')).toHaveLength(1);
      const order = stub.calls.map((call) => call.name).filter((name) => name === 'dsh_open_session' || name === 'plugin:dsh|focus_composer');
      expect(order.slice(-2)).toEqual(['dsh_open_session', 'plugin:dsh|focus_composer']);
      // Opening a conversation from the list leaves the keyboard where it is.
      await page.locator('.chat-conversation-open').filter({ hasText: '质控报告' }).click();
      await expect.poll(() => stub.callsOf('dsh_open_session').at(-1)?.args.sessionId).toBe('session-bbb');
      expect(stub.callsOf('plugin:dsh|focus_composer')).toHaveLength(1);
    } finally {
      await stub.close();
    }
  });

  it('archives, and deletes for good only after asking', async () => {
    const { handler } = agentSide({ on: { session_delete: (args) => (args.sessionId === 'session-ccc' ? reject('非法会话 id') : undefined) } });
    const stub = await openPage({ handler });
    try {
      const { page } = stub;
      const titles = page.locator('.chat-conversation-open');
      await expect.poll(() => titles.allTextContents()).toEqual(['火山图与差异基因', '质控报告', '细胞聚类']);
      await page.getByTestId('chat-menu').click();
      await page.getByRole('menuitem', { name: '归档' }).click();
      await expect.poll(() => titles.allTextContents()).toEqual(['质控报告', '细胞聚类']);
      expect(stub.callsOf('dsh_rpc').filter((c) => c.args.method === 'workspace.archiveSession').map((c) => c.args.payload)).toEqual([
        { sessionId: 'session-aaa' },
      ]);
      await expect.poll(() => page.getByTestId('chat-title').textContent()).toBe('质控报告');

      await page.getByTestId('chat-menu').click();
      await page.getByRole('menuitem', { name: '永久删除' }).click();
      const dialog = page.getByTestId('chat-delete-dialog');
      expect(await dialog.locator('p').textContent()).toBe('永久删除对话「质控报告」？记录文件会从磁盘删除，无法恢复。');
      await dialog.getByRole('button', { name: '取消' }).click();
      expect(stub.callsOf('session_delete')).toHaveLength(0);
      await page.getByTestId('chat-menu').click();
      await page.getByRole('menuitem', { name: '永久删除' }).click();
      await dialog.getByRole('button', { name: '永久删除' }).click();
      await expect.poll(() => page.getByTestId('chat-flash').textContent()).toBe('已永久删除');
      await expect.poll(() => titles.allTextContents()).toEqual(['细胞聚类']);

      await page.getByTestId('chat-menu').click();
      await page.getByRole('menuitem', { name: '永久删除' }).click();
      await dialog.getByRole('button', { name: '永久删除' }).click();
      await expect.poll(() => page.getByTestId('chat-flash').textContent()).toBe('删除失败: 非法会话 id');
    } finally {
      await stub.close();
    }
  });
});

describe('chat view: menus, dialogs and tips in each language and theme', () => {
  const texts = {
    zh: {
      projectMenu: '单细胞 的更多操作',
      items: ['重命名项目', '移除项目'],
      rename: '重命名项目',
      header: ['新建对话', '分享（导出对话记录）', '归档', '永久删除'],
      servers: '服务器：hpc-login、gpu-box',
    },
    en: {
      servers: 'Servers: hpc-login, gpu-box',
      projectMenu: 'More actions for 单细胞',
      items: ['Rename project', 'Remove project'],
      rename: 'Rename project',
      header: ['New conversation', 'Share (export the conversation)', 'Archive', 'Delete for good'],
    },
  };
  // The side bar's menu and the header's menu open whole and labelled inside
  // the window; a tip shown before a dialog opens is gone with it. A
  // screenshot of each is kept. The conversation's servers are listed in
  // the page's language and punctuation.
  it.each(LOOKS)('in %s, %s', async (language, theme) => {
    const { handler } = agentSide({ on: { 'dsh_rpc:server.files': () => value([{ name: 'hpc-login' }, 'gpu-box']) } });
    const stub = await openPage({ handler, locale: language === 'zh' ? 'zh-CN' : 'en-US', colorScheme: theme });
    const say = texts[language];
    const name = `${language}-${theme}`;
    try {
      const { page } = stub;
      await expect.poll(() => page.locator('.chat-conversation').count()).toBe(3);
      await expect.poll(() => page.getByTestId('chat-servers').textContent()).toBe(say.servers);
      await page.evaluate(() => document.fonts.ready);
      const view = page.viewportSize()!;
      const whole = async (menu: Locator) => {
        const placed = await box(menu);
        expect(placed.x).toBeGreaterThanOrEqual(8);
        expect(placed.y).toBeGreaterThanOrEqual(8);
        expect(placed.x + placed.width).toBeLessThanOrEqual(view.width - 8);
        expect(placed.y + placed.height).toBeLessThanOrEqual(view.height - 8);
        for (const label of await menu.locator('.menu-item-label').all()) {
          expect(await label.evaluate((element) => element.scrollWidth <= element.clientWidth)).toBe(true);
        }
      };

      // The tip of the side bar's "⋯" shows while the pointer rests on it.
      const trigger = page.getByRole('button', { name: say.projectMenu, exact: true });
      await trigger.hover();
      await expect.poll(() => page.getByRole('tooltip').textContent()).toBe(say.projectMenu);
      await shot(stub, `tip-${name}`);
      await trigger.click();
      const sideMenu = page.getByRole('menu', { name: say.projectMenu });
      expect(await sideMenu.getByRole('menuitem').allTextContents()).toEqual(say.items);
      await whole(sideMenu);
      await shot(stub, `side-menu-${name}`);
      await sideMenu.getByRole('menuitem', { name: say.rename }).click();
      await expect.poll(() => page.getByRole('dialog').count()).toBe(1);
      expect(await page.getByRole('dialog').getAttribute('aria-label')).toBe(say.rename);
      expect(await page.getByRole('tooltip').count()).toBe(0);
      await shot(stub, `dialog-${name}`);
      await page.keyboard.press('Escape');

      await page.getByTestId('chat-menu').click();
      const headMenu = page.getByRole('menu');
      expect(await headMenu.getByRole('menuitem').allTextContents()).toEqual(say.header);
      await whole(headMenu);
      await shot(stub, `header-menu-${name}`);
      await page.keyboard.press('Escape');
      await page.getByTestId('guide-open').click();
      await page.getByTestId('guide-panel').waitFor();
      await shot(stub, `guide-${name}`);
    } finally {
      await stub.close();
    }
  });
});

describe('chat view: the keyboard', () => {
  it('starts at the navigation and follows the reading order, the title bar after the conversation', async () => {
    const { handler } = agentSide();
    const stub = await openPage({ handler });
    try {
      const { page } = stub;
      await expect.poll(() => page.getByTestId('chat-title').textContent()).toBe('火山图与差异基因');
      expect(await page.evaluate(() => document.activeElement === document.body)).toBe(true);
      // Where each Tab lands: the region it is in.
      const stops: string[] = [];
      for (let i = 0; i < 40; i += 1) {
        await page.keyboard.press('Tab');
        stops.push(
          await page.evaluate(() => {
            const active = document.activeElement;
            if (!active || active === document.body) return 'outside the page';
            if (active.closest('.sidebar')) return 'navigation';
            if (active.closest('.chat-side')) return 'projects';
            if (active.closest('.chat-main')) return 'conversation';
            if (active.closest('.titlebar')) return 'title bar';
            return 'other';
          }),
        );
      }
      const regions = stops.filter((stop, i) => i === 0 || stops[i - 1] !== stop);
      // Past the conversation the keyboard leaves the page: in the window the
      // agent's view (the conversation and its composer) is next, then the
      // page again from its title bar.
      expect(regions.slice(0, 5)).toEqual(['navigation', 'projects', 'conversation', 'outside the page', 'title bar']);
    } finally {
      await stub.close();
    }
  });
});

describe('chat view: events and the guide', () => {
  it('answers the billing, figure and reasoning events', async () => {
    const { handler } = agentSide();
    const stub = await openPage({ handler });
    try {
      const { page } = stub;
      await expect.poll(() => page.getByTestId('chat-title').textContent()).toBe('火山图与差异基因');
      await expect.poll(() => stub.callsOf('dsh_set_reasoning').at(-1)?.args.value).toMatchObject({ sessionId: 'session-aaa', levels: ['none', 'low', 'high'] });
      await page.evaluate(() => {
        const seen: string[] = [];
        (window as unknown as { seen: string[] }).seen = seen;
        window.addEventListener('zelqa-balance-insufficient', () => seen.push('balance'));
        window.addEventListener('zelqa-figure-handoff', (event) => seen.push(`figure ${JSON.stringify((event as CustomEvent).detail)}`));
      });
      const seen = () => page.evaluate(() => (window as unknown as { seen: string[] }).seen);

      await stub.emit({ type: 'reasoning-request', sessionId: 'session-aaa', effort: 'max' });
      await stub.emit({ type: 'reasoning-request', sessionId: 'session-aaa', effort: 'high' });
      await expect.poll(() => stub.callsOf('dsh_rpc').filter((c) => c.args.method === 'session.reasoningSet').map((c) => c.args.payload)).toEqual([
        { sessionId: 'session-aaa', effort: 'high' },
      ]);
      await expect.poll(() => stub.callsOf('dsh_set_reasoning').at(-1)?.args.value).toMatchObject({ selected: 'high', busy: false });

      // A figure the conversation hands over opens the figure editor, which
      // takes the hand-off from the session's storage and imports the file.
      await stub.emit({ type: 'figure-chat-import', path: '/home/demo/analysis/volcano.svg' });
      const handoff = { path: '/home/demo/analysis/volcano.svg', sessionId: 'session-aaa' };
      await expect.poll(() => page.locator('main.content').getAttribute('data-pane')).toBe('figures');
      await expect.poll(() => stub.callsOf('drawing').some((c) => c.args.action === 'figure_chat_import' && (c.args.body as { path?: string } | undefined)?.path === handoff.path)).toBe(true);

      await stub.emit({ type: 'billing-insufficient' });
      await expect.poll(seen).toEqual([`figure ${JSON.stringify(handoff)}`, 'balance']);
      expect(await page.locator('main.content').getAttribute('data-pane')).toBe('figures');
      await stub.emit({ type: 'billing-required' });
      await expect.poll(() => page.locator('main.content').getAttribute('data-pane')).toBe('account');
      expect(await seen()).toHaveLength(3);
      // Leaving the view sends the empty reasoning state once.
      await expect.poll(() => stub.callsOf('dsh_set_reasoning').at(-1)?.args.value).toEqual({ sessionId: null });
    } finally {
      await stub.close();
    }
  });

  it.each([
    ['the hint for an empty question, and the reply', '', () => value('点击左侧「新建对话」，再在右侧输入问题即可。'), '点击左侧「新建对话」，再在右侧输入问题即可。'],
    ['the question, and the error', '怎么导出？', () => reject('对话服务暂不可用，请稍后重试'), '对话服务暂不可用，请稍后重试'],
  ] as [string, string, () => Answer, string][])('asks the guide with %s', async (_, question, answer, shown) => {
    const { handler } = agentSide({ on: { assistant_ask: answer } });
    const stub = await openPage({ handler });
    try {
      const { page } = stub;
      await expect.poll(() => page.getByTestId('chat-title').textContent()).toBe('火山图与差异基因');
      await page.getByTestId('guide-open').click();
      await page.getByTestId('guide-panel').locator('textarea').fill(question);
      await page.getByTestId('guide-panel').getByRole('button', { name: '提问' }).click();
      await expect.poll(() => page.getByTestId('guide-reply').textContent()).toBe(shown);
      const args = stub.callsOf('assistant_ask')[0]!.args;
      expect(args.model).toBe('zelqa');
      expect(args.question).toBe(question || '这个页面怎么用？');
      expect(args.context).toContain('对话页');
      expect(args.context).toContain('当前对话：火山图与差异基因');
    } finally {
      await stub.close();
    }
  });
});
