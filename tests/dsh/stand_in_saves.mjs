// The stand-in agent's atomically written files and one save of each through
// its real code, in two versions that differ in content and size: shared by
// the kill test and the driver program it kills.
import { mkdirSync, readFileSync, readdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { MODULES } from './support.mjs';

// Loaded when a writer needs them, so that a driver starts quickly.
const load = (path) => import(pathToFileURL(join(MODULES, path)).href);
const atomicFile = () => load('@rozodezi-ai/dsh/lib/atomic_file.js');
const workspaceStore = async (home) => new (await load('@rozodezi-ai/dsh/lib/workspace_store.js')).WorkspaceStore(home, home);
const STORE_MODULE = '@kavrel/auto-recovery/store.js';

// Large enough that a save takes several writes' time.
const filler = (variant) => (variant === 0 ? 'a'.repeat(96 * 1024) : 'b'.repeat(64 * 1024));
const CONVERSATION_LOG = /^session-[0-9a-f-]{36}\.jsonl$/;

function parses(text) {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

// Each writer: `folder(home)` the folder of the file or files it writes;
// `open(home)` what the saves use, once per process (a promise);
// `save(opened, variant)` one save; `whole(home)` whether what is on disk is
// whole (a promise where it says so); `own(name)` whether a name that appears beside it is its own file
// rather than a leftover.
export const WRITERS = {
  'project list': {
    folder: (home) => join(home, 'storages'),
    file: (home) => join(home, 'storages', 'workspace.json'),
    async open(home) {
      const store = await workspaceStore(home);
      const project = join(home, 'project');
      mkdirSync(project, { recursive: true });
      return { store, id: store.createWorkspace({ path: project }).workspace.workspaceId };
    },
    save: ({ store, id }, variant) => store.renameWorkspace({ workspaceId: id, title: filler(variant) }),
    whole(home) {
      const state = parses(readFileSync(this.file(home), 'utf8'));
      const titles = Object.values(state?.tables?.workspaces ?? {}).map((workspace) => workspace.title);
      return titles.length === 1 && [filler(0), filler(1)].includes(titles[0]);
    },
    own: () => false,
  },
  'conversation log': {
    // A log's first record is written whole, once; the later ones are appended.
    folder: (home) => join(home, 'sessions', 'loose'),
    open: workspaceStore,
    save: (store) => store.createSession({ cwd: '/' }),
    whole(home) {
      const folder = this.folder(home);
      return readdirSync(folder).filter((name) => CONVERSATION_LOG.test(name)).every((name) => {
        const first = parses(readFileSync(join(folder, name), 'utf8').split('\n')[0]);
        return first?.type === 'session' && `${first.sessionId}.jsonl` === name;
      });
    },
    own: (name) => CONVERSATION_LOG.test(name),
  },
  'recovery store': {
    folder: (home) => home,
    file: (home) => join(home, 'zelqa-recovery.sqlite'),
    async open(home) {
      const { RecoveryStore } = await load(STORE_MODULE);
      return RecoveryStore.open(home, (await atomicFile()).writeFileAtomic);
    },
    save(store, variant) {
      for (const item of store.pending()) store.remove(item.id);
      store.record({ accountRef: 'a'.repeat(64), sessionId: 's', projectId: 'p', cause: filler(variant) });
    },
    async whole(home) {
      const SQL = await createRequire(join(MODULES, STORE_MODULE))('sql.js')();
      try {
        const db = new SQL.Database(readFileSync(this.file(home)));
        const [check] = db.exec('PRAGMA integrity_check');
        // Throws when the table is not there.
        db.exec('SELECT count(*) FROM items');
        db.close();
        return check.values[0][0] === 'ok';
      } catch {
        return false;
      }
    },
    own: () => false,
  },
  // What the plug-ins write through the host's writer (the guard's nonce, the
  // recovery wake-up).
  'plug-in file': {
    folder: (home) => home,
    file: (home) => join(home, 'zelqa-recovery-wake'),
    open: async (home) => ({ home, writeFileAtomic: (await atomicFile()).writeFileAtomic }),
    save({ home, writeFileAtomic }, variant) {
      writeFileAtomic(this.file(home), filler(variant));
    },
    whole(home) {
      return [filler(0), filler(1)].includes(readFileSync(this.file(home), 'utf8'));
    },
    own: () => false,
  },
  // The guard's nonce, written without flushes to disk: still whole to a
  // reader and leaving nothing behind.
  'unflushed hand-over file': {
    folder: (home) => home,
    file: (home) => join(home, '.auth-guard-ready'),
    open: async (home) => ({ home, writeFileAtomic: (await atomicFile()).writeFileAtomic }),
    save({ home, writeFileAtomic }, variant) {
      writeFileAtomic(this.file(home), filler(variant), { flush: false });
    },
    whole(home) {
      return [filler(0), filler(1)].includes(readFileSync(this.file(home), 'utf8'));
    },
    own: () => false,
  },
};
