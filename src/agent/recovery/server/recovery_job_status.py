"""Read a single existing remote job. Never call the job controller or initialize a runner."""
import base64
import hashlib
import json
import os
import re
import socket
import sqlite3
import stat
import urllib.parse

DIGEST = re.compile(r"[0-9a-f]{64}\Z")


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def sha256_hex(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def server_key():
    try:
        with open("/etc/machine-id", "r", encoding="utf-8") as handle:
            machine = handle.read().strip()
    except FileNotFoundError:
        machine = ""
    return sha256_hex(machine)[:16] + ":" + socket.gethostname()


def owned_path(home, database):
    # Everything from the home folder down to the database must be this
    # user's own, and no part of it a symbolic link.
    uid = os.getuid()
    parts = os.path.relpath(database, home).split(os.sep)
    current = home
    checks = [(current, True)]
    for index, part in enumerate(parts):
        current = os.path.join(current, part)
        checks.append((current, index < len(parts) - 1))
    for path, is_folder in checks:
        info = os.lstat(path)
        if stat.S_ISLNK(info.st_mode) or info.st_uid != uid:
            return False
        if is_folder and not stat.S_ISDIR(info.st_mode):
            return False
        if not is_folder and not stat.S_ISREG(info.st_mode):
            return False
    return True


def runner_folder(home, key):
    personal = os.path.join(home, ".local", "share", "kavrel-personal", key)
    if os.path.isfile(os.path.join(personal, "state.sqlite")):
        return personal
    return os.path.join(home, "zelqa", ".servers", key)


def table_exists(db, name):
    row = db.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", (name,)).fetchone()
    return row is not None


def text_of(value, low, high):
    return isinstance(value, str) and low <= len(value) <= high


def environment_job(db, request, scope, account_ref, project_id, session_id):
    call_id = request.get("callId")
    args_hash = request.get("argsHash")
    if not text_of(call_id, 1, 256) or not isinstance(args_hash, str) or not DIGEST.match(args_hash):
        return None
    job = request.get("jobId")
    request_id = request.get("requestId")
    if request_id is not None:
        row = db.execute("SELECT task_id FROM environment_requests WHERE scope = ? AND request_id = ?",
                         (scope, request_id)).fetchone()
        if row is None or (job is not None and job != row[0]):
            return None
        job = row[0]
    if job is None:
        return None
    row = db.execute(
        "SELECT t.state, t.detail, t.request FROM workflow_environment_tasks AS t"
        " JOIN environment_task_control AS c ON c.task_id = t.task_id"
        " WHERE t.task_id = ? AND c.scope = ?", (job, scope)).fetchone()
    if row is None:
        return None
    stored = json.loads(row[2])
    if not isinstance(stored, dict) or stored.get("_account") != account_ref:
        return None
    owner = sha256_hex(compact(["zelqa-prepare-origin-v2", scope, account_ref, project_id, session_id, job,
                                request_id, call_id, args_hash]))
    if not table_exists(db, "zelqa_prepare_origins"):
        return None
    origin = db.execute("SELECT 1 FROM zelqa_prepare_origins WHERE task_id = ? AND owner = ?", (job, owner)).fetchone()
    if origin is None:
        return None
    return {"state": row[0], "detail": (row[1] or "")[:1024]}


def same_context(context, project_id, session_id):
    return isinstance(context, dict) and context.get("projectId") == project_id \
        and context.get("sessionId") == session_id


def confirmed_plan(db, spec, job, project_id, session_id):
    workflow = spec.get("workflow")
    if not isinstance(workflow, dict) or workflow.get("id") != job:
        return None
    digest = workflow.get("digest")
    if not isinstance(digest, str) or not DIGEST.match(digest) or not table_exists(db, "workflow_plans"):
        return None
    row = db.execute("SELECT plan FROM workflow_plans WHERE id = ? AND digest = ? AND confirmed = 1",
                     (job, digest)).fetchone()
    if row is None:
        return None
    plan = json.loads(row[0])
    if not isinstance(plan, dict) or plan.get("id") != job or not same_context(plan.get("context"), project_id, session_id):
        return None
    written = json.dumps(plan, sort_keys=True, separators=(",", ":"), ensure_ascii=False, allow_nan=False)
    return digest if sha256_hex(written) == digest else None


def workflow_job(db, request, scope, account_ref, project_id, session_id):
    job = request.get("jobId")
    row = db.execute(
        "SELECT j.state, j.detail, j.spec FROM jobs AS j"
        " JOIN environment_execution_bindings AS b ON b.job_id = j.id"
        " WHERE j.id = ? AND b.account_ref = ? AND b.scope = ?", (job, account_ref, scope)).fetchone()
    if row is None:
        return None
    spec = json.loads(row[2])
    if not isinstance(spec, dict) or not same_context(spec.get("context"), project_id, session_id):
        return None
    answer = {"state": row[0], "detail": (row[1] or "")[:1024]}
    if row[0] == "interrupted":
        digest = confirmed_plan(db, spec, job, project_id, session_id)
        if digest is not None:
            answer["planDigest"] = digest
    return answer


def status():
    request = json.loads(base64.b64decode(RECOVERY_INPUT, validate=True).decode("utf-8"))
    account_ref = request["accountRef"]
    project_id = request["projectId"]
    session_id = request["sessionId"]
    home = os.path.expanduser("~")
    key = server_key()
    folder = runner_folder(home, key)
    database = os.path.join(folder, "state.sqlite")
    if not owned_path(home, database):
        return {}
    scope = sha256_hex(compact([folder, os.getuid(), key, account_ref]))
    uri = "file:" + urllib.parse.quote(database) + "?mode=ro"
    db = sqlite3.connect(uri, uri=True, timeout=2)
    try:
        db.execute("PRAGMA query_only = ON")
        kind = request.get("kind")
        if kind == "environment":
            answer = environment_job(db, request, scope, account_ref, project_id, session_id)
        elif kind == "job":
            answer = workflow_job(db, request, scope, account_ref, project_id, session_id)
        else:
            answer = None
    finally:
        db.close()
    return answer or {}


try:
    print(compact(status()))
except (ValueError, OSError, sqlite3.Error, KeyError, TypeError, AttributeError):
    print("{}")
