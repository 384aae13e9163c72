// The recovery store "zelqa-recovery.sqlite" in the agent home: one row per
// turn that could not finish. The file is rewritten whole after each change.
//
// Each row carries the epoch under which it was recorded (the content of
// "zelqa-recovery-epoch", which the desktop renews at every sign-in and
// sign-out): rows of another epoch are never offered and "invalidate" drops
// them.
import { readFileSync } from 'node:fs';
import { randomUUID } from 'node:crypto';
import { createRequire } from 'node:module';
import { join } from 'node:path';

const require = createRequire(import.meta.url);
const initSqlJs = require('sql.js');

const SCHEMA = `CREATE TABLE IF NOT EXISTS items (
  id TEXT PRIMARY KEY,
  revision INTEGER NOT NULL,
  epoch TEXT NOT NULL,
  account_ref TEXT,
  session_id TEXT,
  project_id TEXT,
  cause TEXT,
  reason TEXT,
  tools TEXT NOT NULL,
  resume TEXT,
  recorded_at TEXT NOT NULL,
  turn_owner TEXT
)`;

export class RecoveryStore {
  static async open(home, writeFileAtomic) {
    const SQL = await initSqlJs();
    const file = join(home, 'zelqa-recovery.sqlite');
    let bytes;
    try {
      bytes = readFileSync(file);
    } catch (error) {
      if (error.code !== 'ENOENT') throw error;
    }
    const store = new RecoveryStore(home, file, new SQL.Database(bytes), writeFileAtomic);
    store.db.run(SCHEMA);
    // A store of an earlier version lacks the shell that recorded each turn.
    if (!store.#rows('PRAGMA table_info(items)').some((column) => column.name === 'turn_owner')) {
      store.db.run('ALTER TABLE items ADD COLUMN turn_owner TEXT');
    }
    store.#save();
    return store;
  }

  constructor(home, file, db, writeFileAtomic) {
    this.home = home;
    this.file = file;
    this.db = db;
    this.writeFileAtomic = writeFileAtomic;
  }

  #save() {
    this.writeFileAtomic(this.file, Buffer.from(this.db.export()));
  }

  epoch() {
    try {
      return readFileSync(join(this.home, 'zelqa-recovery-epoch'), 'utf8');
    } catch {
      return '';
    }
  }

  #rows(sql, params = []) {
    const statement = this.db.prepare(sql);
    try {
      statement.bind(params);
      const rows = [];
      while (statement.step()) rows.push(statement.getAsObject());
      return rows;
    } finally {
      statement.free();
    }
  }

  // Records a turn under the current epoch; answers its id.
  // `owner` names the shell process whose turn it is.
  record({ accountRef, sessionId, projectId, cause, reason = null, tools = [], owner = null }) {
    const id = `recovery-${randomUUID()}`;
    this.db.run(
      `INSERT INTO items (id, revision, epoch, account_ref, session_id, project_id, cause, reason, tools, recorded_at, turn_owner)
       VALUES (?, 0, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
      [id, this.epoch(), accountRef, sessionId, projectId, cause, reason, JSON.stringify(tools), new Date().toISOString(), owner],
    );
    this.#save();
    return id;
  }

  pending() {
    return this.#rows('SELECT * FROM items WHERE epoch = ? ORDER BY recorded_at, id', [this.epoch()]).map(toItem);
  }

  // The row of this epoch that the caller last saw, or undefined.
  current(id, revision, accountRef) {
    if (typeof id !== 'string' || !Number.isInteger(revision)) return undefined;
    const [row] = this.#rows('SELECT * FROM items WHERE id = ? AND epoch = ?', [id, this.epoch()]);
    if (!row || row.revision !== revision || row.account_ref !== accountRef) return undefined;
    return toItem(row);
  }

  // Marks the row as being resumed (so it is not offered for resumption
  // again) and answers its new revision.
  markResumed(item, resume) {
    const revision = item.revision + 1;
    this.db.run("UPDATE items SET revision = ?, reason = 'in_flight', resume = ? WHERE id = ?",
      [revision, JSON.stringify(resume), item.id]);
    this.#save();
    return revision;
  }

  // Says why a recorded turn stopped, with the tool calls it made; a new
  // revision, so that a caller holding the old one acts on nothing.
  settle(id, { cause, reason, tools }) {
    const [row] = this.#rows('SELECT revision FROM items WHERE id = ?', [id]);
    if (!row) return;
    this.db.run('UPDATE items SET revision = ?, cause = ?, reason = ?, tools = ?, resume = NULL WHERE id = ?',
      [row.revision + 1, cause, reason, JSON.stringify(tools), id]);
    this.#save();
  }

  // The tool calls of a turn while it runs; the revision stays, since the
  // desktop acts on no turn in flight.
  noteTools(id, tools) {
    this.db.run("UPDATE items SET tools = ? WHERE id = ? AND reason = 'in_flight'", [JSON.stringify(tools), id]);
    if (this.db.getRowsModified() > 0) this.#save();
  }

  // A turn that finished leaves no row.
  remove(id) {
    this.db.run('DELETE FROM items WHERE id = ?', [id]);
    this.#save();
  }

  // Turns that another shell process was running when it ended.
  orphaned(owner) {
    return this.#rows("SELECT * FROM items WHERE reason = 'in_flight' AND turn_owner IS NOT NULL AND turn_owner <> ?", [owner])
      .map(toItem);
  }

  // Marks a row as run by this shell again (a continued turn).
  adopt(id, owner) {
    this.db.run('UPDATE items SET turn_owner = ? WHERE id = ?', [owner, id]);
    this.#save();
  }

  invalidate() {
    this.db.run('DELETE FROM items WHERE epoch <> ?', [this.epoch()]);
    const removed = this.db.getRowsModified();
    this.#save();
    return removed;
  }
}

function toItem(row) {
  return {
    id: row.id,
    revision: row.revision,
    accountRef: row.account_ref,
    sessionId: row.session_id,
    projectId: row.project_id,
    cause: row.cause,
    reason: row.reason,
    tools: JSON.parse(row.tools),
  };
}
