"""Persistent identities of prepared environments: the account scope and the tasks' execution bindings."""
# A module of the workflow runner (Python 3.9, standard library only). This
# build carries the account scope and the bindings of tasks; the prepared
# environments themselves come with a later runner build.
import hashlib
import json
import os

TABLES = (
    "CREATE TABLE IF NOT EXISTS environment_execution_bindings (job_id TEXT PRIMARY KEY, account_ref TEXT, "
    "scope TEXT, bindings TEXT)",
)


def ensure_tables(connection):
    for statement in TABLES:
        connection.execute(statement)


def scope(r):
    """The account scope: one runner root, user, server and desktop account."""
    text = json.dumps([os.path.realpath(r.root()), os.getuid(), r.server_key(), r.account_ref()], sort_keys=True,
                      separators=(",", ":"), ensure_ascii=False)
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
