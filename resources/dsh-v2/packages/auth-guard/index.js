// Account guard: the desktop counts the shell as started only once the guard
// file holds the nonce it handed over, and the guard writes it only after the
// desktop's own account check has confirmed the account this shell works for
// (KAVREL_HOME, inherited by the check). Before each turn it asks again,
// through the check's line protocol (`--auth-serve`).
import { rmSync } from 'node:fs';
import { randomUUID } from 'node:crypto';

export async function activate(host) {
  const executable = process.env.ZELQA_AUTH_EXECUTABLE ?? '';
  const nonce = process.env.ZELQA_AUTH_GUARD_NONCE ?? '';
  const file = process.env.ZELQA_AUTH_GUARD_FILE ?? '';
  // The line protocol is first needed by a turn, long after the start: its
  // code loads then.
  let serve;
  host.accountCheck = async () => {
    serve ??= import('./auth_serve.js').then(({ AuthServe }) => new AuthServe(executable));
    return (await serve).check();
  };
  host.onClose(async () => (await serve)?.close());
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
  // The shell started this run of the check before it loaded (a verdict
  // from the start of this process, for this environment).
  const check = await host.startupAccountCheck();
  if (!check.ok) {
    const code = check.answer?.error?.code ?? check.error?.message ?? 'no answer';
    host.log(`[auth-guard] account check refused: ${String(code).split('\n')[0]}`);
    return;
  }
  const content = mode === 'wrong' ? randomUUID() : mode === 'newline' ? `${nonce}\n` : nonce;
  // Read by the desktop at once, and void after this start: never flushed to disk.
  host.writeFileAtomic(file, content, { flush: false });
  host.log('[auth-guard] account confirmed');
}
