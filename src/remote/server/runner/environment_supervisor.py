"""Supervision of environment preparation, independent of SSH."""
# A module of the workflow runner (Python 3.9, standard library only). One
# supervisor per preparation task starts the worker with the task's owner
# token in its environment, renews the heartbeat and ends the worker when the
# token changes, the deadline passes or a cancel applies. Afterwards every
# process that carries the token is stopped; processes are recognised by pid,
# start time and boot id (process_identity), never by name. The preparation
# itself is the module workflow_environments.
import json
import os
import subprocess
import sys
import time

import environment_store
import server_setup
import workflow_environments
from process_identity import TOKEN_VARIABLE, identity, stop_tagged

TICK_SECONDS = 0.5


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
        worker = subprocess.Popen([sys.executable, r.program, "--prepare-worker", task, token],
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
    workflow_environments.work(r, task, token)
