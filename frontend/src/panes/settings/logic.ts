// The settings panes' conversions between what the user types and the records
// the native side keeps, and the tool-connection rules checked before sending.
import type { McpServer, Settings } from '../../bridge/types';

export const TRANSPORT_STDIO = 'stdio';
export const TRANSPORT_HTTP = 'streamable-http';

// The native side's own texts for the tool-connection rules; shown as they are.
export const MCP_TEXTS = {
  name: '工具名称需唯一，使用 1–32 位字母数字、单下划线或连字符，不能使用系统保留名称',
  transport: '请选择工具连接方式并填写启动程序',
  urlInvalid: '工具服务地址无效',
  urlScheme: '工具服务需使用 HTTP 或 HTTPS 地址，不能包含账号密码',
  envName: '环境变量名称只能包含字母数字和下划线',
} as const;

// One argument per line, so an argument with blanks or quotes in it is never split
// or rejoined. Only a line break itself cannot be part of an argument.
export function argsToLines(args: readonly string[]): string {
  return args.join('\n');
}

// Lines typed by the user back into arguments: every line as it stands (a carriage
// return of a pasted Windows line break is dropped), empty lines left out.
export function linesToArgs(text: string): string[] {
  return text
    .split('\n')
    .map((line) => (line.endsWith('\r') ? line.slice(0, -1) : line))
    .filter((line) => line.length > 0);
}

// The environment as NAME=value lines, by name as the native side keeps them.
export function envToLines(env: Readonly<Record<string, string>>): string {
  return Object.keys(env)
    .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0))
    .map((name) => `${name}=${env[name]}`)
    .join('\n');
}

export type EnvParse =
  | { ok: true; env: Record<string, string> }
  | { ok: false; problem: 'format' | 'duplicate'; line: number; name?: string };

// NAME=value lines into an object. The value is everything after the first "=",
// kept exactly (it may hold "=" and blanks); blanks around the name are dropped.
// A line without "=" or a name given twice is reported with its line number
// (1-based) rather than guessed at.
export function linesToEnv(text: string): EnvParse {
  const env: Record<string, string> = {};
  const lines = text.split('\n');
  for (let index = 0; index < lines.length; index++) {
    let line = lines[index]!;
    if (line.endsWith('\r')) line = line.slice(0, -1);
    if (line.trim() === '') continue;
    const equals = line.indexOf('=');
    if (equals < 0) return { ok: false, problem: 'format', line: index + 1 };
    const name = line.slice(0, equals).trim();
    if (Object.prototype.hasOwnProperty.call(env, name)) {
      return { ok: false, problem: 'duplicate', line: index + 1, name };
    }
    env[name] = line.slice(equals + 1);
  }
  return { ok: true, env };
}

export interface ImageServiceForm {
  baseUrl: string;
  model: string;
  apiKey: string;
  // Whether the user changed the key field; it starts with the masked key.
  keyEdited: boolean;
}

export type ImagePatch = Pick<Settings, 'imageBaseUrl' | 'imageModel' | 'imageApiKey'>;

// One patch for the image service. The key field starts with the masked form the
// native side answered; sending that back keeps the stored key, so an untouched
// field goes back exactly as it came.
export function imageServicePatch(stored: ImagePatch, form: ImageServiceForm): ImagePatch {
  return {
    imageBaseUrl: form.baseUrl,
    imageModel: form.model,
    imageApiKey: form.keyEdited ? form.apiKey : stored.imageApiKey,
  };
}

export type McpField = 'name' | 'command' | 'url' | 'env';

export interface McpProblem {
  field: McpField;
  text: string;
}

function checkUrl(url: string): McpProblem | undefined {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return { field: 'url', text: MCP_TEXTS.urlInvalid };
  }
  const schemeOk = parsed.protocol === 'http:' || parsed.protocol === 'https:';
  if (!schemeOk || parsed.hostname === '' || parsed.username !== '' || parsed.password !== '') {
    return { field: 'url', text: MCP_TEXTS.urlScheme };
  }
  return undefined;
}

// The rules the native side applies to one entry, checked early so the user sees
// the problem at its field. `otherNames` are the names of the other entries.
// The native answer still decides: this only spares a round trip.
export function checkMcpServer(server: McpServer, otherNames: readonly string[]): McpProblem | undefined {
  const name = server.name;
  // Only ASCII passes the character rule, so characters and bytes count alike.
  const nameOk =
    /^[A-Za-z0-9_-]{1,32}$/.test(name) &&
    !name.includes('__') &&
    !name.startsWith('kavrel') &&
    !name.startsWith('zelqa') &&
    !otherNames.includes(name);
  if (!nameOk) return { field: 'name', text: MCP_TEXTS.name };
  if (server.transport === TRANSPORT_HTTP) {
    const problem = checkUrl(server.url);
    if (problem) return problem;
  } else if (server.transport !== TRANSPORT_STDIO || server.command.trim() === '') {
    return { field: 'command', text: MCP_TEXTS.transport };
  }
  for (const key of Object.keys(server.env)) {
    if (!/^[A-Za-z0-9_]+$/.test(key)) return { field: 'env', text: MCP_TEXTS.envName };
  }
  return undefined;
}

// What a list row shows of an entry: the program with its arguments, or the address.
export function mcpSummary(server: McpServer): string {
  if (server.transport === TRANSPORT_HTTP) return server.url;
  // Quoted only for reading: backslashes of Windows paths stay as they are.
  const quoted = server.args.map((arg) => (arg === '' || /[\s"]/.test(arg) ? `"${arg.replace(/"/g, '\\"')}"` : arg));
  return [server.command, ...quoted].join(' ');
}

// A connection counts as switched on unless it was switched off: the native side
// keeps "never set" as null.
export function isEnabled(server: McpServer): boolean {
  return server.enabled !== false;
}

export function replaceAt<T>(list: readonly T[], index: number, item: T): T[] {
  return list.map((entry, at) => (at === index ? item : entry));
}

export function removeAt<T>(list: readonly T[], index: number): T[] {
  return list.filter((_, at) => at !== index);
}

// What the edit form holds of one entry: the lists as lines of text.
export interface McpDraft {
  name: string;
  transport: string;
  command: string;
  argsText: string;
  url: string;
  envText: string;
  enabled: boolean;
}

export function draftFromServer(server?: McpServer): McpDraft {
  if (!server) {
    return { name: '', transport: TRANSPORT_STDIO, command: '', argsText: '', url: '', envText: '', enabled: true };
  }
  return {
    name: server.name,
    transport: server.transport,
    command: server.command,
    argsText: argsToLines(server.args),
    url: server.url,
    envText: envToLines(server.env),
    enabled: isEnabled(server),
  };
}

export type DraftResult = { ok: true; server: McpServer } | Extract<EnvParse, { ok: false }>;

// The entry to send. Blanks around the name, program and address are dropped
// (never meant, and refused or mis-read otherwise); arguments and values are
// kept as typed. Fields of the other transport are kept as they were, so
// switching back and forth loses nothing; an `enabled` never set stays unset
// unless the user changed it.
export function serverFromDraft(draft: McpDraft, original?: McpServer): DraftResult {
  const env = linesToEnv(draft.envText);
  if (!env.ok) return env;
  const enabled =
    original && original.enabled === null && draft.enabled === isEnabled(original) ? null : draft.enabled;
  return {
    ok: true,
    server: {
      name: draft.name.trim(),
      transport: draft.transport,
      command: draft.command.trim(),
      args: linesToArgs(draft.argsText),
      url: draft.url.trim(),
      env: env.env,
      enabled,
    },
  };
}
