// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { McpServer } from '../../src/bridge/types';
import {
  argsToLines,
  checkMcpServer,
  draftFromServer,
  envToLines,
  imageServicePatch,
  linesToArgs,
  linesToEnv,
  MCP_TEXTS,
  mcpSummary,
  serverFromDraft,
} from '../../src/panes/settings/logic';

const entry = (over: Partial<McpServer> = {}): McpServer => ({
  name: 'files',
  transport: 'stdio',
  command: 'npx',
  args: [],
  url: '',
  env: {},
  enabled: true,
  ...over,
});

describe('arguments as lines', () => {
  // Arguments with blanks, quotes and "=" survive the trip through the text box unchanged.
  it('round-trips arguments that a split on blanks would mangle', () => {
    const args = ['-y', '@scope/server files', '--root=C:\\Program Files\\Data', '"quoted"', "it's", '  padded  '];
    expect(linesToArgs(argsToLines(args))).toEqual(args);
  });

  // Empty lines (a trailing newline, a gap) add no empty arguments; pasted CRLF lines lose the CR.
  it('drops empty lines and carriage returns', () => {
    expect(linesToArgs('-y\r\n\r\nserver\n')).toEqual(['-y', 'server']);
    expect(linesToArgs('')).toEqual([]);
  });
});

describe('environment as NAME=value lines', () => {
  // Values keep "=" signs and blanks; names come back in byte order as the native side keeps them.
  it('round-trips values with "=" and blanks', () => {
    const env = { TOKEN: 'a=b==c', EMPTY: '', SPACED: '  two words ', Lower_1: 'x' };
    const text = envToLines(env);
    expect(text.split('\n').map((line) => line.split('=')[0])).toEqual(['EMPTY', 'Lower_1', 'SPACED', 'TOKEN']);
    expect(linesToEnv(text)).toEqual({ ok: true, env });
  });

  // Lines the form cannot read are reported with their number instead of being guessed at.
  it.each([
    ['A=1\nno equals sign', { ok: false, problem: 'format', line: 2 }],
    ['A=1\n\nA=2', { ok: false, problem: 'duplicate', line: 3, name: 'A' }],
  ])('reports %j', (text, expected) => {
    expect(linesToEnv(text)).toEqual(expected);
  });

  // Blank lines and blanks around a name are ignored; CRLF is read as a line break.
  it('ignores blank lines and blanks around names', () => {
    expect(linesToEnv('\r\n  KEY = v \r\n\n')).toEqual({ ok: true, env: { KEY: ' v ' } });
  });

  // An empty name is passed on for the rules to refuse rather than dropped silently.
  it('keeps an empty name for the rules to judge', () => {
    const parsed = linesToEnv('=value');
    expect(parsed).toEqual({ ok: true, env: { '': 'value' } });
  });
});

describe('image service patch', () => {
  const stored = { imageBaseUrl: 'https://img.example', imageModel: 'm1', imageApiKey: 'sk-ab••••wxyz' };

  // An untouched key field sends the masked key back, which keeps the stored key.
  it('sends the masked key unchanged when the key was not edited', () => {
    const patch = imageServicePatch(stored, { baseUrl: 'https://new.example', model: 'm2', apiKey: 'whatever', keyEdited: false });
    expect(patch).toEqual({ imageBaseUrl: 'https://new.example', imageModel: 'm2', imageApiKey: 'sk-ab••••wxyz' });
  });

  // An edited key is sent as typed, and a cleared one as the empty text that removes it.
  it.each([
    ['sk-new-key', 'sk-new-key'],
    ['', ''],
  ])('sends an edited key %j', (typed, sent) => {
    const patch = imageServicePatch(stored, { baseUrl: stored.imageBaseUrl, model: stored.imageModel, apiKey: typed, keyEdited: true });
    expect(patch.imageApiKey).toBe(sent);
    expect(Object.keys(patch).sort()).toEqual(['imageApiKey', 'imageBaseUrl', 'imageModel']);
  });
});

describe('tool connection rules checked early', () => {
  // Each rule gives the native side's own text, and only for the cases the native rules refuse.
  it.each<[string, Partial<McpServer>, string[], string | undefined]>([
    ['32-letter name', { name: 'a'.repeat(32) }, [], undefined],
    ['33-letter name', { name: 'a'.repeat(33) }, [], MCP_TEXTS.name],
    ['empty name', { name: '' }, [], MCP_TEXTS.name],
    ['hyphen and underscore', { name: 'my-tool_2' }, [], undefined],
    ['double underscore', { name: 'my__tool' }, [], MCP_TEXTS.name],
    ['blank in name', { name: 'my tool' }, [], MCP_TEXTS.name],
    ['Chinese name', { name: '工具' }, [], MCP_TEXTS.name],
    ['reserved kavrel_x', { name: 'kavrel_x' }, [], MCP_TEXTS.name],
    ['reserved zelqa1', { name: 'zelqa1' }, [], MCP_TEXTS.name],
    ['Zelqa in capitals', { name: 'Zelqa' }, [], undefined],
    ['kavre', { name: 'kavre' }, [], undefined],
    ['same name as another', { name: 'files' }, ['files'], MCP_TEXTS.name],
    ['name differing in case', { name: 'Files' }, ['files'], undefined],
    ['blank command', { command: '   ' }, [], MCP_TEXTS.transport],
    ['STDIO in capitals', { transport: 'STDIO' }, [], MCP_TEXTS.transport],
    ['http address', { transport: 'streamable-http', url: 'http://localhost:3000/mcp' }, [], undefined],
    ['address without scheme', { transport: 'streamable-http', url: 'localhost:3000/mcp' }, [], MCP_TEXTS.urlScheme],
    ['address with a user', { transport: 'streamable-http', url: 'https://me@example.com/mcp' }, [], MCP_TEXTS.urlScheme],
    ['file address', { transport: 'streamable-http', url: 'file:///tmp/x' }, [], MCP_TEXTS.urlScheme],
    ['not an address', { transport: 'streamable-http', url: 'not a url' }, [], MCP_TEXTS.urlInvalid],
    ['http with a blank command', { transport: 'streamable-http', url: 'https://a.example', command: '' }, [], undefined],
    ['MY-VAR', { env: { 'MY-VAR': '1' } }, [], MCP_TEXTS.envName],
    ['MY_VAR_2 with empty value', { env: { MY_VAR_2: '' } }, [], undefined],
    ['empty variable name', { env: { '': 'x' } }, [], MCP_TEXTS.envName],
    ['switched-off entry', { enabled: false }, [], undefined],
  ])('%s', (_label, over, others, text) => {
    expect(checkMcpServer(entry(over), others)?.text).toBe(text);
  });
});

describe('edit form drafts', () => {
  // Editing an entry without changing anything gives back the same record, null `enabled` included.
  it('round-trips an entry through the form', () => {
    const server = entry({ args: ['-y', 'a b'], env: { B: '2', A: '1=1' }, enabled: null, url: 'kept' });
    const built = serverFromDraft(draftFromServer(server), server);
    expect(built).toEqual({ ok: true, server: { ...server, env: { A: '1=1', B: '2' } } });
  });

  // Switching a never-set entry off records false; a new entry starts switched on.
  it('records a changed enabled switch', () => {
    const server = entry({ enabled: null });
    const draft = { ...draftFromServer(server), enabled: false };
    expect(serverFromDraft(draft, server)).toMatchObject({ ok: true, server: { enabled: false } });
    expect(draftFromServer().enabled).toBe(true);
  });

  // Blanks around the name, program and address are dropped; a bad env line stops the build.
  it('trims name, program and address and reports env problems', () => {
    const draft = { ...draftFromServer(), name: ' files ', command: ' npx ', url: ' http://a ' };
    expect(serverFromDraft(draft)).toMatchObject({ ok: true, server: { name: 'files', command: 'npx', url: 'http://a' } });
    expect(serverFromDraft({ ...draft, envText: 'oops' })).toEqual({ ok: false, problem: 'format', line: 1 });
  });

  // The list shows arguments with blanks quoted so the row reads as the program would get them.
  it('summarises an entry', () => {
    expect(mcpSummary(entry({ args: ['-y', 'D:\\Research data', '', 'say "hi"'] }))).toBe('npx -y "D:\\Research data" "" "say \\"hi\\""');
    expect(mcpSummary(entry({ transport: 'streamable-http', url: 'https://a.example/mcp' }))).toBe('https://a.example/mcp');
  });
});
