// The literature question view in Chromium against a stand-in native side that
// answers like cloud_qa: sessions, a question streamed through its channel and
// stored, a stop, failures in the user's words, the restored draft, figures,
// and the speed of a long stream. Screenshots in both languages and themes at
// the smallest window.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { HANG_MS } from '../limits';
import { hang, reject, sendToChannel, useBrowser, value } from './harness';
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

const SESSION = '0b9d4c3e-1f2a-4b5c-8d7e-6f5a4b3c2d1e';
const SOURCES = [
  { id: 's1', title: 'First source', doi: '10.1000/one', pmid: '1', url: 'https://example.org/one', snippet: 'one' },
  { id: 's2', title: 'Second source', doi: '10.1000/two', pmid: '2', url: 'https://example.org/two', snippet: 'two' },
];
const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

type QaHandler = (body: Record<string, unknown>, args: Record<string, unknown>) => Answer | Promise<Answer>;

// A cloud_qa side with one session; `own` answers actions of a test's own.
function qaSide(own: Record<string, QaHandler> = {}, settings: Record<string, unknown> = {}) {
  const stored: Record<string, unknown>[] = [];
  const base: Record<string, QaHandler> = {
    list: () => value({ sessions: [{ id: SESSION, title: '' }] }),
    create: (body) => value({ session: { id: SESSION, title: body.title } }),
    detail: () => value({ session: { id: SESSION, messages: stored } }),
    local_drafts: () => value({ draft: null }),
    message: (body) => {
      stored.push({ id: `m${stored.length}`, role: body.role, text: body.text, blocks: body.blocks ?? [] });
      return value({ ok: true });
    },
    begin: () => value({ ok: true }),
    cancel: () => value({ ok: true }),
  };
  const handler = signedIn(settings, {
    cloud_qa: (args) => {
      const action = String(args.action);
      const body = (args.body ?? {}) as Record<string, unknown>;
      const run = own[action] ?? base[action];
      return (run ? run(body, args) : hang) as Answer;
    },
  });
  return { handler, stored };
}

async function openKnowledge(stub: StubbedPage) {
  await openPane(stub, 'knowledge');
  await stub.page.getByTestId('kb-sessions').waitFor();
}

async function ask(stub: StubbedPage, question: string) {
  await stub.page.getByTestId('kb-question').fill(question);
  await stub.page.getByTestId('kb-send').click();
}

const streamEvents = (question: string) => [
  { event: 'progress', payload: { stage: 'search', phase: 'start', details: 'searching' } },
  { event: 'progress', payload: { stage: 'search', phase: 'start', details: 'searching' } },
  { event: 'evidence', payload: { items: SOURCES } },
  { event: 'answer_delta', payload: { content: '答：' } },
  { event: 'answer_delta', payload: { content: question } },
];

describe('literature questions', () => {
  // A question goes out as user message, begin and a streamed chat with one
  // request id; the page shows the steps, the evidence and the answer as it
  // arrives, then stores it with its sources and offers the next questions.
  it('asks, streams and stores an answer', async () => {
    let release: ((answer: Answer) => void) | undefined;
    let channel: unknown;
    const side = qaSide({
      chat: (_body, args) => {
        channel = args.onEvent;
        return new Promise<Answer>((resolve) => (release = resolve));
      },
    });
    await withPage({ handler: side.handler }, async (stub) => {
      await openKnowledge(stub);
      // A session without a title shows the default one.
      expect(await stub.page.getByTestId('kb-sessions').textContent()).toContain('知识库问答');
      await stub.page.getByRole('button', { name: '知识库问答' }).click();
      await ask(stub, '什么是 CRISPR？');
      await expect.poll(() => release !== undefined).toBe(true);
      const begin = stub.callsOf('cloud_qa', 'begin')[0]!.args.body as { requestId: string };
      expect(begin.requestId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      expect(stub.callsOf('cloud_qa', 'chat')[0]!.args.body).toEqual({ question: '什么是 CRISPR？', requestId: begin.requestId, sessionId: SESSION });
      expect(stub.callsOf('cloud_qa', 'message')[0]!.args.body).toEqual({ id: SESSION, role: 'user', text: '什么是 CRISPR？' });
      // Neither the list nor the session calls carry a channel.
      expect(stub.callsOf('cloud_qa', 'list')[0]!.args).not.toHaveProperty('onEvent');

      await sendToChannel(stub.page, channel, streamEvents('什么是 CRISPR？'));
      const live = stub.page.getByTestId('kb-live');
      await expect.poll(() => live.getByTestId('kb-answer-text').textContent()).toBe('答：什么是 CRISPR？');
      expect(await live.getByTestId('kb-steps').locator('li').count()).toBe(1);
      expect(await live.getByTestId('kb-evidence').textContent()).toContain('Second source');
      await stub.page.getByTestId('kb-question').fill('typing while it streams');

      await sendToChannel(stub.page, channel, [
        { event: 'complete', payload: { answer: '答：CRISPR 是基因编辑工具。', sources: SOURCES } },
        { event: 'suggested_next', payload: { prompts: ['再讲讲 Cas9', ' ', '应用有哪些？'] } },
      ]);
      release!(value({ answer: '答：CRISPR 是基因编辑工具。', sources: SOURCES, suggested_next: ['再讲讲 Cas9', '应用有哪些？'] }));
      await expect.poll(() => side.stored.length).toBe(2);
      expect(side.stored[1]).toEqual({
        id: 'm1',
        role: 'assistant',
        text: '答：CRISPR 是基因编辑工具。',
        blocks: [{ type: 'sources', items: SOURCES }],
      });
      const thread = stub.page.getByTestId('kb-thread');
      await expect.poll(() => thread.getByTestId('kb-sources').last().textContent()).toContain('10.1000/two');
      await stub.page.getByRole('button', { name: '应用有哪些？' }).click();
      expect(await stub.page.getByTestId('kb-question').inputValue()).toBe('应用有哪些？');
    });
  });

  // Stopping sends cancel with the question's id; the stopped question says
  // so in the user's words and nothing is stored; the next question runs.
  it('cancels a question and asks again', async () => {
    let failChat: ((answer: Answer) => void) | undefined;
    let round = 0;
    const side = qaSide({
      chat: () => {
        round += 1;
        if (round === 1) return new Promise<Answer>((resolve) => (failChat = resolve));
        return value({ answer: '第二次的回答', sources: [] });
      },
      cancel: () => {
        failChat?.(reject('QUERY_CANCELLED'));
        return value({ ok: true });
      },
    });
    await withPage({ handler: side.handler }, async (stub) => {
      await openKnowledge(stub);
      await ask(stub, '第一个问题');
      await stub.page.getByTestId('kb-cancel').click();
      const begin = stub.callsOf('cloud_qa', 'begin')[0]!.args.body as { requestId: string };
      await expect.poll(() => stub.callsOf('cloud_qa', 'cancel').map((call) => call.args.body)).toEqual([{ requestId: begin.requestId }]);
      await expect.poll(() => stub.page.getByTestId('kb-answer-error').textContent()).toBe('已取消本次查询');
      expect(side.stored.filter((message) => message.role === 'assistant')).toEqual([]);
      // With no session open, the question made one titled by the question.
      expect(stub.callsOf('cloud_qa', 'create')[0]!.args.body).toEqual({ title: '第一个问题' });

      await ask(stub, '第二个问题');
      await expect.poll(() => side.stored.filter((message) => message.role === 'assistant').map((message) => message.text)).toEqual(['第二次的回答']);
      const ids = stub.callsOf('cloud_qa', 'begin').map((call) => (call.args.body as { requestId: string }).requestId);
      expect(new Set(ids).size).toBe(2);
    });
  });

  // Every failure shows in the user's words without its code; a lack of
  // balance also raises the page's event.
  it.each([
    ['QA_TIMEOUT: 检索超时，请重试', '检索超时，请重试', 'zh-CN'],
    ['UNAUTHORIZED: 登录已变化，请重新登录', '登录已变化，请重新登录', 'zh-CN'],
    ['FORBIDDEN: 当前账号没有知识库问答权限，请联系管理员', '当前账号没有知识库问答权限，请联系管理员', 'zh-CN'],
    ['BALANCE_INSUFFICIENT: 余额不足，请充值或订阅', '余额不足，请充值或订阅', 'zh-CN'],
    ['QA_TIMEOUT: 检索超时，请重试', 'The search timed out', 'en-US'],
    ['QUERY_CANCELLED', 'This query was cancelled.', 'en-US'],
  ])('shows %s in the user words (%s)', async (failure, shown, locale) => {
    const side = qaSide({ chat: () => reject(failure) }, locale === 'en-US' ? { language: 'en' } : {});
    await withPage({ handler: side.handler, locale }, async (stub) => {
      await stub.page.evaluate(() => {
        (window as unknown as { balance: number }).balance = 0;
        window.addEventListener('zelqa-balance-insufficient', () => {
          (window as unknown as { balance: number }).balance += 1;
        });
      });
      await openKnowledge(stub);
      await ask(stub, 'q');
      const error = stub.page.getByTestId('kb-answer-error');
      await expect.poll(() => error.textContent()).toContain(shown);
      expect(await error.textContent()).not.toMatch(/[A-Z_]{4,}: /);
      const raised = await stub.page.evaluate(() => (window as unknown as { balance: number }).balance);
      expect(raised).toBe(failure.includes('BALANCE_INSUFFICIENT') ? 1 : 0);
    });
  });

  // An answer kept on this computer but never stored is offered once, with
  // its text; saving stores it as the session's answer.
  it('offers a restored draft and saves it', async () => {
    const side = qaSide({
      local_drafts: () =>
        value({ draft: { id: 'qa-x', role: 'assistant', text: '未保存的回答', blocks: [{ type: 'sources', items: SOURCES }], process: { status: 'cancelled', mode: 'chat', steps: [] } } }),
    });
    await withPage({ handler: side.handler }, async (stub) => {
      await openKnowledge(stub);
      await stub.page.getByRole('button', { name: '知识库问答' }).click();
      const draft = stub.page.getByTestId('kb-draft');
      await expect.poll(() => draft.textContent()).toContain('已恢复本地保存的回答，请确认后保存到云端。');
      expect(await draft.textContent()).toContain('未保存的回答');
      await draft.getByRole('button', { name: '保存到云端' }).click();
      await expect.poll(() => side.stored).toEqual([{ id: 'm0', role: 'assistant', text: '未保存的回答', blocks: [{ type: 'sources', items: SOURCES }] }]);
      await expect.poll(() => draft.count()).toBe(0);
    });
  });

  // A figure shows only as a strict data URL; "persisted" false offers to
  // keep it again; a refused one is worded by its code; saving sends the
  // picture and the language.
  it('shows, keeps and saves answer figures', async () => {
    const images: Record<string, Answer> = {
      '/api/figures/proxy?id=1': value({ src: PNG, persisted: false }),
      '/api/figures/proxy?id=2': reject('IMAGE_DENIED: 图片链接已失效或访问被拒绝，请重新获取回答中的图片'),
      '/api/figures/proxy?id=3': value({ src: 'data:image/svg+xml;base64,PHN2Zz4=', persisted: true }),
    };
    const answer = '见图 ![a](/api/figures/proxy?id=1) ![b](/api/figures/proxy?id=2) ![c](/api/figures/proxy?id=3)';
    // The answer is stored only once the live view has drawn its figures, so
    // the stored thread draws them a second time.
    let storeAnswer!: () => void;
    const answerHeld = new Promise<void>((resolve) => (storeAnswer = resolve));
    const side = qaSide({
      chat: () => value({ answer, sources: [] }),
      image: (body) => images[String(body.url)] ?? hang,
      save_image: () => value({ saved: true }),
      message: async (body) => {
        if (body.role === 'assistant') await answerHeld;
        side.stored.push({ id: `m${side.stored.length}`, role: body.role, text: body.text, blocks: body.blocks ?? [] });
        return value({ ok: true });
      },
    });
    const callsFor = (stub: { callsOf: (command: string, action: string) => { args: Record<string, unknown> }[] }, id: string) =>
      stub.callsOf('cloud_qa', 'image').filter((call) => (call.args.body as { url: string }).url.endsWith(`id=${id}`)).length;
    await withPage({ handler: side.handler }, async (stub) => {
      await openKnowledge(stub);
      await stub.page.getByRole('button', { name: '知识库问答' }).click();
      await ask(stub, '图');
      const figures = stub.page.getByTestId('kb-image');
      await expect.poll(() => stub.page.getByTestId('kb-live').getByTestId('kb-image').nth(0).locator('img').getAttribute('src')).toBe(PNG);
      storeAnswer();
      await expect.poll(() => stub.page.getByTestId('kb-live').count()).toBe(0);
      await expect.poll(() => figures.count()).toBe(3);
      await expect.poll(() => figures.nth(0).locator('img').getAttribute('src')).toBe(PNG);
      // A figure refused or not a plain picture is asked again; a shown one is not.
      await expect.poll(() => ['1', '2', '3'].map((id) => callsFor(stub, id))).toEqual([1, 2, 2]);
      expect(await figures.nth(0).getByTestId('kb-image-unkept').textContent()).toContain('图片已显示，但未能随会话保存到本机');
      await expect.poll(() => figures.nth(1).textContent()).toContain('此图片尚未保存在本机，原链接已失效或无权访问。请重新查询以获取图片。');
      await expect.poll(() => figures.nth(2).textContent()).toContain('图片暂时无法加载，请稍后重试。');
      expect(await figures.nth(2).locator('img').count()).toBe(0);
      expect(stub.callsOf('cloud_qa', 'image').every((call) => (call.args.body as { sessionId?: string }).sessionId === SESSION)).toBe(true);

      await figures.nth(0).getByRole('button', { name: '重试保留图片' }).click();
      await expect.poll(() => callsFor(stub, '1')).toBe(2);
      await figures.nth(0).getByRole('button', { name: '保存图片' }).click();
      await expect.poll(() => figures.nth(0).getByTestId('kb-image-saved').textContent()).toBe('图片已保存');
      expect(stub.callsOf('cloud_qa', 'save_image')[0]!.args.body).toEqual({ data: PNG, lang: 'zh' });
    });
  });

  // 5,000 small events, one task each as the native side delivers them:
  // none is lost, and typed keys show while they stream. The figure is the
  // time from a key to the next frame that shows it.
  it('keeps up with a long stream and answers input', async () => {
    const COUNT = 5000;
    let release: ((answer: Answer) => void) | undefined;
    let channel: unknown;
    const side = qaSide({
      chat: (_body, args) => {
        channel = args.onEvent;
        return new Promise<Answer>((resolve) => (release = resolve));
      },
    });
    await withPage({ handler: side.handler }, async (stub) => {
      await openKnowledge(stub);
      await stub.page.getByRole('button', { name: '知识库问答' }).click();
      await ask(stub, 'stream');
      await expect.poll(() => release !== undefined).toBe(true);
      const id = (channel as { __zelqaChannel: number }).__zelqaChannel;
      await stub.page.evaluate(
        ([to, count]) => {
          const state = window as unknown as { streamed: number; latencies: number[] };
          state.streamed = 0;
          state.latencies = [];
          let down = 0;
          document.addEventListener('keydown', (event) => (down = event.timeStamp), true);
          document.addEventListener(
            'input',
            () => {
              const from = down;
              requestAnimationFrame(() => setTimeout(() => state.latencies.push(performance.now() - from), 0));
            },
            true,
          );
          const target = (window as unknown as { __zelqaStubChannels: Map<number, { onmessage: (m: unknown) => void }> }).__zelqaStubChannels.get(to)!;
          const pipe = new MessageChannel();
          pipe.port1.onmessage = () => {
            target.onmessage({ event: 'answer_delta', payload: { content: `${state.streamed} ` } });
            state.streamed += 1;
          };
          // Eight events a tick, each its own task, for a few seconds.
          const tick = () => {
            for (let i = 0; i < 8 && state.streamed + i < count; i += 1) pipe.port2.postMessage(0);
            setTimeout(() => {
              if (state.streamed < count) tick();
            }, 4);
          };
          tick();
        },
        [id, COUNT] as const,
      );
      const input = stub.page.getByTestId('kb-question');
      await input.focus();
      const streamed = () => stub.page.evaluate(() => (window as unknown as { streamed: number }).streamed);
      // Keys go in while the stream runs.
      for (let key = 0; key < 10 && (await streamed()) < COUNT; key += 1) await stub.page.keyboard.type('k', { delay: 40 });
      await expect.poll(streamed).toBe(COUNT);
      const expected = Array.from({ length: COUNT }, (_, i) => `${i} `).join('');
      await expect.poll(() => stub.page.getByTestId('kb-live').getByTestId('kb-answer-text').textContent()).toBe(expected.trim());
      const latencies = await stub.page.evaluate(() => (window as unknown as { latencies: number[] }).latencies);
      expect(latencies.length).toBeGreaterThan(0);
      const worst = Math.max(...latencies);
      const sorted = [...latencies].sort((a, b) => a - b);
      console.log(
        `knowledge stream: ${COUNT} events, none lost; key to frame over ${latencies.length} keys: median ${sorted[Math.floor(sorted.length / 2)]!.toFixed(1)} ms, worst ${worst.toFixed(1)} ms`,
      );
      // Only a hang fails here; the figure above is what to read.
      expect(worst).toBeLessThan(HANG_MS / 10);
      release!(value({ answer: expected, sources: [] }));
      await expect.poll(() => side.stored.filter((message) => message.role === 'assistant').length).toBe(1);
    });
  });

  // Each language and theme at the smallest window: nothing runs off the
  // side and no code head or text key shows.
  it.each(LOOKS.map(([language, theme]) => ({ language, theme })))('looks right in $language, $theme', async ({ language, theme }) => {
    mkdirSync(SHOTS, { recursive: true });
    const side = qaSide(
      {
        chat: () => reject('QA_TIMEOUT: 检索超时，请重试'),
        local_drafts: () => value({ draft: { id: 'qa-x', text: 'A restored answer with a long line of text that has to wrap inside the thread', blocks: [{ type: 'sources', items: SOURCES }] } }),
      },
      { language, theme },
    );
    await withPage({ handler: side.handler, locale: language === 'zh' ? 'zh-CN' : 'en-US', colorScheme: theme, viewport: { width: 960, height: 600 } }, async (stub) => {
      await openKnowledge(stub);
      await stub.page.locator('.kb-session-open').first().click();
      await stub.page.getByTestId('kb-draft').waitFor();
      await ask(stub, 'What is known about CRISPR off-target effects?');
      await stub.page.getByTestId('kb-answer-error').waitFor();
      await stub.page.evaluate(() => document.fonts.ready);
      expect(await stub.page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth)).toBeLessThanOrEqual(0);
      expect(await spills(stub)).toEqual([]);
      const text = await stub.page.locator('body').innerText();
      expect(text).not.toMatch(/\b[A-Z_]{4,}: /);
      expect(text).not.toMatch(/\b(knowledge|image|memory|nav|common)\.[a-zA-Z.]+/);
      if (language === 'en') expect(text).not.toMatch(/[\u4e00-\u9fff]/);
      await stub.page.screenshot({ path: join(SHOTS, `knowledge-${language}-${theme}.png`) });
    });
  });
});
