// Account guard: the desktop counts the shell as started only once the guard
// file holds the nonce it handed over, and the guard writes it only after the
// desktop's own account check has confirmed the account this shell works for
// (KAVREL_HOME, inherited by the check). Before each turn it asks again,
// through the check's line protocol (`--auth-serve`).
import { execFile } from 'node:child_process';
import { AuthServe } from './auth_serve.js';
import { rmSync } from 'node:fs';
import { randomUUID } from 'node:crypto';

const CHECK_TIMEOUT_MS = 30000;

function accountCheck(executable) {
  return new Promise((resolve) => {
    execFile(executable, ['--auth-check'], { timeout: CHECK_TIMEOUT_MS, windowsHide: true }, (error, stdout) => {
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

export async function activate(host) {
  const executable = process.env.ZELQA_AUTH_EXECUTABLE ?? '';
  const nonce = process.env.ZELQA_AUTH_GUARD_NONCE ?? '';
  const file = process.env.ZELQA_AUTH_GUARD_FILE ?? '';
  const serve = new AuthServe(executable);
  host.accountCheck = () => serve.check();
  host.onClose(() => serve.close());
  if (file === '') {
    host.log('[auth-guard] no guard file named');
    return;
  }
  // An answer left by an earlier start must not stand for this one.
  rmSync(file, { force: true });
  const mode = host.switches.get('guard');
  if (mode === 'off') return;
  if (executable === '' || nonce === '') {
    host.log('[auth-guard] no account check or nonce given; the shell stays unconfirmed');
    return;
  }
  const check = await accountCheck(executable);
  if (!check.ok) {
    const code = check.answer?.error?.code ?? check.error?.message ?? 'no answer';
    host.log(`[auth-guard] account check refused: ${String(code).split('\n')[0]}`);
    return;
  }
  const content = mode === 'wrong' ? randomUUID() : mode === 'newline' ? `${nonce}\n` : nonce;
  host.writeFileAtomic(file, content);
  host.log('[auth-guard] account confirmed');
}
