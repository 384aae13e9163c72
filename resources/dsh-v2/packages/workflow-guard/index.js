// Workflow guard plug-in. In the folder that ZELQA_WORKFLOW_GUARD_DIR names
// ("workflow-bindings" of the agent home) it
// - keeps "ready.json" ({schema: 1, at, selectionContext: true,
//   researchContext: true}), renewed every few seconds while the shell runs:
//   the desktop binds a conversation to a workflow, or hands it a research
//   task, only while the beat is at most 20 s old;
// - writes "intent-<conversation id>.json" for each message the user sends,
//   saying whether that message asks for a run: the desktop lets the agent
//   confirm or resume a workflow run only on the user's latest word;
// - reads the binding record "<conversation id>.json" that the desktop
//   creates once per conversation, and gives every turn of a bound
//   conversation its workflow and the user's choices;
// - reads the research hand-off record
//   "research-handoffs/<conversation id>/<request id>.json" that the desktop
//   keeps for a task it posts, and gives the turn of that prompt the task's
//   whole text (the prompt itself carries only its one-line summary).
import { closeSync, constants, fstatSync, openSync, readSync, rmSync } from 'node:fs';
import { join } from 'node:path';

const BEAT_MS = 5000;
const CONVERSATION_ID = /^[A-Za-z0-9_-]{1,128}$/;
const RECORD_LIMIT = 1024 * 1024;
const HANDOFF_LIMIT = 2 * 1024 * 1024;
const REQUEST_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

// Whether a message plainly asks for a run now. Its "yes" lets the agent
// confirm and resume runs in the user's name, so it fails safe: every word
// must come from the short lists below (a run verb, what is run, "now",
// "please", a plain yes) and one of them must be a run verb. Whatever else
// a message holds (a negation, a delay, a condition, a question, a doubt, or
// just a word not listed) makes it no, and the agent has to ask.
const RUN_VERBS_ZH = ['运行', '执行', '开始', '提交', '启动', '开跑', '跑'];
const PLAIN_WORDS_ZH = [
  '请', '麻烦', '帮我', '给我', '替我', '你', '我要', '现在', '马上', '立即', '立刻', '立马', '赶紧', '赶快',
  '直接', '就', '那就', '那', '确认', '确定', '继续', '恢复', '正式', '把', '这个', '那个', '这些', '这', '它',
  '此', '该', '流程', '任务', '计划', '分析', '作业', '步骤', '全部', '所有', '选中的', '所选的', '选好的',
  '一下', '起来', '吧', '啊', '呀',
];
const RUN_VERBS_EN = ['run', 'start', 'execute', 'submit', 'launch', 'begin', 'resume'];
const PLAIN_WORDS_EN = [
  'please', 'now', 'go', 'ahead', 'and', 'just', 'right', 'away', 'immediately', "let's", 'it', 'this', 'that',
  'the', 'these', 'all', 'plan', 'job', 'task', 'workflow', 'pipeline', 'analysis', 'step', 'steps', 'selected',
  'chosen', 'running',
];
// A plain yes, only as a part of its own ("好，运行吧"): inside a phrase
// these characters say other things.
const ASSENT = ['好', '好的', '可以', '行', '嗯', '对', '是的', 'ok', 'okay', 'yes', 'yeah', 'yep', 'sure', 'alright'];
const ZH_WORDS = new Map([...PLAIN_WORDS_ZH.map((word) => [word, false]), ...RUN_VERBS_ZH.map((word) => [word, true])]);
const EN_WORDS = new Map([...PLAIN_WORDS_EN.map((word) => [word, false]), ...RUN_VERBS_EN.map((word) => [word, true])]);
const LONGEST_ZH = Math.max(...[...ZH_WORDS.keys()].map((word) => word.length));

// The words of one part of a Chinese message, read from the left, each the
// longest listed one there; undefined where no listed word fits.
function chineseWords(part) {
  const words = [];
  for (let at = 0; at < part.length;) {
    let length = Math.min(LONGEST_ZH, part.length - at);
    while (length > 0 && !ZH_WORDS.has(part.slice(at, at + length))) length -= 1;
    if (length === 0) return undefined;
    words.push(part.slice(at, at + length));
    at += length;
  }
  return words;
}

export function asksForRun(text) {
  if (typeof text !== 'string') return false;
  const plain = text.normalize('NFKC').toLowerCase().replace(/[\u2018\u2019`]/g, "'").trim();
  // A question, or a trailing off ("运行…", "run it..."), is no request.
  if (/[?]|\.\.|\u2026/.test(plain)) return false;
  const parts = plain.split(/[\s,、;.。!]+/).filter((part) => part !== '');
  let verb = false;
  for (const part of parts) {
    if (ASSENT.includes(part)) continue;
    const words = /^[a-z']+$/.test(part) ? (EN_WORDS.has(part) ? [part] : undefined) : chineseWords(part);
    if (words === undefined) return false;
    verb ||= words.some((word) => (EN_WORDS.get(word) ?? ZH_WORDS.get(word)) === true);
  }
  return verb;
}

// The file's JSON, read without following a link, or undefined.
function readRecord(file, limit = RECORD_LIMIT) {
  let fd;
  try {
    fd = openSync(file, constants.O_RDONLY | constants.O_NOFOLLOW | constants.O_NONBLOCK);
    const info = fstatSync(fd);
    if (!info.isFile() || info.size > limit) return undefined;
    const bytes = Buffer.alloc(info.size);
    let read = 0;
    while (read < bytes.length) {
      const n = readSync(fd, bytes, read, bytes.length - read, read);
      if (n === 0) break;
      read += n;
    }
    return JSON.parse(bytes.subarray(0, read).toString('utf8'));
  } catch {
    return undefined;
  } finally {
    if (fd !== undefined) closeSync(fd);
  }
}

// The binding of the conversation as the desktop wrote it, or undefined.
export function bindingOf(folder, sessionId) {
  if (!CONVERSATION_ID.test(sessionId)) return undefined;
  const record = readRecord(join(folder, `${sessionId}.json`));
  if (record?.schema !== 1 || record.sessionId !== sessionId || typeof record.workflow !== 'string') return undefined;
  return record;
}

// The research task the desktop handed to the conversation under the
// prompt's request id, or undefined.
export function handoffOf(folder, sessionId, requestId) {
  if (!CONVERSATION_ID.test(sessionId) || typeof requestId !== 'string' || !REQUEST_ID.test(requestId)) return undefined;
  const record = readRecord(join(folder, 'research-handoffs', sessionId, `${requestId}.json`), HANDOFF_LIMIT);
  if (record?.schema !== 1 || record.sessionId !== sessionId || record.requestId !== requestId) return undefined;
  if (typeof record.context !== 'string' || typeof record.summary !== 'string') return undefined;
  return record;
}

function handoffNote(record) {
  return `The user handed this research task to the conversation ("${record.summary}"). Its full text:\n${record.context}`;
}

function bindingNote(binding) {
  const lines = [
    `This conversation is bound to the fixed workflow "${binding.workflow}" (catalogue version ${binding.version}).`,
    'Use only this workflow for formal analysis here; never replace it with another workflow or ad-hoc scripts.',
  ];
  if (binding.selection !== undefined) lines.push(`The user's choices on the workflows page: ${JSON.stringify(binding.selection)}`);
  return lines.join('\n');
}

export async function activate(host) {
  const folder = process.env.ZELQA_WORKFLOW_GUARD_DIR;
  if (!folder) {
    host.log('[workflow-guard] ZELQA_WORKFLOW_GUARD_DIR is not set: no workflow conversation can start');
    return;
  }
  // Only proves that this process runs: it need not outlive a crash.
  const beat = () => {
    try {
      host.writeFileAtomic(join(folder, 'ready.json'), JSON.stringify({ schema: 1, at: Date.now(), selectionContext: true, researchContext: true }), { flush: false });
    } catch (error) {
      host.log(`[workflow-guard] the heartbeat was not written: ${error.message}`);
    }
  };
  beat();
  const timer = setInterval(beat, BEAT_MS);
  timer.unref();
  host.onClose(() => clearInterval(timer));

  host.workflowGuard = {
    // A user's message: the conversation's instruction record now speaks for it.
    prompted(sessionId, text) {
      if (!CONVERSATION_ID.test(sessionId)) return;
      const record = { schema: 1, source: 'user', sessionId, executionRequested: asksForRun(text), text };
      const file = join(folder, `intent-${sessionId}.json`);
      try {
        host.writeFileAtomic(file, JSON.stringify(record));
      } catch (error) {
        host.log(`[workflow-guard] the instruction of ${sessionId} was not recorded: ${error.message}`);
        // An earlier instruction must not speak for this message: with no
        // record the agent has no instruction to run and asks.
        try {
          rmSync(file, { force: true });
        } catch (removal) {
          host.log(`[workflow-guard] the earlier instruction of ${sessionId} was not removed: ${removal.message}`);
        }
      }
    },
    // The system notes of a turn of the conversation, started by the prompt
    // of `requestId`.
    notes(sessionId, requestId) {
      const binding = bindingOf(folder, sessionId);
      const handoff = handoffOf(folder, sessionId, requestId);
      return [...(binding ? [bindingNote(binding)] : []), ...(handoff ? [handoffNote(handoff)] : [])];
    },
  };
}
