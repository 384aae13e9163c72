// The shell's page in Debian's Chromium (playwright-core of the front end),
// as the agent view shows it: the stored selection, the flow items with the
// attributes and class-name parts that the view's scripts read, Markdown that
// never becomes markup, the composer, a waiting approval handed to the
// approval hook, the balance alert, the conversation across reloads, and a
// prompt sent while the page opens. Hub: its own answers twice, a call of
// echo, its own answer, the refusal for want of funds, its own answer.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { call } from './support.mjs';
import { prompt, startAgent, startBridge, turnEnds, waitForRecords } from './turns_support.mjs';
import { HANG_MS } from '../testing/limits.mjs';

const require = createRequire(new URL('../../frontend/package.json', import.meta.url));
const { chromium } = require('playwright-core');
const CHROMIUM = process.env.ZELQA_CHROMIUM ?? '/usr/bin/chromium';
const WAIT = { timeout: HANG_MS };

// What the view's approval script would see.
const HOOK = `
  window.__hook = { calls: 0, settled: 0 };
  window.__zelqaApprovalRequested = (promise) => {
    window.__hook.calls += 1;
    promise.then(() => { window.__hook.settled += 1; });
  };`;

async function layout(page) {
  return page.evaluate(() => {
    const frame = document.querySelector('[class*="_frame"]');
    const column = document.querySelector('[data-chat-flow]');
    const card = document.querySelector('[data-composer-card]');
    return {
      lang: document.documentElement.lang,
      theme: document.documentElement.dataset.theme,
      background: getComputedStyle(document.body).backgroundColor,
      grid: getComputedStyle(frame).display,
      sidebarFirst: frame.firstElementChild.className.includes('_sidebarCol'),
      handle: frame.querySelector('[class*="_handle"][data-side="left"]') !== null,
      crumb: document.querySelector('[class*="_header"] [class*="_crumbs"] [class*="_crumbCurrent"]')?.textContent,
      columnClass: column.className.includes('_column'),
      items: [...column.children].filter((item) => item.dataset.chatFlowKind).map((item) => [item.dataset.chatFlowKind, item.dataset.chatFlowKey]),
      markdown: column.querySelectorAll('[data-chat-flow-kind="assistant-step"] [class*="_markdown_"]').length,
      running: card.dataset.zelqaChatRunning,
      editor: card.querySelector('[contenteditable="true"]')?.dataset.phase,
      placeholder: card.querySelector('[data-composer-placeholder]') !== null,
      tools: [...card.querySelectorAll('*')].some((node) => typeof node.className === 'string' && node.className.endsWith('_tools')),
    };
  });
}

// The page's Markdown: what each text becomes; no row turns text into markup
// or a script link into a link.
const MARKDOWN = [
  ['[x](javascript:alert(1))', '<p>[x](javascript:alert(1))</p>'],
  ['[site](https://example.org/a)', '<p><a href="https://example.org/a" target="_blank" rel="noopener noreferrer">site</a></p>'],
  ['<script>window.__ran=1</script>', '<p>&lt;script&gt;window.__ran=1&lt;/script&gt;</p>'],
  ['```html\n<b>x</b>\n```', '<pre><code data-language="html">&lt;b&gt;x&lt;/b&gt;</code></pre>'],
  ['| a | b |\n|---|---|\n| <i>1</i> | 2 |',
    '<table><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>&lt;i&gt;1&lt;/i&gt;</td><td>2</td></tr></tbody></table>'],
  ['# T\n- one\n- two', '<h1>T</h1><ul><li>one</li><li>two</li></ul>'],
  ['**b** and `c<d>`\n> q', '<p><strong>b</strong> and <code>c&lt;d&gt;</code></p><blockquote><p>q</p></blockquote>'],
];

async function checkMarkdown(page) {
  const rendered = await page.evaluate(async (inputs) => {
    const { renderMarkdown } = await import('/assets/markdown.js');
    return inputs.map((input) => {
      const box = document.createElement('div');
      box.append(renderMarkdown(input));
      return box.innerHTML;
    });
  }, MARKDOWN.map(([input]) => input));
  MARKDOWN.forEach(([input, expected], i) => assert.equal(rendered[i], expected, input));
  assert.equal(await page.evaluate(() => window.__ran), undefined);
}

export async function pageScenario(t) {
  const bridge = await startBridge(t);
  const shell = await startAgent(t, bridge, { settings: 'locale:\n  preference: en\nui-theme:\n  preference: dark\n' });
  const first = await call(shell, 'session/create', {});
  await prompt(shell, first.sessionId, 'A 的问题');
  const stored = await waitForRecords(shell, first.sessionId, (records) => turnEnds(records).length === 1);
  const second = await call(shell, 'session/create', {});
  const question = '**粗体** <img src=x onerror="window.__xss=1">';
  await prompt(shell, second.sessionId, question);
  await waitForRecords(shell, second.sessionId, (records) => turnEnds(records).length === 1);

  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'] });
  t.after(() => browser.close());
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.addInitScript(HOOK);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  const ready = () => page.waitForSelector('html[data-ready="true"]', WAIT);

  // The older conversation, named by the stored selection, not the newest.
  await page.goto(shell.url);
  await page.evaluate((sessionId) => localStorage.setItem('dsh.sessions.current', JSON.stringify({ sessionId })), first.sessionId);
  await page.reload();
  await ready();
  const shown = await layout(page);
  assert.deepEqual(shown, {
    lang: 'en',
    theme: 'dark',
    background: 'rgb(21, 24, 30)',
    grid: 'grid',
    sidebarFirst: true,
    handle: true,
    crumb: 'No project',
    columnClass: true,
    items: [['user', stored[0].requestId], ['assistant-step', `${stored[0].requestId}:0`], ['turn-tail', `${stored[0].requestId}:tail:${stored[2].at}`]],
    markdown: 1,
    running: 'false',
    editor: 'plain',
    placeholder: true,
    tools: true,
  });
  assert.equal(await page.textContent('[aria-current="true"][data-session-id]'), await page.textContent(`[data-session-id="${first.sessionId}"]`));

  // Picking a conversation stores it; its Markdown shows HTML as text.
  await page.click(`[data-session-id="${second.sessionId}"]`);
  await page.waitForSelector('[data-chat-flow] strong', WAIT);
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('dsh.sessions.current'))), { sessionId: second.sessionId });
  const answer = await page.textContent('[data-chat-flow-kind="assistant-step"] [class*="_markdown_"]');
  assert.equal(answer, '回答：粗体 <img src=x onerror="window.__xss=1">');
  assert.equal(await page.locator('[data-chat-flow] img').count(), 0);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  await checkMarkdown(page);

  // The composer sends; the tool call waits and the hook hears of it once,
  // and once more on the reloaded page.
  await page.click('[contenteditable="true"]');
  await page.keyboard.type('run a tool');
  await page.keyboard.press('Enter');
  await page.waitForSelector('[data-chat-flow-kind="tool-call"][data-state="waiting"] [data-approval="allow"]', WAIT);
  assert.equal(await page.getAttribute('[data-composer-card]', 'data-zelqa-chat-running'), 'true');
  assert.ok(await page.locator('[data-streaming="true"], [data-state="running"]').count() > 0, 'a running mark');
  assert.deepEqual(await page.evaluate(() => window.__hook), { calls: 1, settled: 0 });
  await page.reload();
  await ready();
  await page.waitForSelector('[data-chat-flow-kind="tool-call"][data-state="waiting"]', WAIT);
  assert.deepEqual(await page.evaluate(() => window.__hook), { calls: 1, settled: 0 });
  await page.click('[data-approval="allow"]');
  await page.waitForSelector('[data-chat-flow-kind="tool-call"][data-state="done"]', WAIT);
  await page.waitForFunction(() => document.querySelectorAll('[data-chat-flow-kind="turn-tail"]').length === 2, null, WAIT);
  assert.deepEqual(await page.evaluate(() => window.__hook), { calls: 1, settled: 1 });
  assert.equal(await page.textContent('[data-tool-result]'), 'echo: run a tool');
  assert.equal(await page.getAttribute('[data-composer-card]', 'data-zelqa-chat-running'), 'false');
  if (process.env.ZELQA_DSH_SCREENSHOT) await page.screenshot({ path: process.env.ZELQA_DSH_SCREENSHOT });

  // The refusal for want of funds is an alert with the hub's text.
  await page.click('[contenteditable="true"]');
  await page.keyboard.type('pay');
  await page.keyboard.press('Enter');
  await page.waitForSelector('[role="alert"]', WAIT);
  assert.match(await page.textContent('[role="alert"]'), /余额不足，请前往账号与支付/);

  // Across a reload: the same conversation, whole.
  await page.reload();
  await ready();
  const kinds = await page.evaluate(() => [...document.querySelectorAll('[data-chat-flow] > [data-chat-flow-kind]')].map((item) => item.dataset.chatFlowKind));
  assert.deepEqual(kinds, [
    'user', 'assistant-step', 'turn-tail',
    'user', 'tool-call', 'assistant-step', 'turn-tail',
    'user', 'turn-tail',
  ]);
  assert.match(await page.textContent('[role="alert"]'), /余额不足，请前往账号与支付/);

  // An archived conversation is never restored, even when stored: the page
  // opens the newest of the others.
  await call(shell, 'workspace/archiveSession', { sessionId: second.sessionId });
  await page.reload();
  await ready();
  assert.equal(await page.getAttribute('[aria-current="true"][data-session-id]', 'data-session-id'), first.sessionId);

  // A prompt sent while the page is still opening its conversation goes to
  // that conversation, not to a new one.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/api/session/list', async (route) => { await held; await route.continue(); });
  await page.reload();
  await page.click('[contenteditable="true"]');
  await page.keyboard.type('an early question');
  await page.keyboard.press('Enter');
  release();
  await ready();
  await page.unroute('**/api/session/list');
  const early = await waitForRecords(shell, first.sessionId, (records) => turnEnds(records).length === 2);
  assert.ok(early.some((record) => record.type === 'prompt' && JSON.stringify(record.content).includes('an early question')));
  assert.equal((await call(shell, 'session/list', {})).items.length, 2, 'no conversation was made');
  assert.deepEqual(errors, []);
}
