// The agent's literature search: the program's "--chat-knowledge" mode, run
// once per call with the question on its standard input, in the signed-in
// account's folder (KAVREL_HOME). The mode prints one JSON line and exits 0
// whatever the outcome; the line says which.
import { spawn } from 'node:child_process';

export const LITERATURE_SEARCH = 'literature_search';
// The mode reads at most this much; its own answer is one line.
const REPLY_LIMIT = 16 * 1024 * 1024;

const DEFINITION = {
  type: 'function',
  function: {
    name: LITERATURE_SEARCH,
    description: "Searches the user's literature knowledge service for an answer to a question, with its sources.",
    parameters: {
      type: 'object',
      properties: {
        question: { type: 'string', description: 'The question, 1 to 8000 characters.' },
        sessionId: { type: 'string', description: 'A question-answering session to ask in (optional).' },
      },
      required: ['question'],
    },
  },
};

// The tool, when the shell knows the program and the account folder; else none.
export function literatureSearchTools(env) {
  const executable = env.ZELQA_AUTH_EXECUTABLE ?? '';
  const home = env.KAVREL_HOME ?? '';
  if (executable === '' || home === '') return [];
  return [{ name: LITERATURE_SEARCH, definition: DEFINITION, call: (args, signal) => search({ executable, home, env }, args, signal) }];
}

function search({ executable, home, env }, args, signal) {
  const request = {};
  // Only the members the mode reads; the model's other keys stay out.
  if (typeof args?.question === 'string') request.question = args.question;
  if (typeof args?.sessionId === 'string') request.sessionId = args.sessionId;
  return new Promise((resolve) => {
    let child;
    try {
      child = spawn(executable, ['--chat-knowledge'], {
        env: { PATH: env.PATH ?? '', HOME: env.HOME ?? '', LANG: env.LANG ?? '', DBUS_SESSION_BUS_ADDRESS: env.DBUS_SESSION_BUS_ADDRESS ?? '', XDG_RUNTIME_DIR: env.XDG_RUNTIME_DIR ?? '', KAVREL_HOME: home },
        stdio: ['pipe', 'pipe', 'ignore'],
        signal,
      });
    } catch (error) {
      resolve({ ok: false, text: `literature search failed: ${error.message}` });
      return;
    }
    const chunks = [];
    let size = 0;
    child.stdout.on('data', (chunk) => {
      size += chunk.length;
      if (size > REPLY_LIMIT) child.kill('SIGKILL');
      else chunks.push(chunk);
    });
    // A mode that ended before reading its input must not end the shell.
    child.stdin.on('error', () => {});
    child.stdin.end(JSON.stringify(request));
    child.on('error', (error) => {
      resolve({ ok: false, text: signal?.aborted ? 'literature search stopped' : `literature search failed: ${error.message}` });
    });
    child.on('close', () => {
      if (signal?.aborted) return resolve({ ok: false, text: 'literature search stopped' });
      if (size > REPLY_LIMIT) return resolve({ ok: false, text: 'literature search failed: the answer is too long' });
      let line;
      try {
        line = JSON.parse(Buffer.concat(chunks).toString('utf8'));
      } catch {
        return resolve({ ok: false, text: 'literature search failed: no answer' });
      }
      if (line?.ok === true) return resolve({ ok: true, text: JSON.stringify(line.result ?? null) });
      resolve({ ok: false, text: typeof line?.error === 'string' ? line.error : 'literature search failed: no answer' });
    });
  });
}
