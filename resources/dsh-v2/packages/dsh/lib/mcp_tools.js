// The agent's tools: the MCP servers that "cordis.patch.yml" lists as entries
// of the MCP client, reached through the MCP SDK's client over standard input
// and output or streamable HTTP. They start with the shell; the model sees
// each tool as "mcp__<server>__<tool>".
import { createHash } from 'node:crypto';

// The SDK is large: it loads only when there is a server to start, after the
// shell has announced itself.
let sdk;
function loadSdk() {
  sdk ??= Promise.all([
    import('@modelcontextprotocol/sdk/client/index.js'),
    import('@modelcontextprotocol/sdk/client/stdio.js'),
    import('@modelcontextprotocol/sdk/client/streamableHttp.js'),
  ]).then(([client, stdio, http]) => ({
    Client: client.Client,
    StdioClientTransport: stdio.StdioClientTransport,
    StreamableHTTPClientTransport: http.StreamableHTTPClientTransport,
  }));
  return sdk;
}

export const MCP_CLIENT = '@rozodezi-ai/dsh-mcp-client';
const STARTUP_LIMIT_MS = 30000;
const SERVER_NAME = /^[A-Za-z0-9_-]{1,32}$/;
// What a tool server inherits from the shell: enough to run and to reach the
// user's session bus (where the credential store answers), nothing that names
// the agent's keys or tokens. Its own variables come from its entry.
const INHERITED = [
  'PATH', 'HOME', 'LANG', 'LANGUAGE', 'TMPDIR', 'TMP', 'TEMP',
  'DBUS_SESSION_BUS_ADDRESS', 'XDG_RUNTIME_DIR',
];

export function isMcpEntry(entry) {
  return entry?.name === MCP_CLIENT && typeof entry.config === 'object' && entry.config !== null;
}

export function mcpEntries(patch) {
  return patch.flatMap((item) => (Array.isArray(item?.insert) ? item.insert.filter(isMcpEntry) : []));
}

export function toolServerEnvironment(own) {
  const env = {};
  for (const [name, value] of Object.entries(process.env)) {
    if (INHERITED.includes(name) || name.startsWith('LC_')) env[name] = value;
  }
  for (const [name, value] of Object.entries(own ?? {})) {
    if (typeof value === 'string' || typeof value === 'number') env[name] = String(value);
  }
  return env;
}

function transportOf({ StdioClientTransport, StreamableHTTPClientTransport }, config) {
  if (config.transport === 'streamable-http') {
    if (typeof config.url !== 'string' || config.url.trim() === '') throw new Error('no url');
    return new StreamableHTTPClientTransport(new URL(config.url.trim()));
  }
  if (typeof config.command !== 'string' || config.command.trim() === '') throw new Error('no command');
  const args = Array.isArray(config.args) ? config.args.map(String) : [];
  // The SDK adds HOME, LOGNAME, PATH, SHELL, TERM and USER of its own.
  return new StdioClientTransport({ command: config.command.trim(), args, env: toolServerEnvironment(config.env), stderr: 'ignore' });
}

function withLimit(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} took longer than ${ms} ms`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// The text a tool answered, for the model and the page.
function resultText(result) {
  const parts = Array.isArray(result?.content) ? result.content : [];
  const texts = parts.map((part) => (part?.type === 'text' ? String(part.text ?? '') : JSON.stringify(part)));
  if (texts.length === 0 && result?.structuredContent !== undefined) return JSON.stringify(result.structuredContent);
  return texts.join('\n');
}

export class McpTools {
  // loopbackOnly (a test switch): servers elsewhere than 127.0.0.1 are not
  // contacted.
  // builtins: the shell's own tools ({ name, definition, call(args, signal) }),
  // offered beside the servers' tools.
  constructor(log, { loopbackOnly = false, builtins = [] } = {}) {
    this.log = log;
    this.loopbackOnly = loopbackOnly;
    this.builtins = new Map(builtins.map((tool) => [tool.name, tool]));
    this.servers = new Map(); // serverName -> { client, timeoutMs, tools }
    this.ready = new Promise((resolve) => { this.markReady = resolve; });
  }

  // Starts every server at once. A server that does not start is skipped,
  // unless its entry asks for the shell's start to fail with it.
  async start(entries) {
    const started = await Promise.all(entries.map((entry) => this.#startOne(entry.config)));
    this.markReady();
    const fatal = started.find((outcome) => outcome?.fatal);
    if (fatal) throw new Error(`MCP server ${fatal.name} did not start: ${fatal.message}`);
  }

  async #startOne(config) {
    const name = String(config.serverName ?? '');
    if (!SERVER_NAME.test(name) || this.servers.has(name)) {
      this.log(`[mcp] skipped an entry with the server name "${name}"`);
      return undefined;
    }
    if (this.loopbackOnly && config.transport === 'streamable-http' && !String(config.url).startsWith('http://127.0.0.1:')) {
      this.log(`[mcp] ${name} is not on the loopback: not contacted`);
      return undefined;
    }
    const classes = await loadSdk();
    const client = new classes.Client({ name: 'dsh', version: '2.0.0' });
    try {
      await withLimit(client.connect(transportOf(classes, config)), STARTUP_LIMIT_MS, 'the start');
      const { tools } = await withLimit(client.listTools(), STARTUP_LIMIT_MS, 'the tool list');
      const timeoutMs = Number.isInteger(config.toolCallTimeoutMs) && config.toolCallTimeoutMs > 0 ? config.toolCallTimeoutMs : undefined;
      this.servers.set(name, { client, timeoutMs, tools: Array.isArray(tools) ? tools : [] });
      this.log(`[mcp] ${name}: ${this.servers.get(name).tools.length} tools`);
      return undefined;
    } catch (error) {
      await client.close().catch(() => {});
      this.log(`[mcp] ${name} did not start: ${error.message}`);
      return config.failOnStartupError === true ? { fatal: true, name, message: error.message } : undefined;
    }
  }

  // The tools in the chat-completions form.
  definitions() {
    const list = [...this.builtins.values()].map((tool) => tool.definition);
    for (const [server, { tools }] of this.servers) {
      for (const tool of tools) {
        list.push({
          type: 'function',
          function: {
            name: `mcp__${server}__${tool.name}`,
            description: tool.description ?? '',
            parameters: tool.inputSchema ?? { type: 'object', properties: {} },
          },
        });
      }
    }
    return list;
  }

  // Runs one call; answers { ok, text }.
  async call(qualifiedName, args, signal) {
    const builtin = this.builtins.get(qualifiedName);
    if (builtin) return builtin.call(args, signal);
    const match = /^mcp__([A-Za-z0-9_-]+?)__(.+)$/.exec(qualifiedName);
    const server = match ? this.servers.get(match[1]) : undefined;
    if (!server || !server.tools.some((tool) => tool.name === match[2])) {
      return { ok: false, text: `unknown tool ${qualifiedName}` };
    }
    try {
      const options = { signal, ...(server.timeoutMs ? { timeout: server.timeoutMs } : {}) };
      const result = await server.client.callTool({ name: match[2], arguments: args }, undefined, options);
      return { ok: result?.isError !== true, text: resultText(result) };
    } catch (error) {
      return { ok: false, text: `tool call failed: ${error.message}` };
    }
  }

  async close() {
    await Promise.all([...this.servers.values()].map(({ client }) => client.close().catch(() => {})));
    this.servers.clear();
  }
}

// The program's own tool server: its tools act for one conversation, so each
// call carries the conversation's id, and the calls that the desktop can
// recover carry the ids under which it finds them again.
export const OWN_TOOL_SERVER = 'kavrel_ssh';
const OWN_PREFIX = `mcp__${OWN_TOOL_SERVER}__`;
const RECOVERABLE = new Set(['execute', 'workflow_prepare']);
const CALL_ID_BYTES = 256;

function sha256Hex(text) {
  return createHash('sha256').update(text).digest('hex');
}

// JSON with the members of every object in ascending order, so that the
// digest of the same arguments does not depend on how the model spelled them.
function canonicalJson(value) {
  if (Array.isArray(value)) return `[${value.map(canonicalJson).join(',')}]`;
  if (typeof value === 'object' && value !== null) {
    const keys = Object.keys(value).sort();
    return `{${keys.map((key) => `${JSON.stringify(key)}:${canonicalJson(value[key])}`).join(',')}}`;
  }
  return JSON.stringify(value) ?? 'null';
}

// The model's arguments without the keys that only the program may set: the
// tool server reads every key beginning with "_" as the program's own.
function modelArguments(args) {
  return Object.fromEntries(Object.entries(args ?? {}).filter(([key]) => !key.startsWith('_')));
}

export function argumentsDigest(args) {
  return sha256Hex(canonicalJson(modelArguments(args)));
}

// The recovery key of one call: bound to the conversation and to the call's
// own record in it (unique per call, also when the model repeats a call id),
// so that it can be derived again from the conversation's log.
export function recoveryKeyOf(sessionId, callKey) {
  return sha256Hex(`zelqa-recovery-key\n${sessionId}\n${callKey}`);
}

// One tool call as it goes to its server, and what the recovery plug-in keeps
// of it: its name, call id, the digest of the model's arguments and the
// identifiers under which the desktop looks the call up on a server. Only the
// program's own tool server gets the program's keys; another server gets the
// model's arguments as they are.
export function shapedToolCall({ name, callId, args, sessionId, callKey }) {
  const own = name.startsWith(OWN_PREFIX);
  const argsHash = argumentsDigest(args);
  const entry = { name, callId, argsHash };
  if (!own) return { arguments: args, entry };
  const shaped = { ...modelArguments(args), _sessionId: sessionId };
  if (typeof shaped.serverId === 'string') entry.serverId = shaped.serverId;
  for (const key of ['jobId', 'requestId']) {
    if (typeof shaped[key] === 'string') entry[key] = shaped[key];
  }
  // The tool server refuses a call id it cannot keep; such a call runs
  // without recovery ids rather than not at all.
  const usableCallId = typeof callId === 'string' && callId !== '' && Buffer.byteLength(callId) <= CALL_ID_BYTES;
  if (RECOVERABLE.has(name.slice(OWN_PREFIX.length)) && usableCallId) {
    const recoveryKey = recoveryKeyOf(sessionId, callKey);
    shaped._zelqaRecoveryExecutionId = recoveryKey;
    shaped._zelqaRecoveryCallId = callId;
    shaped._zelqaRecoveryArgsHash = argsHash;
    entry.recoveryKey = recoveryKey;
    // The run that the receipt binds: the model's own id when it named one,
    // else (for a new command) the recovery key itself.
    entry.executionId = typeof shaped.executionId === 'string' ? shaped.executionId : recoveryKey;
  } else if (typeof shaped.executionId === 'string') {
    entry.executionId = shaped.executionId;
  }
  return { arguments: shaped, entry };
}
