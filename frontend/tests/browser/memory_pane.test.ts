// The "用户记忆" settings pane in Chromium against stand-ins of cloud_memory
// and local_memory: what is read and shown, every change asked first and
// counted only when confirmed, the generation and revision sent with local
// changes, the change events, and the pane in both languages and themes.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { reject, useBrowser, value } from './harness';
import type { Answer, StubbedPage } from './harness';
import { LOOKS, openPane, pageRunner, SHOTS, signedIn } from './desktop_pages';

const withPage = pageRunner(useBrowser());

// The controls and texts of the pane that reach past the box they sit in.
const spills = (stub: StubbedPage) =>
  stub.page.evaluate(() => {
    const out: string[] = [];
    for (const box of Array.from(document.querySelectorAll<HTMLElement>('main .card, main .kb-sessions, main .kb-thread, main .kb-ask'))) {
      const edge = box.getBoundingClientRect().right + 1;
      for (const inner of Array.from(box.querySelectorAll<HTMLElement>('button, span, p, li, input, select, textarea'))) {
        const right = inner.getBoundingClientRect().right;
        if (right > edge && inner.getClientRects().length) out.push(`${inner.tagName} ${inner.textContent?.slice(0, 30)}`);
      }
    }
    return out;
  });
const REV = (c: string) => c.repeat(64);

function cloudReply(enabled: boolean, memories: { id: number; text: string }[]) {
  return {
    ok: true,
    enabled,
    memories: memories.map((m) => ({ id: m.id, kind: 'preference', key: `k${m.id}`, value: { text: m.text }, embedding: [1, 2] })),
    profile: { topics: [{ term: '基因组学' }], preferences: [], habits: [{ text: '晚上工作' }] },
  };
}

// A cloud and an agent that keep their memory; `cloudFault`/`localFault`
// answer a change of theirs instead.
function memorySide(options: { cloudGet?: () => Answer; cloudFault?: (action: string) => Answer | undefined; localFault?: (action: string) => Answer | undefined } = {}, settings: Record<string, unknown> = {}) {
  let cloudEnabled = true;
  let cloud = [
    { id: 1, text: '喜欢简短的回答' },
    { id: 2, text: '常用 R 语言' },
  ];
  let generation = 7;
  let local = [
    { id: 'a1', scope: 'account', title: '称呼', content: '叫我王老师', revision: REV('a') },
    { id: 'p1', scope: 'project', projectId: 'proj', title: '项目笔记', content: '小鼠实验', revision: REV('b') },
  ];
  let localEnabled = true;
  const localState = () => value({ ok: true, enabled: localEnabled, generation, projects: [{ id: 'proj', title: '小鼠项目' }], items: local });
  const handler = signedIn(settings, {
    cloud_memory: (args) => {
      const action = String(args.action);
      const body = args.body as Record<string, unknown>;
      if (action === 'get') return options.cloudGet?.() ?? value(cloudReply(cloudEnabled, cloud));
      const fault = options.cloudFault?.(action);
      if (fault) return fault;
      if (action === 'delete') cloud = cloud.filter((m) => m.id !== body.id);
      if (action === 'reset') cloud = [];
      if (action === 'setEnabled') cloudEnabled = body.enabled === true;
      return value({ ok: true, enabled: cloudEnabled });
    },
    local_memory: (args) => {
      const action = String(args.action);
      const body = args.body as Record<string, unknown>;
      if (action === 'state' || action === 'list') return localState();
      const fault = options.localFault?.(action);
      if (fault) return fault;
      if (body.generation !== generation) return value({ ok: false });
      generation += 1;
      if (action === 'save') local = [...local, { id: 'n1', scope: 'account', title: String(body.title), content: String(body.content), revision: REV('c') }];
      if (action === 'delete') local = local.filter((item) => item.id !== body.id);
      if (action === 'reset') local = local.filter((item) => item.scope !== body.scope);
      if (action === 'setEnabled') localEnabled = body.enabled === true;
      return value({ ok: true, enabled: localEnabled });
    },
  });
  return { handler };
}

async function openMemory(stub: StubbedPage) {
  await stub.page.evaluate(() => {
    const seen: string[] = [];
    (window as unknown as { seen: string[] }).seen = seen;
    for (const name of ['zelqa-memory-changed', 'zelqa-local-memory-changed']) window.addEventListener(name, () => seen.push(name));
  });
  await openPane(stub, 'memory');
}

const seen = (stub: StubbedPage) => stub.page.evaluate(() => (window as unknown as { seen: string[] }).seen);
const dialog = (stub: StubbedPage) => stub.page.getByTestId('memory-confirm');

describe('memory pane', () => {
  // The cloud pane shows what it read; delete, clear and switching each ask
  // first, a refusal sends nothing, and a confirmed change raises the event
  // and reads the memory again.
  it('shows and changes the cloud memory', async () => {
    await withPage({ handler: memorySide().handler }, async (stub) => {
      await openMemory(stub);
      const card = stub.page.getByTestId('cloud-memory');
      await expect.poll(() => card.getByTestId('cloud-memory-list').textContent()).toContain('喜欢简短的回答');
      expect(await card.getByTestId('cloud-memory-profile').textContent()).toContain('基因组学');
      await card.getByRole('button', { name: '删除' }).first().click();
      await dialog(stub).getByRole('button', { name: '取消' }).click();
      expect(stub.callsOf('cloud_memory', 'delete')).toEqual([]);
      await card.getByRole('button', { name: '删除' }).first().click();
      await dialog(stub).getByRole('button', { name: '删除' }).click();
      await expect.poll(() => card.getByTestId('cloud-memory-note').textContent()).toBe('这条记忆已删除。');
      expect(stub.callsOf('cloud_memory', 'delete')[0]!.args.body).toEqual({ id: 1 });
      await expect.poll(() => card.getByTestId('cloud-memory-list').textContent()).not.toContain('喜欢简短的回答');
      expect(await seen(stub)).toEqual(['zelqa-memory-changed']);

      await card.getByRole('switch').click();
      await dialog(stub).getByRole('button', { name: '关闭' }).click();
      await expect.poll(() => card.getByTestId('cloud-memory-note').textContent()).toBe('记忆设置已更新。');
      expect(stub.callsOf('cloud_memory', 'setEnabled')[0]!.args.body).toEqual({ enabled: false });
      await card.getByRole('button', { name: '全部清空' }).click();
      await dialog(stub).getByRole('button', { name: '全部清空' }).click();
      await expect.poll(() => card.getByTestId('cloud-memory-note').textContent()).toBe('云端记忆已清空。');
      expect(await seen(stub)).toHaveLength(3);
      // Each change is followed by a fresh read.
      expect(stub.callsOf('cloud_memory', 'get').length).toBe(4);
    });
  });

  // A read the pane cannot trust, a missing account and an unconfirmed
  // change show the pane's own words, not the native text.
  it.each([
    ['a reply with a repeated id', { cloudGet: () => value({ ok: true, enabled: true, memories: [{ id: 1, kind: 'a', key: 'k', value: {} }, { id: 1, kind: 'a', key: 'k', value: {} }], profile: null }) }, '暂时无法读取云端记忆，请检查网络后重试。'],
    ['a network failure', { cloudGet: () => reject('云端记忆暂不可用，请稍后重试') }, '暂时无法读取云端记忆，请检查网络后重试。'],
    ['no company account', { cloudGet: () => reject('当前账号服务不支持云端记忆') }, '请登录公司账号后查看用户记忆。'],
  ])('words a cloud read failure: %s', async (_case, options, shown) => {
    await withPage({ handler: memorySide(options).handler }, async (stub) => {
      await openMemory(stub);
      await expect.poll(() => stub.page.getByTestId('cloud-memory-error').textContent()).toBe(shown);
    });
  });

  it.each([
    ['ok false', () => value({ ok: false })],
    ['a refusal', () => reject('云端记忆暂不可用，请稍后重试')],
    ['the other state', () => value({ ok: true, enabled: true })],
  ])('does not count an unconfirmed switch: %s', async (_case, answer) => {
    await withPage({ handler: memorySide({ cloudFault: (action) => (action === 'setEnabled' ? answer() : undefined) }).handler }, async (stub) => {
      await openMemory(stub);
      const card = stub.page.getByTestId('cloud-memory');
      await card.getByRole('switch').click();
      await dialog(stub).getByRole('button', { name: '关闭' }).click();
      await expect.poll(() => card.getByTestId('cloud-memory-note').textContent()).toBe('操作未确认，请刷新记忆状态后重试。');
      expect(await seen(stub)).toEqual([]);
    });
  });

  // The local pane reads the state, lists by scope, and sends each change
  // with the generation it read (and the entry's revision); a change made
  // meanwhile elsewhere is refused and said so.
  it('changes the local memory with its generation and revision', async () => {
    await withPage({ handler: memorySide().handler }, async (stub) => {
      await openMemory(stub);
      const card = stub.page.getByTestId('local-memory');
      await expect.poll(() => card.getByTestId('local-memory-list').textContent()).toContain('叫我王老师');
      expect(await card.textContent()).toContain('仅此设备');
      expect(await card.getByTestId('local-memory-list').textContent()).not.toContain('小鼠实验');
      await card.getByTestId('local-memory-scope').selectOption('proj');
      await expect.poll(() => card.getByTestId('local-memory-list').textContent()).toContain('小鼠实验');
      expect(stub.callsOf('local_memory', 'list').at(-1)!.args.body).toEqual({ scope: 'project', projectId: 'proj' });
      await card.getByRole('button', { name: '删除' }).click();
      await dialog(stub).getByRole('button', { name: '删除' }).click();
      await expect.poll(() => card.getByTestId('local-memory-note').textContent()).toBe('这条记忆已删除。');
      expect(stub.callsOf('local_memory', 'delete')[0]!.args.body).toEqual({ scope: 'project', projectId: 'proj', id: 'p1', revision: REV('b'), generation: 7 });

      await card.getByTestId('local-memory-scope').selectOption('');
      await card.getByRole('button', { name: '添加记忆' }).click();
      const edit = card.getByTestId('local-memory-edit');
      await edit.locator('input').fill('语言');
      await edit.locator('textarea').fill('用中文回答');
      await edit.getByRole('button', { name: '保存' }).click();
      await expect.poll(() => card.getByTestId('local-memory-list').textContent()).toContain('用中文回答');
      expect(stub.callsOf('local_memory', 'save')[0]!.args.body).toEqual({ scope: 'account', title: '语言', content: '用中文回答', generation: 8 });
      expect(await seen(stub)).toEqual(['zelqa-local-memory-changed', 'zelqa-local-memory-changed']);
    });
  });

  it('refuses an over-long entry before sending and says when the agent cannot answer', async () => {
    await withPage({ handler: memorySide({ localFault: (action) => (action === 'reset' ? reject('本地记忆暂不可用，请重试') : undefined) }).handler }, async (stub) => {
      await openMemory(stub);
      const card = stub.page.getByTestId('local-memory');
      await card.getByTestId('local-memory-list').waitFor();
      await card.getByRole('button', { name: '添加记忆' }).click();
      const edit = card.getByTestId('local-memory-edit');
      await edit.locator('input').fill('标'.repeat(41));
      await expect.poll(() => edit.textContent()).toContain('标题过长（最多 120 字节）');
      expect(await edit.getByRole('button', { name: '保存' }).isDisabled()).toBe(true);
      await edit.getByRole('button', { name: '取消' }).click();
      await card.getByRole('button', { name: '全部清空' }).click();
      await dialog(stub).getByRole('button', { name: '全部清空' }).click();
      await expect.poll(() => card.getByTestId('local-memory-note').textContent()).toBe('操作未确认，请刷新记忆状态后重试。');
      expect(stub.callsOf('local_memory', 'save')).toEqual([]);
    });
  });

  it.each(LOOKS.map(([language, theme]) => ({ language, theme })))('looks right in $language, $theme', async ({ language, theme }) => {
    mkdirSync(SHOTS, { recursive: true });
    await withPage(
      { handler: memorySide({}, { language, theme }).handler, locale: language === 'zh' ? 'zh-CN' : 'en-US', colorScheme: theme, viewport: { width: 960, height: 600 } },
      async (stub) => {
        await openMemory(stub);
        await stub.page.getByTestId('local-memory-list').waitFor();
        await stub.page.getByTestId('cloud-memory-list').waitFor();
        expect(await stub.page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth)).toBeLessThanOrEqual(0);
        expect(await spills(stub)).toEqual([]);
        const text = await stub.page.locator('main').innerText();
        expect(text).not.toMatch(/\b(memory|nav|common)\.[a-zA-Z.]+/);
        await stub.page.screenshot({ path: join(SHOTS, `memory-${language}-${theme}.png`) });
      },
    );
  });
});
