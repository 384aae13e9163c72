// Workflow guard plug-in. In the folder that ZELQA_WORKFLOW_GUARD_DIR names
// ("workflow-bindings" of the agent home) it
// - keeps "ready.json" ({schema: 1, at, selectionContext: true}), renewed
//   every few seconds while the shell runs: the desktop binds a conversation
//   to a workflow only while the beat is at most 20 s old;
// - writes "intent-<conversation id>.json" for each message the user sends,
//   saying whether that message asks for a run: the desktop lets the agent
//   confirm or resume a workflow run only on the user's latest word;
// - reads the binding record "<conversation id>.json" that the desktop
//   creates once per conversation, and gives every turn of a bound
//   conversation its workflow and the user's choices.
import { closeSync, constants, fstatSync, openSync, readSync } from 'node:fs';
import { join } from 'node:path';

const BEAT_MS = 5000;
const CONVERSATION_ID = /^[A-Za-z0-9_-]{1,128}$/;
const RECORD_LIMIT = 1024 * 1024;
// A message that asks for a run names the act; one that forbids it does not
// ask.
const RUN_WORDS = [/开始|执行|运行|提交|跑/, /\b(run|start|execute|submit|launch)\b/i];
const HOLD_WORDS = [/(不要|别|勿|暂不|先不|不)\s*(开始|执行|运行|提交|跑)/, /\b(don't|do not|never|not)\s+(run|start|execute|submit|launch)\b/i];

export function asksForRun(text) {
  if (HOLD_WORDS.some((words) => words.test(text))) return false;
  return RUN_WORDS.some((words) => words.test(text));
}

// The file's JSON, read without following a link, or undefined.
function readRecord(file) {
  let fd;
  try {
    fd = openSync(file, constants.O_RDONLY | constants.O_NOFOLLOW | constants.O_NONBLOCK);
    const info = fstatSync(fd);
    if (!info.isFile() || info.size > RECORD_LIMIT) return undefined;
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
      host.writeFileAtomic(join(folder, 'ready.json'), JSON.stringify({ schema: 1, at: Date.now(), selectionContext: true }), { flush: false });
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
      try {
        host.writeFileAtomic(join(folder, `intent-${sessionId}.json`), JSON.stringify(record));
      } catch (error) {
        host.log(`[workflow-guard] the instruction of ${sessionId} was not recorded: ${error.message}`);
      }
    },
    // The system notes of a turn of the conversation.
    notes(sessionId) {
      const binding = bindingOf(folder, sessionId);
      return binding ? [bindingNote(binding)] : [];
    },
  };
}
