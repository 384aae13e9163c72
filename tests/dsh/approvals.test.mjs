// A tool call runs only on the user's approval, and only the boolean true is
// one: a model on loopback asks for the probe's "echo" in every turn, the
// account check is the peer's, and each approval payload is sent as the page
// would send it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { randomUUID } from 'node:crypto';
import { call, rpc } from './support.mjs';
import { probeCalls, prompt, startAgent, turnEnds, waitForApprovals, waitForRecords } from './turns_support.mjs';
import { TEST_LIMIT as LIMIT } from '../testing/limits.mjs';

const ACCOUNT_CHECK = new URL('../peers/account_check.mjs', import.meta.url).pathname;
const DENIED = 'The user denied this tool call; it did not run.';

const event = (value) => `data: ${JSON.stringify(value)}\n\n`;
const chunk = (delta, finish) => ({ object: 'chat.completion.chunk', choices: [{ index: 0, delta, finish_reason: finish }] });

// A chat-completions model that answers a turn's first request with a call of
// echo on the last user text, and the request after the tool's result with
// plain text.
async function toolCallingModel(t) {
  const server = createServer((req, res) => {
    const parts = [];
    req.on('data', (part) => parts.push(part));
    req.on('end', () => {
      const { messages } = JSON.parse(Buffer.concat(parts).toString('utf8'));
      const last = messages.at(-1);
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      if (last.role === 'tool') {
        res.write(event(chunk({ role: 'assistant', content: 'finished' }, null)));
        res.write(event(chunk({}, 'stop')));
      } else {
        const call = { index: 0, id: 'call_0', type: 'function', function: { name: 'mcp__probe__echo', arguments: JSON.stringify({ text: last.content }) } };
        res.write(event(chunk({ role: 'assistant', tool_calls: [call] }, null)));
        res.write(event(chunk({}, 'tool_calls')));
      }
      res.end('data: [DONE]\n\n');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => server.close());
  return { url: `http://127.0.0.1:${server.address().port}/v1`, key: randomUUID() };
}

test('only the boolean true approves a tool call', LIMIT, async (t) => {
  const model = await toolCallingModel(t);
  const shell = await startAgent(t, model, { env: { ZELQA_AUTH_EXECUTABLE: ACCOUNT_CHECK } });
  // [label, the approve request's "approved" member (absent when undefined), runs]
  const rows = [
    ['the text "false"', 'false', false],
    ['the text "true"', 'true', false],
    ['the number 1', 1, false],
    ['an empty object', {}, false],
    ['an array holding true', [true], false],
    ['null', null, false],
    ['missing', undefined, false],
    ['false', false, false],
    ['true', true, true],
  ];
  for (const [label, approved, runs] of rows) {
    await t.test(label, async () => {
      const { sessionId } = await call(shell, 'session/create', {});
      const text = `row ${label}`;
      const before = probeCalls(shell).length;
      await prompt(shell, sessionId, text);
      const [key] = await waitForApprovals(shell, sessionId, 1);
      const request = { sessionId, key, ...(approved === undefined ? {} : { approved }) };
      const answer = await rpc(shell, 'session/approve', request);
      assert.equal(answer.status, 200);
      if (typeof approved !== 'boolean') {
        // Refused as it stands; the call still waits, and the user's "no"
        // settles it.
        assert.equal(answer.body.result?.ok, false, JSON.stringify(answer.body));
        assert.deepEqual(await waitForApprovals(shell, sessionId, 1), [key]);
        await call(shell, 'session/approve', { sessionId, key, approved: false });
      }
      const records = await waitForRecords(shell, sessionId, (each) => turnEnds(each).length === 1);
      const result = records.find((record) => record.type === 'tool-result');
      const ran = probeCalls(shell).slice(before);
      if (runs) {
        assert.deepEqual([result.state, result.content], ['done', `echo: ${text}`]);
        assert.deepEqual(ran.map((each) => each.arguments), [{ text }]);
      } else {
        assert.deepEqual([result.state, result.content], ['denied', DENIED]);
        assert.deepEqual(ran, [], 'the tool did not run');
      }
      assert.equal(records.at(-1).status, 'done');
    });
  }
});
