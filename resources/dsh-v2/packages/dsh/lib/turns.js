// Turns: a prompt's answer from the company model, streamed into the
// conversation's log and the page, with the tool calls the model asks for.
// Each tool call waits for the user's choice in the page; a denied call does
// not run and the model learns that it was denied. The account guard checks
// the account before each turn; the recovery plug-in keeps the turns that
// could not finish.
import { randomUUID } from 'node:crypto';
import { DEFAULT_MODEL, PROVIDER_ID } from './model_provider.js';
import { shapedToolCall } from './mcp_tools.js';
import { fail } from './rpc_error.js';

// Model rounds of one turn (each answer with tool calls starts another). A
// turn that follows a long analysis asks for its state many times; the limit
// only ends a model that never stops calling tools.
const ROUND_LIMIT = 200;
const DENIED = 'The user denied this tool call; it did not run.';
const UNGUARDED = '无法确认登录状态，请重试或重新打开软件。';

function promptText(content) {
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return '';
  return content.map((part) => (typeof part === 'string' ? part : typeof part?.text === 'string' ? part.text : '')).join('');
}

// The conversation as chat messages: prompts, whole answers, and each tool
// call with its result (a call without a result, cut off by an interruption,
// is left out). An answer's calls are the ones recorded after it and before
// the next answer: a continued turn keeps its request id and counts its steps
// from 0 again, so the step alone would also give it the calls of the run
// that was cut off.
export function historyMessages(records) {
  const results = new Map();
  for (const record of records) if (record.type === 'tool-result') results.set(record.key, record);
  const messages = [];
  for (const [at, record] of records.entries()) {
    if (record.type === 'prompt') messages.push({ role: 'user', content: promptText(record.content) });
    if (record.type !== 'assistant' || record.partial) continue;
    const calls = [];
    for (let next = at + 1; next < records.length && records[next].type !== 'assistant'; next++) {
      const other = records[next];
      if (other.type === 'tool-call' && other.requestId === record.requestId && other.step === record.step
        && results.has(other.key)) calls.push(other);
    }
    const message = { role: 'assistant', content: record.text === '' && calls.length > 0 ? null : record.text };
    if (calls.length > 0) {
      message.tool_calls = calls.map((call) => ({ id: call.callId, type: 'function', function: { name: call.name, arguments: call.arguments } }));
    }
    messages.push(message);
    for (const call of calls) messages.push({ role: 'tool', tool_call_id: call.callId, content: results.get(call.key).content });
  }
  return messages;
}

function parsedArguments(text) {
  try {
    const value = JSON.parse(text === '' ? '{}' : text);
    return typeof value === 'object' && value !== null && !Array.isArray(value) ? value : {};
  } catch {
    return {};
  }
}

export class TurnRunner {
  constructor({ store, provider, tools, persona, host, publish, log }) {
    this.store = store;
    this.provider = provider;
    this.tools = tools;
    this.persona = persona;
    this.host = host; // accountCheck, recovery, runningSessions, workflowGuard
    this.publish = publish;
    this.log = log;
    this.running = new Map(); // sessionId -> turn
    this.approvals = new Map(); // key -> { sessionId, key, name, arguments, resolve }
  }

  get enabled() {
    return this.provider !== undefined;
  }

  async #check() {
    if (typeof this.host.accountCheck !== 'function') return { ok: false, message: UNGUARDED };
    return this.host.accountCheck();
  }

  // "session/prompt": stores the prompt and starts its turn once the account
  // check has passed. Without a configured model the prompt is only stored.
  async prompt(request) {
    const session = this.store.session(request.sessionId);
    if (!session) fail('unknown conversation');
    // A repeated request (a caller that lost the answer) starts nothing new.
    if (!this.enabled || (typeof request.requestId === 'string' && session.requestIds.has(request.requestId))) {
      return this.#stored(request);
    }
    if (this.running.has(session.sessionId)) fail('a turn is still running in this conversation');
    // A turn is recorded from its start, so it waits for the recovery's store.
    const [check] = await Promise.all([this.#check(), this.host.recovery?.ready]);
    if (!check.ok) fail(check.message);
    const answer = this.#stored(request);
    if (answer.fresh) this.#start(session, answer.requestId, check.accountRef, undefined, []);
    return answer;
  }

  // Stores the prompt; the workflow guard records each new one as the user's
  // latest word in the conversation.
  #stored(request) {
    const answer = this.store.prompt(request);
    if (answer.fresh) this.host.workflowGuard?.prompted(answer.sessionId, promptText(request.content));
    return answer;
  }

  // The recovery plug-in's "continue": runs the interrupted turn again from
  // the stored conversation, with what the desktop found of its tool calls.
  async continueTurn(item, verifiedTools) {
    const session = this.store.session(item.sessionId);
    if (!this.enabled || !session) return;
    // Kept as it was, for a later try.
    const check = this.running.has(session.sessionId) ? { ok: false } : await this.#check();
    if (!check.ok || check.accountRef !== item.accountRef || this.running.has(session.sessionId)) {
      this.host.recovery?.stopped(item.id, item.cause, item.tools);
      return;
    }
    const prompts = this.store.readRecords(session).filter((record) => record.type === 'prompt');
    const requestId = prompts.at(-1)?.requestId ?? randomUUID();
    const notes = verifiedTools.filter((tool) => typeof tool?.name === 'string')
      .map((tool) => `${tool.name}: ${tool.state ?? 'unknown'}${tool.summary ? ` (${tool.summary})` : ''}`);
    const note = notes.length > 0 ? [`Tool calls of the interrupted turn, as checked since:\n${notes.join('\n')}`] : [];
    this.#start(session, requestId, item.accountRef, item.id, note);
  }

  #start(session, requestId, accountRef, recoveryId, notes) {
    const turn = {
      sessionId: session.sessionId,
      requestId,
      controller: new AbortController(),
      tools: [],
      live: null,
      recoveryId: recoveryId ?? this.host.recovery?.begin({ accountRef, sessionId: session.sessionId, projectId: session.workspaceId }),
    };
    this.running.set(session.sessionId, turn);
    this.host.runningSessions.add(session.sessionId);
    this.publish({ type: 'running', sessionId: session.sessionId, running: true });
    turn.done = this.#run(session, turn, notes)
      .catch((error) => {
        this.log(`[turns] ${session.sessionId}: ${error.stack ?? error}`);
        this.#end(session, turn, 'error', { error: String(error.message ?? error) });
      });
  }

  #model(session) {
    return session.model?.provider === PROVIDER_ID && typeof session.model.model === 'string' ? session.model.model : DEFAULT_MODEL;
  }

  async #run(session, turn, notes) {
    const { signal } = turn.controller;
    await this.tools.ready;
    // A conversation bound to a fixed workflow carries it in every round.
    const guarded = [...(this.host.workflowGuard?.notes(session.sessionId, turn.requestId) ?? []), ...notes];
    for (let step = 0; step < ROUND_LIMIT; step++) {
      const messages = [
        ...(this.persona ? [{ role: 'system', content: this.persona }] : []),
        ...guarded.map((content) => ({ role: 'system', content })),
        ...historyMessages(this.store.readRecords(session)),
      ];
      turn.live = { requestId: turn.requestId, step, text: '' };
      let answer;
      try {
        answer = await this.provider.stream({ model: this.#model(session), messages, tools: this.tools.definitions() }, (text) => {
          turn.live.text += text;
          this.publish({ type: 'delta', sessionId: session.sessionId, requestId: turn.requestId, step, text });
        }, signal);
      } catch (error) {
        this.#stopped(session, turn, error);
        return;
      }
      turn.live = null;
      const calls = answer.toolCalls.map((call) => ({ ...call, key: `tool-${randomUUID()}` }));
      this.store.appendRecord(session, { type: 'assistant', requestId: turn.requestId, step, text: answer.text });
      if (calls.length === 0) {
        this.#end(session, turn, 'done');
        return;
      }
      for (const call of calls) {
        const shaped = shapedToolCall({
          name: call.name, callId: call.id, args: parsedArguments(call.arguments), sessionId: session.sessionId, callKey: call.key,
        });
        this.store.appendRecord(session, {
          type: 'tool-call', requestId: turn.requestId, step, key: call.key, callId: call.id, name: call.name, arguments: call.arguments,
        });
        // Kept before the call can reach its server, so that a shell killed
        // while it runs still leaves the call for the desktop's recovery.
        turn.tools.push(shaped.entry);
        if (turn.recoveryId !== undefined) this.host.recovery?.calling(turn.recoveryId, turn.tools);
        const approved = await this.#approval(session, call, signal);
        if (signal.aborted) {
          this.#stopped(session, turn, undefined);
          return;
        }
        const outcome = approved ? await this.tools.call(call.name, shaped.arguments, signal) : { ok: false, text: DENIED };
        if (signal.aborted) {
          this.#stopped(session, turn, undefined);
          return;
        }
        this.store.appendRecord(session, {
          type: 'tool-result', requestId: turn.requestId, key: call.key, state: approved ? (outcome.ok ? 'done' : 'error') : 'denied', content: outcome.text,
        });
      }
    }
    this.#end(session, turn, 'error', { error: 'the model kept calling tools; the turn was stopped' });
  }

  #approval(session, call, signal) {
    return new Promise((resolve) => {
      const waiting = { sessionId: session.sessionId, key: call.key, name: call.name, arguments: call.arguments, resolve };
      this.approvals.set(call.key, waiting);
      this.publish({ type: 'approval', sessionId: session.sessionId, key: call.key, name: call.name, arguments: call.arguments });
      signal.addEventListener('abort', () => resolve(false), { once: true });
    }).finally(() => {
      this.approvals.delete(call.key);
      this.publish({ type: 'approval-settled', sessionId: session.sessionId, key: call.key });
    });
  }

  // The user's choice for a waiting tool call.
  approve(request) {
    const waiting = typeof request.key === 'string' ? this.approvals.get(request.key) : undefined;
    if (!waiting || waiting.sessionId !== request.sessionId) fail('no such approval is waiting');
    if (typeof request.approved !== 'boolean') fail('approved must be true or false');
    waiting.resolve(request.approved);
    return { key: waiting.key, approved: request.approved };
  }

  // A turn that ended before its answer: for want of funds, with its stream
  // broken, stopped by a pause, or refused.
  #stopped(session, turn, error) {
    const partial = turn.live?.text ?? '';
    if (partial !== '') {
      this.store.appendRecord(session, { type: 'assistant', requestId: turn.requestId, step: turn.live.step, text: partial, partial: true });
    }
    turn.live = null;
    if (turn.controller.signal.aborted) {
      this.#end(session, turn, 'paused', {}, 'interrupted_stream');
    } else if (error?.kind === 'balance') {
      this.#end(session, turn, 'awaiting_funds', { error: error.message, code: error.code }, 'awaiting_funds');
    } else if (error?.kind === 'interrupted') {
      this.#end(session, turn, 'interrupted', { error: error.message }, 'interrupted_stream');
    } else {
      this.#end(session, turn, 'error', { error: error?.message ?? 'the turn failed', code: error?.code });
    }
  }

  // `cause` keeps the turn for the desktop's recovery; without one its
  // record goes. The recovery's record is settled before the turn's end is
  // written, so whoever sees the end finds it.
  #end(session, turn, status, details = {}, cause = undefined) {
    if (this.running.get(session.sessionId) !== turn) return;
    if (turn.recoveryId !== undefined) {
      if (cause) this.host.recovery?.stopped(turn.recoveryId, cause, turn.tools);
      else this.host.recovery?.finished(turn.recoveryId);
    }
    this.store.appendRecord(session, { type: 'turn-end', requestId: turn.requestId, status, ...details });
    this.running.delete(session.sessionId);
    this.host.runningSessions.delete(session.sessionId);
    this.publish({ type: 'running', sessionId: session.sessionId, running: false });
  }

  // "authPause": stops every running turn and waits until each is saved.
  async pauseAll() {
    const turns = [...this.running.values()];
    for (const turn of turns) turn.controller.abort();
    await Promise.all(turns.map((turn) => turn.done));
    return turns.length;
  }

  // The shell is ending: the running turns are kept as interrupted, at once.
  abandonAll() {
    for (const turn of this.running.values()) {
      if (turn.recoveryId !== undefined) this.host.recovery?.stopped(turn.recoveryId, 'interrupted_stream', turn.tools);
    }
    this.running.clear();
  }

  // What the page needs to show a conversation as it is now.
  snapshot(request) {
    const session = this.store.session(request.sessionId);
    if (!session) fail('unknown conversation');
    const turn = this.running.get(session.sessionId);
    return {
      sessionId: session.sessionId,
      records: this.store.readRecords(session),
      running: turn !== undefined,
      live: turn?.live ?? null,
      approvals: [...this.approvals.values()].filter((each) => each.sessionId === session.sessionId).map((each) => each.key),
    };
  }
}
