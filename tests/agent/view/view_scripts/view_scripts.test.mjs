// The agent view's four page scripts in Debian's Chromium (playwright-core of
// the front end), injected before the page's own scripts into the installed
// stand-in agent's page, as the view injects them. The page shows
// conversations written into its home beforehand; `window.__kavrel` and the
// "zelqa-reasoning" events are set as the view's commands set them; the
// special links' navigations are caught; a small loopback server plays the
// local files server's "/f/<token>/" routes.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { createServer } from 'node:http';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { basename, join } from 'node:path';
import { startShell, tempFolder } from '../../../dsh/support.mjs';
import { HANG_MS } from '../../../testing/limits.mjs';

const require = createRequire(new URL('../../../../frontend/package.json', import.meta.url));
const { chromium } = require('playwright-core');
const CHROMIUM = process.env.ZELQA_CHROMIUM ?? '/usr/bin/chromium';
const SCRIPTS = new URL('../../../../src/agent/view/view_scripts/', import.meta.url);
const VIEW_SCRIPTS = ['interface_adjustments.js', 'links_and_modes.js', 'next_prompt.js', 'approval_attention.js']
  .map((name) => readFileSync(new URL(name, SCRIPTS), 'utf8'));
const OPEN_CHAT_SESSION = readFileSync(new URL('open_chat_session.js', SCRIPTS), 'utf8');
const FOCUS_COMPOSER = readFileSync(new URL('focus_composer.js', SCRIPTS), 'utf8');
const WAIT = { timeout: HANG_MS };
const TOKEN = '0123456789abcdef0123456789abcdef';
// One transparent pixel.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64');
const LONG_NAME = `${'x'.repeat(197)}.png`;

// The bridge as script 4 sees it: each invoke is kept in the session's
// storage, which outlasts a reload (and so sees what a leaving page sent).
const BRIDGE = `window.zelqa = Object.freeze({ invoke: (name, args) => {
  const list = JSON.parse(sessionStorage.getItem('e2e.invokes') || '[]');
  list.push([name, args]);
  sessionStorage.setItem('e2e.invokes', JSON.stringify(list));
  return Promise.resolve(null);
} });`;

let at = Date.parse('2026-12-01T10:00:00Z');
const stamp = () => new Date((at += 1000)).toISOString();

function conversation(home, folder, sessionId, workspaceId, records) {
  const dir = join(home, 'sessions', folder);
  mkdirSync(dir, { recursive: true });
  const lines = [{ type: 'session', sessionId, workspaceId, cwd: null, createdAt: stamp() }, ...records.map((r) => ({ ...r, at: stamp() }))];
  writeFileSync(join(dir, `${sessionId}.jsonl`), lines.map((line) => `${JSON.stringify(line)}\n`).join(''));
}

const ask = (requestId, text) => ({ type: 'prompt', requestId, content: [{ type: 'text', text }] });
const says = (requestId, step, text) => ({ type: 'assistant', requestId, step, text });
const calls = (requestId, step, key) => ({ type: 'tool-call', requestId, step, key, callId: key, name: 'mcp__probe__echo', arguments: '{"text":"x"}' });
const result = (key) => ({ type: 'tool-result', key, state: 'done', content: 'echo: x' });
const ends = (requestId, extra = {}) => ({ type: 'turn-end', requestId, status: 'done', ...extra });

// The agent's home: one project "Proj" on `project`, and the conversations.
function agentHome(t, project) {
  const home = join(tempFolder(t), 'dsh-home');
  mkdirSync(join(home, 'storages'), { recursive: true });
  writeFileSync(join(home, 'storages', 'workspace.json'), JSON.stringify({
    tables: { workspaces: { W1: { title: 'Proj', path: project, createdAt: stamp() } } },
    global: { workspaceIds: ['W1'], archivedSessionIds: [] },
  }));
  conversation(home, 'W1', 'folded', 'W1', [
    ask('r1', '画图'), says('r1', 0, '先看看数据。'), calls('r1', 1, 'k1'), result('k1'),
    says('r1', 2, '图已生成：`fig.png`、`./plots/a b.png`、`missing.png`、`notes.txt`、`fig.png` 与 `' + LONG_NAME + '`\n\n```\nin-block.png\n```'),
    ends('r1'),
    ask('r2', '用户在服务器管理中选择了以下 SSH 服务器：gpu01。请调用 mcp__kavrel_ssh__list_servers 查看。'),
    says('r2', 0, '好的。'), ends('r2'),
  ]);
  conversation(home, 'W1', 'unfinished', 'W1', [ask('u1', '继续'), says('u1', 0, '第一步'), calls('u1', 1, 'k2'), result('k2')]);
  conversation(home, 'W1', 'funds', 'W1', [
    ask('f1', 'pay'), ends('f1', { status: 'awaiting_funds', code: 'BALANCE_INSUFFICIENT', error: '余额不足，请前往账号与支付' }),
  ]);
  return home;
}

// The files server's image route for the project's files; what it was asked.
async function filesServer(t, project) {
  const asked = [];
  const server = createServer((request, response) => {
    const match = /^\/f\/([^/]+)\/(.+)$/.exec(new URL(request.url, 'http://127.0.0.1').pathname);
    const path = match && match[1] === TOKEN ? decodeURIComponent(match[2]) : '';
    asked.push(path);
    const file = path.startsWith('/') ? path : join(project, basename(path));
    if (path && existsSync(file)) {
      response.writeHead(200, { 'Content-Type': 'image/png' });
      response.end(readFileSync(file));
    } else {
      response.writeHead(404);
      response.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => server.close());
  return { files: `http://127.0.0.1:${server.address().port}/f/${TOKEN}`, asked };
}

async function setup(t) {
  const project = join(tempFolder(t), 'proj');
  mkdirSync(join(project, 'plots'), { recursive: true });
  writeFileSync(join(project, 'fig.png'), PNG);
  writeFileSync(join(project, 'plots', 'a b.png'), PNG);
  const shell = await startShell(t, { home: agentHome(t, project), patch: null });
  const served = await filesServer(t, project);
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'] });
  t.after(() => browser.close());
  const context = await browser.newContext({ viewport: { width: 1100, height: 760 }, locale: 'zh-CN' });
  await context.addInitScript(BRIDGE);
  for (const script of VIEW_SCRIPTS) await context.addInitScript(script);
  const navigations = [];
  await context.route(/\/__zelqa_/, (route) => {
    navigations.push(route.request().url());
    // As the view's filter refuses it: the page stays.
    return route.fulfill({ status: 204 });
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  page.on('console', (message) => { if (message.type() === 'warning') errors.push(message.text()); });
  const open = async (sessionId) => {
    await page.goto(shell.url);
    await page.evaluate((id) => localStorage.setItem('dsh.sessions.current', JSON.stringify({ sessionId: id })), sessionId);
    await page.reload();
    await page.waitForSelector('html[data-ready="true"]', WAIT);
    // As `dsh_set_context` sets it.
    await page.evaluate(({ files, project: folder }) => {
      window.__kavrel = Object.assign(window.__kavrel || {}, { files, ws: { Proj: `${folder}/` } });
    }, { files: served.files, project });
  };
  // As `dsh_set_reasoning` raises it.
  const reasoning = (detail) => page.evaluate((value) => window.dispatchEvent(new CustomEvent('zelqa-reasoning', { detail: value })), detail);
  const frame = () => new Promise((resolve) => setTimeout(resolve, 120));
  // The navigations caught so far, once there are `count`.
  const caught = async (count) => {
    for (const deadline = Date.now() + HANG_MS; navigations.length < count && Date.now() < deadline;) await frame();
    return navigations.slice();
  };
  // The attention requests so far, once there are `count`.
  const invokes = () => page.evaluate(() => JSON.parse(sessionStorage.getItem('e2e.invokes') || '[]'));
  const invoked = async (count) => {
    for (const deadline = Date.now() + HANG_MS; (await invokes()).length < count && Date.now() < deadline;) await frame();
    return invokes();
  };
  return { shell, page, project, served, navigations, errors, open, reasoning, frame, caught, invoked };
}

const rows = (page) => page.evaluate(() => [...document.querySelectorAll('.kavrel-sum')].map((row) => ({
  turn: row.dataset.turn, open: row.dataset.open, live: row.dataset.live,
  text: row.querySelector('.kavrel-sum-text').textContent, count: row.querySelector('.kavrel-sum-count').textContent,
  before: row.nextElementSibling?.dataset.chatFlowKind,
})));

const shown = (page, selector) => page.evaluate((s) => [...document.querySelectorAll(s)].map((node) => getComputedStyle(node).display !== 'none'), selector);

test('the agent page in the view', async (t) => {
  const s = await setup(t);
  const { page } = s;

  await t.test('hidden parts, folding, the final answer outside, hand-off and thumbnails', async () => {
    await s.open('folded');
    await s.reasoning({ sessionId: null, language: 'zh' });
    await page.waitForSelector('.kavrel-sum', WAIT);
    assert.deepEqual(await rows(page), [{
      turn: 'r1', open: '0', live: '0', before: 'assistant-step', count: '',
      text: '执行记录（思考记录 1 条 · 工具操作 1 次）· 点开查看过程',
    }]);
    // The middle steps fold; the closing answers stay.
    assert.deepEqual(await shown(page, '[data-kavrel-mid="1"]'), [false, false]);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('[data-kavrel-final="1"]')].map((n) => [n.dataset.chatFlowKey, n.dataset.kavrelOpen])),
      [['r1:2', '0'], ['r2:0', '0']]);
    assert.deepEqual(await shown(page, '[data-kavrel-final="1"]'), [true, true]);
    await page.click('.kavrel-sum');
    await page.waitForSelector('.kavrel-sum[data-open="1"]', WAIT);
    assert.deepEqual(await shown(page, '[data-kavrel-mid="1"]'), [true, true]);
    await s.reasoning({ sessionId: null, language: 'en' });
    await page.waitForFunction(() => document.querySelector('.kavrel-sum-text').textContent.startsWith('Execution'), null, WAIT);
    assert.equal((await rows(page))[0].text, 'Execution record (1 reasoning entries · 1 tool operations) · View details');

    // The old hand-off message stays stored but shows as a note.
    assert.deepEqual(await page.evaluate(() => {
      const item = document.querySelector('[data-zelqa-internal-handoff="1"]');
      return [item.dataset.chatFlowKind, getComputedStyle(item).display, item.previousElementSibling.className, item.previousElementSibling.textContent];
    }), ['user', 'none', 'zelqa-handoff', 'Server selected. Check available resources and continue the analysis.']);

    // Side bar, its handle and the conversation header are gone; the grid's
    // first column is nothing.
    assert.deepEqual(await page.evaluate(() => ({
      sidebar: getComputedStyle(document.querySelector('[class*="_sidebarCol"]')).visibility,
      handle: getComputedStyle(document.querySelector('[class*="_handle"][data-side="left"]')).display,
      header: getComputedStyle(document.querySelector('[class*="_header"]')).display,
      firstColumn: getComputedStyle(document.querySelector('[class*="_frame"]')).gridTemplateColumns.split(' ')[0],
    })), { sidebar: 'hidden', handle: 'none', header: 'none', firstColumn: '0px' });

    // Thumbnails under the closing answer, in the project's folder; the
    // missing file's image removes itself; the long name, the text file, the
    // block and the repeat get none.
    await page.waitForFunction(() => document.querySelectorAll('img.kavrel-fig').length === 2 &&
      [...document.querySelectorAll('img.kavrel-fig')].every((img) => img.complete && img.naturalWidth > 0), null, WAIT);
    const images = await page.evaluate(() => [...document.querySelectorAll('img.kavrel-fig')].map((img) => [img.dataset.srcKey, img.getAttribute('src'), img.loading]));
    assert.deepEqual(images, [
      [`${s.project}/fig.png`, `${s.served.files}/${encodeURIComponent(`${s.project}/fig.png`).replaceAll('%2F', '/')}`, 'lazy'],
      [`${s.project}/plots/a b.png`, `${s.served.files}/${s.project}/plots/a%20b.png`, 'lazy'],
    ]);
    assert.ok(s.served.asked.includes(`${s.project}/missing.png`));
    assert.ok(!s.served.asked.some((path) => path.endsWith('notes.txt') || path.endsWith(LONG_NAME) || path.endsWith('in-block.png')));
    await page.click('img.kavrel-fig >> nth=0');
    assert.equal(await page.getAttribute('img.kavrel-fig >> nth=0', 'data-zoom'), '1');
    await page.click('img.kavrel-fig >> nth=0');
    assert.equal(await page.getAttribute('img.kavrel-fig >> nth=0', 'data-zoom'), '0');

    // Each thumbnail gets its figure link, once, leading to the filter.
    await page.waitForFunction(() => document.querySelectorAll('a.zelqa-figure-link').length >= 2, null, WAIT);
    const links = await page.evaluate(() => [...document.querySelectorAll('a.zelqa-figure-link')].map((a) => [a.previousElementSibling.className, a.getAttribute('href'), a.textContent]));
    assert.deepEqual(links.map(([before, , text]) => [before, text]), [['kavrel-fig', '打开精修 / 插入论文拼图'], ['kavrel-fig', '打开精修 / 插入论文拼图']]);
    assert.equal(links[1][1], `${new URL(s.shell.url).origin}/__zelqa_figure?path=${encodeURIComponent(`${s.project}/plots/a b.png`)}`);
    const seen = s.navigations.length;
    await page.click('a.zelqa-figure-link >> nth=1');
    assert.equal((await s.caught(seen + 1))[seen], links[1][1]);
  });

  await t.test('a turn that still streams is live; its end shows the record; a grouped flow is left alone', async () => {
    await s.open('unfinished');
    await s.reasoning({ sessionId: null, language: 'zh' });
    // The page marks the step that streams.
    await page.evaluate(() => {
      const live = document.createElement('div');
      live.className = 'dsh_message_k3';
      live.dataset.chatFlowKind = 'assistant-step';
      live.dataset.chatFlowKey = 'u1:2';
      live.dataset.streaming = 'true';
      live.innerHTML = '<div class="dsh_markdown_k3"><p>正在写</p></div>';
      document.querySelector('[data-chat-flow]').append(live);
    });
    await page.waitForFunction(() => document.querySelector('.kavrel-sum')?.dataset.live === '1', null, WAIT);
    assert.deepEqual((await rows(page)).map(({ text, count, live }) => [text, count, live]), [['Zelqa 正在处理，请稍候…', '1 次工具操作', '1']]);
    assert.equal(await page.locator('[data-kavrel-final]').count(), 0);
    await s.reasoning({ sessionId: null, language: 'en' });
    await page.waitForFunction(() => document.querySelector('.kavrel-sum-text').textContent === 'Zelqa is working. Please wait…', null, WAIT);
    assert.equal((await rows(page))[0].count, '1 tool operations');

    // The answer ends and the turn's tail arrives.
    await page.evaluate(() => {
      const live = document.querySelector('[data-streaming="true"]');
      live.dataset.streaming = 'false';
      const tail = document.createElement('div');
      tail.dataset.chatFlowKind = 'turn-tail';
      live.after(tail);
    });
    await page.waitForFunction(() => document.querySelector('.kavrel-sum')?.dataset.live === '0', null, WAIT);
    assert.deepEqual((await rows(page)).map(({ text, count }) => [text, count]), [['Execution record (1 reasoning entries · 1 tool operations) · View details', '']]);
    assert.deepEqual(await page.evaluate(() => document.querySelector('[data-kavrel-final="1"]').dataset.chatFlowKey), 'u1:2');
    assert.deepEqual(await shown(page, '[data-kavrel-final="1"]'), [true]);

    // The interface's own grouping: no rows, nothing hidden by us.
    await page.evaluate(() => {
      const group = document.createElement('div');
      group.dataset.slot = 'conversation.chat.flow';
      document.querySelector('[data-chat-flow]').prepend(group);
    });
    await page.waitForFunction(() => document.querySelectorAll('.kavrel-sum').length === 0, null, WAIT);
    assert.equal(await page.locator('[data-chat-flow] [data-kavrel-hidden], [data-chat-flow] [data-kavrel-mid]').count(), 0);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('[data-kavrel-final="1"]')].map((n) => n.dataset.chatFlowKey)), ['u1:0', 'u1:2']);
  });

  await t.test('the billing link once, the knowledge button', async () => {
    await s.open('funds');
    await page.waitForSelector('[role="alert"] a.zelqa-billing-link', WAIT);
    await page.evaluate(() => document.body.append(document.createElement('div')));
    await s.frame();
    const billing = await page.evaluate(() => [...document.querySelectorAll('a.zelqa-billing-link')].map((a) => [a.getAttribute('href'), a.textContent]));
    assert.deepEqual(billing, [[`${new URL(s.shell.url).origin}/__zelqa_billing`, '余额不足 · 前往充值 / 订阅']]);
    const seen = s.navigations.length;
    await page.click('a.zelqa-billing-link');
    assert.equal((await s.caught(seen + 1))[seen], billing[0][0]);

    await s.reasoning({ sessionId: null, language: 'en' });
    await page.waitForFunction(() => document.querySelector('[data-zelqa-knowledge]')?.title.startsWith('Search'), null, WAIT);
    assert.equal(await page.locator('[data-composer-card] [data-zelqa-knowledge="1"]').count(), 1);
    assert.equal(await page.getAttribute('[data-zelqa-knowledge]', 'title'), 'Search knowledge in this conversation. Use @关闭知识库 to stop.');
    await s.reasoning({ sessionId: null, language: 'zh' });
    await page.waitForFunction(() => document.querySelector('[data-zelqa-knowledge]').title === '在本对话中检索知识库；发送 @关闭知识库 可停止连续检索', null, WAIT);
    await page.click('[data-zelqa-knowledge]');
    assert.equal(await page.evaluate(() => document.querySelector('[data-composer-card] [contenteditable="true"]').textContent), '@知识库 ');
    await page.keyboard.press('Control+z');
    assert.equal(await page.evaluate(() => document.querySelector('[data-composer-card] [contenteditable="true"]').textContent), '');
  });

  await t.test('the reasoning menu', async () => {
    await s.open('folded');
    const base = { sessionId: 'folded', levels: ['high', 'low'], selected: 'low', busy: false, error: null, language: 'en' };
    await s.reasoning({ ...base, sessionId: null });
    await s.frame();
    assert.equal(await page.locator('[data-zelqa-modes]').count(), 0);
    await s.reasoning(base);
    assert.equal(await page.textContent('[data-zelqa-modes]'), 'Reasoning mode · Low');
    await page.click('[data-zelqa-modes]');
    const items = () => page.evaluate(() => [...document.querySelectorAll('#zelqa-mode-menu [role="menuitemradio"]')].map((i) => [i.dataset.level, i.textContent, i.getAttribute('aria-checked')]));
    assert.deepEqual(await items(), [['low', 'LowDefault', 'true'], ['high', 'Medium', 'false']]);
    await page.hover('#zelqa-mode-menu [data-level="high"]');
    assert.equal(await page.textContent('.zelqa-mode-panel'), 'Higher thinking intensity generally uses more tokens.');
    const inside = await page.evaluate(() => [document.getElementById('zelqa-mode-menu'), document.querySelector('.zelqa-mode-panel')]
      .every((node) => { const r = node.getBoundingClientRect(); return r.left >= 12 && r.top >= 12 && r.right <= innerWidth - 12 && r.bottom <= innerHeight - 12; }));
    assert.ok(inside, 'menu and panel inside the window');
    // Keys: down from the last wraps to the first; End; Escape closes.
    await page.focus('#zelqa-mode-menu [data-level="high"]');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.level), 'low');
    await page.keyboard.press('End');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.level), 'high');
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#zelqa-mode-menu').count(), 0);
    await page.focus('[data-zelqa-modes]');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.level), 'low');
    // The level already chosen only closes the menu.
    const before = s.navigations.length;
    await page.keyboard.press('Enter');
    assert.equal(await page.locator('#zelqa-mode-menu').count(), 0);
    await s.frame();
    assert.equal(s.navigations.length, before);
    // Another level goes to the filter and waits for the next state.
    await page.click('[data-zelqa-modes]');
    await page.click('#zelqa-mode-menu [data-level="high"]');
    assert.deepEqual((await s.caught(before + 1)).slice(before), [`${new URL(s.shell.url).origin}/__zelqa_mode?session=folded&effort=high`]);
    assert.equal(await page.isDisabled('[data-zelqa-modes]'), true);
    await s.reasoning({ ...base, selected: 'high' });
    assert.equal(await page.isDisabled('[data-zelqa-modes]'), false);
    assert.equal(await page.textContent('[data-zelqa-modes]'), 'Reasoning mode · Medium');
    // A pointer press outside closes the menu.
    await page.click('[data-zelqa-modes]');
    await page.mouse.click(5, 700);
    assert.equal(await page.locator('#zelqa-mode-menu').count(), 0);
    // Without levels but with an error: unavailable, the error in the panel.
    await s.reasoning({ ...base, levels: [], selected: null, error: '模型不支持', language: 'zh' });
    assert.equal(await page.textContent('[data-zelqa-modes]'), '推理模式 · 暂不可用');
    await page.click('[data-zelqa-modes]');
    assert.equal(await page.locator('#zelqa-mode-menu [role="menuitemradio"]').count(), 0);
    assert.equal(await page.textContent('.zelqa-mode-panel'), '模型不支持');
    await page.keyboard.press('Escape');
    await page.mouse.click(5, 700);
  });

  await t.test('the suggested next prompt', async () => {
    await s.open('folded');
    const prompts = [];
    page.on('request', (request) => { if (request.url().includes('/api/session/prompt')) prompts.push(request.url()); });
    const ghost = () => page.evaluate(() => {
      const overlay = document.getElementById('zelqa-next-prompt');
      const editor = document.querySelector('[data-composer-card] [contenteditable="true"]');
      return overlay ? [overlay.textContent, editor.dataset.zelqaGhostActive, getComputedStyle(document.querySelector('[data-composer-placeholder]')).visibility] : null;
    });
    const suggest = (revision, prompt, language = 'en') => s.reasoning({ sessionId: 'folded', levels: [], language, suggestion: { sessionId: 'folded', revision, prompt } });
    const settle = async () => { await s.frame(); await s.frame(); };

    for (const [name, prompt] of [['121 characters', '问'.repeat(121)], ['a line break', 'one\ntwo'], ['markup', 'a <b>'], ['blank', '   ']]) {
      await suggest(`bad-${name}`, prompt);
      await settle();
      assert.equal(await ghost(), null, name);
    }
    await suggest('r1', '问'.repeat(120), 'zh');
    await page.waitForSelector('#zelqa-next-prompt', WAIT);
    assert.deepEqual(await ghost(), [`${'问'.repeat(120)}  Tab 采用 · Esc 隐藏`, 'true', 'hidden']);
    assert.deepEqual(await page.evaluate(() => { const o = getComputedStyle(document.getElementById('zelqa-next-prompt')); return [o.pointerEvents, o.opacity]; }), ['none', '0.43']);

    // Escape hides it until the revision changes.
    await suggest('r2', 'Plot the QC metrics');
    await page.waitForFunction(() => document.getElementById('zelqa-next-prompt')?.textContent.startsWith('Plot'), null, WAIT);
    await page.click('[data-composer-card] [contenteditable="true"]');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#zelqa-next-prompt', { ...WAIT, state: 'detached' });
    assert.equal(await ghost(), null);
    await suggest('r2', 'Plot the QC metrics');
    await settle();
    assert.equal(await ghost(), null);
    await suggest('r3', 'Plot the QC metrics');
    await page.waitForSelector('#zelqa-next-prompt', WAIT);
    assert.deepEqual(await ghost(), ['Plot the QC metrics  Tab to use · Esc to dismiss', 'true', 'hidden']);

    // Tab puts it into the editor; nothing is sent.
    await page.focus('[data-composer-card] [contenteditable="true"]');
    await page.keyboard.press('Tab');
    await page.waitForSelector('#zelqa-next-prompt', { ...WAIT, state: 'detached' });
    assert.equal(await page.evaluate(() => document.querySelector('[data-composer-card] [contenteditable="true"]').textContent), 'Plot the QC metrics');
    assert.equal(await ghost(), null);
    assert.deepEqual(prompts, []);
    // Another conversation's suggestion never shows.
    await page.evaluate(() => { document.querySelector('[data-composer-card] [contenteditable="true"]').textContent = ''; });
    await s.reasoning({ sessionId: 'other', suggestion: { sessionId: 'folded', revision: 'r9', prompt: 'x' } });
    await settle();
    assert.equal(await ghost(), null);
  });

  await t.test('approvals ask for attention while any waits', async () => {
    await s.open('folded');
    await page.evaluate(() => sessionStorage.removeItem('e2e.invokes'));
    await page.evaluate(() => {
      window.__settle = {};
      const waiting = (name) => new Promise((resolve, reject) => { window.__settle[name] = { resolve, reject }; });
      window.__first = waiting('first');
      window.__second = waiting('second');
      window.__zelqaApprovalRequested(window.__first);
      window.__zelqaApprovalRequested(window.__second);
      window.__zelqaApprovalRequested(window.__first);
    });
    assert.equal((await s.invoked(2)).length, 2);
    await page.evaluate(() => window.__settle.first.resolve(true));
    await s.frame();
    assert.equal((await s.invoked(0)).length, 2);
    await page.evaluate(() => window.__settle.second.reject(new Error('denied')));
    await s.invoked(3);
    await s.frame();
    const critical = ['plugin:window|request_user_attention', { label: 'main', value: { type: 'Critical' } }];
    const end = ['plugin:window|request_user_attention', { label: 'main', value: null }];
    assert.deepEqual(await s.invoked(0), [critical, critical, end]);

    // Leaving the page with one waiting ends the request at once.
    await page.evaluate(() => sessionStorage.removeItem('e2e.invokes'));
    await page.evaluate(() => window.__zelqaApprovalRequested(new Promise(() => {})));
    await s.invoked(1);
    await page.reload();
    await page.waitForSelector('html[data-ready="true"]', WAIT);
    assert.deepEqual(await s.invoked(2), [critical, end]);
  });

  await t.test('opening a conversation', async () => {
    await s.open('folded');
    // The script calls for a reload, if at all, before it returns; the
    // reload's navigation may come at any time after: where one is expected
    // it is waited for, else a frame's time shows one that came regardless.
    const openIn = async (id, reloads) => {
      await page.evaluate(() => { window.__samePage = true; });
      const navigated = reloads
        ? page.waitForEvent('framenavigated', { predicate: (frame) => frame === page.mainFrame(), timeout: HANG_MS }).catch(() => {})
        : s.frame();
      await page.evaluate(`(${OPEN_CHAT_SESSION})(${JSON.stringify(id)})`).catch(() => {});
      await navigated;
      await page.waitForSelector('html[data-ready="true"]', WAIT);
      return {
        reloaded: !(await page.evaluate(() => window.__samePage === true)),
        stored: await page.evaluate(() => localStorage.getItem('dsh.sessions.current')),
      };
    };
    assert.deepEqual(await openIn('folded', false), { reloaded: false, stored: '{"sessionId":"folded"}' });
    assert.deepEqual(await openIn('funds', true), { reloaded: true, stored: '{"sessionId":"funds"}' });
    assert.equal(await page.getAttribute('[aria-current="true"][data-session-id]', 'data-session-id'), 'funds');
    await page.evaluate(() => localStorage.setItem('dsh.sessions.current', JSON.stringify({ subagentAddress: { childSessionId: 'child' }, sessionId: 'folded' })));
    assert.equal((await openIn('child', false)).reloaded, false);
    await page.evaluate(() => localStorage.setItem('dsh.sessions.current', '{not json'));
    assert.deepEqual(await openIn('folded', true), { reloaded: true, stored: '{"sessionId":"folded"}' });
    // A selection that cannot be stored is not worth a reload: the page would
    // read the old one again, and be asked again after that load.
    await page.evaluate(() => {
      window.__setItem = Storage.prototype.setItem;
      Storage.prototype.setItem = () => { throw new DOMException('full', 'QuotaExceededError'); };
    });
    assert.deepEqual(await openIn('funds', false), { reloaded: false, stored: '{"sessionId":"folded"}' });
    await page.evaluate(() => { Storage.prototype.setItem = window.__setItem; });
  });

  await t.test('the composer takes the keyboard when asked, also on the page that loads next and only there', async () => {
    await s.open('folded');
    const EDITOR = '[data-composer-card] [contenteditable="true"]';
    const focused = () => page.evaluate((selector) => document.activeElement === document.querySelector(selector), EDITOR);
    const settled = async () => {
      for (const deadline = Date.now() + HANG_MS; !(await focused()) && Date.now() < deadline;) await s.frame();
      return focused();
    };
    const blur = () => page.evaluate(() => document.activeElement?.blur());
    const focus = (id) => page.evaluate(`(${FOCUS_COMPOSER})(${JSON.stringify(id)})`);
    const kept = () => page.evaluate(() => sessionStorage.getItem('zelqa.composer.focus'));
    // The page that loads next, as the view's load hook finds it, once the
    // page has `loaded`; `later` moves the page's clock on by that much first.
    const nextLoad = async (loaded, later = 0) => {
      await loaded;
      await page.waitForSelector('html[data-ready="true"]', WAIT);
      await blur();
      if (later) await page.evaluate((ms) => { const now = Date.now; Date.now = () => now() + ms; }, later);
      await focus(null);
    };
    const navigation = () => page.waitForEvent('framenavigated', { predicate: (frame) => frame === page.mainFrame(), timeout: HANG_MS });

    await blur();
    // Loaded without a wish: the page keeps its own focus.
    await focus(null);
    assert.equal(await focused(), false);
    // Asked for the conversation shown: at once, and nothing is kept.
    await focus('folded');
    assert.equal(await settled(), true);
    assert.equal(await kept(), null);
    await blur();

    // Asked while the page opens another conversation: the page that shows
    // it takes the keyboard, however late it comes; the loads after it do not.
    // (One after the other, as the desktop asks: both on the leaving page.)
    let loaded = navigation();
    await page.evaluate(`(${OPEN_CHAT_SESSION})("funds"); (${FOCUS_COMPOSER})("funds")`).catch(() => {});
    await nextLoad(loaded, 3600e3);
    assert.equal(await settled(), true);
    assert.equal(await kept(), null);
    loaded = navigation();
    await page.reload();
    await nextLoad(loaded);
    await s.frame();
    assert.equal(await focused(), false);

    // A page that loads showing another conversation leaves the wish to the
    // one it is sent to; a conversation opened instead makes it stale.
    await page.evaluate(() => sessionStorage.setItem('zelqa.composer.focus', JSON.stringify({ sessionId: 'unfinished' })));
    loaded = navigation();
    await page.reload();
    await nextLoad(loaded);
    await s.frame();
    assert.equal(await focused(), false);
    assert.equal(await kept(), '{"sessionId":"unfinished"}');
    await page.evaluate(`(${OPEN_CHAT_SESSION})("funds")`);
    assert.equal(await kept(), null);

    // An editor not yet editable is waited for; a key the user presses
    // first ends the wait.
    const editable = (yes) => page.evaluate(({ selector, on }) => {
      const editor = document.querySelector(selector);
      if (on) editor.removeAttribute('aria-disabled'); else editor.setAttribute('aria-disabled', 'true');
    }, { selector: EDITOR, on: yes });
    await editable(false);
    await focus('funds');
    await s.frame();
    assert.equal(await focused(), false);
    await editable(true);
    assert.equal(await settled(), true);
    await blur();
    await editable(false);
    await focus('funds');
    await page.keyboard.press('Shift');
    await editable(true);
    await s.frame();
    assert.equal(await focused(), false);
  });

  assert.deepEqual(s.errors, []);
});
