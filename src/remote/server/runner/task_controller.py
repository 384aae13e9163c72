"""The runner's own work: its root and state store, tasks and their logs, transfers and bootstrap."""
# A module of the workflow runner (Python 3.9, standard library only). Tasks
# go on in detached supervisors that the next request reconciles through the
# state store and the task folders. The runner's modules reach all of this
# through the core, R.
from __future__ import annotations

import contextlib
import errno
import fcntl
import json
import os
import re
import select
import signal
import sqlite3
import stat
import sys
import time

import analysis_archive
import conda_runtime
import environment_store
import protected_paths
import runner_base
import scheduler_backend
import server_setup
import workflow_engine
import workspace_context
import workspace_fs
from runner_base import (RunnerError, app_folder, discard, fail, home, json_text, machine_key, random_id,
                         servers_root, sha256_hex, sync_folder, write_all, write_whole)
from runner_core import Core, Request

# The annotations are for type checkers: importing typing costs a short request more than its work.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Callable, ContextManager, List, Optional

VERSION = 1
BUSY_SECONDS = 20
LOG_LIMIT = 10 * 1024 * 1024
LOG_PAGE_MOST = 65536
LOG_PAGE_LEAST = 4
AGENT_LOG_DEFAULT = 8192
JOBS_SHOWN = 200
AUDIT_SHOWN = 300
PROTECTION_REUSE_SECONDS = 21600
TICK_SECONDS = 0.5
EXIT_LOOK_SECONDS = 0.02
ADMIT_SECONDS = 2
RUNNING_MOST = 4
STOP_GRACE_SECONDS = 5
PODMAN_SECONDS = 60
TRANSFER_MOST = 500
ERROR_TAIL = 2000
LIVE_STATES = ("queued", "running")
SOURCE_NAME = re.compile(r"^[A-Za-z0-9_-]{1,80}\Z")
TASK_ID = re.compile(r"^[A-Za-z0-9_-]{1,64}\Z")
ACCOUNT_REF = re.compile(r"^[0-9a-f]{64}\Z")
SERVER_KEY = re.compile(r"^[0-9a-f]{16}\Z")
CONDA_REF = re.compile(r"^conda:[0-9a-f]{64}\Z")
IMAGE_REF = re.compile(r"^(?:[A-Za-z0-9][A-Za-z0-9._/:-]{0,254}@)?sha256:[0-9a-f]{64}\Z")
ROTATED_LOG = re.compile(r"^log-[0-9]{19}-[0-9a-f]{8}\.txt\Z")
REFERENCE_TARGET = re.compile(r"^/input/refs/[0-9a-f]{20}/(.+)\Z")
STORAGE_FOLDERS = ("cache", "tmp", "container-storage", "container-run")

LINKED_ROOT = "Control directory must not contain symlinks"
FOREIGN_ROOT = "Control directory owner mismatch"
FOREIGN_APP = "Zelqa 文件夹不属于当前账号"
LINKED_FOLDER = "应用运行目录不能是链接"
LINKED_STORAGE = "容器配置不能是链接"
BAD_SERVER_KEY = "服务器标识无效"
UNVERIFIED_NODE = "未核实计算节点分配"
BAD_SCOPE = "账号作用域无效"
UNKNOWN_TASK = "Unknown task"
BAD_JOB_FOLDER = "Invalid job directory"
BAD_TASK_ID = "Invalid task ID"
BAD_SEGMENT = "日志分段无效"
BAD_PAGE = "日志页大小无效"
BAD_OFFSET = "日志位置无效"
NOT_READY = "此服务器执行组件版本尚不支持该操作："
UNREGISTERED_IMAGE = "计算环境尚未登记；可选择 host:direct 使用服务器已有程序"
DIRECT_WORKFLOW = "正式分析必须使用已登记的固定流程环境"
BAD_ARGV = "Invalid container argument list"
BAD_MOUNTS = "Invalid source mount mapping"
UNREGISTERED_SOURCE = "Source is not registered on this server: "
UNREADABLE_SOURCE = "Source is not readable on this server: "
BAD_FILES = "Invalid reference file"
PIPELINE_WITHOUT_WORKFLOW = "Only fixed workflows may select per-step runtime images"
FOREIGN_TASK = "任务属于其他账号"
REUSED_ID = "Task ID already used by another request"
MUTABLE_IMAGE = "Approve images by immutable sha256 digest"
BAD_SOURCE = "Sources must map names to existing readable absolute folders"
NOT_CONFIGURED = "基础环境尚未就绪，可在后台按需配置；SSH 连接不受影响"
RESTARTED = "Supervisor restarted; outputs retained, explicit new task required"
BAD_PIPELINE = "Invalid pipeline"
STEP_IMAGE = "Step image must be approved by the user"
IMAGE_ABSENT = "计算环境镜像不在此服务器上；任务不会拉取镜像"
CHANGED_BINDING = "已绑定环境的内容变化，任务未启动；请重新验证"
LABEL_MISMATCH = "Container ownership label mismatch"
SLURM_ENDED = "计算节点任务已结束，输出与已完成步骤保留："
SLURM_UNCERTAIN = "调度提交状态待核实，未重复启动"
NOT_SETTLED = "Task output is not settled"
SELECT_FILES = "Select 1–500 settled task result files"
NO_LINKS = "Symlinks are not transferable"
NO_SPECIAL = "Special files are not transferable"
TOO_MANY = "Select a smaller directory (maximum 500 files per transfer)"
BAD_EXPORT = "Invalid export selection"
RECEIVE_CHANGED = "接收目录发生变化，未继续传输"
NO_ROOM = "目标可用空间不足（保留至少 1 GiB / 1%），未开始传输"
BAD_TRANSFER = "Invalid transfer"
CHECKSUM = "Transfer checksum mismatch; incomplete files retained, not registered"
LINKED_SHARED = "共享目录不能是符号链接"
STILL_RUNNING = "任务仍在运行，请等待停止后续跑"
NOT_STOPPED = "只有已停止的失败或中断任务可以续跑"
NO_CHECKPOINT = "没有与任务相符的续跑快照，无法续跑"
RESUMED = "从已校验步骤继续；此前输出保留在 attempt 目录"
EXTERNAL_LINK = "续跑快照不能包含外部链接"
SNAPSHOT_ROOM = "空间不足，无法保存续跑快照；已有结果保留"
RESUMABLE = ("failed", "cancelled", "interrupted", "invalid_result")
BEYOND_MEMORY = "内存需求 %d MiB 超出此服务器所能分配：共 %d MiB，单个任务最多 %d MiB；请减少内存后重新提交"
WAIT_START = "等待开始执行"
WAIT_NODE = "等待调度器分配计算节点"
WAIT_TASKS = "等待运行中的任务结束：同时最多运行 %d 个任务"
WAIT_PROCESSORS = "等待处理器：需要 %d 个，运行中的任务占用 %d 个，共 %d 个"
WAIT_MEMORY = "等待内存：需要 %d MiB，运行中的任务占用 %d MiB，共 %d MiB"
WAIT_AVAILABLE = "等待内存：需要 %d MiB，当前可用 %d MiB"
BOOTSTRAP_FOLDERS = "正在创建 Zelqa 专属目录"
BOOTSTRAP_RUNTIME = "正在检查并按需安装基础运行组件"
BOOTSTRAP_CONDA = "正在配置普通用户 Conda 分析环境"
BOOTSTRAP_PACKAGES = ["python=3.12", "pyyaml"]
BOOTSTRAP_CHANNELS = ["conda-forge"]
DEFAULT_TITLE = "分析任务"



def not_ready(what):
    fail(NOT_READY + what)


# Identity and folders -----------------------------------------------------------

_key = None
_root = None
_connection = None
_account = "legacy"


def server_key():
    """The key that keeps apart the queues of servers sharing one home."""
    global _key
    if _key is not None:
        return _key
    given = os.environ.get("ZELQA_SERVER_KEY")
    if given is not None:
        if not SERVER_KEY.match(given):
            fail(BAD_SERVER_KEY)
        if not scheduler_backend.allocation():
            fail(UNVERIFIED_NODE)
        _key = given
        return _key
    _key = machine_key()
    return _key


def workspace():
    return os.path.join(app_folder(), "workspace")


def legacy_root():
    return runner_base.legacy_root(server_key())


def _refuse_links(path):
    current = os.sep
    for part in os.path.normpath(path).split(os.sep):
        if not part:
            continue
        current = os.path.join(current, part)
        if os.path.islink(current):
            fail(LINKED_ROOT)


def root():
    """Opens the runner root: created private, owned by the account, reached through no link."""
    global _root
    if _root is not None:
        return _root
    legacy = legacy_root()
    _refuse_links(legacy)
    if os.path.isfile(os.path.join(legacy, "state.sqlite")):
        workspace_fs.private_folder(legacy, LINKED_ROOT, FOREIGN_ROOT)
        os.chmod(legacy, 0o700)
        _root = legacy
        return _root
    app = app_folder()
    folder = servers_root(server_key())
    _refuse_links(folder)
    workspace_fs.private_folder(app, LINKED_ROOT, FOREIGN_APP)
    workspace_fs.private_folder(os.path.join(app, ".servers"), LINKED_ROOT, FOREIGN_ROOT)
    workspace_fs.private_folder(folder, LINKED_ROOT, FOREIGN_ROOT)
    os.chmod(folder, 0o700)
    for name in STORAGE_FOLDERS:
        workspace_fs.private_folder(os.path.join(folder, name), LINKED_FOLDER)
    _storage_conf(folder)
    _root = folder
    return _root


def _storage_conf(folder):
    """Writes the container storage settings once, under the storage lock."""
    path = os.path.join(folder, "storage.conf")
    fd = os.open(os.path.join(folder, "storage.lock"), os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o600)
    try:
        _lock(fd, fcntl.LOCK_EX)
        if os.path.islink(path):
            fail(LINKED_STORAGE)
        if os.path.exists(path):
            return
        text = "[storage]\ndriver = \"overlay\"\ngraphroot = %s\nrunroot = %s\n" % (
            json.dumps(os.path.join(folder, "container-storage")), json.dumps(os.path.join(folder, "container-run")))
        write_whole(path, text.encode("utf-8"))
    finally:
        os.close(fd)


def child_environment(extra=None):
    """The environment of the runner's children: private caches and the account's own runtime first."""
    folder = root()
    env = dict(os.environ)
    if folder != legacy_root():
        env["CONTAINERS_STORAGE_CONF"] = os.path.join(folder, "storage.conf")
        env["XDG_CACHE_HOME"] = os.path.join(folder, "cache")
        env["TMPDIR"] = os.path.join(folder, "tmp")
    runtime = os.path.join(app_folder(), ".runtime", "env", "bin")
    if os.path.isdir(runtime):
        env["PATH"] = runtime + os.pathsep + env.get("PATH", "")
    env.update(extra or {})
    return env


def account_ref():
    return _account


def set_account(reference):
    global _account
    if reference is None:
        reference = "legacy"
    if not isinstance(reference, str) or (reference != "legacy" and not ACCOUNT_REF.match(reference)):
        fail(BAD_SCOPE)
    _account = reference


# Files --------------------------------------------------------------------------

def _lock(fd, how):
    """Takes a file lock; file systems without locks are tolerated."""
    try:
        fcntl.flock(fd, how)
    except OSError as error:
        if error.errno not in (errno.ENOLCK, errno.EOPNOTSUPP, errno.ENOSYS, errno.EINVAL):
            raise


def now():
    return time.time()


# State store --------------------------------------------------------------------

TABLES = (
    "CREATE TABLE IF NOT EXISTS config (key TEXT PRIMARY KEY, value TEXT)",
    "CREATE TABLE IF NOT EXISTS jobs (id TEXT PRIMARY KEY, spec TEXT, state TEXT, created REAL, updated REAL, "
    "detail TEXT)",
    "CREATE TABLE IF NOT EXISTS audit (id INTEGER PRIMARY KEY, at REAL, action TEXT, detail TEXT, actor TEXT)",
    "CREATE TABLE IF NOT EXISTS workspace_contexts (project_id TEXT, session_id TEXT, metadata TEXT, path TEXT, "
    "updated REAL, PRIMARY KEY (project_id, session_id))",
    "CREATE TABLE IF NOT EXISTS job_locations (job_id TEXT PRIMARY KEY, path TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS workspace_external_files (path TEXT PRIMARY KEY, context TEXT, created REAL)",
    "CREATE TABLE IF NOT EXISTS transfer_imports (id TEXT PRIMARY KEY, path TEXT NOT NULL)",
)


def database():
    """The state store of this process; rows are read by column name."""
    global _connection
    if _connection is not None and _connection[0] == os.getpid():
        return _connection[1]
    path = os.path.join(root(), "state.sqlite")
    if os.path.islink(path):
        fail(LINKED_ROOT)
    connection = sqlite3.connect(path, timeout=BUSY_SECONDS)
    connection.row_factory = sqlite3.Row
    os.chmod(path, 0o600)
    with connection:
        for statement in TABLES:
            connection.execute(statement)
        environment_store.ensure_tables(connection)
    _audit_actor_column(connection)
    _connection = (os.getpid(), connection)
    return connection


@contextlib.contextmanager
def writing():
    """One write transaction taken before anything is read: a setting read, changed and written inside it
    keeps what another request changed in it at the same time."""
    db = database()
    db.execute("BEGIN IMMEDIATE")
    with db:
        yield db


def _audit_actor_column(connection):
    """A store made before actors were recorded gets the column; its older rows name none."""
    for _ in range(2):
        if "actor" in [row[1] for row in connection.execute("PRAGMA table_info(audit)").fetchall()]:
            return
        try:
            with connection:
                connection.execute("ALTER TABLE audit ADD COLUMN actor TEXT")
        except sqlite3.OperationalError:
            pass  # another process added it first; looked at again
    fail("Invalid state store")


# Who decides in this process: the actor of the request being handled, else the runner itself (its supervisors
# and workers carry out what was decided before). Anyone but the user counts as the agent.
_actor = "runner"


@contextlib.contextmanager
def acting(actor):
    global _actor
    before, _actor = _actor, "user" if actor == "user" else "agent"
    try:
        yield
    finally:
        _actor = before


def audit(action, detail, connection=None):
    """Appends one audit row with the actor deciding it; inside the caller's transaction when it passes its
    connection."""
    if connection is not None:
        connection.execute("INSERT INTO audit (at, action, actor, detail) VALUES (?, ?, ?, ?)",
                           (now(), action, _actor, json_text(detail)))
        return
    db = database()
    with db:
        audit(action, detail, db)


def get_config(key, default=None):
    row = database().execute("SELECT value FROM config WHERE key = ?", (key,)).fetchone()
    if row is None or row["value"] is None:
        return default
    try:
        return json.loads(row["value"])
    except ValueError:
        return default


def set_config(key, value, connection=None):
    db = connection or database()
    statement = "INSERT INTO config (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value"
    if connection is not None:
        db.execute(statement, (key, json_text(value)))
        return
    with db:
        db.execute(statement, (key, json_text(value)))


# Tasks ------------------------------------------------------------------------

def identifier(job):
    if not isinstance(job, str) or not TASK_ID.match(job):
        fail(BAD_TASK_ID)
    return job


def job_row(job):
    return database().execute("SELECT * FROM jobs WHERE id = ?", (job,)).fetchone()


def own_job(job):
    """The task's row when it exists in this account's scope; others' tasks are unknown here."""
    if not isinstance(job, str) or not TASK_ID.match(job):
        fail(UNKNOWN_TASK)
    row = job_row(job)
    if row is None or environment_store.job_scope(R, job) != environment_store.scope(R):
        fail(UNKNOWN_TASK)
    return row


def jobdir(job):
    """The task's folder: its recorded location, an older layout's, or its place in the workspace."""
    job = identifier(job)
    row = database().execute("SELECT path FROM job_locations WHERE job_id = ?", (job,)).fetchone()
    if row is not None:
        folder = row["path"] if os.path.isabs(row["path"]) else os.path.join(workspace(), row["path"])
    else:
        older = os.path.join(root(), "jobs", job)
        folder = older if os.path.isdir(older) else os.path.join(workspace(), "results", job)
    for path in (folder, os.path.dirname(folder)):
        if os.path.islink(path):
            fail(BAD_JOB_FOLDER)
    return folder


def spec_of(row):
    try:
        spec = json.loads(row["spec"] or "{}")
    except ValueError:
        spec = {}
    return spec if isinstance(spec, dict) else {}


def _integer(value, least, most, name):
    if isinstance(value, bool) or not isinstance(value, int) or not least <= value <= most:
        fail("Invalid " + name)
    return value


def validate(spec):
    """The task as submitted, checked; direct execution on this server only."""
    if not isinstance(spec, dict):
        fail("Invalid task")
    identifier(spec.get("id"))
    image = spec.get("image")
    workflow = spec.get("workflow")
    approved = get_config("images") or []
    if image == conda_runtime.HOST_REF:
        if workflow is not None:
            fail(DIRECT_WORKFLOW)
    elif not _approved(image, approved):
        fail(UNREGISTERED_IMAGE)
    argv = spec.get("argv")
    if not isinstance(argv, list) or not argv or any(not isinstance(item, str) or "\0" in item for item in argv):
        fail(BAD_ARGV)
    _integer(spec.get("cpu"), 1, os.cpu_count() or 1, "cpu")
    _integer(spec.get("memoryMb"), 128, 1048576, "memoryMb")
    _integer(spec.get("timeoutSeconds"), 10, 604800, "timeoutSeconds")
    registered = get_config("sources") or {}
    names = spec.get("sources", [])
    if not isinstance(names, list) or any(not isinstance(name, str) for name in names) \
            or len(set(names)) != len(names):
        fail(BAD_MOUNTS)
    for name in names:
        if name not in registered:
            fail(UNREGISTERED_SOURCE + name)
        if not os.path.isdir(registered[name]) or not os.access(registered[name], os.R_OK | os.X_OK):
            fail(UNREADABLE_SOURCE + name)
    mounts = spec.get("mounts", {name: name for name in names})
    if not isinstance(mounts, dict) or sorted(set(mounts.values())) != sorted(names) \
            or any(not SOURCE_NAME.match(alias) for alias in mounts):
        fail(BAD_MOUNTS)
    files = spec.get("files", [])
    if not isinstance(files, list):
        fail(BAD_FILES)
    for item in files:
        if not isinstance(item, dict) or not isinstance(item.get("source"), str) \
                or not isinstance(item.get("target"), str):
            fail(BAD_FILES)
        match = REFERENCE_TARGET.match(item["target"])
        if not match or ".." in match.group(1).split("/") or not os.path.isabs(item["source"]) \
                or not os.access(item["source"], os.R_OK):
            fail(BAD_FILES)
    if "pipeline" in spec:
        if workflow is None:
            fail(PIPELINE_WITHOUT_WORKFLOW)
        _validate_pipeline(spec["pipeline"], approved)
    if workflow is not None:
        if not isinstance(workflow, str) or not workflow:
            fail("Invalid workflow")
        workflow_engine.check_task(R, spec)
    if "context" in spec:
        workspace_context.normalise(spec["context"])
    if "title" in spec and not isinstance(spec["title"], str):
        fail("Invalid title")
    return spec


def _approved(image, approved):
    return isinstance(image, str) and bool(CONDA_REF.match(image) or IMAGE_REF.match(image)) and image in approved


def _validate_pipeline(pipeline, approved):
    if not isinstance(pipeline, list) or not pipeline:
        fail(BAD_PIPELINE)
    steps = set()
    for stage in pipeline:
        if not isinstance(stage, dict) or set(stage) != {"step", "image"} or not isinstance(stage["step"], str) \
                or not stage["step"] or "\0" in stage["step"] or stage["step"] in steps:
            fail(BAD_PIPELINE)
        steps.add(stage["step"])
        if not _approved(stage["image"], approved):
            fail(STEP_IMAGE)


def _images(spec):
    """The environments the task runs in: its own and its stages', each once, in order."""
    images = [spec["image"]] + [stage["image"] for stage in spec.get("pipeline") or []]
    return [image for index, image in enumerate(images) if image not in images[:index]]


def _bindings(spec):
    """The current identity of every prepared Conda environment of the task."""
    answer = {}
    for image in _images(spec):
        if CONDA_REF.match(image):
            current = conda_runtime.binding(R, image)
            answer[image] = {key: current[key] for key in ("lockSha256", "packageDigest", "generation")}
    return answer


def _require_images(spec):
    """Container images must already be on this server: a task never pulls one."""
    import subprocess
    for image in _images(spec):
        if IMAGE_REF.match(image):
            try:
                done = subprocess.run(["podman", "image", "inspect", image], stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                      timeout=PODMAN_SECONDS, env=child_environment())
            except (OSError, subprocess.TimeoutExpired):
                fail(IMAGE_ABSENT)
            if done.returncode != 0:
                fail(IMAGE_ABSENT)


def _within_machine(spec):
    """A task run on this server must fit it: a larger one would wait for ever, so it is refused now."""
    total, _ = scheduler_backend.memory_mb()
    most = scheduler_backend.memory_most_mb(total)
    if total > 0 and spec["memoryMb"] > most:
        fail(BEYOND_MEMORY % (spec["memoryMb"], total, most))


def submit(body):
    cluster = scheduler_backend.cluster(R)
    conda_runtime.protection(R)
    spec = validate(body)
    if not cluster:
        _within_machine(spec)
    job = spec["id"]
    bindings = _bindings(spec)
    db = database()
    row = job_row(job)
    if row is not None:
        if environment_store.job_scope(R, job) != environment_store.scope(R):
            fail(FOREIGN_TASK)
        if spec_of(row) != spec:
            fail(REUSED_ID)
        launch(job)
        return {"id": job, "reused": True}
    _require_images(spec)
    if "context" in spec:
        parent = os.path.join(workspace_fs.filing(R, spec["context"]), "tasks")
    else:
        parent = os.path.join(workspace_fs.prepare(R), "results")
    folder = os.path.join(parent, job)
    protected_paths.check(R, folder, "task_output", True)
    for path in (parent, folder, os.path.join(folder, "output")):
        workspace_fs.private_folder(path, BAD_JOB_FOLDER)
    resources = {key: spec[key] for key in ("cpu", "memoryMb", "timeoutSeconds")}
    write_whole(os.path.join(folder, "task.json"), json_text({
        "id": job, "context": spec.get("context"), "title": spec.get("title") or DEFAULT_TITLE,
        "resources": resources}).encode("utf-8"))
    os.close(os.open(os.path.join(folder, "log.txt"), os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW, 0o600))
    location = os.path.relpath(folder, workspace()) if folder.startswith(workspace() + os.sep) else folder
    stamp = now()
    with db:
        db.execute("INSERT INTO jobs (id, spec, state, created, updated, detail) VALUES (?, ?, 'queued', ?, ?, ?)",
                   (job, json_text(spec), stamp, stamp, WAIT_NODE if cluster else WAIT_START))
        environment_store.bind(R, db, job, bindings)
        db.execute("INSERT INTO job_locations (job_id, path) VALUES (?, ?)", (job, location))
        audit("job.queued", {"id": job}, db)
    launch(job)
    return {"id": job}


def launch(job):
    """Starts the task's supervisor detached; a second one of the same task gives way at once."""
    import subprocess
    folder = jobdir(job)
    if os.path.lexists(os.path.join(folder, "scheduler.json")):
        _reconcile_batch(job, folder)
        return
    cluster = scheduler_backend.cluster(R)
    if cluster:
        # On a login node the supervisor itself runs as a batch job on a compute node.
        spec = spec_of(job_row(job))
        scheduler_backend.submit(R, folder, [sys.executable, R.program, "--run", job],
                                 {key: spec.get(key) for key in ("cpu", "memoryMb", "timeoutSeconds")}, server_key(),
                                 cluster)
        return
    subprocess.Popen([sys.executable, R.program, "--run", job], stdin=subprocess.DEVNULL,
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, close_fds=True, start_new_session=True,
                     cwd=home(), env=child_environment({"ZELQA_ACCOUNT_REF": account_ref()}))


def _reconcile_batch(job, folder):
    """A task submitted to Slurm: its cancel reaches the batch job, and a batch job that ended settles it."""
    record = scheduler_backend.recover(R, folder)
    if not isinstance(record, dict) or not record.get("jobId"):
        fail(SLURM_UNCERTAIN)
    if os.path.lexists(os.path.join(folder, "cancel")):
        scheduler_backend.cancel(R, record)
    ended = scheduler_backend.status(R, record).get("state")
    row = job_row(job)
    if ended in scheduler_backend.TERMINAL and row is not None and row["state"] in LIVE_STATES:
        set_state(job, "cancelled" if ended == "CANCELLED" else "interrupted", SLURM_ENDED + ended)


def set_state(job, state, detail=""):
    db = database()
    with db:
        db.execute("UPDATE jobs SET state = ?, detail = ?, updated = ? WHERE id = ?", (state, detail, now(), job))
        audit("job." + state, {"id": job, "detail": detail}, db)
    try:
        analysis_archive.notify(R, job, state)
    except Exception:
        pass


def listed_job(job):
    """The Slurm job a listed task runs in, for the user to follow; None for a task run on the server itself."""
    try:
        return scheduler_backend.folder_job(jobdir(job))
    except Exception:
        return None


def jobs(body):
    rows = database().execute("SELECT * FROM jobs ORDER BY created DESC").fetchall()
    scope = environment_store.scope(R)
    mine = [row for row in rows if environment_store.job_scope(R, row["id"]) == scope]
    problems = {}
    for row in mine:
        if row["state"] in LIVE_STATES:
            try:
                launch(row["id"])
            except Exception as error:
                problems[row["id"]] = str(error)
    answer = []
    for row in database().execute("SELECT * FROM jobs ORDER BY created DESC").fetchall():
        if environment_store.job_scope(R, row["id"]) != scope:
            continue
        answer.append({"id": row["id"], "spec": spec_of(row), "state": row["state"], "created": row["created"],
                       "updated": row["updated"], "detail": problems.get(row["id"], row["detail"]),
                       "schedulerJobId": listed_job(row["id"])})
        if len(answer) == JOBS_SHOWN:
            break
    return answer


def cancel(body):
    if not isinstance(body, dict):
        fail(UNKNOWN_TASK)
    row = own_job(body.get("id"))
    job = row["id"]
    if row["state"] in LIVE_STATES:
        folder = jobdir(job)
        os.close(os.open(os.path.join(folder, "cancel"), os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW, 0o600))
        audit("job.cancel_requested", {"id": job})
        launch(job)
    return {"id": job}


def audit_rows(body):
    rows = database().execute("SELECT id, at, action, actor, detail FROM audit ORDER BY id DESC LIMIT ?",
                              (AUDIT_SHOWN,))
    answer = []
    for row in rows.fetchall():
        try:
            detail = json.loads(row["detail"]) if row["detail"] is not None else None
        except ValueError:
            detail = row["detail"]
        answer.append({"id": row["id"], "at": row["at"], "action": row["action"], "actor": row["actor"],
                       "detail": detail})
    return answer


# Status and settings ----------------------------------------------------------

def status(body):
    body = body if isinstance(body, dict) else {}
    recheck = body.get("recheck") is True
    images = get_config("images") or []
    cache = get_config("protectionCache")
    protection, error, checked = None, None, None
    fresh = (isinstance(cache, dict) and isinstance(cache.get("value"), dict)
             and isinstance(cache.get("at"), (int, float)) and 0 <= now() - cache["at"] < PROTECTION_REUSE_SECONDS
             and cache["value"].get("isolation") is False)
    if not recheck and not images:
        error = NOT_CONFIGURED
    elif fresh and not recheck:
        protection, checked = cache["value"], cache["at"]
    else:
        try:
            protection = conda_runtime.protection(R)
            checked = now()
            set_config("protectionCache", {"at": checked, "value": protection})
        except Exception as problem:
            error = str(problem)
    environments = get_config("workflowEnvironments")
    environments = environments if isinstance(environments, dict) else {}
    return {
        "workflowImages": {name: entry.get("image") for name, entry in environments.items() if isinstance(entry, dict)},
        "version": VERSION, "uid": os.getuid(), "root": root(), "workspace": workspace(), "protection": protection,
        "error": error, "protectedPaths": get_config("protectedPaths") or [], "sources": get_config("sources") or {},
        "images": images, "environmentCheckedAt": checked,
    }


def configure(body):
    if not isinstance(body, dict):
        fail(BAD_SOURCE)
    # The setting the body leaves out is kept as it is when written, not as it was when first read.
    with writing() as db:
        sources = body.get("sources", get_config("sources") or {})
        images = body.get("images", get_config("images") or [])
        if not isinstance(sources, dict):
            fail(BAD_SOURCE)
        saved = {}
        for name, path in sources.items():
            if not SOURCE_NAME.match(name) or not isinstance(path, str) or not os.path.isabs(path) \
                    or not os.path.isdir(path) or not os.access(path, os.R_OK | os.X_OK):
                fail(BAD_SOURCE)
            saved[name] = os.path.normpath(path)
        if not isinstance(images, list) or any(
                not isinstance(image, str) or not (CONDA_REF.match(image) or IMAGE_REF.match(image))
                for image in images):
            fail(MUTABLE_IMAGE)
        set_config("sources", saved, db)
        set_config("images", images, db)
        audit("configure", {"sources": saved, "images": images}, db)
    return {"saved": True}


# Task log ---------------------------------------------------------------------

def _segments(folder):
    try:
        names = os.listdir(folder)
    except OSError:
        return []
    return sorted(name for name in names if ROTATED_LOG.match(name))


def _complete_end(data):
    """How many bytes of `data` end on a character boundary (a trailing partial character is held back)."""
    for back in range(1, min(4, len(data)) + 1):
        byte = data[-back]
        if byte < 0x80:
            return len(data)
        if byte >= 0xC0:
            need = 2 if byte < 0xE0 else 3 if byte < 0xF0 else 4
            return len(data) if back >= need else len(data) - back
    return len(data)


def _start_of_character(data):
    skip = 0
    while skip < min(3, len(data)) and 0x80 <= data[skip] < 0xC0:
        skip += 1
    return skip


class LogFile:
    """The task log under its file lock: shared for readers, exclusive for appends and rotation."""

    def __init__(self, folder, exclusive):
        self.folder = folder
        self.path = os.path.join(folder, "log.txt")
        flags = (os.O_RDWR | os.O_APPEND | os.O_CREAT) if exclusive else os.O_RDONLY
        try:
            self.fd = os.open(self.path, flags | os.O_NOFOLLOW, 0o600)
        except FileNotFoundError:
            self.fd = None
        if self.fd is not None:
            _lock(self.fd, fcntl.LOCK_EX if exclusive else fcntl.LOCK_SH)

    def close(self):
        if self.fd is not None:
            os.close(self.fd)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def live(self):
        if self.fd is None:
            return "0-0"
        info = os.fstat(self.fd)
        return "%x-%x" % (info.st_dev, info.st_ino)

    def read(self, segment, offset, limit):
        """Bytes of one segment from `offset`, and the segment's size."""
        if segment == "log.txt":
            if self.fd is None:
                return b"", 0
            size = os.fstat(self.fd).st_size
            return os.pread(self.fd, max(0, min(limit, size - offset)), offset), size
        fd = os.open(os.path.join(self.folder, segment), os.O_RDONLY | os.O_NOFOLLOW)
        try:
            size = os.fstat(fd).st_size
            return os.pread(fd, max(0, min(limit, size - offset)), offset), size
        finally:
            os.close(fd)

    def append(self, data, limit=None):
        limit = limit or LOG_LIMIT
        while data:
            size = os.fstat(self.fd).st_size
            if size and size + len(data) > limit:
                self.rotate()
                continue
            piece = data if len(data) <= limit else data[:_complete_end(data[:limit]) or limit]
            write_all(self.fd, piece)
            data = data[len(piece):]

    def rotate(self):
        """Copies the log to the next rotated name, flushed to disk, then empties it."""
        existing = _segments(self.folder)
        stamp = time.time_ns()
        if existing:
            stamp = max(stamp, int(existing[-1][4:23]) + 1)
        name = "log-%019d-%s.txt" % (stamp, os.urandom(4).hex())
        temporary = os.path.join(self.folder, ".%s.tmp" % name)
        target = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
        try:
            try:
                offset = 0
                while True:
                    piece = os.pread(self.fd, 1 << 20, offset)
                    if not piece:
                        break
                    write_all(target, piece)
                    offset += len(piece)
                os.fsync(target)
            finally:
                os.close(target)
            os.rename(temporary, os.path.join(self.folder, name))
        except BaseException:
            discard(temporary)
            raise
        sync_folder(self.folder)
        os.ftruncate(self.fd, 0)


def append_log(folder, data, limit=None):
    with LogFile(folder, True) as log:
        log.append(data, limit)


def _mark(log, segment, offset):
    before, _ = log.read(segment, max(0, offset - 64), min(64, offset))
    return sha256_hex(before)[:16]


def _page_limit(body, default):
    limit = body.get("limitBytes", default)
    if isinstance(limit, bool) or not isinstance(limit, int) or not LOG_PAGE_LEAST <= limit <= LOG_PAGE_MOST:
        fail(BAD_PAGE)
    return limit


def logs(body, actor):
    if not isinstance(body, dict):
        fail(UNKNOWN_TASK)
    row = own_job(body.get("id"))
    folder = jobdir(row["id"])
    if actor == "agent" and not any(key in body for key in ("offset", "segment", "tail")):
        return _incremental(folder, body, _page_limit(body, AGENT_LOG_DEFAULT))
    limit = _page_limit(body, LOG_PAGE_MOST)
    segment = body.get("segment", "log.txt")
    if not isinstance(segment, str) or (segment != "log.txt" and not ROTATED_LOG.match(segment)):
        fail(BAD_SEGMENT)
    with LogFile(folder, False) as log:
        rotated = _segments(folder)
        if segment != "log.txt" and segment not in rotated:
            fail(BAD_SEGMENT)
        _, size = log.read(segment, 0, 0)
        offset = body.get("offset")
        if offset is None or body.get("tail") is True:
            offset, start = max(0, size - limit), True
        elif isinstance(offset, bool) or not isinstance(offset, int) or not 0 <= offset <= size:
            fail(BAD_OFFSET)
        else:
            start = False
        data, size = log.read(segment, offset, limit)
        if start and offset:
            skip = _start_of_character(data)
            data, offset = data[skip:], offset + skip
        if offset + len(data) < size or segment == "log.txt":
            data = data[:_complete_end(data)]
        return {"text": data.decode("utf-8", "replace"), "segments": rotated + ["log.txt"], "segment": segment,
                "nextOffset": offset + len(data), "size": size}


def _incremental(folder, body, limit):
    """The agent's next piece of the log after its cursor, across rotations, losing and repeating nothing."""
    cursor = body.get("cursor")
    with LogFile(folder, False) as log:
        rotated = _segments(folder)
        live = log.live()
        reset = False
        after, offset = "", 0
        if cursor is not None:
            good = isinstance(cursor, dict) and isinstance(cursor.get("after"), str) \
                and isinstance(cursor.get("offset"), int) and not isinstance(cursor.get("offset"), bool) \
                and cursor.get("live") == live and (cursor["after"] == "" or cursor["after"] in rotated) \
                and cursor["offset"] >= 0
            if good:
                after, offset = cursor["after"], cursor["offset"]
                segment = _following(rotated, after)
                _, size = log.read(segment, 0, 0)
                good = offset <= size and _mark(log, segment, offset) == cursor.get("mark")
            if not good:
                reset, after, offset = True, "", 0
        while True:
            segment = _following(rotated, after)
            data, size = log.read(segment, offset, limit)
            if data or segment == "log.txt" or offset < size:
                break
            after, offset = segment, 0
        if offset + len(data) < size or segment == "log.txt":
            data = data[:_complete_end(data)]
        end = offset + len(data)
        return {"text": data.decode("utf-8", "replace"), "segment": segment, "nextOffset": end, "size": size,
                "cursor": {"after": after, "offset": end, "mark": _mark(log, segment, end), "live": live},
                "cursorScope": body.get("_logScope"), "reset": reset, "segments": rotated + ["log.txt"]}


def _following(rotated, after):
    for name in rotated:
        if name > after:
            return name
    return "log.txt"


# Supervisor -------------------------------------------------------------------

def _start_time(pid):
    """The process's start time in clock ticks since boot, or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as handle:
            fields = handle.read().rsplit(b")", 1)[1].split()
        return int(fields[19])
    except (OSError, IndexError, ValueError):
        return None


def _recorded_process(folder):
    try:
        with open(os.path.join(folder, "process.json"), encoding="utf-8") as handle:
            record = json.load(handle)
        return int(record["pid"]), record["start"], record.get("container")
    except (OSError, ValueError, KeyError, TypeError):
        return None, None, None


def _live_process(folder):
    """Whether the recorded execution still runs: the same process, or its container."""
    pid, started, container = _recorded_process(folder)
    if pid is not None and pid > 1 and _start_time(pid) == started:
        return True
    return container is not None and _container_label(container) is not None


def _stop_recorded(folder):
    """Stops the recorded execution: its container after the label check, its process group when the leader
    is still the same process."""
    pid, started, container = _recorded_process(folder)
    if container is not None:
        _stop_container(container)
    if pid is not None and pid > 1 and _start_time(pid) == started:
        try:
            os.killpg(pid, signal.SIGKILL)
        except OSError:
            pass


def _cancelled(folder):
    return os.path.lexists(os.path.join(folder, "cancel"))


def _supervisor_lock(folder):
    """The task's supervisor lock taken without waiting, as an open descriptor; None while another holds it."""
    fd = os.open(os.path.join(folder, "supervisor.lock"), os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(fd)
        return None
    return fd


def supervise(job):
    """The task's one supervisor: runs it and records how it ended."""
    job = identifier(job)
    folder = jobdir(job)
    fd = _supervisor_lock(folder)
    if fd is None:
        return
    try:
        row = job_row(job)
        if row is None or row["state"] not in LIVE_STATES:
            return
        if row["state"] == "running":
            try:
                _stop_recorded(folder)
            except Exception:
                pass
            set_state(job, "interrupted", RESTARTED)
            return
        spec = spec_of(row)
        try:
            scheduler_backend.require_compute(R)
            if not _admit(job, folder, spec):
                set_state(job, "cancelled")
                return
            state, detail = _run(job, folder, spec)
        except Exception as error:
            try:
                _stop_recorded(folder)
            except Exception:
                pass
            state, detail = "failed", str(error)[-ERROR_TAIL:]
        set_state(job, state, detail)
    finally:
        os.close(fd)


def _waits_for(job, spec):
    """What keeps the task from starting beside the tasks running on this server now; empty when nothing."""
    running = [spec_of(row) for row in database().execute(
        "SELECT id, spec FROM jobs WHERE state = 'running' AND id != ?", (job,)).fetchall()]
    if len(running) >= RUNNING_MOST:
        return WAIT_TASKS % RUNNING_MOST
    cpu = sum(other.get("cpu") or 0 for other in running if isinstance(other.get("cpu"), int))
    memory = sum(other.get("memoryMb") or 0 for other in running if isinstance(other.get("memoryMb"), int))
    processors = os.cpu_count() or 1
    if cpu + spec["cpu"] > processors:
        return WAIT_PROCESSORS % (spec["cpu"], cpu, processors)
    total, available = scheduler_backend.memory_mb()
    if memory + spec["memoryMb"] > total:
        return WAIT_MEMORY % (spec["memoryMb"], memory, total)
    if available < spec["memoryMb"]:
        return WAIT_AVAILABLE % (spec["memoryMb"], available)
    return ""


def _admit(job, folder, spec):
    """Admission every 2 s under the root's execution lock; a cancel file ends the task before it starts.
    A waiting task says what it waits for."""
    on_node = os.environ.get("ZELQA_SERVER_KEY") is not None
    shown = None
    while True:
        fd = os.open(os.path.join(root(), "execution.lock"), os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o600)
        try:
            _lock(fd, fcntl.LOCK_EX)
            if _cancelled(folder):
                return False
            reason = "" if on_node else _waits_for(job, spec)
            if not reason:
                set_state(job, "running")
                return True
            if reason != shown:
                db = database()
                with db:
                    db.execute("UPDATE jobs SET detail = ? WHERE id = ? AND state = 'queued'", (reason, job))
                shown = reason
        finally:
            os.close(fd)
        time.sleep(ADMIT_SECONDS)


def _run(job, folder, spec):
    """The admitted task: its environments checked again, then each stage in turn."""
    try:
        current = _bindings(spec)
    except Exception:
        current = None
    if current != environment_store.bindings(R, job):
        fail(CHANGED_BINDING)
    validate(spec)
    completed = _resumed_steps(folder)
    done = []
    for stage in spec.get("pipeline") or [None]:
        if stage is not None and stage["step"] in completed:
            done.append(stage["step"])
            continue
        image, argv = (spec["image"], spec["argv"]) if stage is None else (stage["image"],
                                                                            spec["argv"] + [stage["step"]])
        if stage is not None:
            append_log(folder, ("[STEP] %s\n" % stage["step"]).encode("utf-8"))
        _record_stage(job, folder, dict(spec, image=image, argv=argv))
        if _cancelled(folder):
            return "cancelled", ""
        state, detail = _execute(job, folder, spec, image, argv)
        if state == "failed" and stage is not None and spec.get("workflow") is not None:
            # The step's own account (its error, or a result it promised and left out) says more than the exit.
            return workflow_engine.stage_failed(R, job, spec, stage["step"], detail)
        if state != "succeeded":
            return state, detail
        if stage is not None:
            done.append(stage["step"])
            _checkpoint(folder, spec, done)
    if spec.get("workflow") is not None:
        return workflow_engine.final_state(R, job, spec)
    return "succeeded", ""


def _record_stage(job, folder, spec):
    try:
        analysis_archive.before(R, job, spec, {"sources": get_config("sources") or {}})
    except Exception as error:
        append_log(folder, ("[ARCHIVE] %s\n" % error).encode("utf-8"))


def _mounts(spec):
    sources = get_config("sources") or {}
    names = spec.get("sources", [])
    mounts = spec.get("mounts", {name: name for name in names})
    mapped = {"/input/" + alias: sources[name] for alias, name in mounts.items()}
    for item in spec.get("files", []):
        mapped[item["target"]] = item["source"]
    return mapped


def _container_name(job):
    return "kavrel-" + job


def _container_command(job, folder, spec, image, argv):
    """The podman command of one stage: no pulling, no host loopback, no capabilities, the task's limits."""
    cpu, memory = spec["cpu"], "%dm" % spec["memoryMb"]
    command = ["podman", "run", "--name", _container_name(job), "--label", "kavrel.personal=" + job,
               "--pull=never", "--network", "slirp4netns:allow_host_loopback=false", "--cap-drop=all",
               "--security-opt", "no-new-privileges", "--user", "0:0",
               "--pids-limit", str(max(512, min(4096, 256 + 32 * cpu))), "--cpus", str(cpu),
               "--memory", memory, "--memory-swap", memory,
               "--env", "HOME=/tmp", "--env", "XDG_CACHE_HOME=/tmp/.cache", "--env", "TMPDIR=/tmp",
               "--volume", os.path.join(folder, "output") + ":/output:rw", "--workdir", "/output"]
    for target, source in sorted(_mounts(spec).items()):
        command += ["--volume", "%s:%s:ro" % (source, target)]
    if spec.get("workflow") is not None:
        command.append("--rm")
    return command + [image] + argv


def _container_label(name):
    """The container's ownership label, or None when there is no such container."""
    import subprocess
    try:
        done = subprocess.run(["podman", "container", "inspect", "--format",
                               '{{index .Config.Labels "kavrel.personal"}}', name],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=PODMAN_SECONDS,
                              env=child_environment())
    except (OSError, subprocess.TimeoutExpired):
        return None
    if done.returncode != 0:
        return None
    return done.stdout.decode("utf-8", "replace").strip()


def _stop_container(name):
    """Stops our container with a grace period; another's container under that name is never touched."""
    import subprocess
    label = _container_label(name)
    if label is None:
        return
    if _container_name(label) != name:
        fail(LABEL_MISMATCH)
    subprocess.run(["podman", "stop", "--time", str(STOP_GRACE_SECONDS), name], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=PODMAN_SECONDS,
                   env=child_environment())


def _execute(job, folder, spec, image, argv):
    """One stage, its output appended to the log every 0.5 s; stopped on cancel, time-out or a full disk."""
    import subprocess
    output = os.path.join(folder, "output")
    container = None
    if IMAGE_REF.match(image):
        container = _container_name(job)
        command = _container_command(job, folder, spec, image, argv)
    else:
        payload = {"prefix": conda_runtime.resolve(R, image), "argv": argv, "output": output,
                   "mounts": _mounts(spec), "cpu": spec["cpu"], "memoryMb": spec["memoryMb"],
                   "tickets": os.path.join(root(), "processor-tickets")}
        command = [sys.executable, R.program, "--conda-exec", json_text(payload)]
    read_end, write_end = os.pipe()
    try:
        child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=write_end, stderr=write_end,
                                 close_fds=True, start_new_session=True, cwd=output, env=child_environment())
    finally:
        os.close(write_end)
    write_whole(os.path.join(folder, "process.json"), json_text({
        "pid": child.pid, "start": _start_time(child.pid), "at": now(), "container": container}).encode("utf-8"))

    def stop():
        if container is not None:
            _stop_container(container)
        _kill_group(child.pid)

    deadline = time.monotonic() + spec["timeoutSeconds"]
    stopped = None
    pending = []
    open_pipe = True
    next_tick = time.monotonic() + TICK_SECONDS
    try:
        while True:
            wait = max(0.0, next_tick - time.monotonic())
            if open_pipe:
                ready, _, _ = select.select([read_end], [], [], wait)
                if ready:
                    piece = os.read(read_end, 1 << 20)
                    if piece:
                        pending.append(piece)
                    else:
                        open_pipe = False
                        # The stage closed its output, most often by ending: look at once, not a tick later.
                        next_tick = time.monotonic()
            else:
                # Only the stage's end is awaited now: looked for often, the tick's work kept to its pace.
                time.sleep(min(wait, EXIT_LOOK_SECONDS))
                if os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None:
                    next_tick = time.monotonic()
            if sum(len(piece) for piece in pending) >= (1 << 22):
                append_log(folder, b"".join(pending))
                pending = []
            if time.monotonic() < next_tick:
                continue
            next_tick = time.monotonic() + TICK_SECONDS
            if pending:
                append_log(folder, b"".join(pending))
                pending = []
            ended = os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
            if ended is not None:
                # The command has ended: whatever it left running in its group goes with it.
                _kill_group(child.pid)
                if not open_pipe:
                    break
                continue
            if stopped is None:
                if _cancelled(folder):
                    stopped = "cancelled"
                elif time.monotonic() >= deadline:
                    stopped = "timeout"
                elif _disk_exhausted(output):
                    stopped = "disk"
                if stopped is not None:
                    stop()
    finally:
        os.close(read_end)
        if pending:
            append_log(folder, b"".join(pending))
    code = child.wait()
    if code < 0:
        code = 128 - code
    if stopped == "cancelled" or (_cancelled(folder) and code != 0):
        return "cancelled", ""
    if stopped is not None or code != 0:
        return "failed", "exit=%d" % code
    return "succeeded", ""


def _kill_group(pid):
    """Kills the task's process group; its leader is our unreaped child, so the group id is still ours."""
    try:
        os.killpg(pid, signal.SIGKILL)
    except OSError:
        pass


def _reserve(info):
    return max(1 << 30, info.f_blocks * info.f_frsize // 100)


def _room(path):
    """Bytes that may still be written beside `path`, above the disk's reserve."""
    info = os.statvfs(path)
    return info.f_bavail * info.f_frsize - _reserve(info)


def _disk_exhausted(path):
    try:
        return _room(path) <= 0
    except OSError:
        return False


# Checkpoints and resume ---------------------------------------------------------

def _manifest(folder):
    """Every entry below `folder` by relative name: files with size and SHA-256, links with their target,
    which must stay inside."""
    inside = os.path.realpath(folder)
    manifest = {}
    for current, names, files in os.walk(folder):
        for name in sorted(names + files):
            path = os.path.join(current, name)
            relative = os.path.relpath(path, folder)
            info = os.lstat(path)
            if stat.S_ISLNK(info.st_mode):
                target = os.path.realpath(path)
                if target != inside and not target.startswith(inside + os.sep):
                    fail(EXTERNAL_LINK)
                manifest[relative] = {"link": os.readlink(path)}
            elif stat.S_ISREG(info.st_mode):
                manifest[relative] = {"size": info.st_size, "sha256": conda_runtime.file_sha256(path)}
            elif stat.S_ISDIR(info.st_mode):
                manifest[relative] = {"folder": True}
    return manifest


def _checkpoint(folder, spec, completed):
    """Copies the output after a successful stage, so that a resume can start from it."""
    import shutil
    output = os.path.join(folder, "output")
    manifest = _manifest(output)
    needed = sum(entry.get("size", 0) for entry in manifest.values())
    if needed > _room(folder):
        fail(SNAPSHOT_ROOM)
    name = "checkpoint-" + random_id()
    shutil.copytree(output, os.path.join(folder, name, "output"), symlinks=True)
    previous = _load_json(os.path.join(folder, "checkpoint.json"))
    write_whole(os.path.join(folder, "checkpoint.json"), json_text({
        "spec": spec, "completed": completed, "snapshot": name, "manifest": manifest,
        "at": now()}).encode("utf-8"))
    old = previous.get("snapshot") if isinstance(previous, dict) else None
    if isinstance(old, str) and re.match(r"^checkpoint-[0-9a-f-]{36}\Z", old) and old != name:
        shutil.rmtree(os.path.join(folder, old), ignore_errors=True)


def _load_json(path):
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    except OSError:
        return None
    try:
        with os.fdopen(fd, encoding="utf-8") as handle:
            return json.load(handle)
    except ValueError:
        return None


def _resumed_steps(folder):
    record = _load_json(os.path.join(folder, "resume.json"))
    steps = record.get("completed") if isinstance(record, dict) else None
    return steps if isinstance(steps, list) else []


def _verified_checkpoint(folder, spec):
    """The checkpoint when its spec, completed steps and files still match; None otherwise."""
    record = _load_json(os.path.join(folder, "checkpoint.json"))
    if not isinstance(record, dict) or record.get("spec") != spec:
        return None
    steps = [stage["step"] for stage in spec.get("pipeline") or []]
    completed = record.get("completed")
    if not isinstance(completed, list) or not completed or completed != steps[:len(completed)]:
        return None
    snapshot = record.get("snapshot")
    if not isinstance(snapshot, str) or not re.match(r"^checkpoint-[0-9a-f-]{36}\Z", snapshot):
        return None
    path = os.path.join(folder, snapshot, "output")
    if os.path.islink(os.path.join(folder, snapshot)) or not os.path.isdir(path) or os.path.islink(path):
        return None
    if _manifest(path) != record.get("manifest"):
        return None
    return record


def resume(job):
    """Restarts a stopped pipeline task from its last checkpoint; the earlier output is kept beside it."""
    import shutil
    own_job(job)
    folder = jobdir(job)
    fd = _supervisor_lock(folder)
    if fd is None:
        fail(STILL_RUNNING)
    try:
        row = job_row(job)
        spec = spec_of(row)
        if row["state"] not in RESUMABLE:
            fail(NOT_STOPPED)
        scheduler = os.path.join(folder, "scheduler.json")
        if os.path.lexists(scheduler):
            record = scheduler_backend.recover(R, folder)
            if scheduler_backend.status(R, record).get("state") not in scheduler_backend.TERMINAL:
                fail(STILL_RUNNING)
        if not spec.get("pipeline"):
            fail(NO_CHECKPOINT)
        if _live_process(folder):
            fail(STILL_RUNNING)
        checkpoint = _verified_checkpoint(folder, spec)
        if checkpoint is None:
            fail(NO_CHECKPOINT)
        attempt = "attempt-" + random_id()
        os.rename(os.path.join(folder, "output"), os.path.join(folder, attempt))
        shutil.copytree(os.path.join(folder, checkpoint["snapshot"], "output"), os.path.join(folder, "output"),
                        symlinks=True)
        if os.path.lexists(os.path.join(folder, "cancel")):
            os.rename(os.path.join(folder, "cancel"), os.path.join(folder, "cancel-" + random_id()))
        scheduler_files = [name for name in ("scheduler.json", "submit.lock", "job.sh", "scheduler.log")
                           if os.path.lexists(os.path.join(folder, name))]
        if scheduler_files:
            moved = os.path.join(folder, "scheduler-attempt-" + random_id())
            os.mkdir(moved, 0o700)
            for name in scheduler_files:
                os.rename(os.path.join(folder, name), os.path.join(moved, name))
        write_whole(os.path.join(folder, "resume.json"), json_text({
            "completed": checkpoint["completed"], "checkpoint": checkpoint["snapshot"],
            "preservedAttempt": attempt, "at": now()}).encode("utf-8"))
        set_state(job, "queued", RESUMED)
    finally:
        os.close(fd)
    launch(job)
    return {"id": job, "state": "queued", "completed": checkpoint["completed"], "preservedAttempt": attempt}


# Transfers ----------------------------------------------------------------------

def _beneath(base, relative, missing):
    """`relative` resolved beneath `base` one component at a time, refusing links on the way."""
    if not isinstance(relative, str) or "\0" in relative or os.path.isabs(relative):
        fail(missing)
    parts = [part for part in relative.split("/") if part not in ("", ".")]
    if ".." in parts:
        fail(missing)
    path = base
    for part in parts:
        path = os.path.join(path, part)
        try:
            info = os.lstat(path)
        except OSError:
            fail(missing)
        if stat.S_ISLNK(info.st_mode):
            fail(NO_LINKS)
    return path


def _transfer_entries(base, paths):
    """The regular files of the selection below `base`: {path, name, size, mtime}, at most 500."""
    found = []

    def add(path):
        info = os.lstat(path)
        if stat.S_ISLNK(info.st_mode):
            fail(NO_LINKS)
        if stat.S_ISDIR(info.st_mode):
            for name in sorted(os.listdir(path)):
                add(os.path.join(path, name))
            return
        if not stat.S_ISREG(info.st_mode):
            fail(NO_SPECIAL)
        if len(found) == TRANSFER_MOST:
            fail(TOO_MANY)
        found.append({"path": path, "name": os.path.relpath(path, base), "size": info.st_size,
                      "mtime": info.st_mtime})

    for path in paths:
        add(path)
    return found


def export(body):
    if not isinstance(body, dict):
        fail(BAD_EXPORT)
    if "job" in body:
        row = own_job(body["job"])
        if row["state"] in LIVE_STATES:
            fail(NOT_SETTLED)
        base = os.path.join(jobdir(row["id"]), "output")
        if os.path.islink(base) or not os.path.isdir(base):
            fail(NOT_SETTLED)
        paths = body.get("paths")
        if paths is None:
            selected = [base]
        else:
            if not isinstance(paths, list) or not 1 <= len(paths) <= TRANSFER_MOST \
                    or any(not isinstance(path, str) for path in paths):
                fail(SELECT_FILES)
            selected = [_beneath(base, path, SELECT_FILES) for path in paths]
        what = {"job": row["id"]}
    elif "source" in body:
        if "paths" in body:
            fail(SELECT_FILES)
        sources = get_config("sources") or {}
        name = body["source"]
        if not isinstance(name, str) or name not in sources:
            fail(UNREGISTERED_SOURCE + str(name))
        target = _beneath(sources[name], body.get("path", "."), BAD_EXPORT)
        selected = [target]
        base = target if os.path.isdir(target) else os.path.dirname(target)
        what = {"source": name, "path": body.get("path", ".")}
    else:
        fail(SELECT_FILES if "paths" in body else BAD_EXPORT)
    entries = _transfer_entries(base, selected)
    audit("data.export", dict(what, files=len(entries)))
    return entries


def _transfer_id(value):
    if not isinstance(value, str) or not TASK_ID.match(value):
        fail(BAD_TRANSFER)
    return value


def _real_folder(path):
    """Whether `path` is still a folder reached without a link from its filing folder."""
    try:
        return all(stat.S_ISDIR(os.lstat(folder).st_mode)
                   for folder in (path, os.path.dirname(path), os.path.dirname(os.path.dirname(path))))
    except OSError:
        return False


def import_prepare(body):
    if not isinstance(body, dict):
        fail(BAD_TRANSFER)
    transfer = _transfer_id(body.get("id"))
    row = database().execute("SELECT path FROM transfer_imports WHERE id = ?", (transfer,)).fetchone()
    if row is not None:
        if not _real_folder(row["path"]):
            fail(RECEIVE_CHANGED)
        return {"path": row["path"]}
    size = body.get("bytes")
    if isinstance(size, bool) or not isinstance(size, int) or size < 0:
        fail(BAD_TRANSFER)
    filing = workspace_fs.filing(R, body.get("context"))
    parent = filing
    for name in ("files", "imports"):
        parent = os.path.join(parent, name)
        workspace_fs.private_folder(parent, BAD_TRANSFER)
    if size > _room(parent):
        fail(NO_ROOM)
    folder = os.path.join(parent, transfer)
    protected_paths.check(R, folder, "import_folder", True)
    try:
        os.mkdir(folder, 0o700)
    except FileExistsError:
        fail(RECEIVE_CHANGED)
    db = database()
    with db:
        db.execute("INSERT INTO transfer_imports (id, path) VALUES (?, ?)", (transfer, folder))
        audit("data.import_pending", {"id": transfer, "path": folder, "bytes": size}, db)
    return {"path": folder}


def import_finish(body):
    if not isinstance(body, dict):
        fail(BAD_TRANSFER)
    transfer = _transfer_id(body.get("id"))
    row = database().execute("SELECT path FROM transfer_imports WHERE id = ?", (transfer,)).fetchone()
    if row is None:
        fail(BAD_TRANSFER)
    folder = row["path"]
    if not _real_folder(folder):
        fail(RECEIVE_CHANGED)
    files = body.get("files")
    expected = {}
    if not isinstance(files, list):
        fail(CHECKSUM)
    for item in files:
        if not isinstance(item, dict) or not isinstance(item.get("name"), str) \
                or not isinstance(item.get("sha256"), str) or isinstance(item.get("size"), bool) \
                or not isinstance(item.get("size"), int):
            fail(CHECKSUM)
        expected[os.path.normpath(item["name"])] = (item["size"], item["sha256"].lower())
    try:
        present = _transfer_entries(folder, [folder])
    except RunnerError:
        fail(CHECKSUM)
    # Every received file must be one that was sent, whole: nothing unverified joins the source.
    if sorted(entry["name"] for entry in present) != sorted(expected):
        fail(CHECKSUM)
    for entry in present:
        size, digest = expected[entry["name"]]
        if entry["size"] != size or conda_runtime.file_sha256(entry["path"]) != digest:
            fail(CHECKSUM)
    name = "import_" + transfer
    with writing() as db:
        sources = get_config("sources") or {}
        sources[name] = folder
        set_config("sources", sources, db)
        audit("data.import_complete", {"id": transfer, "source": name, "path": folder, "files": len(present)}, db)
    return {"source": name, "path": folder}


# Bootstrap ----------------------------------------------------------------------

def _progress(text):
    if os.environ.get("ZELQA_SETUP") == "1":
        server_setup.progress(R, text)


def bootstrap(body):
    """Readies this server for analysis: folders, the shared source, the runtime and a Conda environment."""
    _progress(BOOTSTRAP_FOLDERS)
    space = workspace_fs.prepare(R)
    files = os.path.join(space, "files")
    workspace_fs.private_folder(files, LINKED_SHARED)
    shared = os.path.join(files, "shared")
    workspace_fs.private_folder(shared, LINKED_SHARED)
    with writing() as db:
        sources = get_config("sources") or {}
        if "shared" not in sources:
            sources["shared"] = shared
            set_config("sources", sources, db)
            audit("bootstrap.shared_ready", {"path": shared}, db)
    _progress(BOOTSTRAP_RUNTIME)
    conda_runtime.install_runtime(R)
    _progress(BOOTSTRAP_CONDA)
    images = get_config("images") or []
    chosen = None
    for image in images:
        if CONDA_REF.match(image):
            try:
                conda_runtime.binding(R, image)
            except Exception:
                continue
            chosen = image
            break
    if chosen is None:
        chosen = conda_runtime.create(R, BOOTSTRAP_PACKAGES, BOOTSTRAP_CHANNELS,
                                      os.path.join(root(), "conda-bootstrap.log"))
    conda_runtime.verify(R, chosen)
    with writing() as db:
        set_config("images", [chosen] + [image for image in get_config("images") or [] if image != chosen], db)
        set_config("protectionCache", {"at": now(), "value": conda_runtime.protection(R)}, db)
        audit("bootstrap.ready", {"image": chosen}, db)
    return status({})


# The core -----------------------------------------------------------------------

class Runner:
    """The runner as its modules reach it: the core they are typed against."""

    def __init__(self) -> None:
        # Set by the runner's entry, which knows its own file; the install script runs the text without one.
        self.program = ""

    def home(self) -> str:
        return home()

    def app_folder(self) -> str:
        return app_folder()

    def workspace(self) -> str:
        return workspace()

    def server_key(self) -> str:
        return server_key()

    def root(self) -> str:
        return root()

    def account_ref(self) -> str:
        return account_ref()

    def set_account(self, reference: Optional[str]) -> None:
        set_account(reference)

    def scope(self) -> str:
        return environment_store.scope(self)

    def child_environment(self, extra: Optional[dict] = None) -> dict:
        return child_environment(extra)

    def database(self) -> sqlite3.Connection:
        return database()

    def acting(self, actor: str) -> ContextManager[None]:
        return acting(actor)

    def writing(self) -> ContextManager[sqlite3.Connection]:
        return writing()

    def audit(self, action: str, detail: Any, connection: Optional[sqlite3.Connection] = None) -> None:
        audit(action, detail, connection)

    def get_config(self, key: str, default: Any = None) -> Any:
        return get_config(key, default)

    def set_config(self, key: str, value: Any, connection: Optional[sqlite3.Connection] = None) -> None:
        set_config(key, value, connection)

    def write_whole(self, path: str, data: bytes, mode: int = 0o600) -> None:
        write_whole(path, data, mode)

    def identifier(self, job: Any) -> str:
        return identifier(job)

    def jobdir(self, job: str) -> str:
        return jobdir(job)

    def submit(self, body: Any) -> Any:
        return submit(body)

    def resume(self, job: str) -> Any:
        return resume(job)

    def bootstrap(self, body: Any) -> Any:
        return bootstrap(body)

    def import_prepare(self, body: Any) -> Any:
        return import_prepare(body)

    def import_finish(self, body: Any) -> Any:
        return import_finish(body)

    def environment_prefix(self, image: str) -> Optional[str]:
        if not conda_runtime.is_ref(image) or image == conda_runtime.HOST_REF:
            return None
        return str(conda_runtime.resolve(self, image))

    # The engine is reached as a request of the user's own would reach it, with the actor it names.
    def plan_workflow(self, body: Any, actor: str, report: Optional[Callable[[int, int], None]] = None) -> Any:
        request = Request("workflow_plan", body, actor)
        if report is None:
            return workflow_engine.workflow_plan(self, request)
        return workflow_engine.workflow_plan(self, request, report)

    def plan_bytes(self, body: Any) -> Optional[int]:
        # An engine that does not tell (an older build's) has its plans made at once.
        find = getattr(workflow_engine, "plan_bytes", None)
        return find(self, body) if find is not None else None

    def confirm_workflow(self, body: Any) -> Any:
        return workflow_engine.workflow_confirm(self, Request("workflow_confirm", body, "user"))

    def resume_workflow(self, body: Any) -> Any:
        return workflow_engine.workflow_resume(self, Request("workflow_resume", body, "user"))

    def default_steps(self, workflow: str) -> List[str]:
        return workflow_engine.default_steps(self, workflow)

    def engine_hash(self) -> str:
        # The builder attaches the hash of the execution code to the engine module.
        return getattr(workflow_engine, "ENGINE_HASH", "")

    def bundle_digest(self) -> Optional[str]:
        # An engine without bundles (an older build's) has none.
        find = getattr(workflow_engine, "bundle_digest", None)
        return find(self) if find is not None else None


R: Core = Runner()
