"""Persistent identities of prepared environments: the account scope and the tasks' execution bindings."""
# A module of the workflow runner (Python 3.9, standard library only): the
# account scope, the prepared environments of each scope and specification,
# the builds that make them (one at a time per scope and specification), the
# tasks waiting for a build, and the bindings of submitted tasks.
import json
import os
import time

ACTIVE_BUILD = ("building", "publishing", "cancelling")
TABLES = (
    "CREATE TABLE IF NOT EXISTS environment_execution_bindings (job_id TEXT PRIMARY KEY, account_ref TEXT, "
    "scope TEXT, bindings TEXT)",
    "CREATE TABLE IF NOT EXISTS environment_instances (env_id TEXT PRIMARY KEY, scope TEXT NOT NULL, "
    "generation INTEGER NOT NULL DEFAULT 1, state TEXT NOT NULL, manifest TEXT, probe TEXT, updated REAL)",
    "CREATE TABLE IF NOT EXISTS environment_specs (scope TEXT NOT NULL, spec_digest TEXT NOT NULL, "
    "env_id TEXT NOT NULL, PRIMARY KEY (scope, spec_digest))",
    "CREATE TABLE IF NOT EXISTS environment_builds (id TEXT PRIMARY KEY, scope TEXT NOT NULL, "
    "spec_digest TEXT NOT NULL, owner TEXT, owner_task TEXT, state TEXT NOT NULL, env_id TEXT, detail TEXT, "
    "created REAL, updated REAL)",
    "CREATE UNIQUE INDEX IF NOT EXISTS environment_builds_active ON environment_builds (scope, spec_digest) "
    "WHERE state IN ('building', 'publishing', 'cancelling')",
    "CREATE TABLE IF NOT EXISTS environment_waiters (build_id TEXT NOT NULL, task_id TEXT NOT NULL, "
    "state TEXT NOT NULL, PRIMARY KEY (build_id, task_id))",
    "CREATE TABLE IF NOT EXISTS environment_task_control (task_id TEXT PRIMARY KEY, scope TEXT NOT NULL, "
    "owner TEXT, phase TEXT, heartbeat REAL, deadline REAL, cancel INTEGER NOT NULL DEFAULT 0, process TEXT, "
    "worker TEXT)",
    "CREATE TABLE IF NOT EXISTS environment_requests (scope TEXT NOT NULL, request_id TEXT NOT NULL, "
    "digest TEXT NOT NULL, task_id TEXT NOT NULL, PRIMARY KEY (scope, request_id))",
    "CREATE TABLE IF NOT EXISTS workflow_environment_tasks (id TEXT PRIMARY KEY, workflow TEXT, request TEXT, "
    "state TEXT, detail TEXT, created REAL, updated REAL)",
)


def ensure_tables(connection):
    for statement in TABLES:
        connection.execute(statement)


def scope(r):
    """The account scope: one runner root, user, server and desktop account."""
    text = json.dumps([os.path.realpath(r.root()), os.getuid(), r.server_key(), r.account_ref()], sort_keys=True,
                      separators=(",", ":"), ensure_ascii=False)
    # Imported here: a short request that reads no scope need not load OpenSSL.
    import hashlib

    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def job_scope(r, job):
    """The scope that a task was submitted in, or None for a task without a binding."""
    row = r.database().execute("SELECT scope FROM environment_execution_bindings WHERE job_id = ?",
                               (job,)).fetchone()
    return None if row is None else row["scope"]


def bind(r, connection, job, bindings):
    """Records the task's scope and environment bindings inside the caller's transaction."""
    connection.execute("INSERT INTO environment_execution_bindings (job_id, account_ref, scope, bindings) "
                       "VALUES (?, ?, ?, ?)", (job, r.account_ref(), scope(r),
                                               json.dumps(bindings, sort_keys=True, separators=(",", ":"))))


def bindings(r, job):
    """The environment bindings recorded when the task was submitted."""
    row = r.database().execute("SELECT bindings FROM environment_execution_bindings WHERE job_id = ?",
                               (job,)).fetchone()
    try:
        return json.loads(row["bindings"]) if row is not None and row["bindings"] else {}
    except ValueError:
        return None


def canonical_digest(value):
    """The SHA-256 of canonical JSON: sorted keys, compact, non-ASCII kept."""
    text = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    import hashlib

    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def register(connection, scope_id, env_id, spec_digest, manifest, probe):
    """Records a ready environment of the scope and makes it the one of its specification."""
    connection.execute("INSERT OR REPLACE INTO environment_instances (env_id, scope, generation, state, manifest, "
                       "probe, updated) VALUES (?, ?, 1, 'ready', ?, ?, ?)",
                       (env_id, scope_id, json.dumps(manifest, sort_keys=True), json.dumps(probe, sort_keys=True),
                        time.time()))
    connection.execute("INSERT OR REPLACE INTO environment_specs (scope, spec_digest, env_id) VALUES (?, ?, ?)",
                       (scope_id, spec_digest, env_id))


def for_spec(connection, scope_id, spec_digest):
    """The environment registered for a specification in the scope, or None."""
    row = connection.execute("SELECT s.env_id FROM environment_specs s JOIN environment_instances i "
                             "ON i.env_id = s.env_id AND i.scope = s.scope WHERE s.scope = ? AND s.spec_digest = ? "
                             "AND i.state = 'ready'", (scope_id, spec_digest)).fetchone()
    return None if row is None else row["env_id"]


def instances(connection, scope_id):
    return connection.execute("SELECT env_id, state, manifest, probe, updated FROM environment_instances "
                              "WHERE scope = ? ORDER BY updated", (scope_id,)).fetchall()


def active_build(connection, scope_id, spec_digest):
    return connection.execute("SELECT * FROM environment_builds WHERE scope = ? AND spec_digest = ? AND state IN "
                              "('building', 'publishing', 'cancelling')", (scope_id, spec_digest)).fetchone()


def claim_build(connection, scope_id, spec_digest, owner, task):
    """Makes this task the builder of the specification: the new build's id, or None when another builds it."""
    build = os.urandom(16).hex()
    now = time.time()
    cursor = connection.execute(
        "INSERT OR IGNORE INTO environment_builds (id, scope, spec_digest, owner, owner_task, state, created, "
        "updated) VALUES (?, ?, ?, ?, ?, 'building', ?, ?)", (build, scope_id, spec_digest, owner, task, now, now))
    return build if cursor.rowcount == 1 else None


def finish_build(connection, build, state, env_id=None, detail=""):
    connection.execute("UPDATE environment_builds SET state = ?, env_id = ?, detail = ?, updated = ? WHERE id = ?",
                       (state, env_id, detail, time.time(), build))
    connection.execute("UPDATE environment_waiters SET state = ? WHERE build_id = ? AND state = 'waiting'",
                       ("ready" if state == "complete" else state, build))


def build_row(connection, build):
    return connection.execute("SELECT * FROM environment_builds WHERE id = ?", (build,)).fetchone()


def wait_for(connection, build, task):
    connection.execute("INSERT OR REPLACE INTO environment_waiters (build_id, task_id, state) VALUES (?, ?, "
                       "'waiting')", (build, task))


def waiters(connection, build):
    """The tasks still waiting for a build."""
    return [row["task_id"] for row in connection.execute(
        "SELECT task_id FROM environment_waiters WHERE build_id = ? AND state = 'waiting'", (build,))]


def registered(connection, scope_id, env_id):
    """Whether the environment is a ready one of the scope."""
    return connection.execute("SELECT 1 FROM environment_instances WHERE env_id = ? AND scope = ? AND state = "
                              "'ready'", (env_id, scope_id)).fetchone() is not None
