// The account guard's check at start: one run of the program's
// "--auth-check", a child process that takes longer than anything else the
// shell does before it can announce itself. When the environment names the
// guard's check (the executable, the nonce and the guard file), the run
// starts as soon as this module is evaluated, the first of the shell's, so
// that it goes on while the shell loads; the guard plug-in takes its verdict
// from the host. Without those variables it starts when first asked for.
import { execFile } from 'node:child_process';

const CHECK_TIMEOUT_MS = 30000;
// The check needs none of the shell's secrets: the management tokens and the
// model's key (under the name the desktop gives it) stay out of its
// environment, as they stay out of every child's.
const WITHHELD = [
  'ZELQA_RECOVERY_MANAGEMENT_TOKEN', 'ZELQA_MEMORY_MANAGEMENT_TOKEN', 'ZELQA_COMPANY_LLM_KEY', 'KAVREL_OFFLINE_KEY',
];

// Resolves with {ok, answer, error}: ok only for exit code 0 and a first line
// whose `ok` is true.
function runCheck(executable) {
  const env = { ...process.env };
  for (const name of WITHHELD) delete env[name];
  return new Promise((resolve) => {
    execFile(executable, ['--auth-check'], { env, timeout: CHECK_TIMEOUT_MS, windowsHide: true }, (error, stdout) => {
      const line = String(stdout).split('\n')[0];
      let answer;
      try {
        answer = JSON.parse(line);
      } catch {
        answer = undefined;
      }
      resolve({ ok: !error && answer?.ok === true, answer, error });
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
