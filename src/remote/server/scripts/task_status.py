"""Read a single existing remote job. Never call the job controller or initialize a runner."""
# The state of one existing task of the workflow runner, for the agent that
# started it: the task lookup asks with "monitor", recovery without.
# Sent after a line that sets RECOVERY_INPUT (the base64 of the request) and
# run by the python3 on the server's search path (3.9, standard library
# only). It never starts, installs or calls the runner and never writes: the
# state store is opened read-only and query-only, and the scheduler is only
# asked. Prints one JSON object; "{}" when the task cannot be shown to be the
# caller's (another account, project or conversation, an unknown task, no
# state store).
import base64
import hashlib
import json
import os
import platform
import re
import shutil
import sqlite3
import stat
import subprocess
import urllib.parse

DIGEST = re.compile(r"[0-9a-f]{64}\Z")
SCHEDULER_JOB = re.compile(r"[0-9]+\Z")
TASK_ID = re.compile(r"[A-Za-z0-9_-]{1,80}\Z")
# Names the owner hash of a prepared environment and its version; the runner's
# prepare-origin receipts are made with the same label.
ORIGIN_LABEL = "zelqa-prepare-origin-v2"
DETAIL_CHARS = 1024
RECORD_BYTES = 8192
BUSY_SECONDS = 2
SCHEDULER_SECONDS = 3
SLURM_FOLDERS = ("/usr/bin", "/usr/local/bin", "/opt/slurm/bin", "/usr/local/slurm/bin", "/usr/lib/slurm/bin")
LIVE = ("PENDING", "CONFIGURING", "RUNNING", "COMPLETING", "SUSPENDED")
FINISHED = ("COMPLETED", "FAILED", "CANCELLED", "TIMEOUT", "NODE_FAIL", "OUT_OF_MEMORY", "PREEMPTED", "BOOT_FAIL",
            "DEADLINE", "REVOKED")
NO_FINAL_RECORD = "无法核实原任务的终态记录。"


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def sha256_hex(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def server_key():
    """The runner's key of this machine: its id and host name."""
    try:
        with open("/etc/machine-id", encoding="utf-8", errors="replace") as handle:
            machine = handle.read().strip()
    except OSError:
        machine = ""
    return sha256_hex(machine + ":" + platform.node())[:16]


def runner_root(home, key):
    older = os.path.join(home, ".local", "share", "kavrel-personal", key)
    if os.path.isfile(os.path.join(older, "state.sqlite")):
        return older
    return os.path.join(home, "zelqa", ".servers", key)


def unlinked_folders(path):
    """Whether no folder from the top down to the one holding `path` is a symbolic link."""
    current = os.sep
    for part in os.path.dirname(os.path.abspath(path)).split(os.sep):
        if not part:
            continue
        current = os.path.join(current, part)
        if os.path.islink(current):
            return False
    return True


def own_regular_file(path):
    if not unlinked_folders(path):
        return False
    info = os.lstat(path)
    return stat.S_ISREG(info.st_mode) and info.st_uid == os.getuid()


def read_record(path):
    """A small JSON object file of this account, reached through no link; None otherwise."""
    try:
        if not unlinked_folders(path):
            return None
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return None
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode) or info.st_uid != os.getuid() or info.st_size > RECORD_BYTES:
            return None
        data = os.read(fd, RECORD_BYTES + 1)
    except OSError:
        return None
    finally:
        os.close(fd)
    if len(data) > RECORD_BYTES:
        return None
    try:
        value = json.loads(data.decode("utf-8"))
    except ValueError:
        return None
    return value if isinstance(value, dict) else None


def rows(db, sql, parameters=()):
    # Every statement is read to its end at once, so no read lock outlives it
    # and the runner's writers are never held up for longer than a query.
    return db.execute(sql, parameters).fetchall()


def table_exists(db, name):
    return bool(rows(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", (name,)))


def has_column(db, table, column):
    return any(row[1] == column for row in rows(db, "SELECT * FROM pragma_table_info(?)", (table,)))


def cut(detail):
    """A stored detail as text (empty for none), at most DETAIL_CHARS characters."""
    return ("" if detail is None else str(detail))[:DETAIL_CHARS]


def same_context(context, project_id, session_id):
    return isinstance(context, dict) and context.get("projectId") == project_id \
        and context.get("sessionId") == session_id


def is_text(value, least, most):
    return isinstance(value, str) and least <= len(value) <= most


# Environment preparations ------------------------------------------------------

def environment_task(db, request, scope, account_ref, project_id, session_id):
    """(row, task id, whether the row ends with its time) of the preparation this agent call started, or None."""
    call_id = request.get("callId")
    args_hash = request.get("argsHash")
    if not is_text(call_id, 1, 256) or not isinstance(args_hash, str) or not DIGEST.match(args_hash):
        return None
    task = request.get("jobId")
    request_id = request.get("requestId")
    if request_id is not None and request_id != "":
        found = rows(db, "SELECT task_id FROM environment_requests WHERE scope = ? AND request_id = ?",
                     (scope, request_id))
        if not found or (task is not None and task != "" and task != found[0][0]):
            return None
        task = found[0][0]
    if not isinstance(task, str):
        return None
    updated = ", t.updated" if has_column(db, "workflow_environment_tasks", "updated") else ""
    found = rows(db, "SELECT t.state, t.detail, t.request" + updated + " FROM workflow_environment_tasks AS t"
                 " JOIN environment_task_control AS c ON c.task_id = t.id WHERE t.id = ? AND c.scope = ?",
                 (task, scope))
    if not found:
        return None
    stored = json.loads(found[0][2] or "null")
    if not isinstance(stored, dict) or stored.get("_account") != account_ref:
        return None
    owner = sha256_hex(compact([ORIGIN_LABEL, scope, account_ref, project_id, session_id, task,
                                request_id, call_id, args_hash]))
    if not table_exists(db, "zelqa_prepare_origins"):
        return None
    if not rows(db, "SELECT 1 FROM zelqa_prepare_origins WHERE task_id = ? AND owner = ?", (task, owner)):
        return None
    return found[0], task, bool(updated)


# Analysis tasks ------------------------------------------------------------------

def job_query(db):
    updated = ", j.updated" if has_column(db, "jobs", "updated") else ""
    return ("SELECT j.state, j.detail, j.spec" + updated + " FROM jobs AS j"
            " JOIN environment_execution_bindings AS b ON b.job_id = j.id"
            " WHERE j.id = ? AND b.account_ref = ? AND b.scope = ?"), bool(updated)


def analysis_task(db, request, scope, account_ref, project_id, session_id):
    """(row, spec, whether the row ends with its time) of the caller's task, or None."""
    job = request.get("jobId")
    if not isinstance(job, str):
        return None
    sql, updated = job_query(db)
    found = rows(db, sql, (job, account_ref, scope))
    if not found:
        return None
    spec = json.loads(found[0][2] or "null")
    if not isinstance(spec, dict) or not same_context(spec.get("context"), project_id, session_id):
        return None
    return found[0], spec, updated


def confirmed_plan_digest(db, spec, job, project_id, session_id):
    """The digest of the task's confirmed plan when the stored plan checks out, else None."""
    workflow = spec.get("workflow")
    if not isinstance(workflow, dict) or workflow.get("id") != job:
        return None
    digest = workflow.get("digest")
    if not isinstance(digest, str) or not DIGEST.match(digest) or not table_exists(db, "workflow_plans"):
        return None
    found = rows(db, "SELECT plan FROM workflow_plans WHERE id = ? AND digest = ? AND confirmed = 1", (job, digest))
    if not found or not isinstance(found[0][0], str):
        return None
    try:
        plan = json.loads(found[0][0])
        if not isinstance(plan, dict) or plan.get("id") != job \
                or not same_context(plan.get("context"), project_id, session_id):
            return None
        written = json.dumps(plan, sort_keys=True, separators=(",", ":"), ensure_ascii=False, allow_nan=False)
    except ValueError:
        return None
    return digest if sha256_hex(written) == digest else None


# The scheduler's view --------------------------------------------------------------

def task_folder(db, root, home, job):
    older = os.path.join(root, "jobs", job)
    if os.path.isdir(older):
        return older
    found = rows(db, "SELECT path FROM job_locations WHERE job_id = ?", (job,)) \
        if table_exists(db, "job_locations") else []
    if not found or not isinstance(found[0][0], str) or not found[0][0]:
        return None
    recorded = found[0][0]
    if ".." in recorded.split("/"):
        return None
    if os.path.isabs(recorded):
        return recorded
    inside = os.path.join(root, "workspace", recorded)
    if os.path.exists(inside):
        return inside
    return os.path.join(home, "zelqa", "workspace", recorded)


def find_program(name):
    found = shutil.which(name)
    if found:
        return found
    for folder in SLURM_FOLDERS:
        path = os.path.join(folder, name)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


def ask(argv):
    """The program's output; empty when it is missing, fails or overruns its time."""
    program = find_program(argv[0])
    if program is None:
        return ""
    try:
        done = subprocess.run([program] + argv[1:], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, timeout=SCHEDULER_SECONDS)
    except (OSError, subprocess.SubprocessError):
        return ""
    return done.stdout.decode("utf-8", "replace") if done.returncode == 0 else ""


def reported_state(output, scheduler_job, name):
    uid = str(os.getuid())
    for line in output.splitlines():
        fields = line.split("|")
        words = fields[3].split() if len(fields) >= 4 else []
        if words and fields[:3] == [scheduler_job, uid, name]:
            return words[0].rstrip("+")
    return None


def scheduler_state(db, root, home, job, spec):
    """The Slurm state of the task's batch job, when its records name one of this account."""
    if not TASK_ID.match(job):
        return None
    folder = task_folder(db, root, home, job)
    if folder is None:
        return None
    described = read_record(os.path.join(folder, "task.json"))
    if described is None or described.get("id") != job or "context" not in described \
            or described.get("context") != spec.get("context"):
        return None
    record = read_record(os.path.join(folder, "scheduler.json"))
    if record is None:
        return None
    scheduler_job = record.get("jobId")
    digest = record.get("digest")
    if not isinstance(scheduler_job, str) or not SCHEDULER_JOB.match(scheduler_job) \
            or not isinstance(digest, str) or not DIGEST.match(digest):
        return None
    name = "zelqa-" + digest[:16]
    state = reported_state(ask(["squeue", "--noheader", "--jobs", scheduler_job, "--format", "%i|%U|%j|%T"]),
                           scheduler_job, name)
    if state is None:
        state = reported_state(ask(["sacct", "-nP", "-j", scheduler_job, "--format=JobIDRaw,UID,JobName%64,State"]),
                               scheduler_job, name)
    return state


# The request -------------------------------------------------------------------------

def monitor_job(db, answer, root, home, request, scope, account_ref, spec):
    job = request["jobId"]
    if answer["state"] not in ("queued", "running"):
        return
    seen = scheduler_state(db, root, home, job, spec)
    if seen is None:
        return
    answer["schedulerState"] = seen
    if seen in LIVE:
        answer["liveVerified"] = True
    elif seen in FINISHED:
        sql, _ = job_query(db)
        again = rows(db, sql, (job, account_ref, scope))
        if not again:
            answer["state"], answer["detail"] = "unknown", NO_FINAL_RECORD
        elif again[0][0] not in ("queued", "running"):
            answer["state"], answer["detail"] = again[0][0], cut(again[0][1])
        else:
            answer["state"] = "unknown"
            answer["detail"] = "Slurm 已报告 " + seen + "，原任务尚未登记终态；请核对原输出与日志，不要重新提交。"


def status(request, home):
    account_ref = request["accountRef"]
    project_id = request["projectId"]
    session_id = request["sessionId"]
    key = server_key()
    root = runner_root(home, key)
    database = os.path.join(root, "state.sqlite")
    if not own_regular_file(database):
        return {}
    scope = sha256_hex(compact([os.path.realpath(root), os.getuid(), key, account_ref]))
    db = sqlite3.connect("file:" + urllib.parse.quote(database) + "?mode=ro", uri=True, timeout=BUSY_SECONDS)
    try:
        db.execute("PRAGMA query_only = ON")
        kind = request.get("kind")
        if kind == "environment":
            found = environment_task(db, request, scope, account_ref, project_id, session_id)
            spec = None
        elif kind == "job":
            found = analysis_task(db, request, scope, account_ref, project_id, session_id)
            spec = found[1] if found else None
        else:
            found = None
        if found is None:
            return {}
        row, has_updated = found[0], found[2]
        answer = {"state": row[0], "detail": cut(row[1])}
        if request.get("monitor") is True:
            answer["liveVerified"] = False
            if has_updated:
                answer["lastUpdated"] = row[3]
            if kind == "job":
                monitor_job(db, answer, root, home, request, scope, account_ref, spec)
        if kind == "job" and answer["state"] == "interrupted":
            digest = confirmed_plan_digest(db, spec, request["jobId"], project_id, session_id)
            if digest is not None:
                answer["planDigest"] = digest
        return answer
    finally:
        db.close()


def main():
    try:
        request = json.loads(base64.b64decode(RECOVERY_INPUT, validate=True).decode("utf-8"))  # noqa: F821
        if not isinstance(request, dict):
            raise ValueError("the request is no object")
        # The way to the home may be a link (a linked /home, as on many clusters); below it links are refused.
        answer = status(request, os.path.realpath(os.path.expanduser("~")))
    except (ValueError, OSError, sqlite3.Error, KeyError):
        answer = {}
    print(compact(answer))


main()
