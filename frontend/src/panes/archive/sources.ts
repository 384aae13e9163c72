// The sources of the analysis results pane: "本地" (the agent's own archive,
// through the native `analysis_archive`) and each server chosen for the
// conversation (through the personal-compute action "analysis_archive"). Each source
// answers alone; one that fails is listed again later, less often while it
// keeps failing, and the others stay shown.

export const LOCAL_SOURCE = 'local';

export interface ArchiveSource {
  // LOCAL_SOURCE, or the server's id.
  key: string;
  // The server's name; empty for the local source.
  name: string;
}

// The conversation the pane shows the results of.
export interface ArchiveContext {
  sessionId: string;
  // The project's id (the agent's workspace).
  workspace: string;
}

// One archived analysis as a source lists it (a missing member is null).
export interface ArchiveItem {
  id: string;
  title: string | null;
  state: string | null;
  archiveState: string | null;
  createdAt: number | null;
  updatedAt: number | null;
  gaps: string[];
}

export interface ArchiveEntry extends ArchiveItem {
  source: string;
}

export interface ArchiveRequest {
  id?: string;
  path?: string;
  offset?: number;
  limit?: number;
  version?: string;
}

export type ArchiveAction = 'list' | 'files' | 'read' | 'detail' | 'retry';

export interface ArchiveCalls {
  local: (action: ArchiveAction, body: Record<string, unknown>) => Promise<unknown>;
  server: (server: string, action: string, body: Record<string, unknown>) => Promise<unknown>;
}

// The seconds before a source is listed again.
export function listDelaySeconds(consecutiveFailures: number): number {
  return Math.min(60, 8 * (consecutiveFailures + 1));
}

// A source's answer; one whose `ok` is false fails with its `error`.
export function acceptedAnswer(value: unknown, fallback: string): Record<string, unknown> {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) throw new ArchiveError(fallback);
  const answer = value as Record<string, unknown>;
  if (answer.ok === false) throw new ArchiveError(typeof answer.error === 'string' && answer.error !== '' ? answer.error : fallback);
  return answer;
}

export class ArchiveError extends Error {
  constructor(readonly text: string) {
    super(text);
    this.name = 'ArchiveError';
  }
}

// The body each road accepts: the local archive filters by the project and
// the conversation and refuses any other key; a server takes the project's
// id and the action too.
export function requestBody(source: ArchiveSource, context: ArchiveContext, action: ArchiveAction, request: ArchiveRequest) {
  const body: Record<string, unknown> = {};
  for (const key of ['id', 'path', 'offset', 'limit', 'version'] as const) {
    if (request[key] !== undefined) body[key] = request[key];
  }
  body.sessionId = context.sessionId;
  if (source.key === LOCAL_SOURCE) {
    body.workspace = context.workspace;
  } else {
    body.projectId = context.workspace;
    body.action = action;
  }
  return body;
}

export function callSource(
  calls: ArchiveCalls,
  source: ArchiveSource,
  context: ArchiveContext,
  action: ArchiveAction,
  request: ArchiveRequest = {},
): Promise<unknown> {
  const body = requestBody(source, context, action, request);
  return source.key === LOCAL_SOURCE ? calls.local(action, body) : calls.server(source.key, 'analysis_archive', body);
}

const text = (value: unknown): string | null => (typeof value === 'string' ? value : null);
const seconds = (value: unknown): number | null => (typeof value === 'number' && Number.isFinite(value) ? value : null);

// The items of a "list" answer that carry an id; others cannot be opened.
export function listedItems(answer: Record<string, unknown>): ArchiveItem[] {
  const items = Array.isArray(answer.items) ? answer.items : [];
  return items.flatMap((raw: unknown) => {
    if (typeof raw !== 'object' || raw === null) return [];
    const item = raw as Record<string, unknown>;
    if (typeof item.id !== 'string' || item.id === '') return [];
    return [
      {
        id: item.id,
        title: text(item.title),
        state: text(item.state),
        archiveState: text(item.archiveState),
        createdAt: seconds(item.createdAt),
        updatedAt: seconds(item.updatedAt),
        gaps: Array.isArray(item.gaps) ? item.gaps.filter((gap): gap is string => typeof gap === 'string') : [],
      },
    ];
  });
}

export function listedWarnings(answer: Record<string, unknown>): string[] {
  return Array.isArray(answer.warnings) ? answer.warnings.filter((warning): warning is string => typeof warning === 'string') : [];
}

const newestTime = (item: ArchiveItem): number => item.updatedAt ?? item.createdAt ?? Number.NEGATIVE_INFINITY;

// Every source's items in one list, newest first; ties keep the sources'
// order and each source's own.
export function mergeNewestFirst(lists: { source: string; items: ArchiveItem[] }[]): ArchiveEntry[] {
  const all = lists.flatMap(({ source, items }) => items.map((item) => ({ ...item, source })));
  return all
    .map((entry, order) => ({ entry, order }))
    .sort((a, b) => newestTime(b.entry) - newestTime(a.entry) || a.order - b.order)
    .map(({ entry }) => entry);
}

// A "read" answer's bytes as text; a piece cut inside a character shows the
// replacement mark rather than failing.
export function decodePiece(data: unknown): string {
  if (typeof data !== 'string') return '';
  let binary: string;
  try {
    binary = atob(data);
  } catch {
    return '';
  }
  const bytes = Uint8Array.from(binary, (char) => char.charCodeAt(0));
  return new TextDecoder('utf-8', { fatal: false }).decode(bytes);
}

// The transfer that saves one server file of an archive to this computer.
export function saveSource(item: ArchiveEntry, context: ArchiveContext, path: string) {
  return {
    source: { archiveId: item.id, projectId: context.workspace, sessionId: context.sessionId, paths: [path] },
    target: null,
  };
}
