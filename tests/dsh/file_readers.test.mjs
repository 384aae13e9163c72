// The files the agent shell reads at start, whatever they hold: its two YAML
// configuration files, the project list and the conversation logs. A reader
// answers what it found or refuses with its own message naming the file; it
// never throws a stray TypeError, never rewrites a file it could not read,
// and a store it accepted serves every request.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import fc from 'fast-check';
import { MODULES, tempFolder } from './support.mjs';

const LIB = join(MODULES, '@rozodezi-ai', 'dsh', 'lib');
const { readYamlFile, describeConfig } = await import(join(LIB, 'config_files.js'));
const { providerConfig } = await import(join(LIB, 'model_provider.js'));
const { WorkspaceStore } = await import(join(LIB, 'workspace_store.js'));
const { historyMessages } = await import(join(LIB, 'turns.js'));
const { RpcError } = await import(join(LIB, 'rpc_error.js'));

const RUNS = { numRuns: 200 };

// Texts that look like YAML as often as not: keys, lists, anchors, aliases,
// tags, tabs, quotes and stray bytes.
const yamlText = fc.oneof(
  fc.string({ unit: 'binary' }),
  fc.array(
    fc.constantFrom('a: 1', '- x', '  b: [1, 2]', '&a [*a]', '*a', '!!binary x', '\tc: 3', 'a: 2', '"q', "'r", '? k', ': v', '---', '...', '{', '}', '- &x { y: *x }', 'persona: >-', '  text'),
    { maxLength: 12 },
  ).map((lines) => lines.join('\n')),
  fc.jsonValue().map((value) => JSON.stringify(value)),
);

test('a configuration file of any text is read as a value or as problems', async (t) => {
  const folder = tempFolder(t);
  const file = join(folder, 'settings.yaml');
  fc.assert(
    fc.property(yamlText, (text) => {
      writeFileSync(file, text);
      const read = readYamlFile(file);
      const kinds = Object.keys(read);
      assert.equal(kinds.length, 1, kinds.join());
      assert.ok(kinds[0] === 'value' || (kinds[0] === 'problems' && read.problems.length > 0 && read.problems.every((p) => typeof p === 'string')));
      // What the start does with it next must not throw either.
      const config = { patch: read, settings: read };
      const provider = providerConfig(config);
      if (provider !== undefined) assert.equal(typeof provider.baseURL, 'string');
      for (const line of describeConfig(config)) assert.equal(typeof line, 'string');
    }),
    // Always tried too: an alias without its anchor, which fails only when
    // the value is built.
    { ...RUNS, examples: [['*a'], ['- *b\n- &b 1\n']] },
  );
});

// JSON values of every shape, and the project list's own shape with any value
// in each of its places.
const anyJson = fc.jsonValue({ maxDepth: 4 });
const projectList = fc.record(
  {
    tables: fc.oneof(anyJson, fc.record({ workspaces: fc.oneof(anyJson, fc.dictionary(fc.string(), fc.oneof(anyJson, fc.record({ title: anyJson, path: anyJson, sessionIds: anyJson, updatedAt: anyJson }, { requiredKeys: [] })))) }, { requiredKeys: [] })),
    global: fc.oneof(anyJson, fc.record({ workspaceIds: fc.oneof(anyJson, fc.array(fc.string())), archivedSessionIds: fc.oneof(anyJson, fc.array(fc.string())) }, { requiredKeys: [] })),
  },
  { requiredKeys: [] },
);
const stateText = fc.oneof(projectList.map((value) => JSON.stringify(value)), anyJson.map((value) => JSON.stringify(value)), fc.string());

// Every request of the store's that a page may send, on whatever it loaded.
function exercise(store, home) {
  const answered = (work) => {
    try {
      work();
    } catch (error) {
      if (!(error instanceof RpcError)) throw error;
    }
  };
  answered(() => store.listWorkspaces());
  answered(() => store.listSessions());
  const created = store.createSession({ cwd: home });
  answered(() => store.createWorkspace({ path: home }));
  answered(() => store.createSession({ cwd: home }));
  for (const id of Object.keys(store.state.tables.workspaces)) {
    answered(() => store.createSession({ workspaceId: id }));
    answered(() => store.renameWorkspace({ workspaceId: id, title: 'renamed' }));
  }
  answered(() => store.archiveSession({ sessionId: created.sessionId }));
  answered(() => store.listWorkspaces());
}

test('a project list of any content is loaded and served, or refused untouched', async (t) => {
  const root = tempFolder(t);
  let run = 0;
  fc.assert(
    fc.property(stateText, (text) => {
      const home = join(root, `home-${run++}`);
      mkdirSync(join(home, 'storages'), { recursive: true });
      const file = join(home, 'storages', 'workspace.json');
      writeFileSync(file, text);
      let store;
      try {
        store = new WorkspaceStore(home, home);
      } catch (error) {
        assert.ok(!(error instanceof TypeError), error.stack);
        assert.ok(error.message.includes(file), error.message);
        assert.equal(readFileSync(file, 'utf8'), text, 'a refused list is left as it was');
        return;
      }
      exercise(store, home);
    }),
    RUNS,
  );
});

// Log lines: the first record as the store writes it, then records of every
// kind with any value in their members, torn lines and other JSON.
const recordLine = fc.oneof(
  fc.record({ type: fc.constantFrom('title', 'model', 'prompt', 'assistant', 'tool-call', 'tool-result', 'turn-end', 'other'), title: anyJson, provider: anyJson, model: anyJson, requestId: anyJson, content: anyJson, text: anyJson, at: anyJson, key: anyJson, step: anyJson, partial: anyJson }, { requiredKeys: ['type'] }).map((value) => JSON.stringify(value)),
  anyJson.map((value) => JSON.stringify(value)),
  fc.string().filter((text) => !text.includes('\n')),
);

test('conversation logs of any content are replayed; the bad lines are passed over', async (t) => {
  const root = tempFolder(t);
  let run = 0;
  fc.assert(
    fc.property(fc.array(recordLine, { maxLength: 12 }), fc.boolean(), (lines, headed) => {
      const home = join(root, `home-${run++}`);
      const id = 'session-1';
      mkdirSync(join(home, 'sessions', 'loose'), { recursive: true });
      const first = JSON.stringify({ type: 'session', sessionId: id, workspaceId: null, cwd: home, parentSessionId: null, createdAt: '2026-01-01T00:00:00.000Z' });
      writeFileSync(join(home, 'sessions', 'loose', `${id}.jsonl`), `${[...(headed ? [first] : []), ...lines].join('\n')}\n`);
      const store = new WorkspaceStore(home, home);
      const session = store.session(id);
      if (!headed) {
        // Only a log that begins with its own first record is a conversation.
        if (session) assert.equal(JSON.parse(lines[0]).sessionId, id);
        return;
      }
      assert.ok(session);
      const [listed] = store.listSessions().items;
      assert.equal(typeof listed.projections.values.title, 'string');
      assert.ok(listed.preview === null || typeof listed.preview === 'string');
      const records = store.readRecords(session);
      for (const record of records) assert.ok(record !== null && typeof record === 'object' && !Array.isArray(record), JSON.stringify(record));
      for (const message of historyMessages(records)) assert.equal(typeof message.role, 'string');
      // The conversation still takes new records and new prompts.
      store.prompt({ sessionId: id, content: [{ type: 'text', text: 'x' }] });
      store.renameSession({ sessionId: id, title: 'after' });
      assert.equal(new WorkspaceStore(home, home).listSessions().items[0].projections.values.title, 'after');
    }),
    RUNS,
  );
});

// Titles and prompts of any text come back from the logs as they were given.
test('titles, models and prompts round-trip through the logs', async (t) => {
  const root = tempFolder(t);
  let run = 0;
  fc.assert(
    fc.property(fc.string({ unit: 'grapheme' }), fc.string(), fc.string(), fc.array(fc.string({ unit: 'binary' }), { minLength: 1, maxLength: 3 }), (title, provider, model, texts) => {
      const home = join(root, `home-${run++}`);
      const store = new WorkspaceStore(home, home);
      const { sessionId } = store.createSession({});
      store.renameSession({ sessionId, title });
      store.selectModel({ sessionId, provider, model });
      const content = texts.map((text) => ({ type: 'text', text }));
      const { requestId } = store.prompt({ sessionId, content });
      const again = new WorkspaceStore(home, home);
      const [listed] = again.listSessions().items;
      assert.equal(listed.projections.values.title, title);
      assert.deepEqual(listed.projections.values.modelSelection.next, { provider, model });
      const prompt = again.readRecords(again.session(sessionId)).find((record) => record.type === 'prompt');
      assert.deepEqual([prompt.requestId, prompt.content], [requestId, content]);
      assert.equal(again.prompt({ sessionId, requestId, content }).fresh, false, 'the same request is one prompt');
      assert.deepEqual(readdirSync(join(home, 'sessions')), ['loose']);
    }),
    { numRuns: 100 },
  );
});
