// The account guard's check at start: one run of the program's
// "--auth-check", a child process that takes longer than anything else the
// shell does before it can announce itself. When the environment names the
// guard's check (the executable, the nonce and the guard file), the run
// starts as soon as this module is evaluated, the first of the shell's, so
// that it goes on while the shell loads; the guard plug-in takes its verdict
// from the host. Without those variables it starts when first asked for.
import { spawn } from 'node:child_process';

const CHECK_TIMEOUT_MS = 30000;
// The check needs none of the shell's secrets: the management tokens and the
// model's key (under the name the desktop gives it) stay out of its
// environment, as they stay out of every child's.
const WITHHELD = [
  'ZELQA_RECOVERY_MANAGEMENT_TOKEN', 'ZELQA_MEMORY_MANAGEMENT_TOKEN', 'ZELQA_COMPANY_LLM_KEY', 'KAVREL_OFFLINE_KEY',
];

// Only the first line of the answer is read; more is not kept.
const ANSWER_BYTES = 65536;

// Resolves with {ok, answer, error}: ok only for exit code 0 and a first line
// whose `ok` is true. Standard input and error are not connected: every pipe
// set up here is time the shell's start waits for.
function runCheck(executable) {
  const env = { ...process.env };
  for (const name of WITHHELD) delete env[name];
  return new Promise((resolve) => {
    const chunks = [];
    let size = 0;
    let failure;
    let settled = false;
    let timer;
    const settle = () => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      const line = Buffer.concat(chunks).toString('utf8').split('\n')[0];
      let answer;
      try {
        answer = JSON.parse(line);
      } catch {
        answer = undefined;
      }
      resolve({ ok: failure === undefined && answer?.ok === true, answer, error: failure });
    };
    let child;
    try {
      child = spawn(executable, ['--auth-check'], { env, stdio: ['ignore', 'pipe', 'ignore'], windowsHide: true });
    } catch (error) {
      // An executable name that no program can have.
      failure = error;
      settle();
      return;
    }
    timer = setTimeout(() => {
      failure ??= new Error(`the account check gave no answer within ${CHECK_TIMEOUT_MS} ms`);
      child.kill('SIGKILL');
    }, CHECK_TIMEOUT_MS);
    child.stdout.on('data', (chunk) => {
      if (size >= ANSWER_BYTES) return;
      chunks.push(chunk);
      size += chunk.length;
    });
    // A program that cannot start ends here, with no close to wait for.
    child.on('error', (error) => {
      failure ??= error;
      if (child.pid === undefined) settle();
    });
    child.on('close', (code, signal) => {
      if (code !== 0) failure ??= new Error(signal ? `the account check ended by ${signal}` : `the account check exited with ${code}`);
      settle();
    });
  });
}

const executable = process.env.ZELQA_AUTH_EXECUTABLE ?? '';
const named = ['ZELQA_AUTH_EXECUTABLE', 'ZELQA_AUTH_GUARD_NONCE', 'ZELQA_AUTH_GUARD_FILE']
  .every((name) => (process.env[name] ?? '') !== '');
let started = named ? runCheck(executable) : undefined;

// The verdict of the start's check, for the executable the environment named.
export function startupAccountCheck() {
  started ??= runCheck(executable);
  return started;
}
