// The research and proposal views of the built page in Chromium, driven by
// the keyboard where a user would: a plan loaded, generated with its phase,
// seconds waited and count received, saved with a note, generated again and
// stopped with a note at once, and a suggestion handed to the conversation; a material
// collected, a requirement confirmed and the outline built. Each view looked
// at in both languages and themes at the smallest window.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { hang, useBrowser, value } from './harness';
import type { Answer, StubbedPage } from './harness';
import { LOOKS, openPane, pageRunner, SHOTS, signedIn } from './desktop_pages';

const withPage = pageRunner(useBrowser());
const SMALLEST = { width: 960, height: 600 };
const FOLDER = '/home/demo/liver-fibrosis-with-a-rather-long-project-folder-name';

const WORKSPACES = { items: [{ workspaceId: 'w1', title: 'Liver', path: FOLDER, sessionIds: ['s-1'] }], archivedSessionIds: [] };
const SESSIONS = { items: [{ sessionId: 's-1', workspaceId: 'w1', preview: 'hello', updatedAt: '2026-01-01T00:00:00Z' }] };
const PLAN = {
  version: 1, revision: 2, topic: '肝纤维化中 TGF-β 信号的作用', analysisStale: false, updatedAt: '2026-01-01T00:00:00.000Z', analysis: null,
  evidence: [
    { id: 'e1', kind: 'paper', title: 'Hepatic stellate cells in liver fibrosis: a review with a long title that should wrap', detail: '', url: 'https://example.org/review' },
    { id: 'e2', kind: 'result', title: 'DESeq2 差异表达结果', detail: 'Col1a1 上调 4.2 倍' },
  ],
};
const ANALYSIS = {
  title: 'TGF-β 与星状细胞活化', summary: '资料支持 TGF-β 促进星状细胞活化；抑制剂效果仍属推测。',
  nodes: [
    { id: 'q1', kind: 'question', label: 'TGF-β 是否驱动纤维化', summary: '', basis: 'source', evidenceIds: ['e1'] },
    { id: 'p1', kind: 'paper', label: 'Stellate cell review', summary: '', basis: 'source', evidenceIds: ['e1'] },
    { id: 'm1', kind: 'method', label: '差异表达分析', summary: '', basis: 'source', evidenceIds: ['e2'] },
    { id: 'f1', kind: 'finding', label: 'Col1a1 上调', summary: '', basis: 'source', evidenceIds: ['e2'] },
    { id: 'f2', kind: 'finding', label: '抑制剂可逆转', summary: '', basis: 'hypothesis', evidenceIds: [] },
  ],
  edges: [
    { id: 'x1', source: 'q1', target: 'p1', label: '综述', basis: 'source', evidenceIds: ['e1'] },
    { id: 'x2', source: 'm1', target: 'f1', label: '发现', basis: 'source', evidenceIds: ['e2'] },
    { id: 'x3', source: 'f1', target: 'f2', label: '推测', basis: 'hypothesis', evidenceIds: [] },
  ],
  suggestions: [{
    id: 's1', title: '用 TGF-β 抑制剂验证星状细胞活化', reason: '差异表达结果与综述一致。', requirements: ['原代星状细胞'],
    steps: ['处理细胞 48 小时', '检测 Col1a1 表达'], evidenceIds: ['e1', 'e2'], limitations: '体外结果未必反映体内。',
  }],
};
const MATERIAL = {
  id: 'm-call', title: '2026 年度青年科学基金项目申请指南', role: 'notice', url: 'https://grants.example.org/call', file: '', digest: 'a'.repeat(64),
  collectedAt: '2026-01-02T00:00:00Z', links: [], byteSize: 2048, pageCount: 2, ocrPages: [],
  text: '申请人须具有博士学位。资助经费不超过 30 万元。申请书正文不超过 8000 字。',
};

// The answers to "generate" wait until the test gives them.
type Held = ((answer: Answer) => void)[];

function handler(language: string, theme: string, generations: Held) {
  let proposal: Record<string, unknown> | null = null;
  let plan: Record<string, unknown> = PLAN;
  const research = (args: Record<string, unknown>): Answer | Promise<Answer> => {
    const body = args.body as Record<string, unknown>;
    if (args.action === 'load') return value(plan);
    if (args.action === 'save') {
      plan = { ...(body.state as Record<string, unknown>), revision: (body.expectedRevision as number) + 1 };
      return value(plan);
    }
    if (args.action === 'generate') return new Promise((resolve) => generations.push(resolve));
    // A stop the native side has not answered yet.
    if (args.action === 'cancel') return hang;
    return value({ ok: true });
  };
  const proposalCall = (args: Record<string, unknown>): Answer => {
    const body = args.body as Record<string, unknown>;
    if (args.action === 'load') return value(proposal);
    if (args.action === 'save') {
      proposal = { ...(body.state as Record<string, unknown>), revision: (body.expectedRevision as number) + 1 };
      return value(proposal);
    }
    if (args.action === 'collect') return value(MATERIAL);
    return value(null);
  };
  return signedIn({ language, theme }, {
    // The page's stand-in waits for an answer that comes later as well.
    research: research as (args: Record<string, unknown>) => Answer,
    proposal: proposalCall,
    proposal_files: () => value([]),
    ssh_hosts_list: () => value([]),
    dsh_rpc: (args) => {
      if (args.method === 'workspace.list') return value(WORKSPACES);
      if (args.method === 'session.list') return value(SESSIONS);
      if (args.method === 'research.handoff') return value({ accepted: true, requestId: (args.payload as { requestId: string }).requestId, sessionId: 's-1' });
      return value(null);
    },
  });
}

// Nothing runs off the side or out of its box, and no text key shows.
async function look(stub: StubbedPage, what: string, shot: string) {
  const { page } = stub;
  await page.evaluate(() => document.fonts.ready);
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  expect(overflow, `${what} runs off the side`).toBeLessThanOrEqual(0);
  const spilled = await page.evaluate(() => {
    const out: string[] = [];
    for (const element of document.querySelectorAll<HTMLElement>('.research-pane *, .proposal-pane *')) {
      const parent = element.parentElement;
      if (!parent || element.offsetParent === null || element.closest('svg')) continue;
      const own = element.getBoundingClientRect();
      const box = parent.getBoundingClientRect();
      const scrolls = getComputedStyle(parent).overflowX !== 'visible';
      if (!scrolls && own.width > 0 && own.right > box.right + 1) out.push(`${element.tagName}.${element.className}`);
    }
    return out;
  });
  expect(spilled, `${what}: something spills out of its box`).toEqual([]);
  const text = await page.locator('main').innerText();
  expect(text).not.toMatch(/\b(research|proposal)\.[a-zA-Z.]+/);
  await page.evaluate(() => document.querySelector('main')!.scrollTo(0, 0));
  await page.screenshot({ path: join(SHOTS, shot) });
  await page.evaluate(() => document.querySelector('main')!.scrollTo(0, 1e6));
  await page.screenshot({ path: join(SHOTS, shot.replace('.png', '-end.png')) });
}

describe('research and proposal views', () => {
  it.each(LOOKS.map(([language, theme]) => ({ language, theme })))('in $language, $theme', async ({ language, theme }) => {
    mkdirSync(SHOTS, { recursive: true });
    const english = language === 'en';
    const options = { locale: english ? 'en-US' : 'zh-CN', colorScheme: theme, viewport: SMALLEST };
    const generations: Held = [];
    const words = english
      ? { connecting: 'Connecting to the model service…', receiving: 'Receiving the research content…', waited: /Waited [1-9]\d* seconds?/,
          received: '1234 characters received', saved: 'The map and suggestions are updated and saved to this project.',
          cancelled: 'Update cancelled; the earlier content is kept.' }
      : { connecting: '正在连接模型服务…', receiving: '正在接收研究内容…', waited: /已等待 [1-9]\d* 秒/,
          received: '已接收 1234 字符', saved: '图谱和建议已更新，并保存到当前项目。', cancelled: '已取消更新，原有内容已保留' };
    await withPage({ ...options, handler: handler(language, theme, generations) }, async (stub) => {
      const { page } = stub;
      const progress = page.getByTestId('research-progress');
      await openPane(stub, 'research');
      await page.getByTestId('research-project').selectOption(FOLDER);
      await page.getByTestId('research-topic').waitFor();
      await page.getByTestId('research-generate').focus();
      await page.keyboard.press('Enter');
      await expect.poll(() => generations.length).toBe(1);
      await expect.poll(() => progress.innerText()).toContain(words.connecting);
      expect(await progress.innerText()).not.toContain(english ? 'received' : '已接收');
      const requestId = (stub.callsOf('research', 'generate')[0]!.args.body as { requestId: string }).requestId;
      await stub.emit({ type: 'research-progress', requestId, phase: 'generating', receivedChars: 1234 });
      await expect.poll(() => progress.innerText()).toContain(words.received);
      expect(await progress.innerText()).toContain(words.receiving);
      // The seconds waited count on from the start.
      await expect.poll(() => progress.innerText()).toMatch(words.waited);
      generations[0]!(value(ANALYSIS));
      await page.getByTestId('research-graph').waitFor();
      await expect.poll(() => stub.callsOf('research', 'save').length).toBe(1);
      expect(stub.callsOf('research', 'save')[0]!.args.body).toMatchObject({ expectedRevision: 2, project: FOLDER });
      expect(await page.getByTestId('research-outcome').innerText()).toBe(words.saved);
      expect(await page.locator('[data-node]').count()).toBe(5);
      await look(stub, 'the research view', `research-${language}-${theme}.png`);

      // Generated again and stopped: the note shows while the stop is still unanswered.
      await page.getByTestId('research-generate').click();
      await expect.poll(() => generations.length).toBe(2);
      await page.getByTestId('research-cancel').click();
      await expect.poll(() => page.getByTestId('research-outcome').innerText()).toBe(words.cancelled);
      const second = stub.callsOf('research', 'generate')[1]!.args.body as { requestId: string };
      expect(stub.callsOf('research', 'cancel').map((call) => call.args.body)).toEqual([{ requestId: second.requestId }]);
      expect(await page.locator('[data-node]').count()).toBe(5);

      await page.getByTestId('research-handoff').focus();
      await page.keyboard.press('Enter');
      await page.locator('main[data-pane=chat]').waitFor();
      const [handoff] = stub.callsOf('dsh_rpc').filter((call) => call.args.method === 'research.handoff');
      expect(handoff!.args.payload).toMatchObject({ sessionId: 's-1', project: FOLDER, summary: '请继续执行：用 TGF-β 抑制剂验证星状细胞活化' });

      await openPane(stub, 'proposal');
      await page.getByTestId('proposal-project').selectOption(FOLDER);
      await page.getByTestId('proposal-addresses').fill('https://grants.example.org/call');
      await page.getByTestId('proposal-collect-urls').click();
      await page.getByTestId('proposal-outcome').waitFor();
      await expect.poll(() => stub.callsOf('proposal', 'save').length).toBe(1);
      await look(stub, 'the proposal materials', `proposal-direction-${language}-${theme}.png`);
      // The stages by the keyboard: arrows move between the tabs.
      await page.getByRole('tab', { name: english ? 'Direction and materials' : '方向与材料' }).focus();
      await page.keyboard.press('ArrowRight');
      await page.getByTestId('proposal-extract').click();
      await page.locator('[data-requirement] input[type=checkbox]').first().check({ force: true });
      await look(stub, 'the requirements', `proposal-basis-${language}-${theme}.png`);
      await page.keyboard.press('Shift+Tab');
      await page.getByRole('tab', { name: english ? 'Outline' : '项目书大纲' }).click();
      await page.getByTestId('proposal-build-outline').click();
      await expect.poll(() => page.locator('.proposal-section').count()).toBe(6);
      await look(stub, 'the outline', `proposal-outline-${language}-${theme}.png`);
    });
  });
});
