// The local conversation memory that the desktop's settings pane manages
// through "zelqa-memory/request": short entries remembered for the account
// or for one project, a switch with a generation that orders its changes,
// and a revision per entry that a change must name. Kept in
// "local-memory.json" of the shell's home, written whole at every change.
// Every request must carry the memory management token.
import { createHash, randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { writeFileAtomic } from './atomic_file.js';
import { checkedRequest } from './management.js';
import { fail } from './rpc_error.js';

export const MEMORY_METHOD = 'zelqa-memory/request';
const FILE = 'local-memory.json';
const TITLE_BYTES = 120;
const CONTENT_BYTES = 8192;
const PROJECT_ID_CHARACTERS = 256;
const MOST_ITEMS = 5000;

const refused = (error) => ({ ok: false, error });
const isText = (value) => typeof value === 'string';
const bytes = (text) => Buffer.byteLength(text, 'utf8');

function emptyStore() {
  return { version: 1, enabled: true, generation: 0, items: [] };
}

function isItem(item) {
  return item !== null && typeof item === 'object' && isText(item.id) && isText(item.title) && isText(item.content)
    && (item.scope === 'account' || (item.scope === 'project' && isText(item.projectId)))
    && isText(item.revision) && isText(item.updatedAt);
}

// The store as written; a missing file is an empty store, a damaged one is
// refused rather than overwritten.
function readStore(path) {
  let text;
  try {
    text = readFileSync(path, 'utf8');
  } catch (error) {
    if (error.code === 'ENOENT') return emptyStore();
    throw error;
  }
  const store = JSON.parse(text);
  if (store === null || typeof store !== 'object' || typeof store.enabled !== 'boolean'
    || !Number.isSafeInteger(store.generation) || store.generation < 0
    || !Array.isArray(store.items) || !store.items.every(isItem)) {
    throw new Error(`${path} holds no memory store`);
  }
  return store;
}

function revisionOf(item) {
  return createHash('sha256')
    .update(JSON.stringify([item.id, item.scope, item.projectId ?? null, item.title, item.content, item.updatedAt]))
    .digest('hex');
}

// The scope a request names: "account", or "project" with its id.
function scopeOf(request) {
  if (request.scope === 'account') return { scope: 'account' };
  if (request.scope === 'project' && isText(request.projectId) && request.projectId !== ''
    && [...request.projectId].length <= PROJECT_ID_CHARACTERS) {
    return { scope: 'project', projectId: request.projectId };
  }
  return null;
}

const inScope = (item, scope) => item.scope === scope.scope && (scope.scope === 'account' || item.projectId === scope.projectId);

function listed(item) {
  const shown = { id: item.id, scope: item.scope, title: item.title, content: item.content, revision: item.revision, updatedAt: item.updatedAt };
  if (item.scope === 'project') shown.projectId = item.projectId;
  return shown;
}

export class LocalMemory {
  constructor(home, projects) {
    this.path = join(home, FILE);
    this.projects = projects;
  }

  #answer(store, scope) {
    return {
      ok: true,
      enabled: store.enabled,
      generation: store.generation,
      projects: this.projects(),
      items: store.items.filter((item) => inScope(item, scope)).map(listed),
    };
  }

  #save(store) {
    writeFileAtomic(this.path, `${JSON.stringify(store, null, 2)}\n`);
  }

  handle(action, request) {
    let store;
    try {
      store = readStore(this.path);
    } catch (error) {
      fail(`the local memory cannot be read: ${error.message}`);
    }
    if (action === 'state') return this.#answer(store, scopeOf(request) ?? { scope: 'account' });
    const scope = scopeOf(request);
    if (scope === null) return refused('scope must be "account", or "project" with a projectId');
    switch (action) {
      case 'list':
        return this.#answer(store, scope);
      case 'save':
        return this.#saveItem(store, scope, request);
      case 'delete': {
        const at = store.items.findIndex((item) => item.id === request.id && inScope(item, scope));
        if (at < 0) return refused('no such entry');
        if (store.items[at].revision !== request.revision) return refused('the entry changed meanwhile');
        store.items.splice(at, 1);
        this.#save(store);
        return { ok: true };
      }
      case 'reset':
        if (request.generation !== store.generation) return refused('the memory changed meanwhile');
        store.items = store.items.filter((item) => !inScope(item, scope));
        store.generation += 1;
        this.#save(store);
        return { ok: true, generation: store.generation };
      case 'setEnabled':
        if (scope.scope !== 'account') return refused('the switch belongs to the account');
        if (typeof request.enabled !== 'boolean') return refused('enabled must be true or false');
        if (request.generation !== store.generation) return refused('the memory changed meanwhile');
        store.enabled = request.enabled;
        store.generation += 1;
        this.#save(store);
        return { ok: true, enabled: store.enabled, generation: store.generation };
      default:
        return refused(`unknown action ${String(action)}`);
    }
  }

  #saveItem(store, scope, request) {
    if (!isText(request.title) || request.title.trim() === '' || bytes(request.title) > TITLE_BYTES) {
      return refused(`title must hold 1 to ${TITLE_BYTES} bytes`);
    }
    if (!isText(request.content) || request.content.trim() === '' || bytes(request.content) > CONTENT_BYTES) {
      return refused(`content must hold 1 to ${CONTENT_BYTES} bytes`);
    }
    let item;
    if (request.id === undefined) {
      if (store.items.length >= MOST_ITEMS) return refused('the memory is full');
      item = { id: randomUUID(), ...scope };
      store.items.push(item);
    } else {
      item = store.items.find((entry) => entry.id === request.id && inScope(entry, scope));
      if (item === undefined) return refused('no such entry');
      if (item.revision !== request.revision) return refused('the entry changed meanwhile');
    }
    item.title = request.title;
    item.content = request.content;
    item.updatedAt = new Date().toISOString();
    item.revision = revisionOf(item);
    this.#save(store);
    return { ok: true, item: listed(item) };
  }
}

// Answers "zelqa-memory/request" for holders of the memory token: the request
// is {action, request, managementToken}.
export function registerLocalMemory(methods, memoryToken, memory) {
  methods.set(MEMORY_METHOD, (args) => {
    const params = checkedRequest(args, memoryToken);
    const request = params.request !== null && typeof params.request === 'object' && !Array.isArray(params.request)
      ? params.request : {};
    return memory.handle(params.action, request);
  });
}
