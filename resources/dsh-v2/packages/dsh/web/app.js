// The shell's page: projects and conversations, the open conversation as a
// flat flow of items (prompts, answers, tool calls, turn ends), the waiting
// tool calls' approvals and the composer. It speaks the shell's RPC and
// follows its event stream; the selected conversation is kept under
// "dsh.sessions.current".
import { renderMarkdown } from './markdown.js';
import { presentText } from './native_texts.js';

const CURRENT_KEY = 'dsh.sessions.current';
const language = (document.documentElement.lang || navigator.language || 'en').toLowerCase();
const zh = language.startsWith('zh');

const TEXTS = {
  newChat: ['新建对话', 'New conversation'],
  projects: ['项目', 'Projects'],
  other: ['其他对话', 'Other conversations'],
  untitled: ['未命名对话', 'Untitled conversation'],
  noProject: ['未归入项目', 'No project'],
  placeholder: ['输入问题，Enter 发送，Shift+Enter 换行', 'Ask anything. Enter sends, Shift+Enter adds a line'],
  send: ['发送', 'Send'],
  running: ['正在回答…', 'Answering…'],
  emptyTitle: ['开始新的分析', 'Start a new analysis'],
  emptyText: ['描述你的数据和问题，助手会一步步完成分析。', 'Describe your data and question; the assistant works through it step by step.'],
  allow: ['允许', 'Allow'],
  deny: ['拒绝', 'Deny'],
  waiting: ['等待你的确认', 'Waiting for your approval'],
  approvalText: ['助手想调用这个工具。', 'The assistant wants to call this tool.'],
  stateRunning: ['运行中', 'Running'],
  stateDone: ['已完成', 'Done'],
  stateDenied: ['已拒绝', 'Denied'],
  stateError: ['出错', 'Failed'],
  stateInterrupted: ['已中断', 'Interrupted'],
  arguments: ['参数', 'Arguments'],
  result: ['结果', 'Result'],
  tailDone: ['回答完成', 'Answer complete'],
  tailPaused: ['已暂停并保存', 'Paused and saved'],
  tailInterrupted: ['回答中断，可稍后继续', 'The answer broke off; it can be continued later'],
  tailFunds: ['余额不足，回答已暂停', 'Paused for want of funds'],
  tailError: ['回答失败', 'The answer failed'],
  interrupted: ['回答中断：', 'The answer broke off: '],
  persona: ['系统提示', 'System prompt'],
  hint: ['助手的回答可能有误，请核对关键结果。', 'Answers can be wrong; check the results that matter.'],
};
const t = (key) => TEXTS[key][zh ? 0 : 1];

// The colour scheme: the settings' theme, or the system's while it says so.
function followTheme() {
  const root = document.documentElement;
  const system = matchMedia('(prefers-color-scheme: dark)');
  const apply = () => {
    const theme = root.dataset.theme;
    root.dataset.scheme = theme === 'dark' || theme === 'light' ? theme : system.matches ? 'dark' : 'light';
  };
  apply();
  system.addEventListener('change', apply);
}
followTheme();

function h(tag, attributes = {}, children = []) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (value === undefined || value === null || value === false) continue;
    if (name === 'class') node.className = value;
    else if (name.startsWith('on')) node.addEventListener(name.slice(2), value);
    else node.setAttribute(name, value === true ? '' : String(value));
  }
  for (const child of [].concat(children)) if (child !== undefined && child !== null) node.append(child);
  return node;
}

async function rpc(method, request = {}) {
  const response = await fetch(`/api/${method}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ type: 'client-request', rpcId: crypto.randomUUID(), method, payload: { args: { request } } }),
  });
  const body = await response.json().catch(() => ({}));
  if (body.result?.ok === true) return body.result.value;
  throw new Error(body.result?.error ?? `HTTP ${response.status}`);
}

const state = {
  sessions: [],
  workspaces: [],
  archived: new Set(),
  currentId: null,
  records: [],
  live: null, // { requestId, step, text }
  running: new Set(),
  approvals: new Map(), // key -> { sessionId, resolve }
  notice: null, // a refusal of the composer's last prompt
};

// The conversation that local storage names.
function storedSelection() {
  try {
    const value = JSON.parse(localStorage.getItem(CURRENT_KEY) ?? 'null');
    return value?.subagentAddress?.childSessionId ?? value?.sessionId ?? null;
  } catch {
    return null;
  }
}

function storeSelection(sessionId) {
  try {
    localStorage.setItem(CURRENT_KEY, JSON.stringify({ sessionId }));
  } catch {
    // storage refused: the choice lasts for this page only
  }
}

// Each waiting tool call hands the page's host a promise that settles with
// the user's choice.
function approvalWaiting(sessionId, key) {
  if (state.approvals.has(key)) return;
  let resolve;
  const promise = new Promise((done) => { resolve = done; });
  state.approvals.set(key, { sessionId, resolve });
  try {
    window.__zelqaApprovalRequested?.(promise);
  } catch {
    // the host's hook is its own affair
  }
}

function approvalSettled(key, approved) {
  const waiting = state.approvals.get(key);
  if (!waiting) return;
  state.approvals.delete(key);
  waiting.resolve(approved ?? null);
}

// Layout
const ui = {};

function buildLayout() {
  ui.nav = h('nav', { class: 'dsh-nav', 'aria-label': t('projects') });
  ui.sidebar = h('aside', { class: 'dsh_sidebarCol_k3' }, [
    h('div', { class: 'dsh-brand' }, [h('span', { class: 'dsh-brand-mark' }), h('span', {}, 'Zelqa')]),
    h('button', { class: 'dsh-new', type: 'button', onclick: () => newConversation() }, `＋ ${t('newChat')}`),
    ui.nav,
    h('div', { class: 'dsh_handle_k3', 'data-side': 'left' }),
  ]);
  ui.crumbCurrent = h('span', { class: 'dsh_crumbCurrent_k3' });
  ui.title = h('span', { class: 'dsh_title_k3' });
  ui.status = h('span', { class: 'dsh-status', hidden: true }, t('running'));
  ui.header = h('header', { class: 'dsh_header_k3' }, [
    h('div', { class: 'dsh_crumbs_k3' }, [h('span', {}, t('projects')), h('span', { class: 'dsh-sep' }, '›'), ui.crumbCurrent]),
    ui.title,
    ui.status,
  ]);
  ui.column = h('div', { class: 'dsh_column_k3', 'data-chat-flow': '' });
  ui.scroll = h('div', { class: 'dsh-scroll' }, ui.column);

  ui.editor = h('div', {
    class: 'dsh-editor',
    contenteditable: 'true',
    role: 'textbox',
    'aria-multiline': 'true',
    'aria-label': t('placeholder'),
    'data-phase': 'plain',
    oninput: () => updateComposer(),
    onkeydown: (event) => {
      if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) {
        event.preventDefault();
        send();
      }
    },
  });
  ui.placeholder = h('div', { class: 'dsh-placeholder', 'data-composer-placeholder': '' }, t('placeholder'));
  ui.send = h('button', { class: 'dsh-send', type: 'button', title: t('send'), 'aria-label': t('send'), onclick: () => send() }, '↑');
  ui.model = h('span', { class: 'dsh-model' });
  ui.card = h('div', { class: 'dsh_composer_k3', 'data-composer-card': '', 'data-zelqa-chat-running': 'false' }, [
    h('div', { class: 'dsh-editor-box' }, [ui.editor, ui.placeholder]),
    h('div', { class: 'dsh-toolbar dsh_composer_tools' }, [ui.model, ui.send]),
  ]);
  ui.main = h('section', { class: 'dsh_main_k3' }, [
    ui.header,
    ui.scroll,
    h('div', { class: 'dsh-composer-wrap' }, [ui.card, h('div', { class: 'dsh-hint' }, t('hint'))]),
  ]);
  document.getElementById('dsh-root').append(h('div', { class: 'dsh_frame_k3' }, [ui.sidebar, ui.main]));
}

function editorText() {
  return ui.editor.innerText.replace(/\u200b/g, '').replace(/\n$/, '');
}

function updateComposer() {
  const running = state.running.has(state.currentId);
  ui.placeholder.hidden = editorText() !== '';
  ui.card.dataset.zelqaChatRunning = String(running);
  ui.send.disabled = running || editorText().trim() === '';
  ui.status.hidden = !running;
}

function timeText(iso) {
  const date = new Date(iso);
  return Number.isNaN(date.getTime()) ? '' : date.toLocaleString(zh ? 'zh-CN' : 'en', { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

function sessionTitle(session) {
  return session?.projections?.values?.title || session?.preview || t('untitled');
}

function renderSidebar() {
  const groups = [];
  for (const workspace of state.workspaces) {
    groups.push([workspace.title, state.sessions.filter((session) => session.workspaceId === workspace.workspaceId)]);
  }
  const known = new Set(state.workspaces.map((workspace) => workspace.workspaceId));
  const loose = state.sessions.filter((session) => !known.has(session.workspaceId));
  if (loose.length > 0) groups.push([t('other'), loose]);
  ui.nav.replaceChildren(...groups.flatMap(([title, sessions]) => [
    h('div', { class: 'dsh-group-title', title }, title),
    ...sessions.map((session) => h('button', {
      class: 'dsh-session',
      type: 'button',
      'data-session-id': session.sessionId,
      'aria-current': session.sessionId === state.currentId ? 'true' : 'false',
      onclick: () => openConversation(session.sessionId, true),
    }, [
      state.running.has(session.sessionId) ? h('span', { class: 'dsh-running-dot' }) : null,
      sessionTitle(session),
      h('span', { class: 'dsh-session-time' }, timeText(session.updatedAt)),
    ])),
  ]));
  const session = state.sessions.find((each) => each.sessionId === state.currentId);
  const workspace = state.workspaces.find((each) => each.workspaceId === session?.workspaceId);
  ui.crumbCurrent.textContent = workspace?.title ?? t('noProject');
  ui.title.textContent = session ? sessionTitle(session) : '';
  const model = session?.projections?.values?.modelSelection?.next?.model ?? 'zelqa';
  ui.model.textContent = `Zelqa · ${model}`;
}

function promptText(content) {
  if (typeof content === 'string') return content;
  return (Array.isArray(content) ? content : []).map((part) => (typeof part?.text === 'string' ? part.text : '')).join('');
}

function flowItem(kind, key, children, attributes = {}) {
  return h('div', { class: 'dsh_message_k3', 'data-chat-flow-kind': kind, 'data-chat-flow-key': key, ...attributes }, children);
}

function markdown(text) {
  const node = h('div', { class: 'dsh_markdown_k3' });
  node.append(renderMarkdown(text));
  return node;
}

function toolState(record, result, running) {
  if (result) return result.state;
  if (state.approvals.has(record.key)) return 'waiting';
  return running ? 'running' : 'interrupted';
}

const STATE_TEXT = {
  waiting: 'waiting', running: 'stateRunning', done: 'stateDone', denied: 'stateDenied', error: 'stateError', interrupted: 'stateInterrupted',
};

function prettyArguments(text) {
  try {
    return JSON.stringify(JSON.parse(text), null, 2);
  } catch {
    return text;
  }
}

function toolItem(record, result, running) {
  const current = toolState(record, result, running);
  const match = /^mcp__(.+?)__(.+)$/.exec(record.name ?? '');
  const body = [
    h('div', { class: 'dsh-tool-head' }, [
      h('span', { class: 'dsh-tool-icon', 'aria-hidden': 'true' }, '⚙'),
      h('span', {}, match ? `${match[2]}` : record.name),
      match ? h('span', { class: 'dsh-tool-server' }, match[1]) : null,
      h('span', { class: 'dsh-tool-state' }, t(STATE_TEXT[current] ?? 'stateRunning')),
    ]),
    h('pre', { 'aria-label': t('arguments') }, prettyArguments(record.arguments ?? '')),
  ];
  if (current === 'waiting') {
    const decide = (approved) => async (event) => {
      for (const button of event.currentTarget.parentElement.querySelectorAll('button')) button.disabled = true;
      try {
        await rpc('session/approve', { sessionId: state.currentId, key: record.key, approved });
      } catch (error) {
        showNotice(error.message);
      }
    };
    body.push(h('div', { class: 'dsh-approval' }, [
      h('span', { class: 'dsh-approval-text' }, t('approvalText')),
      h('button', { class: 'dsh-button', type: 'button', 'data-approval': 'deny', onclick: decide(false) }, t('deny')),
      h('button', { class: 'dsh-button primary', type: 'button', 'data-approval': 'allow', onclick: decide(true) }, t('allow')),
    ]));
  }
  if (result) {
    body.push(h('details', {}, [h('summary', {}, t('result')), h('pre', { 'data-tool-result': '' }, result.content ?? '')]));
  }
  return flowItem('tool-call', record.key, h('div', { class: 'dsh-tool' }, body), { 'data-state': current });
}

const TAIL_TEXT = { done: 'tailDone', paused: 'tailPaused', interrupted: 'tailInterrupted', awaiting_funds: 'tailFunds', error: 'tailError' };

function renderFlow() {
  const items = [];
  const results = new Map(state.records.filter((record) => record.type === 'tool-result').map((record) => [record.key, record]));
  const running = state.running.has(state.currentId);
  for (const record of state.records) {
    if (record.type === 'prompt') {
      items.push(flowItem('user', record.requestId, promptText(record.content)));
    } else if (record.type === 'assistant') {
      if (record.text === '' && !record.partial) continue;
      items.push(flowItem('assistant-step', `${record.requestId}:${record.step}${record.partial ? ':partial' : ''}`, markdown(record.text),
        { 'data-streaming': 'false', 'data-partial': record.partial ? 'true' : undefined }));
    } else if (record.type === 'tool-call') {
      items.push(toolItem(record, results.get(record.key), running));
    } else if (record.type === 'turn-end') {
      items.push(flowItem('turn-tail', `${record.requestId}:tail:${record.at}`,
        `${t(TAIL_TEXT[record.status] ?? 'tailError')} · ${timeText(record.at)}`, { 'data-status': record.status }));
      if (record.error && record.status !== 'done' && record.status !== 'paused') {
        const error = presentText(record.error, zh);
        const text = record.status === 'interrupted' ? `${t('interrupted')}${error}` : error;
        items.push(h('div', { class: 'dsh-alert', role: 'alert', 'data-code': record.code ?? undefined }, text));
      }
    }
  }
  if (running) {
    const live = state.live;
    const key = live ? `${live.requestId}:${live.step}` : 'live';
    const content = live && live.text !== '' ? markdown(live.text)
      : h('div', { class: 'dsh-thinking', 'aria-label': t('running') }, [h('span'), h('span'), h('span')]);
    items.push(flowItem('assistant-step', key, content, { 'data-streaming': 'true', 'data-state': 'running', 'data-live': '' }));
  }
  if (state.notice) items.push(h('div', { class: 'dsh-alert', role: 'alert', 'data-notice': '' }, state.notice));
  if (items.length === 0) {
    items.push(h('div', { class: 'dsh-empty' }, [h('h1', {}, t('emptyTitle')), h('p', {}, t('emptyText'))]));
  }
  const atBottom = ui.scroll.scrollTop + ui.scroll.clientHeight >= ui.scroll.scrollHeight - 40;
  ui.column.replaceChildren(...items);
  if (atBottom) ui.scroll.scrollTop = ui.scroll.scrollHeight;
  updateComposer();
}

// Only the streaming answer changes while text arrives.
function renderLive() {
  const node = ui.column.querySelector('[data-live]');
  if (!node || !state.live) {
    renderFlow();
    return;
  }
  node.setAttribute('data-chat-flow-key', `${state.live.requestId}:${state.live.step}`);
  node.replaceChildren(markdown(state.live.text));
  ui.scroll.scrollTop = ui.scroll.scrollHeight;
}

function showNotice(text) {
  state.notice = presentText(text, zh);
  renderFlow();
}

async function refreshLists() {
  const [sessions, workspaces] = await Promise.all([rpc('session/list'), rpc('workspace/list')]);
  state.sessions = sessions.items;
  state.workspaces = workspaces.items;
  state.archived = new Set(workspaces.archivedSessionIds ?? []);
  renderSidebar();
}

async function openConversation(sessionId, chosen) {
  state.currentId = sessionId;
  state.notice = null;
  if (chosen) storeSelection(sessionId);
  renderSidebar();
  if (!sessionId) {
    state.records = [];
    state.live = null;
    renderFlow();
    return;
  }
  const snapshot = await rpc('session/messages', { sessionId });
  if (state.currentId !== sessionId) return;
  state.records = snapshot.records;
  state.live = snapshot.live;
  if (snapshot.running) state.running.add(sessionId);
  else state.running.delete(sessionId);
  for (const key of snapshot.approvals) approvalWaiting(sessionId, key);
  renderSidebar();
  renderFlow();
}

async function newConversation() {
  const current = state.sessions.find((session) => session.sessionId === state.currentId);
  const request = current?.workspaceId ? { workspaceId: current.workspaceId } : {};
  const created = await rpc('session/create', request);
  await refreshLists();
  await openConversation(created.sessionId, true);
  ui.editor.focus();
}

async function send() {
  const text = editorText().trim();
  if (text === '') return;
  // Until the page has opened its conversation a prompt has nowhere to go
  // but a new one, which is not the conversation the user sees.
  await started;
  if (state.running.has(state.currentId)) return;
  try {
    if (!state.currentId) await newConversation();
    state.notice = null;
    ui.editor.textContent = '';
    updateComposer();
    await rpc('session/prompt', {
      sessionId: state.currentId, requestId: crypto.randomUUID(), mode: 'queue', content: [{ type: 'text', text }],
    });
  } catch (error) {
    if (editorText() === '') ui.editor.textContent = text;
    showNotice(error.message);
  }
}

function onEvent(event) {
  if (event.type === 'approval') approvalWaiting(event.sessionId, event.key);
  if (event.type === 'approval-settled') approvalSettled(event.key);
  if (event.type === 'running') {
    if (event.running) state.running.add(event.sessionId);
    else state.running.delete(event.sessionId);
    if (!event.running && event.sessionId === state.currentId) state.live = null;
    refreshLists().catch(() => {});
  }
  if (event.sessionId !== state.currentId) return;
  if (event.type === 'record') {
    state.records.push(event.record);
    if (event.record.type === 'assistant') state.live = null;
    renderFlow();
  } else if (event.type === 'delta') {
    if (!state.live || state.live.requestId !== event.requestId || state.live.step !== event.step) {
      state.live = { requestId: event.requestId, step: event.step, text: '' };
    }
    state.live.text += event.text;
    renderLive();
  } else if (event.type === 'running' || event.type === 'approval' || event.type === 'approval-settled') {
    renderFlow();
  }
}

function follow() {
  const source = new EventSource('/api/events');
  let broken = false;
  source.onmessage = (message) => {
    try {
      onEvent(JSON.parse(message.data));
    } catch (error) {
      console.warn('dsh event', error);
    }
  };
  source.onerror = () => { broken = true; };
  // After a break, what was missed is read again.
  source.onopen = () => {
    if (!broken) return;
    broken = false;
    refreshLists().then(() => openConversation(state.currentId, false)).catch(() => {});
  };
}

async function start() {
  buildLayout();
  follow();
  await refreshLists();
  // The stored conversation, or else the newest; never one the user archived.
  const wanted = storedSelection();
  const open = state.sessions.filter((session) => !state.archived.has(session.sessionId));
  const chosen = open.find((session) => session.sessionId === wanted) ?? open[0];
  await openConversation(chosen?.sessionId ?? null, false);
  document.documentElement.dataset.ready = 'true';
}

window.addEventListener('pagehide', () => {
  for (const key of [...state.approvals.keys()]) approvalSettled(key, null);
});

const started = start().catch((error) => {
  document.getElementById('dsh-root').append(h('div', { class: 'dsh-alert', role: 'alert' }, presentText(error.message, zh)));
});
