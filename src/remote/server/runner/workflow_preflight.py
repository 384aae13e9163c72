"""Durable input preparation on a compute node."""
# A module of the workflow runner (Python 3.9, standard library only). On a
# cluster a workflow plan, and the resume of a stopped task, is made by a
# batch job on a compute node under a stable operation id, so that the
# desktop can come back later and find the result; a repeated request for
# the same user message finds the same operation and the same batch job.
# On a plain server a plan whose inputs take long to read is made the same
# way by a detached worker of the runner on the server itself.
import hashlib
import os
import platform
import re
import subprocess
import sys
import time
import uuid

import environment_store
import process_identity
import scheduler_backend
from runner_base import json_text as _text

BAD_REQUEST = "流程准备请求无效"
NO_INTENT = "缺少真实用户任务指令"
LINKED = "流程准备目录不能是链接"
BAD_OPERATION = "流程准备标识无效"
UNKNOWN_OPERATION = "流程准备记录不存在"
FAILED_DEFAULT = "输入准备失败，请查看流程记录"
PREPARING = "正在计算节点准备输入；完成后自动继续"
COMPUTE_ONLY = "流程预处理必须在计算节点运行"
NOT_STOPPED = "只有已停止的任务可以续跑"
UNKNOWN_TASK = "Unknown task"
STOPPED = "输入准备已停止，日志与原文件保留："
UNSUBMITTED = "流程准备请求在提交到调度系统前中断，未提交任何作业；请重新生成计划"
FOLDER = "workflow-preflight"
OPERATION = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\Z")
RESOURCES = {"cpu": 1, "memoryMb": 2048, "timeoutSeconds": 7200}
PHASE = "input-validation-and-plan"
PENDING_SHOWN = 30
ERROR_TAIL = 2000
# A failed resume, or a preparation cut off before its submission, gives way to the next of its names; only a
# hang of the caller reaches this many.
ATTEMPTS_MOST = 10000
# The most a start takes from writing its "preparing" state to the batch job's record, and from that record
# to Slurm listing the job (a cut-off start's `sbatch` may still be on its way).
START_SLACK_SECONDS = 60
# A plan reads every input byte once to sign it, at the disk's speed. On a plain server a plan that reads more
# than this is made by a worker of its own, so that no request's time limit meets it: at a slow disk's 50 MB/s
# this much takes well under the limit of one request.
INLINE_BYTES = 2 << 30
READING = "正在校验输入文件：已读 %s / %s；完成后自动继续"
LOCAL_PREPARING = "正在此服务器上校验输入文件；完成后自动继续"
WORKER_GONE = "准备进程已结束"


def _stable_id(name):
    return str(uuid.uuid5(uuid.NAMESPACE_URL, name))


# Folders and files --------------------------------------------------------------

def base(r):
    folder = os.path.join(r.root(), FOLDER)
    if os.path.islink(folder):
        raise RuntimeError(LINKED)
    scheduler_backend.private_folder(folder, LINKED)
    return folder


def folder_of(r, operation, create=False):
    if not isinstance(operation, str) or not OPERATION.match(operation):
        raise RuntimeError(BAD_OPERATION)
    folder = os.path.join(base(r), operation)
    if os.path.islink(folder):
        raise RuntimeError(LINKED)
    if create:
        scheduler_backend.private_folder(folder, LINKED)
    elif not os.path.isdir(folder):
        raise RuntimeError(UNKNOWN_OPERATION)
    return folder


def _path(folder, name):
    path = os.path.join(folder, name)
    if os.path.islink(path):
        raise RuntimeError(LINKED)
    return path


def _read(folder, name):
    return scheduler_backend.read_json(_path(folder, name), LINKED)


def _write(folder, name, value):
    scheduler_backend.write_atomic(_path(folder, name), value)


def _state(folder):
    value = _read(folder, "state.json")
    return value if isinstance(value, dict) else {}


def _fail_state(folder, detail, **marks):
    state = _state(folder)
    state.update(marks, state="preparation_failed", detail=detail[-ERROR_TAIL:], finished=time.time())
    _write(folder, "state.json", state)


def _lock(folder, name, wait=True):
    return scheduler_backend.FileLock(_path(folder, name), LINKED, wait)


def _submit(r, folder, operation, cluster):
    argv = [sys.executable, r.program, "--workflow-preflight", operation]
    return scheduler_backend.submit(r, folder, argv, dict(RESOURCES), r.server_key(), cluster)


# Plans --------------------------------------------------------------------------

def _check(request):
    if not isinstance(request, dict) or any(key not in ("body", "intent", "actor") for key in request):
        raise RuntimeError(BAD_REQUEST)
    body = request.get("body")
    steps = body.get("steps") if isinstance(body, dict) else None
    if not isinstance(body, dict) or not isinstance(body.get("workflow"), str) or not body["workflow"] \
            or (steps is not None and (not isinstance(steps, list)
                                       or any(not isinstance(step, str) or not step for step in steps))):
        raise RuntimeError(BAD_REQUEST)
    if request.get("actor") not in (None, "user", "agent"):
        raise RuntimeError(BAD_REQUEST)
    intent = request.get("intent")
    if intent is not None and (not isinstance(intent, dict) or intent.get("source") != "user"
                               or intent.get("executionRequested") is not True):
        raise RuntimeError(NO_INTENT)
    return body, intent


def _plan(r, body, actor, report=None):
    return r.plan_workflow(body, actor or "user", report)


def _gigabytes(size):
    return "%.1f GB" % (size / 1e9)


def _reporter(folder):
    """Tells the page, through the state file, how much of the inputs the plan has read."""
    def report(done, total):
        state = _state(folder)
        if state.get("state") == "preparing":
            state.update(detail=READING % (_gigabytes(done), _gigabytes(total)), readBytes=done, totalBytes=total)
            _write(folder, "state.json", state)
    return report


def _launch(r, folder, operation):
    """The operation's worker on this server, detached; its identity is kept beside the operation."""
    log = os.open(_path(folder, "worker.log"), os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_NOFOLLOW, 0o600)
    try:
        child = subprocess.Popen([sys.executable, r.program, "--workflow-preflight", operation],
                                 stdin=subprocess.DEVNULL, stdout=log, stderr=log, close_fds=True,
                                 start_new_session=True, cwd=r.home(),
                                 env=r.child_environment({"ZELQA_ACCOUNT_REF": r.account_ref()}))
    finally:
        os.close(log)
    _write(folder, "worker.json", process_identity.identity(child.pid))


def _worker_gone(folder):
    """Whether the operation's local worker was started and is no longer running."""
    worker = _read(folder, "worker.json")
    return isinstance(worker, dict) and not process_identity.same_process(worker)


def _complete(r, plan, intent):
    """The plan's answer; with the user's recorded instruction the plan is confirmed as the user and runs."""
    if intent is None:
        return plan
    task = r.confirm_workflow({"id": plan["id"], "digest": plan["digest"], "intent": intent})
    return dict(plan, confirmed=True, state="queued", task=task)


def start(r, request):
    """A deferred plan, which the runner's entry takes from the desktop only: made at once on a plain server, by
    a batch job on a cluster."""
    body, intent = _check(request)
    cluster = scheduler_backend.cluster(r)
    if not cluster:
        reading = r.plan_bytes(body)
        if reading is None or reading < INLINE_BYTES:
            return _complete(r, _plan(r, body, request.get("actor")), intent)
    stored = dict(request, accountRef=r.account_ref())
    name = _digest({"request": stored, "engine": r.engine_hash(), "server": r.server_key()})
    operation = _stable_id(name) if intent is not None else str(uuid.uuid4())
    for number in range(1, ATTEMPTS_MOST + 1):
        folder = folder_of(r, operation, create=True)
        with _lock(folder, "initialize.lock"):
            if _read(folder, "request.json") is None:
                _write(folder, "request.json", stored)
                _write(folder, "state.json", {"state": "preparing", "detail": "", "created": time.time()})
            result = _read(folder, "result.json")
            if result is not None:
                return result
            record = scheduler_backend.read_record(folder)
            if record is not None and not record.get("jobId"):
                _fail_if_unsubmitted(r, folder)
            if not cluster and _worker_gone(folder):
                _fail_if_stopped(folder, WORKER_GONE)
            state = _state(folder)
            if state.get("state") == "preparation_failed":
                # Nothing ran under a request cut off before its submission: the same message asks again.
                if state.get("unsubmitted") is True:
                    operation = _stable_id("%s:%d" % (name, number))
                    continue
                raise RuntimeError(state.get("detail") or FAILED_DEFAULT)
            if not cluster:
                if _read(folder, "worker.json") is None:
                    _launch(r, folder, operation)
                return {"operationId": operation, "state": "preparing", "schedulerJobId": None, "confirmed": False,
                        "detail": state.get("detail") or LOCAL_PREPARING, "context": body.get("context")}
            record = _submit(r, folder, operation, cluster)
        break
    else:
        raise RuntimeError(FAILED_DEFAULT)
    return {"operationId": operation, "state": "preparing", "schedulerJobId": record["jobId"], "confirmed": False,
            "detail": PREPARING, "context": body.get("context")}


def _digest(value):
    return hashlib.sha256(_text(value).encode("utf-8")).hexdigest()


def resume(r, body):
    """The resume of a stopped task, prepared by a batch job under an id that a failed attempt never reuses."""
    if not isinstance(body, dict) or not isinstance(body.get("id"), str) or not isinstance(body.get("digest"), str):
        raise RuntimeError(BAD_REQUEST)
    job = r.identifier(body["id"])
    row = r.database().execute("SELECT state FROM jobs WHERE id = ?", (job,)).fetchone()
    # Another account's task is unknown here.
    if row is None or environment_store.job_scope(r, job) != environment_store.scope(r):
        raise RuntimeError(UNKNOWN_TASK)
    if row["state"] in ("queued", "running"):
        raise RuntimeError(NOT_STOPPED)
    cluster = scheduler_backend.cluster(r)
    attempt = scheduler_backend.read_record(r.jobdir(job)) if os.path.isdir(r.jobdir(job)) else None
    name = _text({"resume": body, "attempt": attempt, "engine": r.engine_hash()})
    operation = _stable_id(name)
    for number in range(1, ATTEMPTS_MOST + 1):
        folder = folder_of(r, operation, create=True)
        if _state(folder).get("state") != "preparation_failed":
            break
        operation = _stable_id("%s:%d" % (name, number))
    else:
        raise RuntimeError(FAILED_DEFAULT)
    with _lock(folder, "initialize.lock"):
        if _read(folder, "request.json") is None:
            _write(folder, "request.json", {"resume": body, "accountRef": r.account_ref()})
            _write(folder, "state.json", {"state": "preparing", "detail": "", "created": time.time()})
        record = _submit(r, folder, operation, cluster)
    return {"id": job, "operationId": operation, "state": "preparing", "schedulerJobId": record["jobId"]}


def run(r, operation):
    """The batch job's work on the compute node: one worker per operation, one plan per operation."""
    folder = folder_of(r, operation)
    with _lock(folder, "worker.lock", wait=False) as lock:
        # A finished operation, failed or complete, is never worked on again under its id.
        if not lock.held or _state(folder).get("state") in ("complete", "preparation_failed"):
            return
        try:
            # On a plain server the worker runs beside the runner; on a cluster only inside an allocation.
            job = scheduler_backend.allocation()
            if not job and scheduler_backend.cluster(r):
                raise RuntimeError(COMPUTE_ONLY)
            request = _read(folder, "request.json")
            if not isinstance(request, dict):
                raise RuntimeError(BAD_REQUEST)
            r.set_account(request.get("accountRef"))
            _write(folder, "placement.json", {"hostname": platform.node(), "jobId": job, "started": time.time(),
                                              "phase": PHASE})
            if "resume" in request:
                result = r.resume_workflow(request["resume"])
            else:
                body, intent = _check({key: value for key, value in request.items() if key != "accountRef"})
                plan = _read(folder, "plan.json")
                if not isinstance(plan, dict):
                    plan = _plan(r, body, request.get("actor"), _reporter(folder))
                    _write(folder, "plan.json", plan)
                result = _complete(r, plan, intent)
            _write(folder, "result.json", result)
            state = _state(folder)
            state.update(state="complete", detail="", finished=time.time())
            _write(folder, "state.json", state)
        except Exception as error:
            _fail_state(folder, str(error) or type(error).__name__)
            raise


def _fail_if_unsubmitted(r, folder):
    """Fails a preparation whose start was cut off before Slurm had its batch job: before the job's record was
    written, or after it but with no job of the record's unique name, once a late `sbatch` could no longer
    add one. It would otherwise show as preparing for ever; a job that still came would find it failed and do
    nothing. The caller holds the folder's start lock."""
    state = _state(folder)
    if state.get("state") != "preparing":
        return
    record = scheduler_backend.read_record(folder)
    if record is not None:
        record = scheduler_backend.recover(r, folder)
        if record.get("jobId"):
            return
        since = record.get("created")
    else:
        since = state.get("created")
    if not isinstance(since, (int, float)):
        since = os.lstat(_path(folder, "state.json")).st_mtime
    if time.time() - since >= START_SLACK_SECONDS:
        _fail_state(folder, UNSUBMITTED, unsubmitted=True)


def _fail_if_stopped(folder, detail):
    """Fails a preparation still "preparing" whose worker ended; the caller holds the folder's start lock."""
    if _state(folder).get("state") == "preparing":
        _fail_state(folder, STOPPED + detail)


def _settle_unsubmitted(r, folder):
    """`_fail_if_unsubmitted` for a preparation that no start is still working on (one that is will write its
    job's id itself)."""
    with _lock(folder, "initialize.lock", wait=False) as lock:
        if lock.held:
            _fail_if_unsubmitted(r, folder)


def pending(r):
    """The unfinished preparations, newest first; one whose batch job ended without finishing is reported failed."""
    top = base(r)
    found = []
    for name in os.listdir(top):
        folder = os.path.join(top, name)
        if not OPERATION.match(name) or os.path.islink(folder) or not os.path.isdir(folder):
            continue
        try:
            changed = os.lstat(_path(folder, "state.json")).st_mtime
        except (OSError, RuntimeError):
            continue
        found.append((changed, name, folder))
    rows = []
    for _, name, folder in sorted(found, reverse=True):
        state = _state(folder)
        if state.get("state") == "complete":
            continue
        record, slurm = None, None
        if state.get("state") == "preparing" and _worker_gone(folder):
            with _lock(folder, "initialize.lock"):
                _fail_if_stopped(folder, WORKER_GONE)
                state = _state(folder)
        elif state.get("state") == "preparing" and _read(folder, "worker.json") is None:
            record = scheduler_backend.read_record(folder)
            if not isinstance(record, dict) or not record.get("jobId"):
                # Finds the job of a start whose answer from sbatch was lost, or fails one that never submitted.
                _settle_unsubmitted(r, folder)
                record = scheduler_backend.read_record(folder)
                state = _state(folder)
            if state.get("state") == "preparing" and isinstance(record, dict) and record.get("jobId"):
                ended = slurm = scheduler_backend.status(r, record).get("state")
                # Any end of the batch job without a finished state: it can no longer finish.
                if ended in scheduler_backend.TERMINAL:
                    with _lock(folder, "initialize.lock"):
                        state = _state(folder)
                        if state.get("state") == "preparing":
                            _fail_state(folder, STOPPED + ended)
                            state = _state(folder)
        if state.get("state") == "complete":
            continue
        request = _read(folder, "request.json")
        # Accounts that share this server account see only their own preparations.
        if not isinstance(request, dict) or request.get("accountRef") != r.account_ref():
            continue
        body = request.get("body")
        body = body if isinstance(body, dict) else {}
        plan = dict(body, id=name, name=body.get("name"), prefix=body.get("prefix") or "zelqa")
        steps = body.get("steps")
        if not steps and body.get("workflow"):
            steps = r.default_steps(body["workflow"])
        plan["steps"] = steps or []
        row = {"plan": plan, "digest": "", "confirmed": False}
        row.update(state)
        # The batch job making the plan, and where Slurm last had it, for the user to follow.
        job = scheduler_backend.record_job(record) if state.get("state") == "preparing" else None
        row.update(schedulerJobId=job, schedulerState=slurm if job else None)
        rows.append(row)
        if len(rows) == PENDING_SHOWN:
            break
    return rows
