// The statistics and figure editor tabs of the built page in Chromium: a
// table imported and plotted (the recorded reply of a real R render), a
// hostile SVG imported into the editor without reaching the page's document,
// and a figure-bridge request answered by the open editor; each tab looked
// at in both languages and themes at the smallest window.
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { DEMO_USER, useBrowser, value } from './harness';
import type { Answer, StubbedPage } from './harness';
import { LOOKS, openPane, pageRunner, SHOTS, signedIn } from './desktop_pages';

const withPage = pageRunner(useBrowser());
const SMALLEST = { width: 960, height: 600 };
// What the native side answered for a box plot of TABLE, rendered by R.
const RENDERED = JSON.parse(readFileSync(join(__dirname, 'fixtures', 'stat_render_box.json'), 'utf8')) as Record<string, unknown>;
const TABLE = 'group,value\nctrl,1.2\nctrl,1.5\nctrl,1.1\ntreated,2.3\ntreated,NA\ntreated,2.9\n';
const HOSTILE =
  '<svg xmlns="http://www.w3.org/2000/svg" width="120" height="80" onload="window.__owned=1"><script>window.__owned=2</script>' +
  '<foreignObject><img xmlns="http://www.w3.org/1999/xhtml" src="x" onerror="window.__owned=3"/></foreignObject>' +
  '<image href="http://127.0.0.1:9/beacon.png" width="5" height="5"/><text x="10" y="40" font-size="20">Panel A</text></svg>';

type Drawing = { action: string; body: Record<string, unknown> };

// The drawing actions of these two tabs, as the native side answers them.
function drawing(extra: (call: Drawing) => Answer | undefined = () => undefined) {
  let polled = false;
  return (args: Record<string, unknown>): Answer => {
    const call = args as unknown as Drawing;
    const own = extra(call);
    if (own) return own;
    if (call.action === 'stat_render') return value(RENDERED);
    if (call.action === 'figure_fonts') return value({ families: ['Noto Sans CJK SC', 'DejaVu Serif'] });
    if (call.action === 'figure_bridge_poll') {
      if (polled) return value(null);
      polled = true;
      return value(null);
    }
    return value(null);
  };
}

async function openTab(stub: StubbedPage, label: RegExp) {
  await openPane(stub, 'figures');
  await stub.page.getByRole('tab', { name: label }).click();
}

// Nothing runs off the side or out of its box, and no text key shows.
async function look(stub: StubbedPage, what: string, shot: string) {
  const { page } = stub;
  await page.evaluate(() => document.fonts.ready);
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  expect(overflow, `${what} runs off the side`).toBeLessThanOrEqual(0);
  const spilled = await page.evaluate(() => {
    const out: string[] = [];
    for (const element of document.querySelectorAll<HTMLElement>('.stats-tab *, .editor-tab *')) {
      const parent = element.parentElement;
      if (!parent || element.offsetParent === null) continue;
      const own = element.getBoundingClientRect();
      const box = parent.getBoundingClientRect();
      const scrolls = getComputedStyle(parent).overflowX !== 'visible';
      if (!scrolls && own.width > 0 && own.right > box.right + 1) out.push(`${element.tagName}.${element.className}`);
    }
    return out;
  });
  expect(spilled, `${what}: something spills out of its box`).toEqual([]);
  const text = await page.locator('main').innerText();
  expect(text).not.toMatch(/\b(stats|editor|figures)\.[a-zA-Z.]+/);
  // The tab from its top, then scrolled to its end.
  await page.evaluate(() => document.querySelector('main')!.scrollTo(0, 0));
  await page.screenshot({ path: join(SHOTS, shot) });
  await page.evaluate(() => document.querySelector('main')!.scrollTo(0, 1e6));
  await page.screenshot({ path: join(SHOTS, shot.replace('.png', '-end.png')) });
}

describe('statistics and figure editor tabs', () => {
  it.each(LOOKS.map(([language, theme]) => ({ language, theme })))('in $language, $theme', async ({ language, theme }) => {
    mkdirSync(SHOTS, { recursive: true });
    const english = language === 'en';
    const options = { locale: english ? 'en-US' : 'zh-CN', colorScheme: theme, viewport: SMALLEST };
    await withPage({ ...options, handler: signedIn({ language, theme }, { drawing: drawing() }) }, async (stub) => {
      const { page } = stub;
      await openTab(stub, english ? /Statistics plots/ : /统计绘图/);
      await page.getByTestId('stats-file').setInputFiles({ name: 'groups.csv', mimeType: 'text/csv', buffer: Buffer.from(TABLE) });
      await page.getByTestId('stats-columns').waitFor();
      await page.getByTestId('stats-render').click();
      await page.getByTestId('stats-preview').waitFor();
      const rendered = stub.callsOf('drawing', 'stat_render');
      expect(rendered[0]?.args.body).toMatchObject({ kind: 'box', format: 'csv', data: TABLE, x: 1, y: 2, lang: language });
      expect(await page.getByTestId('stats-rows').innerText()).toContain(english ? '5 rows plotted, 1 left out' : '已绘制 5 行，略去 1 行');
      // The preview is the PNG that R drew, shown whole.
      const size = await page.getByTestId('stats-preview').evaluate((image) => (image as HTMLImageElement).naturalWidth);
      expect(size).toBeGreaterThan(100);
      await look(stub, 'the statistics tab', `figures-stats-${language}-${theme}.png`);

      await page.getByRole('tab', { name: english ? /Figure layout/ : /论文拼图与精修/ }).click();
      await page.getByTestId('editor-file').setInputFiles({ name: 'panel.svg', mimeType: 'image/svg+xml', buffer: Buffer.from(HOSTILE) });
      await expect.poll(() => page.getByTestId('editor-layers').locator('li').count()).toBe(1);
      await page.getByTestId('editor-vectors').waitFor();
      // The panel is a picture: nothing of it stands in the page, nothing ran, nothing was fetched.
      expect(await page.evaluate(() => document.querySelectorAll('script:not([type=module]), foreignObject, [onload], [onerror], [data-vector-id]').length)).toBe(0);
      expect(await page.evaluate(() => (window as { __owned?: number }).__owned)).toBeUndefined();
      const canvas = await page.getByTestId('editor-canvas').getAttribute('src');
      expect(decodeURIComponent(canvas ?? '')).not.toMatch(/script|onload|onerror|foreignObject|beacon/);
      await look(stub, 'the figure editor', `figures-editor-${language}-${theme}.png`);
    });
  });

  it('answers a figure-bridge request with the open editor', async () => {
    const request = {
      requestId: '2f0c4b1e-6a53-4f8e-9a77-3c1d2b9e5a10', action: 'inspect', owner: DEMO_USER.id, deadline: Date.now() + 90_000, limit: 5,
    };
    let given = false;
    const handler = drawing((call) => {
      if (call.action !== 'figure_bridge_poll') return undefined;
      if (given) return value(null);
      given = true;
      return value(request);
    });
    await withPage({ viewport: SMALLEST, handler: signedIn({}, { drawing: handler }) }, async (stub) => {
      // The poll brings the editor up by itself.
      await stub.page.getByTestId('editor-tab').waitFor({ state: 'visible' });
      await expect.poll(() => stub.callsOf('drawing', 'figure_bridge_reply').length).toBe(1);
      const [reply] = stub.callsOf('drawing', 'figure_bridge_reply');
      const body = reply!.args.body as { requestId: string; response: { ok: boolean; result: Record<string, unknown> } };
      expect(body.requestId).toBe(request.requestId);
      expect(body.response.ok).toBe(true);
      expect(body.response.result).toMatchObject({ requestId: request.requestId, itemCount: 0, objectCount: 0, objects: [], nextOffset: null });
      expect(body.response.result.revision).toMatch(/^[0-9a-f]{64}$/);
      expect(stub.callsOf('drawing', 'figure_bridge_validate').length).toBeGreaterThanOrEqual(2);
      // Polls are 750 ms apart, one at a time.
      const polls = stub.callsOf('drawing', 'figure_bridge_poll').map((call) => call.at);
      for (let i = 1; i < polls.length; i++) expect(polls[i]! - polls[i - 1]!).toBeGreaterThanOrEqual(700);
    });
  });
});
