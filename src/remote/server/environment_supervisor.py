"""Supervision of environment preparation, independent of SSH."""
# A module of the workflow runner (Python 3.9, standard library only). One
# supervisor per preparation task starts the worker with the task's owner
# token in its environment, renews the heartbeat and ends the worker when the
# token changes, the deadline passes or a cancel applies. Afterwards every
# process that carries the token is stopped; processes are recognised by pid,
# start time and boot id, never by name. The preparation itself is the
# module workflow_environments, which the runner loads after this one.
import json
import os
import signal
import subprocess
import sys
import time

import environment_store
import server_setup

TOKEN_VARIABLE = "ZELQA_ENV_ATTEMPT"
TICK_SECONDS = 0.5
GRACE_SECONDS = 5
GIVE_UP_SECONDS = 5
CHECK_SECONDS = 0.1


def boot_id():
    try:
        with open("/proc/sys/kernel/random/boot_id", encoding="ascii") as handle:
            return handle.read().strip()
    except OSError:
        return ""


def start_time(pid):
    """The process's start time in clock ticks since boot, or None when it is gone or a zombie."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as handle:
            fields = handle.read().rsplit(b")", 1)[1].split()
        if fields[0] == b"Z":
            return None
        return int(fields[19])
    except (OSError, IndexError, ValueError):
        return None


def identity(pid, owner=None):
    return {"pid": pid, "start": start_time(pid), "boot": boot_id(), "owner": owner}


def same_process(record):
    """Whether a recorded identity is still the same live process."""
    if not isinstance(record, dict) or not isinstance(record.get("pid"), int) or record["pid"] <= 1:
        return False
    return record.get("boot") == boot_id() and record.get("start") is not None \
        and start_time(record["pid"]) == record["start"]


def tagged(token):
    """Identities of this account's processes whose environment carries the token."""
    marker = ("%s=%s" % (TOKEN_VARIABLE, token)).encode("ascii")
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % name, "rb") as handle:
                variables = handle.read().split(b"\0")
        except OSError:
            continue
        if marker in variables:
            record = identity(int(name), token)
            if record["start"] is not None:
                found.append(record)
    return found


def stop_tagged(token):
    """Stops every process carrying the token: SIGTERM through the grace, then SIGKILL; False if some survive."""
    began = time.monotonic()
    while True:
        members = [member for member in tagged(token) if same_process(member)]
        if not members:
            return True
        elapsed = time.monotonic() - began
        if elapsed > GRACE_SECONDS + GIVE_UP_SECONDS:
            return False
        how = signal.SIGTERM if elapsed < GRACE_SECONDS else signal.SIGKILL
        for member in members:
            if same_process(member):
                try:
                    os.kill(member["pid"], how)
                except OSError:
                    pass
        time.sleep(CHECK_SECONDS)


def live_members(token):
    return [member for member in tagged(token) if same_process(member)]


def _control(r, task):
    return r.database().execute("SELECT * FROM environment_task_control WHERE task_id = ?", (task,)).fetchone()


def _stop_reason(r, task, token, control):
    """Why the worker must end now, or None."""
    if control is None or control["owner"] != token:
        return "superseded"
    if control["deadline"] is not None and time.time() > control["deadline"]:
        return "timed_out"
    if control["cancel"] == 2:
        return "cancelled"
    if control["cancel"] == 1:
        # A plain cancel lets a shared build that others wait for finish first.
        db = r.database()
        for build in db.execute("SELECT id FROM environment_builds WHERE owner_task = ? AND state = 'building'",
                                (task,)):
            if environment_store.waiters(db, build["id"]):
                return None
        return "cancelled"
    return None


def supervise(r, task):
    """The `--prepare` process of one task."""
    import workflow_environments
    folder = workflow_environments.task_folder(r, task)
    held = server_setup.lock_file(os.path.join(folder, "supervisor.lock"), False)
    if held is None:
        return
    db = r.database()
    control = _control(r, task)
    if control is None:
        return
    token = control["owner"]
    with db:
        db.execute("UPDATE environment_task_control SET process = ?, heartbeat = ?, phase = 'running' "
                   "WHERE task_id = ? AND owner = ?", (json.dumps(identity(os.getpid(), token)), time.time(),
                                                      task, token))
        workflow_environments.mark_running(db, task, workflow_environments.RUNNING)
    log = os.open(os.path.join(folder, "install.log"), os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW,
                  0o600)
    try:
        worker = subprocess.Popen([sys.executable, r.__file__, "--prepare-worker", task, token],
                                  stdin=subprocess.DEVNULL, stdout=log, stderr=log, close_fds=True,
                                  start_new_session=True, cwd=folder,
                                  env=r.child_environment({TOKEN_VARIABLE: token,
                                                           "ZELQA_ACCOUNT_REF": r.account_ref()}))
    finally:
        os.close(log)
    with db:
        db.execute("UPDATE environment_task_control SET worker = ? WHERE task_id = ?",
                   (json.dumps(identity(worker.pid, token)), task))
    reason = None
    while worker.poll() is None:
        reason = _stop_reason(r, task, token, _control(r, task))
        if reason is not None:
            try:
                worker.terminate()
            except OSError:
                pass
            break
        with db:
            db.execute("UPDATE environment_task_control SET heartbeat = ? WHERE task_id = ? AND owner = ?",
                       (time.time(), task, token))
        time.sleep(TICK_SECONDS)
    stopped = stop_tagged(token)
    worker.poll()
    workflow_environments.settle(r, task, token, reason, stopped, worker.returncode)


def work(r, task, token):
    """The `--prepare-worker` process: prepares the chosen steps, then publishes them together."""
    import workflow_environments
    workflow_environments.work(r, task, token)
