// The company model as the provider "llm-rozodezi" of the configuration: its
// base URL (the program's model bridge) and the variable that holds its key.
// A turn's request is streamed (chat completions with server-sent events) and
// marked as the agent's, so that a refusal for want of funds names the chat.
import { request as httpRequest } from 'node:http';
import { createRequire } from 'node:module';

// TLS is loaded by the first request to an https provider, not by every start.
const require = createRequire(import.meta.url);

export const PROVIDER_ID = 'llm-rozodezi';
export const DEFAULT_MODEL = 'zelqa';
const SOURCE_HEADER = 'x-zelqa-source';
const REFUSAL_LIMIT = 1024 * 1024;

// The provider's settings: the patch's entry first, else the settings file's.
export function providerConfig(config) {
  const items = Array.isArray(config.patch.value) ? config.patch.value : [];
  const fromPatch = items.find((item) => item?.id === PROVIDER_ID)?.config;
  const fromSettings = config.settings.value?.[PROVIDER_ID];
  for (const candidate of [fromPatch, fromSettings]) {
    if (typeof candidate?.baseURL === 'string' && typeof candidate?.apiKeyEnv === 'string') {
      return { baseURL: candidate.baseURL.replace(/\/+$/, ''), apiKeyEnv: candidate.apiKeyEnv };
    }
  }
  return undefined;
}

// How a request ended when it did not end well.
export class ModelError extends Error {
  constructor(kind, message, code) {
    super(message);
    this.kind = kind; // 'balance' | 'interrupted' | 'refused' | 'unreachable'
    this.code = code;
  }
}

export class ModelProvider {
  constructor({ baseURL, key }) {
    this.baseURL = baseURL;
    this.key = key;
  }

  // Streams one completion. `onText` gets each piece of text; answers
  // { text, toolCalls: [{ id, name, arguments }], finishReason } or throws a
  // ModelError.
  stream({ model, messages, tools }, onText, signal) {
    const body = JSON.stringify({ model, messages, stream: true, ...(tools.length > 0 ? { tools, tool_choice: 'auto' } : {}) });
    const url = new URL(`${this.baseURL}/chat/completions`);
    const send = url.protocol === 'https:' ? require('node:https').request : httpRequest;
    return new Promise((resolve, reject) => {
      const outgoing = send(url, {
        method: 'POST',
        signal,
        headers: {
          'Content-Type': 'application/json',
          'Content-Length': Buffer.byteLength(body),
          Accept: 'text/event-stream',
          Authorization: `Bearer ${this.key}`,
          [SOURCE_HEADER]: 'chat',
        },
      }, (response) => {
        if (response.statusCode < 200 || response.statusCode > 299) {
          refusal(response).then(reject, reject);
          return;
        }
        readEvents(response, onText).then(resolve, reject);
      });
      outgoing.on('error', (error) => {
        if (signal?.aborted) reject(new ModelError('interrupted', 'the turn was stopped'));
        else reject(new ModelError('unreachable', `the model service cannot be reached: ${error.message}`));
      });
      outgoing.end(body);
    });
  }
}

async function refusal(response) {
  const chunks = [];
  let size = 0;
  for await (const chunk of response) {
    size += chunk.length;
    if (size <= REFUSAL_LIMIT) chunks.push(chunk);
  }
  let error = {};
  try {
    error = JSON.parse(Buffer.concat(chunks).toString('utf8'))?.error ?? {};
  } catch {
    // no message of its own
  }
  const code = typeof error.code === 'string' ? error.code : `http_${response.statusCode}`;
  const message = typeof error.message === 'string' ? error.message : `the model service answered ${response.statusCode}`;
  const kind = response.statusCode === 402 || code === 'BALANCE_INSUFFICIENT' ? 'balance' : 'refused';
  return new ModelError(kind, message, code);
}

// Reads the server-sent events of a streamed completion. A stream that ends
// before its finish reason or "[DONE]" is an interrupted one.
async function readEvents(response, onText) {
  let text = '';
  let finishReason = null;
  let done = false;
  const calls = [];
  let buffer = '';
  const take = (data) => {
    if (data === '[DONE]') {
      done = true;
      return;
    }
    let chunk;
    try {
      chunk = JSON.parse(data);
    } catch {
      return;
    }
    const choice = chunk?.choices?.[0];
    if (!choice) return;
    const delta = choice.delta ?? {};
    if (typeof delta.content === 'string' && delta.content !== '') {
      text += delta.content;
      onText(delta.content);
    }
    for (const call of Array.isArray(delta.tool_calls) ? delta.tool_calls : []) {
      const index = Number.isInteger(call.index) ? call.index : calls.length;
      calls[index] ??= { id: '', name: '', arguments: '' };
      if (typeof call.id === 'string') calls[index].id = call.id;
      if (typeof call.function?.name === 'string') calls[index].name += call.function.name;
      if (typeof call.function?.arguments === 'string') calls[index].arguments += call.function.arguments;
    }
    if (typeof choice.finish_reason === 'string') finishReason = choice.finish_reason;
  };
  try {
    for await (const chunk of response) {
      buffer += chunk.toString('utf8');
      let end;
      while ((end = buffer.indexOf('\n\n')) >= 0) {
        const event = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        const data = event.split('\n').filter((line) => line.startsWith('data:')).map((line) => line.slice(5).trimStart()).join('\n');
        if (data !== '') take(data);
      }
    }
  } catch {
    // reported below as an interrupted stream
  }
  if (!done && finishReason === null) throw new ModelError('interrupted', 'the answer broke off', 'interrupted_stream');
  return { text, toolCalls: calls.filter(Boolean).map((call, i) => ({ ...call, id: call.id || `call_${i}` })), finishReason };
}
