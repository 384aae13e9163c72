"""Preparation of the requested steps in new rootless images."""
# A module of the workflow runner (Python 3.9, standard library only). A
# preparation task gives each chosen step of a workflow a verified Conda
# environment: a ready one it already has, one another task is building for
# the same specification, or a new one. Nothing is published until every step
# has its environment; a failure or a cancel leaves the previous environments
# in place. The builder attaches the steps' requirements as DEPENDENCIES.
import fcntl
import json
import os
import platform
import re
import signal
import subprocess
import sys
import time

import conda_runtime
import environment_probe
import environment_store
import process_identity
import scheduler_backend

DEPENDENCIES = {"schema": 1, "steps": {}}
RUNTIME = "micromamba-2.3.3-minimal-v5"
DEFAULT_CHANNELS = ["conda-forge", "bioconda"]
DEFAULT_BUDGET = 7200
LEAST_BUDGET = 30
MOST_BUDGET = 604800
POLL_SECONDS = 0.5
SILENT_SECONDS = 15
LOG_TAIL = 12000
ACTIVE = ("queued", "running", "cancelling", "reconciling")
NAME = re.compile(r"^[A-Za-z0-9_-]{1,80}\Z")
MEMBERS = ("workflow", "steps", "parameters", "configs", "recipes", "requestId", "timeoutSeconds")
RECIPE_MEMBERS = ("packages", "channels", "script")

BAD_REQUEST = "环境准备参数不正确"
BAD_BUDGET = "环境准备时间预算应为 30 秒至 7 天"
BAD_RECIPE = "安装方案只能包含软件包、渠道和脚本名，且不能以“-”开头或含换行"
UNKNOWN_STEP = "未知的流程步骤："
ONLINE_STEP = "需要外部在线服务，无法在服务器上准备环境"
NO_BUNDLE = "流程源码尚未在服务器上就绪，请先同步流程源码"
REQUEST_CHANGED = "同一请求编号的内容已变化，请使用新的请求编号"
WORKFLOW_BUSY = "此流程正在配置其他步骤或参数，请等待完成后再为新的选择生成计划。"
NO_TASK = "未找到当前账号的环境任务"
IDLE = "选择步骤后，检查并配置所需环境。"
QUEUED = "已排队，等待开始配置环境"
RUNNING = "正在配置环境"
PREPARING = "正在配置步骤："
WAITING = "正在等待同一环境的共享构建："
COMPLETE = "环境已配置完成并通过检查"
CHECK_FAILED = "安装后检查未通过："
SHARED_FAILED = "共享环境构建未完成："
CANCELLED = "环境配置已取消，原有环境保留"
TIMED_OUT = "环境配置超过时间预算，原有环境保留"
SUPERSEDED = "环境配置已被新的请求取代，原有环境保留"
RECONCILING = "安装进程尚未确认停止，正在核实"
ABANDONED = "已核实没有存活的安装进程，启动未完成；原环境保留，可重试"
WITHDRAWN = "环境的批准已被撤回，未发布新环境"
FAILED = "环境配置未完成，原有环境保留："
SLURM_STOPPED = "计算节点环境准备已停止，原有环境保留："
PLACEMENT_UNDECIDED = "needs_confirmation"
PLACEMENT_UNAVAILABLE = "placement_unavailable"
REDACTED = "[已隐藏]"
SECRETS = (
    re.compile(r"(?i)(bearer\s+)[A-Za-z0-9._~+/=-]+"),
    re.compile(r"(?i)(://[^/\s:@]+:)[^@\s/]+(?=@)"),
    re.compile(r"(?i)([?&](?:token|key|password|secret|signature|access_token)=)[^&\s#]+"),
)


class Stopped(Exception):
    """The task was cancelled, timed out or superseded while it worked."""


# Paths and texts ------------------------------------------------------------------

def task_folder(r, task):
    """The task's folder in the runner root, created private and reached through no link."""
    if not isinstance(task, str) or not re.match(r"^[0-9a-f]{32}\Z", task):
        raise RuntimeError(NO_TASK)
    path = r.root()
    for part in ("workflow-environments", task):
        path = os.path.join(path, part)
        try:
            os.mkdir(path, 0o700)
        except FileExistsError:
            pass
        if os.path.islink(path) or not os.path.isdir(path):
            raise RuntimeError(conda_runtime.LINKED_FOLDER)
    return path


def redact(text):
    for pattern in SECRETS:
        text = pattern.sub(lambda match: match.group(1) + REDACTED, text)
    return text


def append_log(path, text):
    """One line at the end of a task's log, secrets hidden, never through a link."""
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW, 0o600)
    with os.fdopen(fd, "a", encoding="utf-8") as handle:
        handle.write(redact(text) + "\n")


def _text(value):
    return isinstance(value, str) and 0 < len(value) <= 400 and not value.startswith("-") \
        and not any(mark in value for mark in ("\r", "\n", "\0"))


# Requests -----------------------------------------------------------------------

def validate(body):
    """The preparation request, normalised."""
    if not isinstance(body, dict) or any(key not in MEMBERS for key in body):
        raise RuntimeError(BAD_REQUEST)
    workflow, steps = body.get("workflow"), body.get("steps")
    if not isinstance(workflow, str) or not NAME.match(workflow) or not isinstance(steps, list) or not steps \
            or any(not isinstance(step, str) for step in steps) or len(set(steps)) != len(steps):
        raise RuntimeError(BAD_REQUEST)
    for step in steps:
        if step not in DEPENDENCIES.get("steps", {}):
            raise RuntimeError(UNKNOWN_STEP + step[:80])
    parameters, configs = body.get("parameters", {}), body.get("configs", {})
    if not isinstance(parameters, dict) or not isinstance(configs, dict):
        raise RuntimeError(BAD_REQUEST)
    recipes = body.get("recipes", {})
    if not isinstance(recipes, dict):
        raise RuntimeError(BAD_RECIPE)
    chosen = {}
    for step, recipe in recipes.items():
        if step not in steps:
            continue
        if not isinstance(recipe, dict) or any(key not in RECIPE_MEMBERS for key in recipe):
            raise RuntimeError(BAD_RECIPE)
        packages, channels = recipe.get("packages", []), recipe.get("channels", [])
        script = recipe.get("script")
        if not isinstance(packages, list) or not isinstance(channels, list) \
                or any(not _text(item) for item in packages + channels) or (script is not None and not _text(script)):
            raise RuntimeError(BAD_RECIPE)
        chosen[step] = {"packages": sorted(set(packages)), "channels": list(channels), "script": script}
    request_id = body.get("requestId")
    if request_id is not None and (not isinstance(request_id, str) or not NAME.match(request_id)):
        raise RuntimeError(BAD_REQUEST)
    budget = body.get("timeoutSeconds", DEFAULT_BUDGET)
    if isinstance(budget, bool) or not isinstance(budget, int) or not LEAST_BUDGET <= budget <= MOST_BUDGET:
        raise RuntimeError(BAD_BUDGET)
    return {"workflow": workflow, "steps": steps, "parameters": parameters, "configs": configs, "recipes": chosen,
            "requestId": request_id, "timeoutSeconds": budget}


def requirements(step, recipe=None):
    """What a step needs: packages, tools, Python modules, R packages; recipe packages join its own."""
    base = DEPENDENCIES["steps"][step]
    need = {kind: sorted(set(base.get(kind, []))) for kind in ("packages", "tools", "python", "r")}
    if recipe:
        need["packages"] = sorted(set(need["packages"]) | set(recipe.get("packages", [])))
    need["upstream"] = bool(base.get("upstream"))
    need["online"] = bool(base.get("online"))
    return need


def spec_digest(step, recipe=None, bundle=None):
    need = requirements(step, recipe)
    recipe = recipe or {}
    return environment_store.canonical_digest({
        "schema": 1,
        "requirements": {kind: need[kind] for kind in ("packages", "tools", "python", "r")},
        "recipe": {"packages": sorted(set(recipe.get("packages", []))), "channels": recipe.get("channels", []),
                   "script": recipe.get("script")},
        "upstream": need["upstream"], "runtime": RUNTIME, "bundle": bundle if need["upstream"] else None,
        "platform": {"system": platform.system(), "machine": platform.machine()}})


# Tasks --------------------------------------------------------------------------

def mark_running(connection, task, detail):
    """A running task's new stage; a requested cancel stays visible."""
    connection.execute("UPDATE workflow_environment_tasks SET state = CASE WHEN state = 'queued' THEN 'running' "
                       "ELSE state END, detail = ?, updated = ? WHERE id = ? AND state IN ('queued', 'running', "
                       "'cancelling')", (redact(detail), time.time(), task))


def set_task(connection, task, state, detail, only_active=False):
    condition = " AND state IN ('queued', 'running', 'cancelling', 'reconciling')" if only_active else ""
    connection.execute("UPDATE workflow_environment_tasks SET state = ?, detail = ?, updated = ? WHERE id = ?"
                       + condition, (state, redact(detail), time.time(), task))


def _task_row(r, task):
    scope = environment_store.scope(r)
    return r.database().execute(
        "SELECT t.*, c.owner, c.phase, c.heartbeat, c.deadline, c.cancel, c.process FROM workflow_environment_tasks t "
        "JOIN environment_task_control c ON c.task_id = t.id WHERE t.id = ? AND c.scope = ?",
        (task, scope)).fetchone()


def _newest(r, workflow):
    scope = environment_store.scope(r)
    return r.database().execute(
        "SELECT t.id FROM workflow_environment_tasks t JOIN environment_task_control c ON c.task_id = t.id "
        "WHERE t.workflow = ? AND c.scope = ? ORDER BY t.created DESC, t.rowid DESC LIMIT 1",
        (workflow, scope)).fetchone()


def start(r, body):
    """"workflow_prepare": the task for this request, started when new."""
    request = validate(body)
    shown = {"workflow": request["workflow"], "steps": request["steps"]}
    try:
        cluster = scheduler_backend.cluster(r)
    except RuntimeError as error:
        undecided = str(error) == scheduler_backend.UNDECIDED
        return {"state": PLACEMENT_UNDECIDED if undecided else PLACEMENT_UNAVAILABLE, "detail": str(error),
                "placement": None, "nextAction": "server_placement", "request": shown}
    bundle = None
    for step in request["steps"]:
        need = requirements(step)
        if need["online"]:
            raise RuntimeError(step + ONLINE_STEP)
        if need["upstream"] and bundle is None:
            bundle = _bundle_digest(r)
    content = dict(request)
    del content["requestId"]
    content["bundle"] = bundle
    digest = environment_store.canonical_digest(content)
    scope = environment_store.scope(r)
    db = r.database()
    db.execute("BEGIN IMMEDIATE")
    try:
        if request["requestId"] is not None:
            known = db.execute("SELECT digest, task_id FROM environment_requests WHERE scope = ? AND request_id = ?",
                               (scope, request["requestId"])).fetchone()
            if known is not None:
                if known["digest"] != digest:
                    raise RuntimeError(REQUEST_CHANGED)
                db.commit()
                return status(r, {"id": known["task_id"]})
        for row in db.execute("SELECT t.id, t.request FROM workflow_environment_tasks t JOIN environment_task_control "
                              "c ON c.task_id = t.id WHERE c.scope = ? AND t.workflow = ? AND t.state IN "
                              "('queued', 'running', 'cancelling', 'reconciling')", (scope, request["workflow"])):
            if json.loads(row["request"]).get("digest") != digest:
                raise RuntimeError(WORKFLOW_BUSY)
            db.commit()
            return status(r, {"id": row["id"]})
        task, token, now = os.urandom(16).hex(), os.urandom(16).hex(), time.time()
        stored = dict(content, digest=digest, cluster=cluster)
        db.execute("INSERT INTO workflow_environment_tasks (id, workflow, request, state, detail, created, updated) "
                   "VALUES (?, ?, ?, 'queued', ?, ?, ?)", (task, request["workflow"], json.dumps(stored), QUEUED,
                                                          now, now))
        db.execute("INSERT INTO environment_task_control (task_id, scope, owner, phase, heartbeat, deadline, cancel) "
                   "VALUES (?, ?, ?, 'intent', NULL, ?, 0)", (task, scope, token, now + request["timeoutSeconds"]))
        if request["requestId"] is not None:
            db.execute("INSERT INTO environment_requests (scope, request_id, digest, task_id) VALUES (?, ?, ?, ?)",
                       (scope, request["requestId"], digest, task))
        db.commit()
    except BaseException:
        db.rollback()
        raise
    launch(r, task, cluster, now + request["timeoutSeconds"])
    return status(r, {"id": task})


def _bundle_digest(r):
    """The digest of the workflow bundle on this server, which steps with upstream code are built against."""
    digest = r.bundle_digest()
    if not isinstance(digest, str) or not digest:
        raise RuntimeError(NO_BUNDLE)
    return digest


def launch(r, task, cluster, deadline):
    """Starts the task's supervisor: a Slurm job on a cluster, else a detached runner process."""
    folder = task_folder(r, task)
    argv = [sys.executable, r.program, "--prepare", task]
    try:
        if cluster:
            scheduler_backend.submit(r, folder, argv, {"cpu": 2, "memoryMb": 4096, "timeoutSeconds": max(
                LEAST_BUDGET, int(deadline - time.time()))}, r.server_key(), cluster)
        else:
            subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             close_fds=True, start_new_session=True, cwd=folder,
                             env=r.child_environment({"ZELQA_ACCOUNT_REF": r.account_ref()}))
    except (OSError, RuntimeError) as error:
        db = r.database()
        with db:
            set_task(db, task, "failed", FAILED + str(error))


def _log_tail(r, task):
    path = os.path.join(task_folder(r, task), "install.log")
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    except OSError:
        return ""
    with os.fdopen(fd, "rb") as handle:
        handle.seek(0, os.SEEK_END)
        handle.seek(max(0, handle.tell() - LOG_TAIL))
        return redact(handle.read().decode("utf-8", "replace"))


def _reconcile(r, row):
    """Ends a task whose supervisor fell silent and left no live process behind."""
    if row["state"] not in ACTIVE or json.loads(row["request"]).get("cluster"):
        # A batch job may wait in the cluster's queue far longer than a heartbeat; Slurm answers for it.
        return
    last = row["heartbeat"] if row["heartbeat"] is not None else row["created"]
    if time.time() - last < SILENT_SECONDS:
        return
    process = json.loads(row["process"]) if row["process"] else None
    if process_identity.same_process(process) or process_identity.live_members(row["owner"]):
        return
    db = r.database()
    with db:
        set_task(db, row["id"], "failed", ABANDONED, only_active=True)
        _fail_builds(db, row["id"], "failed", ABANDONED)


def _batch_record(r, task):
    """The task's Slurm submission record with its job id when one can be found; None without one."""
    try:
        return scheduler_backend.recover(r, task_folder(r, task))
    except (OSError, RuntimeError):
        return None


def _reconcile_batch(r, row, cluster):
    """A task run as a Slurm job: the job as Slurm reports it; a job that ended while the task was active
    ends the task with Slurm's word for it."""
    record = _batch_record(r, row["id"])
    if not isinstance(record, dict) or not record.get("jobId"):
        return {"cluster": cluster, "jobId": None, "state": (record or {}).get("state")}
    now = scheduler_backend.status(r, record)
    answer = {"cluster": cluster, "jobId": now.get("jobId"), "state": now.get("state"), "reason": now.get("reason")}
    if row["state"] not in ACTIVE or now.get("state") not in scheduler_backend.TERMINAL:
        return answer
    state = "cancelled" if now["state"] == "CANCELLED" else "failed"
    detail = SLURM_STOPPED + now["state"]
    db = r.database()
    db.execute("BEGIN IMMEDIATE")
    try:
        # The supervisor may have settled the task just before its job ended; its word stands.
        current = db.execute("SELECT state FROM workflow_environment_tasks WHERE id = ?", (row["id"],)).fetchone()
        if current is not None and current["state"] in ACTIVE:
            set_task(db, row["id"], state, detail, only_active=True)
            _fail_builds(db, row["id"], state, detail)
            db.execute("UPDATE environment_waiters SET state = 'cancelled' WHERE task_id = ? AND state = 'waiting'",
                       (row["id"],))
            db.execute("UPDATE environment_task_control SET phase = 'ended' WHERE task_id = ?", (row["id"],))
        db.commit()
    except BaseException:
        db.rollback()
        raise
    return answer


def status(r, body):
    """"workflow_prepare_status": the newest task of the workflow, or the given one."""
    if not isinstance(body, dict) or any(key not in ("workflow", "id") for key in body):
        raise RuntimeError(BAD_REQUEST)
    task = body.get("id")
    if task is None:
        workflow = body.get("workflow")
        if not isinstance(workflow, str) or not NAME.match(workflow):
            raise RuntimeError(BAD_REQUEST)
        newest = _newest(r, workflow)
        if newest is None:
            return {"state": "idle", "workflow": workflow, "detail": IDLE}
        task = newest["id"]
    if not isinstance(task, str) or not re.match(r"^[0-9a-f]{32}\Z", task):
        raise RuntimeError(NO_TASK)
    row = _task_row(r, task)
    if row is None:
        raise RuntimeError(NO_TASK)
    request = json.loads(row["request"])
    scheduler = None
    if request.get("cluster"):
        scheduler = _reconcile_batch(r, row, request["cluster"])
    else:
        _reconcile(r, row)
    row = _task_row(r, task)
    stage = None
    if row["state"] in ACTIVE and row["detail"].startswith((PREPARING, WAITING)):
        stage = row["detail"].split("：", 1)[1]
    return {"id": task, "state": row["state"], "detail": redact(row["detail"] or ""), "stage": stage,
            "elapsedSeconds": int(max(0, (time.time() if row["state"] in ACTIVE else row["updated"]) - row["created"])),
            "deadline": row["deadline"], "cancelRequested": bool(row["cancel"]), "scheduler": scheduler,
            "log": _log_tail(r, task), "request": {"workflow": request["workflow"], "steps": request["steps"]}}


def cancel(r, body):
    """"workflow_prepare_cancel": asks the task to stop; a whole shared build only for the user (the runner's
    entry refuses it to the agent)."""
    if not isinstance(body, dict) or any(key not in ("id", "wholeBuild") for key in body):
        raise RuntimeError(BAD_REQUEST)
    whole = body.get("wholeBuild") is True
    task = body.get("id")
    if not isinstance(task, str) or not re.match(r"^[0-9a-f]{32}\Z", task) or _task_row(r, task) is None:
        raise RuntimeError(NO_TASK)
    db = r.database()
    db.execute("BEGIN IMMEDIATE")
    try:
        row = _task_row(r, task)
        if row["state"] not in ACTIVE:
            db.commit()
            return {"accepted": False, "state": row["state"], "id": task}
        db.execute("UPDATE environment_task_control SET cancel = ? WHERE task_id = ?", (2 if whole else 1, task))
        waited = [item["build_id"] for item in db.execute(
            "SELECT build_id FROM environment_waiters WHERE task_id = ? AND state = 'waiting'", (task,))]
        db.execute("UPDATE environment_waiters SET state = 'cancelled' WHERE task_id = ? AND state = 'waiting'",
                   (task,))
        if whole:
            # The whole shared build: its builder stops, and with it every task waiting for it.
            for build in waited:
                owner = environment_store.build_row(db, build)["owner_task"]
                db.execute("UPDATE environment_task_control SET cancel = 2 WHERE task_id = ?", (owner,))
        db.execute("UPDATE workflow_environment_tasks SET state = 'cancelling', updated = ? WHERE id = ?",
                   (time.time(), task))
        # A plain cancel leaves a build that other tasks wait for running; its Slurm job with it.
        shared = not whole and any(environment_store.waiters(db, build["id"]) for build in db.execute(
            "SELECT id FROM environment_builds WHERE owner_task = ? AND state IN ('building', 'publishing', "
            "'cancelling')", (task,)).fetchall())
        db.commit()
    except BaseException:
        db.rollback()
        raise
    if json.loads(row["request"]).get("cluster") and not shared:
        _cancel_batch(r, task)
    return {"accepted": True, "state": "cancelling", "id": task, "stopped": False}


def _cancel_batch(r, task):
    """Cancels the task's Slurm job; a job not yet known to Slurm is stopped by its own supervisor, which
    reads the cancel when it starts."""
    record = _batch_record(r, task)
    if not isinstance(record, dict) or not record.get("jobId"):
        return
    try:
        scheduler_backend.cancel(r, record)
    except RuntimeError as error:
        # The cancel is recorded either way; the supervisor honours it once its job runs.
        append_log(os.path.join(task_folder(r, task), "install.log"), str(error))


# The worker ---------------------------------------------------------------------

class _Work:
    """One worker's view of its task: the log, the checks that it may go on, its stage."""

    def __init__(self, r, task, token):
        self.r, self.task, self.token = r, task, token
        self.folder = task_folder(r, task)
        self.db = r.database()
        self.scope = environment_store.scope(r)
        self.log_path = os.path.join(self.folder, "install.log")

    def log(self, text):
        append_log(self.log_path, text)

    def check(self):
        row = self.db.execute("SELECT c.owner, c.cancel, c.deadline, t.state FROM environment_task_control c JOIN "
                              "workflow_environment_tasks t ON t.id = c.task_id WHERE c.task_id = ?",
                              (self.task,)).fetchone()
        # A task already ended (its batch job stopped under it) has nothing left for a surviving worker to do.
        if row is None or row["owner"] != self.token or row["cancel"] or time.time() > row["deadline"] \
                or row["state"] not in ACTIVE:
            raise Stopped()

    def stage(self, detail):
        with self.db:
            mark_running(self.db, self.task, detail)


def _fail_builds(connection, task, state, detail):
    for row in connection.execute("SELECT id FROM environment_builds WHERE owner_task = ? AND state IN "
                                  "('building', 'publishing', 'cancelling')", (task,)).fetchall():
        environment_store.finish_build(connection, row["id"], state, None, detail)


def _ready(work, image, need):
    """Whether an environment is ready for the step: its files check out and the probe finds everything."""
    try:
        prefix = conda_runtime.resolve(work.r, image)
    except RuntimeError:
        return False
    answer = environment_probe.readiness(work.r, prefix, need)
    return answer["state"] == "ready"


def _candidates(work, digest):
    """Approved environments to try, one of the exact specification first."""
    exact = environment_store.for_spec(work.db, work.scope, digest)
    approved = [image for image in work.r.get_config("images") or [] if conda_runtime.CONDA_REF.match(image)]
    return ([exact] if exact else []) + [image for image in approved if image != exact]


def _build(work, step, need, recipe, digest, build):
    """Creates and registers the environment of a claimed build; its reference."""
    channels = (recipe or {}).get("channels") or DEFAULT_CHANNELS
    files = {"recipe.json": json.dumps({"step": step, "packages": need["packages"], "channels": channels,
                                        "script": (recipe or {}).get("script")}, sort_keys=True).encode("utf-8")}
    try:
        image = conda_runtime.create(work.r, need["packages"], channels, work.log_path, files,
                                     (recipe or {}).get("script"))
        answer = environment_probe.readiness(work.r, conda_runtime.resolve(work.r, image), need)
        if answer["state"] != "ready":
            raise RuntimeError(step + CHECK_FAILED + (answer["detail"] or answer["state"]))
    except Exception as error:
        with work.db:
            environment_store.finish_build(work.db, build, "failed", None, str(error))
        raise
    with work.db:
        environment_store.register(work.db, work.scope, image, digest, {"step": step, "packages": need["packages"],
                                                                        "channels": channels}, answer["probe"])
        environment_store.finish_build(work.db, build, "complete", image)
    return image


def _wait(work, build):
    """Waits for another task's build of the same specification; its reference."""
    while True:
        row = environment_store.build_row(work.db, build)
        mine = work.db.execute("SELECT state FROM environment_waiters WHERE build_id = ? AND task_id = ?",
                               (build, work.task)).fetchone()
        if mine is not None and mine["state"] == "cancelled":
            raise Stopped()
        if row["state"] == "complete" and row["env_id"]:
            return row["env_id"]
        if row["state"] not in environment_store.ACTIVE_BUILD:
            raise RuntimeError(SHARED_FAILED + (row["detail"] or row["state"]))
        work.check()
        time.sleep(POLL_SECONDS)


def _environment(work, step, recipe, bundle):
    need = requirements(step, recipe)
    digest = spec_digest(step, recipe, bundle)
    for image in _candidates(work, digest):
        if _ready(work, image, need):
            work.log("%s: reuse %s" % (step, image))
            return image
    while True:
        work.check()
        with work.db:
            exact = environment_store.for_spec(work.db, work.scope, digest)
            build = None if exact else environment_store.claim_build(work.db, work.scope, digest, work.token,
                                                                     work.task)
            waiting = None
            if exact is None and build is None:
                active = environment_store.active_build(work.db, work.scope, digest)
                if active is not None:
                    waiting = active["id"]
                    environment_store.wait_for(work.db, waiting, work.task)
        if exact is not None and _ready(work, exact, need):
            return exact
        if build is not None:
            work.log("%s: build %s" % (step, digest))
            return _build(work, step, need, recipe, digest, build)
        if waiting is not None:
            work.stage(WAITING + step)
            work.log("%s: wait for build %s" % (step, waiting))
            return _wait(work, waiting)
        time.sleep(POLL_SECONDS)


def _publish(work, request, chosen):
    """Publishes the step environments together, in one immediate transaction."""
    r, db = work.r, work.db
    db.execute("BEGIN IMMEDIATE")
    try:
        control = db.execute("SELECT c.owner, c.cancel, t.state FROM environment_task_control c JOIN "
                             "workflow_environment_tasks t ON t.id = c.task_id WHERE c.task_id = ?",
                             (work.task,)).fetchone()
        if control is None or control["owner"] != work.token or control["cancel"] or control["state"] not in ACTIVE:
            raise Stopped()
        images = r.get_config("images") or []
        environments = r.get_config("workflowEnvironments") or {}
        for image in chosen.values():
            if image not in images and not environment_store.registered(db, work.scope, image):
                raise RuntimeError(WITHDRAWN)
        r.write_whole(os.path.join(work.folder, "previous-environments.json"), json.dumps(
            {"workflowEnvironments": environments, "images": images}, sort_keys=True).encode("utf-8"))
        ordered = [chosen[step] for step in request["steps"]]
        bindings = {}
        for image in ordered:
            binding = conda_runtime.binding(r, image)
            bindings[image] = {key: binding[key] for key in ("lockSha256", "packageDigest", "generation")}
        entry = dict(environments.get(request["workflow"]) or {})
        stage_images = dict(entry.get("stageImages") or {})
        stage_images.update(chosen)
        versions = dict(entry.get("versions") or {})
        versions.update({step: spec_digest(step, request["recipes"].get(step), request.get("bundle"))
                         for step in request["steps"]})
        entry.update({"image": ordered[0], "stageImages": stage_images, "versions": versions,
                      "preparedSteps": list(request["steps"]), "bindings": bindings})
        environments[request["workflow"]] = entry
        r.set_config("workflowEnvironments", environments, db)
        r.set_config("images", images + [image for image in dict.fromkeys(ordered) if image not in images], db)
        set_task(db, work.task, "complete", COMPLETE)
        r.audit("workflow.environment_prepared", {"workflow": request["workflow"], "steps": request["steps"],
                                                  "images": ordered}, db)
        db.commit()
    except BaseException:
        db.rollback()
        raise


def _end_on_signal(number, frame):
    """A stop from the supervisor unwinds the worker once, so a half-made environment is removed."""
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    raise SystemExit(1)


def work(r, task, token):
    """The worker: every chosen step gets an environment, then all are published at once."""
    job = _Work(r, task, token)
    signal.signal(signal.SIGTERM, _end_on_signal)
    lock = os.open(os.path.join(job.folder, "lock"), os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o600)
    fcntl.flock(lock, fcntl.LOCK_EX)
    try:
        job.check()
        request = json.loads(_task_row(r, task)["request"])
        chosen = {}
        for step in request["steps"]:
            job.check()
            job.stage(PREPARING + step)
            chosen[step] = _environment(job, step, request["recipes"].get(step), request.get("bundle"))
        job.check()
        _publish(job, request, chosen)
    except Stopped:
        job.log("stopped")
    except Exception as error:
        job.log(str(error))
        with job.db:
            _fail_builds(job.db, task, "failed", str(error))
            set_task(job.db, task, "failed", str(error), only_active=True)
    finally:
        os.close(lock)


def settle(r, task, token, reason, stopped, returncode):
    """The supervisor's last word on its task, once the worker and every tagged process are gone."""
    db = r.database()
    texts = {"cancelled": CANCELLED, "timed_out": TIMED_OUT, "superseded": SUPERSEDED}
    with db:
        row = db.execute("SELECT t.state, c.cancel, c.owner, c.deadline FROM workflow_environment_tasks t JOIN "
                         "environment_task_control c ON c.task_id = t.id WHERE t.id = ?", (task,)).fetchone()
        if row is None or row["state"] not in ACTIVE:
            return
        if reason is None:
            # The worker may have seen the stop before the supervisor did.
            if row["owner"] != token:
                reason = "superseded"
            elif row["cancel"]:
                reason = "cancelled"
            elif row["deadline"] is not None and time.time() > row["deadline"]:
                reason = "timed_out"
        state = {"superseded": "failed"}.get(reason, reason) if reason else "failed"
        detail = texts.get(reason) or FAILED + "worker exit %s" % returncode
        _fail_builds(db, task, "cancelled" if reason == "cancelled" else "failed", detail)
        if not stopped:
            set_task(db, task, "reconciling", RECONCILING)
        else:
            set_task(db, task, state, detail)
        db.execute("UPDATE environment_task_control SET heartbeat = ?, phase = 'ended' WHERE task_id = ?",
                   (time.time(), task))
