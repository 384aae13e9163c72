// The workflow guard plug-in in the installed shell: its heartbeat in the
// folder the desktop names, the instruction record of each message the user
// sends, and its reading of the desktop's binding records.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { call, OWN_PLUGINS, patchText, PLUGIN, startWithCookie, tempFolder } from './support.mjs';
import { HANG_MS, TEST_LIMIT as LIMIT } from '../testing/limits.mjs';

const { activate, asksForRun, bindingOf, handoffOf } = await import(pathToFileURL(PLUGIN('workflow-guard')).href);
const WITH_GUARD = patchText([...OWN_PLUGINS, ['zelqa-workflow-guard', PLUGIN('workflow-guard')]]);

function readJson(file) {
  try {
    return JSON.parse(readFileSync(file, 'utf8'));
  } catch {
    return undefined;
  }
}

async function until(what, test) {
  const deadline = Date.now() + HANG_MS;
  for (;;) {
    const value = test();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`${what} did not happen`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

async function guardedShell(t) {
  const root = tempFolder(t);
  const folder = join(root, 'dsh-home', 'workflow-bindings');
  const shell = await startWithCookie(t, {
    home: join(root, 'dsh-home'),
    patch: WITH_GUARD,
    env: { ZELQA_WORKFLOW_GUARD_DIR: folder },
  });
  return { shell, folder };
}

// The heartbeat is there once the shell has announced itself, in the form the
// desktop requires (an integer schema 1, a whole-millisecond time that is not
// in the future, selections and research tasks accepted), and it is renewed
// while the shell runs.
test('the heartbeat is kept while the shell runs', LIMIT, async (t) => {
  const { folder } = await guardedShell(t);
  const ready = join(folder, 'ready.json');
  const first = await until('the first beat', () => readJson(ready));
  assert.deepEqual(Object.keys(first).sort(), ['at', 'researchContext', 'schema', 'selectionContext']);
  assert.equal(first.schema, 1);
  assert.equal(first.selectionContext, true);
  assert.equal(first.researchContext, true);
  assert.ok(Number.isInteger(first.at) && first.at <= Date.now());
  assert.match(readFileSync(ready, 'utf8'), /"schema":1[,}]/);
  const next = await until('a renewed beat', () => {
    const beat = readJson(ready);
    return beat && beat.at > first.at ? beat : undefined;
  });
  // Well inside the desktop's 20-second bound.
  assert.ok(next.at - first.at < 20_000, `beats ${next.at - first.at} ms apart`);
});

// Without the folder's variable the guard stays off and the shell still
// starts: the desktop then refuses workflow conversations.
test('without its folder the guard keeps no heartbeat', LIMIT, async (t) => {
  const root = tempFolder(t);
  const shell = await startWithCookie(t, { home: join(root, 'dsh-home'), patch: WITH_GUARD, env: { ZELQA_WORKFLOW_GUARD_DIR: undefined } });
  assert.match(shell.stdout.toString('utf8'), /\[workflow-guard\] ZELQA_WORKFLOW_GUARD_DIR is not set/);
  assert.equal(existsSync(join(root, 'dsh-home', 'workflow-bindings')), false);
});

// Each message the user sends replaces the conversation's instruction record:
// it asks for a run only when the message asks for one and does not hold it
// back.
test('each message is recorded as the user\'s latest instruction', LIMIT, async (t) => {
  const { shell, folder } = await guardedShell(t);
  const { sessionId } = await call(shell, 'session/create', {});
  const file = join(folder, `intent-${sessionId}.json`);
  const messages = [
    ['请开始运行这个流程', true],
    ['这个结果是什么意思？', false],
    ['先不要运行，等我确认', false],
    ['Please run the selected steps now', true],
    ["Don't run it yet", false],
  ];
  for (const [text, run] of messages) {
    await call(shell, 'session/prompt', { sessionId, content: [{ type: 'text', text }] });
    assert.deepEqual(readJson(file), { schema: 1, source: 'user', sessionId, executionRequested: run, text }, text);
  }
  // A repeated request (a caller that lost the answer) is no new message.
  await call(shell, 'session/prompt', { sessionId, requestId: 'r-1', content: [{ type: 'text', text: '开始运行' }] });
  await call(shell, 'session/prompt', { sessionId, requestId: 'r-1', content: [{ type: 'text', text: '解释一下' }] });
  assert.equal(readJson(file).text, '开始运行');
});

// A message whose record cannot be written leaves no earlier instruction in
// force: the earlier "run" would otherwise speak for a later "wait".
test('an instruction that was not recorded leaves none in force', async (t) => {
  const folder = tempFolder(t);
  const session = 'session-unwritten';
  const record = join(folder, `intent-${session}.json`);
  let refuse = false;
  const logged = [];
  const host = {
    log: (line) => logged.push(line),
    onClose: () => {},
    writeFileAtomic: (file, text) => {
      if (refuse && file === record) throw new Error('No space left on device');
      writeFileSync(file, text);
    },
  };
  const saved = process.env.ZELQA_WORKFLOW_GUARD_DIR;
  process.env.ZELQA_WORKFLOW_GUARD_DIR = folder;
  t.after(() => {
    if (saved === undefined) delete process.env.ZELQA_WORKFLOW_GUARD_DIR;
    else process.env.ZELQA_WORKFLOW_GUARD_DIR = saved;
  });
  await activate(host);
  host.workflowGuard.prompted(session, '运行吧');
  assert.equal(readJson(record)?.executionRequested, true);
  refuse = true;
  host.workflowGuard.prompted(session, '等我看完计划再运行');
  assert.equal(existsSync(record), false);
  assert.ok(logged.some((line) => line.includes('was not recorded: No space left on device')), logged.join('\n'));
});

// Only a plain request to run now asks for a run: the agent confirms and
// resumes runs on it in the user's name. A negation, a delay, a condition, a
// question, a doubt or any word the rule does not know is no.
test('only a plain request to run now asks for a run', () => {
  const runNow = [
    '运行吧', '开始执行', '开始分析', '提交任务', '请开始运行这个流程', '现在就运行', '马上提交', '好的，开始吧',
    '可以，运行吧', '确认运行', '继续运行', '把选中的步骤提交', '跑一下', '立即执行这个计划', '  运行吧！ ',
    'Run it now', 'Go ahead and submit it', 'Please run the selected steps now', 'start', 'Yes, run it.',
    'OK, start the analysis', 'Let\u2019s run it!', 'Resume the job', 'Execute the plan right away', 'RUN IT NOW',
  ];
  const notNow = [
    // Held back, put off or made to wait for something.
    '没有我的确认前不能运行', '暂时不需要执行', '不用提交，只做检查', '等我看完计划再运行', '先看看结果，不用执行',
    '先不要运行，等我确认', '不运行', '别提交', '稍后执行', '明天再跑', '确认无误后再提交', '运行前先检查数据',
    '先运行第一步看看', 'Please wait before you run it', "Show me the plan first, then I'll decide",
    'I will start it myself later', "Don't run it yet", 'Do not run it', 'Never submit without asking me',
    'Run it later', 'Not now', 'Let me run it myself', 'Start the run when the cluster is free',
    // Conditions, questions and doubt.
    '如果数据没问题就运行', 'Run it if the data looks fine', 'Run it after I check the plan', '运行结果怎么样？',
    '要运行吗', '运行吗', '可以运行吗？', 'How long would this plan take to run?', 'Run it?', 'Should I run it now',
    'Can you run it', '运行…', 'Run it... actually, wait', 'Maybe run it tomorrow', '应该可以运行了吧',
    // Other words than a request, and a yes to nothing in particular.
    '这个结果是什么意思？', '看看日志', '执行结果在哪里', '已经提交了', '运行了', 'restart the view', 'run it — step one only',
    '好的', 'ok', '', '   ',
  ];
  // Every phrasing judged wrongly, named at once.
  const wrong = {
    takenForNo: runNow.filter((text) => asksForRun(text) !== true),
    takenForRun: notNow.filter((text) => asksForRun(text) !== false),
  };
  assert.deepEqual(wrong, { takenForNo: [], takenForRun: [] });
});

// The binding record is read as the desktop writes it; a record of another
// conversation, of another schema, a link in its place or a malformed id
// bind nothing.
test('binding records', (t) => {
  const folder = join(tempFolder(t), 'workflow-bindings');
  mkdirSync(folder, { recursive: true });
  const record = { schema: 1, selection: { workflow: 'rnaseq', steps: [] }, sessionId: 's-1', version: '20261015.2', workflow: 'rnaseq' };
  writeFileSync(join(folder, 's-1.json'), JSON.stringify(record));
  assert.deepEqual(bindingOf(folder, 's-1'), record);
  writeFileSync(join(folder, 's-2.json'), JSON.stringify(record));
  writeFileSync(join(folder, 's-3.json'), JSON.stringify({ ...record, sessionId: 's-3', schema: 2 }));
  symlinkSync(join(folder, 's-1.json'), join(folder, 's-4.json'));
  for (const id of ['s-2', 's-3', 's-4', 's-5', '../workflow-bindings/s-1']) assert.equal(bindingOf(folder, id), undefined, id);
});

// A research hand-off record is found by conversation and request id as the
// desktop writes it; one of another conversation, request or schema, a link
// in its place or a malformed id gives no task.
test('research hand-off records', (t) => {
  const folder = join(tempFolder(t), 'workflow-bindings');
  const requestId = '3f1d2c4b-5a69-4e7d-8c0b-1a2b3c4d5e6f';
  const other = '00000000-0000-4000-8000-000000000000';
  const conversation = join(folder, 'research-handoffs', 's-1');
  mkdirSync(conversation, { recursive: true });
  const record = { context: '# Task\nSteps', ownerId: 'u-1', project: '/p', requestId, schema: 1, sessionId: 's-1', summary: '请继续执行：A' };
  writeFileSync(join(conversation, `${requestId}.json`), JSON.stringify(record));
  assert.deepEqual(handoffOf(folder, 's-1', requestId), record);
  writeFileSync(join(conversation, `${other}.json`), JSON.stringify({ ...record, schema: 2, requestId: other }));
  mkdirSync(join(folder, 'research-handoffs', 's-2'));
  writeFileSync(join(folder, 'elsewhere.json'), JSON.stringify({ ...record, sessionId: 's-2' }));
  symlinkSync(join(folder, 'elsewhere.json'), join(folder, 'research-handoffs', 's-2', `${requestId}.json`));
  for (const [session, id] of [['s-1', other], ['s-2', requestId], ['s-1', requestId.toUpperCase()], ['..', requestId], ['s-1', undefined]]) {
    assert.equal(handoffOf(folder, session, id), undefined, `${session} ${id}`);
  }
});
