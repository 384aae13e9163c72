// The user's projects (workspaces) and conversations (sessions).
//
// Projects live in "storages/workspace.json", replaced whole at each change.
// A conversation is a log "sessions/<folder>/<id>.jsonl" (the folder is its
// project's id, or "loose" without one): its first record names it, later
// records rename it, pick its model or add a prompt. The logs are the truth
// for conversations; the index in memory is rebuilt from them at start.
import { mkdirSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { randomUUID } from 'node:crypto';
import { basename, isAbsolute, join, resolve } from 'node:path';
import { appendDurable, writeFileAtomic } from './atomic_file.js';
import { fail } from './rpc_error.js';

const ID_PATTERN = /^[A-Za-z0-9_-]{1,128}$/;
const LOOSE_FOLDER = 'loose';

export function isConversationId(text) {
  return typeof text === 'string' && ID_PATTERN.test(text);
}

// Two spellings of one folder count as one project.
function pathKey(path) {
  return resolve(path).replace(/\/+$/, '') || '/';
}

function now() {
  return new Date().toISOString();
}

export class WorkspaceStore {
  constructor(home, defaultCwd) {
    this.home = home;
    this.defaultCwd = defaultCwd;
    this.statePath = join(home, 'storages', 'workspace.json');
    this.sessionsDir = join(home, 'sessions');
    this.state = this.#readState();
    this.sessions = new Map();
    this.#loadSessions();
  }

  #readState() {
    const empty = { tables: { workspaces: {} }, global: { workspaceIds: [], archivedSessionIds: [] } };
    let state;
    try {
      state = JSON.parse(readFileSync(this.statePath, 'utf8'));
    } catch (error) {
      if (error.code === 'ENOENT') return empty;
      throw new Error(`cannot read ${this.statePath}: ${error.message}`);
    }
    if (!isPlainObject(state) || !isPlainObject(state.tables) || !isPlainObject(state.tables.workspaces)) {
      throw new Error(`${this.statePath} holds no project table`);
    }
    // A list whose records are not what this store writes is refused as a
    // whole rather than served in part: the next save would lose the rest.
    state.global ??= {};
    const damaged = () => new Error(`${this.statePath} holds a damaged project list`);
    if (!isPlainObject(state.global) || !Object.values(state.tables.workspaces).every(isWorkspaceRecord)) throw damaged();
    state.global.workspaceIds ??= Object.keys(state.tables.workspaces);
    state.global.archivedSessionIds ??= [];
    if (!isTextList(state.global.workspaceIds) || !isTextList(state.global.archivedSessionIds)) throw damaged();
    return state;
  }

  #saveState() {
    writeFileAtomic(this.statePath, `${JSON.stringify(this.state, null, 2)}\n`);
  }

  #loadSessions() {
    let folders;
    try {
      folders = readdirSync(this.sessionsDir, { withFileTypes: true });
    } catch {
      return;
    }
    for (const folder of folders) {
      if (!folder.isDirectory()) continue;
      for (const name of readdirSync(join(this.sessionsDir, folder.name))) {
        const id = name.endsWith('.jsonl') ? name.slice(0, -'.jsonl'.length) : '';
        if (!isConversationId(id)) continue;
        const session = replay(readFileSync(join(this.sessionsDir, folder.name, name), 'utf8'), id);
        if (session) this.sessions.set(id, { ...session, folder: folder.name });
      }
    }
  }

  #sessionFile(session) {
    return join(this.sessionsDir, session.folder, `${session.sessionId}.jsonl`);
  }

  #append(session, record) {
    appendDurable(this.#sessionFile(session), `${JSON.stringify(record)}\n`);
    this.onRecord?.(session, record);
  }

  // Adds a record of a turn (an answer, a tool call and its result, the
  // turn's end) to the conversation's log.
  appendRecord(session, record) {
    const at = now();
    session.updatedAt = at;
    this.#append(session, { ...record, at });
  }

  // The conversation's records after its first, as stored.
  readRecords(session) {
    const records = [];
    let text;
    try {
      text = readFileSync(this.#sessionFile(session), 'utf8');
    } catch {
      return records;
    }
    for (const line of text.split('\n').slice(1)) {
      if (line.trim() === '') continue;
      const record = parsedRecord(line);
      if (record) records.push(record);
    }
    return records;
  }

  #workspace(id) {
    return Object.hasOwn(this.state.tables.workspaces, id) ? this.state.tables.workspaces[id] : undefined;
  }

  #workspaceByPath(path) {
    const key = pathKey(path);
    for (const [id, record] of Object.entries(this.state.tables.workspaces)) {
      if (typeof record.path === 'string' && pathKey(record.path) === key) return { id, record };
    }
    return undefined;
  }

  session(id) {
    return isConversationId(id) ? this.sessions.get(id) : undefined;
  }

  // The conversation and every conversation below it, parents first.
  withDescendants(id) {
    const found = [];
    const queue = [id];
    while (queue.length > 0) {
      const current = queue.shift();
      const session = this.sessions.get(current);
      if (!session || found.includes(session)) continue;
      found.push(session);
      for (const child of this.sessions.values()) {
        if (child.parentSessionId === current) queue.push(child.sessionId);
      }
    }
    return found;
  }

  sessionFilePath(session) {
    return this.#sessionFile(session);
  }

  listSessions() {
    return { items: [...this.sessions.values()].sort((a, b) => (a.createdAt < b.createdAt ? 1 : -1)).map(item) };
  }

  createSession(request) {
    const parent = request.parentSessionId === undefined ? undefined : this.session(request.parentSessionId);
    if (request.parentSessionId !== undefined && !parent) fail('unknown parent conversation');
    let workspaceId = parent?.workspaceId ?? null;
    let cwd = parent?.cwd ?? null;
    if (!parent && request.workspaceId !== undefined) {
      const workspace = typeof request.workspaceId === 'string' ? this.#workspace(request.workspaceId) : undefined;
      if (!workspace) fail('unknown workspace');
      workspaceId = request.workspaceId;
      cwd = workspace.path;
    } else if (!parent) {
      if (request.cwd !== undefined && (typeof request.cwd !== 'string' || !isAbsolute(request.cwd))) {
        fail('cwd must be an absolute path');
      }
      cwd = request.cwd ?? this.defaultCwd;
      workspaceId = this.#workspaceByPath(cwd)?.id ?? null;
    }
    const at = now();
    const session = {
      sessionId: `session-${randomUUID()}`,
      workspaceId,
      cwd,
      parentSessionId: parent?.sessionId ?? null,
      title: '',
      model: null,
      createdAt: at,
      updatedAt: at,
      // A project id read from the state file names a folder only when it is a
      // plain id.
      folder: isConversationId(workspaceId) ? workspaceId : LOOSE_FOLDER,
      requestIds: new Set(),
    };
    mkdirSync(join(this.sessionsDir, session.folder), { recursive: true });
    writeFileAtomic(this.#sessionFile(session), `${JSON.stringify({
      type: 'session', sessionId: session.sessionId, workspaceId, cwd,
      parentSessionId: session.parentSessionId, createdAt: at,
    })}\n`);
    this.sessions.set(session.sessionId, session);
    if (workspaceId) {
      const workspace = this.#workspace(workspaceId);
      workspace.sessionIds = [...(workspace.sessionIds ?? []), session.sessionId];
      workspace.updatedAt = at;
      this.#saveState();
    }
    return item(session);
  }

  #existing(request) {
    const session = this.session(request.sessionId);
    if (!session) fail('unknown conversation');
    return session;
  }

  renameSession(request) {
    const session = this.#existing(request);
    if (typeof request.title !== 'string') fail('title must be a text');
    session.title = request.title;
    session.updatedAt = now();
    this.#append(session, { type: 'title', title: session.title, at: session.updatedAt });
    return item(session);
  }

  selectModel(request) {
    const session = this.#existing(request);
    if (typeof request.provider !== 'string' || typeof request.model !== 'string') {
      fail('provider and model must be texts');
    }
    session.model = { provider: request.provider, model: request.model };
    session.updatedAt = now();
    this.#append(session, { type: 'model', ...session.model, at: session.updatedAt });
    return item(session);
  }

  // Stores the prompt; the same requestId twice is one prompt, so a caller may
  // repeat a prompt whose answer it lost.
  prompt(request) {
    const session = this.#existing(request);
    if (!Array.isArray(request.content)) fail('content must be an array');
    const requestId = typeof request.requestId === 'string' ? request.requestId : randomUUID();
    const fresh = !session.requestIds.has(requestId);
    if (fresh) {
      session.updatedAt = now();
      this.#append(session, {
        type: 'prompt', requestId, mode: typeof request.mode === 'string' ? request.mode : 'queue',
        content: request.content, at: session.updatedAt,
      });
      session.requestIds.add(requestId);
      session.preview ??= previewOf(request.content);
    }
    return { accepted: true, requestId, sessionId: session.sessionId, fresh };
  }

  listWorkspaces() {
    return {
      items: this.state.global.workspaceIds
        .filter((id) => this.#workspace(id))
        .map((id) => workspaceItem(id, this.#workspace(id))),
      archivedSessionIds: [...this.state.global.archivedSessionIds],
    };
  }

  createWorkspace(request) {
    if (typeof request.path !== 'string' || !isAbsolute(request.path)) fail('path must be an absolute path');
    const existing = this.#workspaceByPath(request.path);
    if (existing) return { created: false, workspace: workspaceItem(existing.id, existing.record) };
    let isFolder = false;
    try {
      isFolder = statSync(request.path).isDirectory();
    } catch {
      // reported below
    }
    if (!isFolder) fail('path is not a folder');
    const id = `workspace-${randomUUID()}`;
    const record = {
      title: basename(pathKey(request.path)) || request.path,
      path: request.path,
      sessionIds: [],
      updatedAt: now(),
    };
    this.state.tables.workspaces[id] = record;
    this.state.global.workspaceIds.push(id);
    this.#saveState();
    return { created: true, workspace: workspaceItem(id, record) };
  }

  renameWorkspace(request) {
    const record = typeof request.workspaceId === 'string' ? this.#workspace(request.workspaceId) : undefined;
    if (!record) fail('unknown workspace');
    if (typeof request.title !== 'string' || request.title.trim() === '') fail('title must be a non-empty text');
    record.title = request.title;
    record.updatedAt = now();
    this.#saveState();
    return { workspace: workspaceItem(request.workspaceId, record) };
  }

  // Forgets the project; its conversations stay on disk and in the list.
  deleteWorkspace(request) {
    const id = request.workspaceId;
    if (typeof id !== 'string' || !this.#workspace(id)) fail('unknown workspace');
    delete this.state.tables.workspaces[id];
    this.state.global.workspaceIds = this.state.global.workspaceIds.filter((other) => other !== id);
    this.#saveState();
    return { deleted: true, workspaceId: id };
  }

  archiveSession(request) {
    const session = this.#existing(request);
    const archived = this.state.global.archivedSessionIds;
    if (!archived.includes(session.sessionId)) {
      archived.push(session.sessionId);
      this.#saveState();
    }
    return { archived: true, sessionId: session.sessionId };
  }
}

function workspaceItem(id, record) {
  return { workspaceId: id, ...record };
}

// The start of the first prompt, which names an untitled conversation in
// the page's list.
function previewOf(content) {
  const text = Array.isArray(content) ? content.map((part) => (typeof part?.text === 'string' ? part.text : '')).join('') : '';
  const line = text.trim().split('\n')[0];
  return line === '' ? undefined : [...line].slice(0, 60).join('');
}

function item(session) {
  return {
    sessionId: session.sessionId,
    preview: session.preview ?? null,
    workspaceId: session.workspaceId,
    cwd: session.cwd,
    parentSessionId: session.parentSessionId,
    createdAt: session.createdAt,
    updatedAt: session.updatedAt,
    projections: {
      values: {
        title: session.title,
        modelSelection: { next: session.model },
      },
    },
  };
}

function isPlainObject(value) {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function isTextList(value) {
  return Array.isArray(value) && value.every((each) => typeof each === 'string');
}

function isWorkspaceRecord(record) {
  return isPlainObject(record)
    && ['title', 'path', 'updatedAt'].every((name) => record[name] === undefined || typeof record[name] === 'string')
    && (record.sessionIds === undefined || isTextList(record.sessionIds));
}

// One record of a log line; a torn line (a crash while appending) or a line
// that holds no record is none.
function parsedRecord(line) {
  let record;
  try {
    record = JSON.parse(line);
  } catch {
    return undefined;
  }
  return isPlainObject(record) ? record : undefined;
}

// Rebuilds a conversation from its log; a torn last record (a crash while
// appending) is skipped, a log without its first record is no conversation.
function replay(text, id) {
  let session;
  for (const line of text.split('\n')) {
    if (line.trim() === '') continue;
    const record = parsedRecord(line);
    if (!record) continue;
    if (!session) {
      if (record.type !== 'session' || record.sessionId !== id) return undefined;
      session = {
        sessionId: id,
        workspaceId: record.workspaceId ?? null,
        cwd: record.cwd ?? null,
        parentSessionId: record.parentSessionId ?? null,
        title: '',
        model: null,
        createdAt: record.createdAt,
        updatedAt: record.createdAt,
        requestIds: new Set(),
      };
      continue;
    }
    if (record.type === 'title' && typeof record.title === 'string') session.title = record.title;
    if (record.type === 'model' && typeof record.provider === 'string' && typeof record.model === 'string') {
      session.model = { provider: record.provider, model: record.model };
    }
    if (record.type === 'prompt') {
      session.requestIds.add(record.requestId);
      session.preview ??= previewOf(record.content);
    }
    if (typeof record.at === 'string') session.updatedAt = record.at;
  }
  return session;
}
