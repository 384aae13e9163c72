// The conversation the model is given: a turn that was cut off and continued
// keeps its request id and counts its steps from 0 again; each answer must
// carry only the calls made after it, and a call cut off without a result is
// left out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { MODULES } from './support.mjs';

const { historyMessages } = await import(join(MODULES, '@rozodezi-ai', 'dsh', 'lib', 'turns.js'));

const prompt = (requestId, text) => ({ type: 'prompt', requestId, content: [{ type: 'text', text }] });
const said = (requestId, step, text, extra = {}) => ({ type: 'assistant', requestId, step, text, ...extra });
const call = (requestId, step, key, name) => ({ type: 'tool-call', requestId, step, key, callId: `id-${key}`, name, arguments: '{}' });
const result = (key, content) => ({ type: 'tool-result', key, state: 'done', content });
const asked = (text, key, name) => ({ role: 'assistant', content: text, tool_calls: [{ id: `id-${key}`, type: 'function', function: { name, arguments: '{}' } }] });
const answered = (key, content) => ({ role: 'tool', tool_call_id: `id-${key}`, content });

test('a continued turn gives each answer only its own calls', () => {
  const records = [
    prompt('r1', 'analyse'),
    // The first run: two calls, the second cut off by the interruption.
    said('r1', 0, 'placement'), call('r1', 0, 'a', 'server_placement'), result('a', 'batch'),
    said('r1', 1, 'plans'), call('r1', 1, 'b', 'workflow_plans'),
    // The continued run, steps counted from 0 again; a stream cut off in
    // its turn left a partial answer.
    said('r1', 0, 'plans'), call('r1', 0, 'c', 'workflow_plans'), result('c', 'ready'),
    said('r1', 1, 'half', { partial: true }),
    said('r1', 1, 'please confirm'),
    { type: 'turn-end', requestId: 'r1', status: 'done' },
    prompt('r2', 'confirmed'),
    said('r2', 0, 'status'), call('r2', 0, 'd', 'workflow_plans'), result('d', 'running'),
  ];
  assert.deepEqual(historyMessages(records), [
    { role: 'user', content: 'analyse' },
    asked('placement', 'a', 'server_placement'), answered('a', 'batch'),
    { role: 'assistant', content: 'plans' },
    asked('plans', 'c', 'workflow_plans'), answered('c', 'ready'),
    { role: 'assistant', content: 'please confirm' },
    { role: 'user', content: 'confirmed' },
    asked('status', 'd', 'workflow_plans'), answered('d', 'running'),
  ]);
});
