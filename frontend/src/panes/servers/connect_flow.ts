// How the pane brings a server into use, kept apart from the markup so its
// order can be tested on its own: save, find the saved record, probe its host
// key, have the user confirm a key that is new or changed, read the list again
// and trust the key, test the sign-in, and select the server for the agent
// when the user asked for that.
import { failureText } from '../../bridge/native';
import { sshHosts } from '../../bridge/servers';
import type { Host, ProbeAnswer } from '../../bridge/servers';
import { draftFromForm, findSaved, sameEndpoint } from './draft';
import type { ServerForm } from './draft';
import { serverCalls } from './requests';

export interface FlowCalls {
  list: () => Promise<Host[]>;
  save: typeof sshHosts.save;
  trust: (id: string, hostKey: string, fingerprint: string) => Promise<Host[]>;
  select: (id: string, selected: boolean) => Promise<Host[]>;
  test: (id: string, probe: boolean) => Promise<ProbeAnswer>;
  forget: (id: string) => void;
}

export const nativeFlowCalls: FlowCalls = {
  list: sshHosts.list,
  save: sshHosts.save,
  trust: sshHosts.trust,
  select: sshHosts.select,
  test: serverCalls.test,
  forget: serverCalls.forget,
};

export type FlowStep = 'saving' | 'probing' | 'confirming' | 'trusting' | 'testing' | 'selecting';

// A key the user is asked to confirm: `previous` is the fingerprint confirmed
// before, when there was one.
export interface KeyToConfirm {
  host: Host;
  hostKey: string;
  fingerprint: string;
  previous: string | null;
}

export interface FlowHooks {
  step: (step: FlowStep, host?: Host) => void;
  // Every list a command answered, for the pane to show.
  list: (hosts: Host[]) => void;
  // Resolves true when the user trusts the key.
  confirm: (key: KeyToConfirm) => Promise<boolean>;
}

// The pane's own problems, as opposed to the native side's texts.
export type FlowProblem = 'notFound' | 'noFingerprint' | 'changed' | 'removed';

export type FlowResult =
  | { kind: 'done'; host: Host; selected: boolean }
  | { kind: 'cancelled'; host: Host }
  | { kind: 'problem'; problem: FlowProblem }
  // The save itself was refused: nothing changed.
  | { kind: 'unsaved'; text: string }
  | { kind: 'failed'; text: string; host?: Host };

class Stop {
  constructor(readonly result: FlowResult) {}
}

// Servers whose sign-in passed in this page's life: switching one of them on
// for the agent needs no new test. Also the servers whose last connection
// check (the probe or the sign-in) failed, with the text it failed with: such
// a server is not shown as confirmed until a check passes again.
export class TestedServers {
  private readonly ids = new Set<string>();
  private readonly failures = new Map<string, string>();
  add(id: string): void {
    this.ids.add(id);
    this.failures.delete(id);
  }
  has(id: string): boolean {
    return this.ids.has(id);
  }
  fail(id: string, text: string): void {
    this.ids.delete(id);
    this.failures.set(id, text);
  }
  failure(id: string): string | undefined {
    return this.failures.get(id);
  }
  delete(id: string): void {
    this.ids.delete(id);
    this.failures.delete(id);
  }
}

export const testedServers = new TestedServers();

async function attempt<T>(run: () => Promise<T>, host?: Host): Promise<T> {
  try {
    return await run();
  } catch (reason) {
    throw new Stop({ kind: 'failed', text: failureText(reason), ...(host ? { host } : {}) });
  }
}

// A connection check (the probe or the sign-in), whose failure the server keeps.
async function check<T>(run: () => Promise<T>, host: Host, tested: TestedServers): Promise<T> {
  try {
    return await attempt(run, host);
  } catch (reason) {
    if (reason instanceof Stop && reason.result.kind === 'failed') tested.fail(host.id, reason.result.text);
    throw reason;
  }
}

async function settle(run: () => Promise<FlowResult>): Promise<FlowResult> {
  try {
    return await run();
  } catch (reason) {
    if (reason instanceof Stop) return reason.result;
    return { kind: 'failed', text: failureText(reason) };
  }
}

// Probe, confirm, trust, test and (when asked) select one server.
export function connectServer(
  host: Host,
  select: boolean,
  hooks: FlowHooks,
  calls: FlowCalls = nativeFlowCalls,
  tested: TestedServers = testedServers,
): Promise<FlowResult> {
  return settle(async () => {
    let current = host;
    hooks.step('probing', current);
    const probe = await check(() => calls.test(current.id, true), current, tested);
    const hostKey = probe.hostKey;
    const fingerprint = probe.fingerprint;
    if (typeof hostKey !== 'string' || typeof fingerprint !== 'string' || hostKey === '' || fingerprint === '') {
      return { kind: 'problem', problem: 'noFingerprint' };
    }
    if (hostKey !== current.hostKey) {
      hooks.step('confirming', current);
      const trusted = await hooks.confirm({ host: current, hostKey, fingerprint, previous: current.fingerprint });
      if (!trusted) return { kind: 'cancelled', host: current };
      hooks.step('trusting', current);
      // The user confirmed what the probe saw: the server must still be the
      // one that was probed.
      const fresh = await attempt(() => calls.list(), current);
      hooks.list(fresh);
      const now = fresh.find((entry) => entry.id === current.id);
      if (!now || !sameEndpoint(now, current)) return { kind: 'problem', problem: 'changed' };
      const answer = await attempt(() => calls.trust(current.id, hostKey, fingerprint), current);
      hooks.list(answer);
      calls.forget(current.id);
      const stored = answer.find((entry) => entry.id === current.id);
      if (!stored) return { kind: 'problem', problem: 'removed' };
      current = stored;
    }
    hooks.step('testing', current);
    await check(() => calls.test(current.id, false), current, tested);
    tested.add(current.id);
    if (!select) return { kind: 'done', host: current, selected: current.selected };
    return setSelected(current, true, hooks, calls);
  });
}

// Sets or clears the selection and answers the server as it then stands.
async function setSelected(host: Host, on: boolean, hooks: FlowHooks, calls: FlowCalls): Promise<FlowResult> {
  hooks.step('selecting', host);
  const answer = await attempt(() => calls.select(host.id, on), host);
  hooks.list(answer);
  const changed = answer.find((entry) => entry.id === host.id) ?? host;
  return { kind: 'done', host: changed, selected: changed.selected };
}

// Saves the editor's form, finds the saved record and brings it into use.
export function saveServer(
  form: ServerForm,
  before: Host[],
  hooks: FlowHooks,
  calls: FlowCalls = nativeFlowCalls,
  tested: TestedServers = testedServers,
): Promise<FlowResult> {
  return settle(async () => {
    hooks.step('saving');
    let answer: Host[];
    try {
      answer = await calls.save(draftFromForm(form));
    } catch (reason) {
      return { kind: 'unsaved', text: failureText(reason) };
    }
    hooks.list(answer);
    const saved = findSaved(answer, before, form.id);
    if (!saved) return { kind: 'problem', problem: 'notFound' };
    // New credentials or a new address: the old test and answers no longer hold.
    tested.delete(saved.id);
    calls.forget(saved.id);
    return connectServer(saved, form.allowAgent, hooks, calls, tested);
  });
}

// The agent switch: off at once; on at once for a server with a key that
// passed its test in this session, otherwise through the whole check first.
export function switchAgent(
  host: Host,
  on: boolean,
  hooks: FlowHooks,
  calls: FlowCalls = nativeFlowCalls,
  tested: TestedServers = testedServers,
): Promise<FlowResult> {
  if (on && (host.hostKey === null || !tested.has(host.id))) return connectServer(host, true, hooks, calls, tested);
  return settle(() => setSelected(host, on, hooks, calls));
}
