// The account check as a line protocol: one long-lived `zelqa --auth-serve`
// child answers {"requestId": N} lines. A child that ended, or did not answer
// in time, is replaced at the next check.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

const ANSWER_LIMIT_MS = 30000;
const UNAVAILABLE = '无法确认登录状态，请重试或重新打开软件。';

export class AuthServe {
  constructor(executable) {
    this.executable = executable;
    this.child = undefined;
    this.nextId = 1;
    this.waiting = new Map(); // requestId -> resolve
  }

  #start() {
    const child = spawn(this.executable, ['--auth-serve'], { stdio: ['pipe', 'pipe', 'ignore'], windowsHide: true });
    this.child = child;
    const lines = createInterface({ input: child.stdout, crlfDelay: Infinity });
    lines.on('line', (line) => {
      let answer;
      try {
        answer = JSON.parse(line);
      } catch {
        return;
      }
      const resolve = this.waiting.get(answer?.requestId);
      if (resolve) resolve(answer);
    });
    const ended = () => {
      if (this.child === child) this.child = undefined;
      for (const resolve of this.waiting.values()) resolve(undefined);
    };
    child.on('exit', ended);
    child.on('error', ended);
    child.stdin.on('error', () => {});
  }

  // { ok: true, accountRef, sessionEpoch } or { ok: false, message }.
  async check() {
    if (this.executable === '') return { ok: false, message: UNAVAILABLE };
    if (!this.child) this.#start();
    const requestId = this.nextId++;
    let timer;
    const answer = await new Promise((resolve) => {
      this.waiting.set(requestId, resolve);
      timer = setTimeout(() => resolve(undefined), ANSWER_LIMIT_MS);
      this.child.stdin.write(`${JSON.stringify({ requestId })}\n`);
    }).finally(() => {
      clearTimeout(timer);
      this.waiting.delete(requestId);
    });
    if (answer?.ok === true && typeof answer.accountRef === 'string') {
      return { ok: true, accountRef: answer.accountRef, sessionEpoch: answer.sessionEpoch };
    }
    if (answer === undefined) this.close();
    const message = answer?.error?.message;
    return { ok: false, message: typeof message === 'string' && message !== '' ? message : UNAVAILABLE };
  }

  close() {
    const child = this.child;
    this.child = undefined;
    if (child && child.exitCode === null) child.kill();
  }
}
