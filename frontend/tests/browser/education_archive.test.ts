// The education view and the analysis results in Chromium. The education
// frame loads a page served here on 127.0.0.1 that speaks the frame's side
// of the messages; the analysis results list a local and a server source
// with answers shaped as the native side gives them. Each view is looked at
// in both languages and themes at the smallest window.
import { createServer } from 'node:http';
import type { AddressInfo, Server } from 'node:net';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { hang, reject, useBrowser, value } from './harness';
import type { Answer, StubbedPage } from './harness';
import { LOOKS, pageRunner, SHOTS, signedIn } from './desktop_pages';

const withPage = pageRunner(useBrowser());
const SMALLEST = { width: 960, height: 600 };

// The service's page: records what the program sends it and offers buttons
// that send the frame's own messages.
const SERVICE_PAGE = `<!doctype html><html><body>
<h1 id="heading">论文排版和审稿</h1>
<button id="delete">删除任务</button><button id="external">打开链接</button><button id="script">脚本链接</button><button id="back">返回</button>
<script>
window.received = [];
window.addEventListener('message', (event) => { if (event.source === window.parent) window.received.push(event.data); });
const post = (message) => window.parent.postMessage(message, '*');
document.getElementById('delete').onclick = () => post({ type: 'zelqa-delete', path: '/api/review/ppt/jobs/job_1', requestId: 'req-1' });
document.getElementById('external').onclick = () => post({ type: 'zelqa-external', url: 'https://example.org/guide' });
document.getElementById('script').onclick = () => post({ type: 'zelqa-external', url: 'javascript:alert(1)' });
document.getElementById('back').onclick = () => post({ type: 'zelqa-back' });
post({ type: 'zelqa-preferences-ready' });
</script></body></html>`;

let service: Server;
let serviceUrl = '';
beforeAll(async () => {
  service = createServer((_request, response) => {
    response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    response.end(SERVICE_PAGE);
  });
  await new Promise<void>((resolve) => service.listen(0, '127.0.0.1', resolve));
  serviceUrl = `http://127.0.0.1:${(service.address() as AddressInfo).port}/?access=k1`;
});
afterAll(() => new Promise<void>((resolve) => service.close(() => resolve())));

const SESSION = '0b8e2f4a-1c3d-4e5f-8a9b-0c1d2e3f4a5b';
const SERVER = '7c9e6679-7425-40de-944b-e07fc1f90ae7';
const DURABLE = `ssh--${'ab'.repeat(32)}--run-1`;

const RUNNING = { state: 'running', url: 'http://127.0.0.1:4100', log: [] };

// The running agent: one project with one conversation, on one chosen server.
function dshRpc(args: Record<string, unknown>): Answer {
  switch (args.method) {
    case 'workspace.list':
      return value({ items: [{ workspaceId: 'ws-1', title: 'RNA-seq 项目', path: '/home/demo/rna', sessionIds: [SESSION] }] });
    case 'session.list':
      return value({ items: [{ sessionId: SESSION, workspaceId: 'ws-1', preview: '差异表达分析', updatedAt: '2026-12-01T08:00:00Z' }] });
    case 'server.files':
      return value([{ id: SERVER, name: 'gpu-lab' }]);
    default:
      return hang;
  }
}

function serverArchive(args: Record<string, unknown>): Answer {
  const body = args.body as Record<string, unknown>;
  if (args.action === 'transfer') return value({ path: '/home/demo/Downloads/table.csv', files: 1, transferId: 't-1' });
  switch (body.action) {
    case 'list':
      return value({
        ok: true,
        items: [{ id: DURABLE, title: 'SSH 分析 run-1', state: 'complete', archiveState: 'incomplete', updatedAt: 1_796_000_200, gaps: ['归档时结果已变化 /data/rna/out/counts.tsv'] }],
        warnings: ['部分 SSH 归档记录暂不可读'],
      });
    case 'detail':
      return value({ ok: true, files: [], fileCount: 0, nextOffset: null });
    case 'files':
      return value(
        body.path === ''
          ? { ok: true, items: [{ name: 'results', path: 'results', kind: 'directory' }], nextOffset: null, total: 1, live: false }
          : { ok: true, items: [{ name: 'table.csv', path: 'results/table.csv', kind: 'file' }], nextOffset: null, total: 1, live: false },
      );
    case 'read':
      return value({ ok: true, path: 'results/table.csv', data: Buffer.from('gene,log2fc\nTP53,1.8\n').toString('base64'), nextOffset: null, live: false });
    default:
      return reject('归档操作无效');
  }
}

const localArchive = (): Answer => reject('对话服务尚未就绪，请稍后刷新');

async function look(stub: StubbedPage, selector: string, shot: string) {
  const { page } = stub;
  await page.evaluate(() => document.fonts.ready);
  expect(await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth)).toBeLessThanOrEqual(0);
  const spilled = await page.evaluate((root) => {
    const out: string[] = [];
    for (const element of document.querySelectorAll<HTMLElement>(`${root} *`)) {
      const parent = element.parentElement;
      if (!parent || element.offsetParent === null) continue;
      const own = element.getBoundingClientRect();
      const box = parent.getBoundingClientRect();
      if (getComputedStyle(parent).overflowX === 'visible' && own.width > 0 && own.right > box.right + 1) out.push(`${element.tagName}.${element.className}`);
    }
    return out;
  }, selector);
  expect(spilled).toEqual([]);
  expect(await page.locator('main').innerText()).not.toMatch(/\b(education|archive|guide)\.[a-zA-Z.]+/);
  await page.screenshot({ path: join(SHOTS, shot) });
}

describe('education view', () => {
  it.each(LOOKS.map(([language, theme]) => ({ language, theme })))('in $language, $theme', async ({ language, theme }) => {
    mkdirSync(SHOTS, { recursive: true });
    const english = language === 'en';
    const more = {
      education_start: () => value(serviceUrl),
      education_delete: (args: Record<string, unknown>) =>
        args.path === '/api/review/ppt/jobs/job_1' ? value({ deleted: true, id: 'job_1' }) : reject('删除目标无效'),
      open_external: () => value(null),
    };
    const options = { locale: english ? 'en-US' : 'zh-CN', colorScheme: theme, viewport: SMALLEST };
    await withPage({ ...options, handler: signedIn({ language, theme }, more) }, async (stub) => {
      const { page } = stub;
      // The service starts with the workspace, before the view is chosen.
      await expect.poll(() => stub.callsOf('education_start').length).toBe(1);
      await page.locator('button[data-pane=education]').click();
      const frame = page.frameLocator('[data-testid=education-frame]');
      await frame.locator('#heading').waitFor();
      const inner = page.frames().find((each) => each.url().startsWith(serviceUrl.slice(0, serviceUrl.indexOf('?'))))!;
      expect(new URL(inner.url()).searchParams.get('language')).toBe(language);
      await expect.poll(() => inner.evaluate(() => (window as unknown as { received: unknown[] }).received)).toEqual(
        expect.arrayContaining([{ type: 'zelqa-theme', theme }, { type: 'zelqa-locale', language }]),
      );
      // The page's own window cannot speak for the frame.
      await page.evaluate(() => window.postMessage({ type: 'zelqa-delete', path: '/api/review/ppt/jobs/job_1', requestId: 'x' }, '*'));
      await frame.locator('#delete').click();
      await expect.poll(() => inner.evaluate(() => (window as unknown as { received: { type: string }[] }).received.filter((m) => m.type === 'zelqa-delete-result'))).toEqual([
        { type: 'zelqa-delete-result', requestId: 'req-1', value: { deleted: true, id: 'job_1' } },
      ]);
      expect(stub.callsOf('education_delete').map((call) => call.args)).toEqual([{ path: '/api/review/ppt/jobs/job_1' }]);
      await frame.locator('#script').click();
      await frame.locator('#external').click();
      await expect.poll(() => stub.callsOf('open_external').map((call) => call.args.url)).toEqual(['https://example.org/guide']);
      await look(stub, '.education', `education-${language}-${theme}.png`);
      await frame.locator('#back').click();
      await page.locator('main[data-pane=chat]').waitFor();
      expect(await page.getByTestId('education-view').isHidden()).toBe(true);
    });
  });
});

describe('analysis results', () => {
  it.each(LOOKS.map(([language, theme]) => ({ language, theme })))('in $language, $theme', async ({ language, theme }) => {
    mkdirSync(SHOTS, { recursive: true });
    const english = language === 'en';
    const more = {
      dsh_status: () => value(RUNNING),
      dsh_start: () => value(RUNNING),
      dsh_rpc: dshRpc,
      dsh_bounds: () => value(null),
      dsh_set_context: () => value(null),
      dsh_open_session: () => value(null),
      analysis_archive: localArchive,
      personal_compute: serverArchive,
    };
    const options = { locale: english ? 'en-US' : 'zh-CN', colorScheme: theme, viewport: SMALLEST };
    await withPage({ ...options, handler: signedIn({ language, theme }, more) }, async (stub) => {
      const { page } = stub;
      // The open conversation's results, from the chat view's head.
      await page.locator('.chat-head .chat-results').click();
      await page.getByText('SSH 分析 run-1').waitFor();
      // The local source's failure stands beside it; the server's items still show.
      const localError = page.locator('[data-source=local] [data-testid=archive-source-error]');
      expect(await localError.innerText()).toContain(english ? 'The conversation service is not ready yet.' : '对话服务尚未就绪，请稍后刷新');
      const list = stub.callsOf('personal_compute').find((call) => (call.args.body as { action?: string }).action === 'list')!;
      expect(list.args).toMatchObject({ id: SERVER, action: 'analysis_archive', body: { sessionId: SESSION, projectId: 'ws-1' } });
      expect(stub.callsOf('analysis_archive', 'list')[0]?.args.body).toEqual({ sessionId: SESSION, workspace: 'ws-1' });
      await page.getByText('SSH 分析 run-1').click();
      // What the archive cannot prove, in the page's language.
      expect(await page.getByRole('list', { name: english ? 'To be checked' : '待核对事项' }).innerText()).toBe(
        english ? 'A result changed while it was archived: /data/rna/out/counts.tsv' : '归档时结果已变化 /data/rna/out/counts.tsv',
      );
      await page.getByText('results/', { exact: true }).click();
      await page.getByText('table.csv', { exact: true }).click();
      await expect.poll(() => page.getByTestId('archive-preview').innerText()).toContain('TP53,1.8');
      await page.getByRole('button', { name: english ? 'Save to this computer' : '保存到本机' }).click();
      await page.getByTestId('archive-saved').waitFor();
      const transfer = stub.callsOf('personal_compute', 'transfer')[0]!;
      expect(transfer.args.body).toEqual({
        source: { archiveId: DURABLE, projectId: 'ws-1', sessionId: SESSION, paths: ['results/table.csv'] },
        target: null,
      });
      await look(stub, '[data-testid=archive-dialog]', `archive-${language}-${theme}.png`);
    });
  });
});
