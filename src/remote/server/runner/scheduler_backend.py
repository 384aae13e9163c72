"""Slurm placement, submission and reconciliation."""
# A module of the workflow runner (Python 3.9, standard library only). It
# decides from the user's confirmed policy and read-only signs whether work
# runs here or through Slurm, and submits batch jobs so that a lost answer
# never leads to a second job: every submission leaves its record first and
# is found again by its unique job name.
import errno
import fcntl
import hashlib
import json
import os
import platform
import re
import shlex
import shutil
import stat
import subprocess
import time

import runner_base

LINKED = "服务器执行位置记录不能是链接"
INVALID = "服务器执行位置记录无效，请重新确认服务器类型"
UNDECIDED = ("无法判断服务器类型，尚未启动计算任务。请询问用户：这是可直接计算的独立服务器，还是必须提交作业的集群登录节点？"
             "确认后用 server_placement 保存设置；不要自行选择直接运行。")
NO_SBATCH = ("检测到集群或调度环境，但 Slurm 提交入口不可用（%s）。未在连接节点运行计算。请检查调度命令路径；"
             "PBS/SGE/LSF 需使用对应提交方式，不能降级为直接运行。")
UNVERIFIED_CLUSTER = "检测到调度客户端，但无法核实集群；未在连接节点运行分析"
HOST_HINT = "登录节点主机名"
SIGN_PROGRAMS = ("scontrol", "squeue", "srun", "qsub", "qstat", "pbsnodes", "bsub", "bjobs")
SIGN_PATHS = ("/etc/slurm/slurm.conf", "/etc/slurm.conf", "/etc/pbs.conf", "/var/spool/pbs", "/opt/lsf/conf",
              "/etc/lsf.conf")
SIGN_PREFIXES = ("SLURM_", "PBS_", "LSB_")
SIGN_NAMES = ("SGE_ROOT", "SGE_CELL", "PE_HOSTFILE")
LOGIN_HOST = re.compile(r"(^|[.-])(login|head|submit|frontend)\d*([.-]|$)", re.I)
SLURM_FOLDERS = ("/usr/bin", "/usr/local/bin", "/opt/slurm/bin", "/usr/local/slurm/bin", "/usr/lib/slurm/bin")
CALL_SECONDS = 25
TERMINAL = ("COMPLETED", "FAILED", "CANCELLED", "TIMEOUT", "NODE_FAIL", "OUT_OF_MEMORY", "PREEMPTED", "BOOT_FAIL",
            "DEADLINE")
COMPUTE_ONLY = "计算任务必须在调度器分配的计算节点运行；未在连接节点启动计算"
BAD_MODE = "服务器类型无效"
ASK_USER = "请先询问用户服务器类型，不能由模型猜测"
STILL_CLUSTER = "当前仍有集群迹象，不能将其标记为独立服务器；请先核实调度环境"
BATCH_DETAIL = "通过 Slurm 提交计算节点作业"
DIRECT_DETAIL = "已确认独立服务器，在当前服务器运行"
FOREIGN_ALLOCATION = "当前调度分配不属于此账号"
ALLOCATION_STOPPED = "当前调度分配未运行"
NO_NODES = "无法核实计算节点"
OUTSIDE_ALLOCATION = "当前连接节点不在调度分配内"
LINKED_RECORD = "调度记录目录不能是链接"
BAD_KEY = "服务器标识无效"
BAD_RESOURCES = "调度资源参数无效"
BAD_ARGV = "Invalid container argument list"
OTHER_CONTENT = "此调度提交已有不同内容，需创建新的执行尝试"
UNCERTAIN = "调度提交状态待核实，已保留提交标识，未重复启动"
BAD_JOB_ID = "调度作业编号无效"
SBATCH_FAILED = "Slurm 作业提交失败："
SCANCEL_FAILED = "Slurm 作业取消失败："
AMBIGUOUS = "发现多个匹配的调度任务，保留记录并暂停恢复"
AWAITING_ACCOUNTING = "等待调度记账，未重新提交"
SERVER_KEY = re.compile(r"^[0-9a-f]{16}\Z")
JOB_ID = re.compile(r"^[0-9]+\Z")
RESOURCE_RANGES = (("cpu", 1, 4096), ("memoryMb", 128, 1048576), ("timeoutSeconds", 10, 604800))
RECORD = "scheduler.json"
LOCK = "submit.lock"
SCRIPT = "job.sh"
OUTPUT = "scheduler.log"
# How long before its record a job found by name may have started.
RECOVER_SLACK_SECONDS = 60
ERROR_TAIL = 2000
# The kernel, the system's services and the page cache always keep part of the memory: the available memory
# never reaches the total, so one task may ask at most the total less this share (at least 1 GiB).
SYSTEM_MEMORY_SHARE = 8
SYSTEM_MEMORY_LEAST_MB = 1024
# A default leaves half of the memory to the system and to other work, so that it is admitted on an
# ordinary day and not only on an idle machine.
DEFAULT_MEMORY_SHARE = 2


def memory_mb():
    """This machine's total and available memory in MiB; zero for what /proc/meminfo does not tell."""
    values = {}
    try:
        with open("/proc/meminfo", encoding="ascii", errors="replace") as handle:
            for line in handle:
                name, _, rest = line.partition(":")
                parts = rest.split()
                if parts and parts[0].isdigit():
                    values[name] = int(parts[0]) // 1024
    except OSError:
        pass
    return values.get("MemTotal", 0), values.get("MemAvailable", values.get("MemFree", 0))


def memory_most_mb(total):
    """The most memory one task can ever be given on a machine of `total` MiB."""
    return max(128, total - max(SYSTEM_MEMORY_LEAST_MB, total // SYSTEM_MEMORY_SHARE))


def default_memory_mb(preset):
    """A task's memory when its request leaves it out: `preset`, but never more than this machine admits."""
    total, _ = memory_mb()
    if total <= 0:
        return preset
    return max(128, min(preset, memory_most_mb(total), total // DEFAULT_MEMORY_SHARE))


def policy_path():
    # Beneath the home's real path: the way to the home may be a link, as on many clusters.
    return os.path.join(runner_base.app_folder(), ".placement", runner_base.machine_key() + ".json")


def _unlinked(path):
    """Refuses a policy path with a link anywhere along it."""
    current = os.sep
    for part in path.split(os.sep):
        if part:
            current = os.path.join(current, part)
            if os.path.islink(current):
                raise RuntimeError(LINKED)


def policy():
    """The placement the user confirmed; {"mode": "auto"} when none was saved."""
    path = policy_path()
    _unlinked(path)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    except FileNotFoundError:
        return {"mode": "auto"}
    try:
        with os.fdopen(fd, encoding="utf-8") as handle:
            value = json.load(handle)
    except ValueError:
        raise RuntimeError(INVALID)
    if not isinstance(value, dict) or value.get("mode") not in ("auto", "standalone", "cluster"):
        raise RuntimeError(INVALID)
    confirmation = value.get("confirmation")
    if value["mode"] != "auto" and (not isinstance(confirmation, dict) or confirmation.get("source") != "user"
                                    or not isinstance(confirmation.get("text"), str)
                                    or not confirmation["text"].strip()):
        raise RuntimeError(INVALID)
    return value


def find(program):
    found = shutil.which(program)
    if found:
        return found
    for folder in SLURM_FOLDERS:
        path = os.path.join(folder, program)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


def signs():
    """Read-only signs of a cluster, the login-node host name being a hint only."""
    found = [name for name in SIGN_PROGRAMS if shutil.which(name)]
    found += sorted(name for name in os.environ if name.startswith(SIGN_PREFIXES) or name in SIGN_NAMES)
    found += [path for path in SIGN_PATHS if os.path.exists(path)]
    if LOGIN_HOST.search(platform.node()):
        found.append(HOST_HINT)
    return found


def cluster(r):
    """The cluster's name when work must go through Slurm, None when it runs on this server."""
    mode = policy()["mode"]
    if not find("sbatch"):
        hints = signs()
        if mode == "cluster" or any(hint != HOST_HINT for hint in hints):
            raise RuntimeError(NO_SBATCH % ", ".join(hints[:8]))
        if mode == "standalone":
            return None
        raise RuntimeError(UNDECIDED)
    _, out, _ = _call(["scontrol", "show", "config"])
    for line in out.splitlines():
        name, _, value = line.partition("=")
        if name.strip() == "ClusterName" and value.strip():
            return value.strip()
    raise RuntimeError(UNVERIFIED_CLUSTER)


# Files --------------------------------------------------------------------------

def write_atomic(path, value):
    """Replaces `path` whole with `value` as JSON."""
    runner_base.write_whole(path, runner_base.json_text(value).encode("utf-8"))


def read_json(path, linked):
    """The JSON value of a file reached without a link; None when it does not exist or cannot be read."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    except FileNotFoundError:
        return None
    except OSError:
        raise RuntimeError(linked)
    try:
        with os.fdopen(fd, encoding="utf-8") as handle:
            return json.load(handle)
    except ValueError:
        return None


def private_folder(path, linked):
    """Creates `path` with mode 0700 when missing; a link or a file there is refused."""
    try:
        os.mkdir(path, 0o700)
    except FileExistsError:
        pass
    info = os.lstat(path)
    if not stat.S_ISDIR(info.st_mode):
        raise RuntimeError(linked)


class FileLock:
    """An exclusive lock on a lock file, held for a `with` block; with `wait` False a holder is not waited for,
    and `held` says whether the lock was taken."""

    def __init__(self, path, linked, wait=True):
        self.path, self.linked, self.wait = path, linked, wait
        self.held = False

    def __enter__(self):
        try:
            self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o600)
        except OSError:
            raise RuntimeError(self.linked)
        try:
            fcntl.flock(self.fd, fcntl.LOCK_EX | (0 if self.wait else fcntl.LOCK_NB))
        except BlockingIOError:
            return self
        except OSError as error:
            # File systems without locks are tolerated, as everywhere in the runner.
            if error.errno not in (errno.ENOLCK, errno.EOPNOTSUPP, errno.ENOSYS, errno.EINVAL):
                os.close(self.fd)
                raise
        self.held = True
        return self

    def __exit__(self, *exc):
        os.close(self.fd)
        return False


def _call(argv, env=None):
    """A Slurm program's run: (exit status, standard output, standard error); (None, "", error) when it cannot run."""
    program = find(argv[0])
    if not program:
        return None, "", argv[0] + ": not found"
    try:
        done = subprocess.run([program] + argv[1:], stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=CALL_SECONDS, env=env)
    except (OSError, subprocess.TimeoutExpired) as error:
        return None, "", str(error)
    return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")


# Placement ----------------------------------------------------------------------

def inspect(r):
    """Where work runs now, or why that needs the user's answer."""
    try:
        name = cluster(r)
    except RuntimeError as error:
        return {"state": "needs_confirmation" if str(error) == UNDECIDED else "unavailable", "detail": str(error)}
    return {"mode": policy()["mode"], "state": "batch" if name else "direct", "cluster": name,
            "detail": BATCH_DETAIL if name else DIRECT_DETAIL}


def configure(r, mode, confirmation):
    """Saves the placement the user confirmed; the agent's guess is no confirmation."""
    if mode not in ("auto", "standalone", "cluster"):
        raise RuntimeError(BAD_MODE)
    saved = {"mode": mode, "updated": time.time()}
    if mode != "auto":
        if not isinstance(confirmation, dict) or confirmation.get("source") != "user" \
                or not isinstance(confirmation.get("text"), str) or not confirmation["text"].strip():
            raise RuntimeError(ASK_USER)
        saved["confirmation"] = {"source": "user", "text": confirmation["text"]}
        if isinstance(confirmation.get("sessionId"), str):
            saved["confirmation"]["sessionId"] = confirmation["sessionId"]
    if mode == "standalone" and (find("sbatch") or any(hint != HOST_HINT for hint in signs())):
        raise RuntimeError(STILL_CLUSTER)
    path = policy_path()
    _unlinked(path)
    for folder in (os.path.dirname(os.path.dirname(path)), os.path.dirname(path)):
        private_folder(folder, LINKED)
    write_atomic(path, saved)
    return inspect(r)


def allocation():
    """The Slurm job of this process's allocation when it is verified to be this account's, on this node."""
    job = os.environ.get("SLURM_JOB_ID", "")
    if not JOB_ID.match(job):
        return None
    code, out, _ = _call(["scontrol", "show", "job", job, "-o"])
    if code != 0:
        raise RuntimeError(NO_NODES)
    user = re.search(r"(?:^|\s)UserId=[^\s(]*\((\d+)\)", out)
    if not user or int(user.group(1)) != os.getuid():
        raise RuntimeError(FOREIGN_ALLOCATION)
    state = re.search(r"(?:^|\s)JobState=(\S+)", out)
    if not state or state.group(1) not in ("RUNNING", "COMPLETING"):
        raise RuntimeError(ALLOCATION_STOPPED)
    nodes = re.search(r"(?:^|\s)NodeList=(\S+)", out)
    if not nodes or nodes.group(1) == "(null)":
        raise RuntimeError(NO_NODES)
    code, out, _ = _call(["scontrol", "show", "hostnames", nodes.group(1)])
    if code != 0:
        raise RuntimeError(NO_NODES)
    if platform.node().split(".")[0] not in out.split():
        raise RuntimeError(OUTSIDE_ALLOCATION)
    return job


def require_compute(r):
    """Refuses heavy work on a cluster's login node: it runs only inside an allocation."""
    if allocation():
        return
    if cluster(r):
        raise RuntimeError(COMPUTE_ONLY)


# Submission ---------------------------------------------------------------------

def _record_path(folder, name):
    path = os.path.join(folder, name)
    if os.path.islink(path):
        raise RuntimeError(LINKED_RECORD)
    return path


def read_record(folder):
    """The folder's submission record, or None."""
    value = read_json(_record_path(folder, RECORD), LINKED_RECORD)
    return value if isinstance(value, dict) else None


def job_name(digest):
    return "zelqa-" + digest[:16]


def _resources(resources):
    if not isinstance(resources, dict):
        raise RuntimeError(BAD_RESOURCES)
    checked = {}
    for key, least, most in RESOURCE_RANGES:
        value = resources.get(key)
        if isinstance(value, bool) or not isinstance(value, int) or not least <= value <= most:
            raise RuntimeError(BAD_RESOURCES)
        checked[key] = value
    return checked


def submit(r, folder, argv, resources, key, name):
    """One batch job for the folder, whatever happens to the answer: (job id, state) in its record."""
    if os.path.islink(folder):
        raise RuntimeError(LINKED_RECORD)
    private_folder(folder, LINKED_RECORD)
    if not isinstance(key, str) or not SERVER_KEY.match(key):
        raise RuntimeError(BAD_KEY)
    resources = _resources(resources)
    if not isinstance(argv, list) or not argv or any(not isinstance(item, str) or "\0" in item for item in argv):
        raise RuntimeError(BAD_ARGV)
    digest = hashlib.sha256(json.dumps({"argv": argv, "resources": resources, "serverKey": key, "cluster": name},
                                       sort_keys=True).encode("utf-8")).hexdigest()
    with FileLock(_record_path(folder, LOCK), LINKED_RECORD):
        record = read_record(folder)
        if record is not None:
            if record.get("digest") != digest:
                raise RuntimeError(OTHER_CONTENT)
            if record.get("jobId"):
                return record
            record = recover(r, folder)
            if record.get("jobId"):
                return record
            raise RuntimeError(UNCERTAIN)
        record = {"digest": digest, "cluster": name, "state": "SUBMITTING", "created": time.time()}
        write_atomic(_record_path(folder, RECORD), record)
        script = _record_path(folder, SCRIPT)
        minutes = max(1, -(-resources["timeoutSeconds"] // 60))
        command = ["sbatch", "--parsable", "--job-name=" + job_name(digest), "--nodes=1", "--ntasks=1",
                   "--cpus-per-task=%d" % resources["cpu"], "--mem=%dM" % resources["memoryMb"],
                   "--time=%d" % minutes, "--output=" + _record_path(folder, OUTPUT), "--chdir=" + folder, script]
        try:
            fd = os.open(script, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o700)
            with os.fdopen(fd, "w", encoding="utf-8") as handle:
                handle.write("#!/bin/sh\nset -eu\nexport ZELQA_SERVER_KEY=%s\nexec %s\n"
                             % (shlex.quote(key), " ".join(shlex.quote(item) for item in argv)))
            code, out, err = _call(command, _job_environment(r))
            if code != 0:
                raise RuntimeError(SBATCH_FAILED + (err.strip() or out.strip() or "exit %s" % code)[-ERROR_TAIL:])
            job = out.strip().split(";")[0].strip()
            if not JOB_ID.match(job):
                raise RuntimeError(BAD_JOB_ID)
        except BaseException:
            record["state"] = "SUBMISSION_UNKNOWN"
            write_atomic(_record_path(folder, RECORD), record)
            raise
        record.update(jobId=job, state="SUBMITTED")
        write_atomic(_record_path(folder, RECORD), record)
        return record


def _job_environment(r):
    """The batch job inherits the runner's own child environment and its account scope."""
    try:
        return r.child_environment({"ZELQA_ACCOUNT_REF": r.account_ref()})
    except AttributeError:
        return None


def recover(r, folder):
    """The record with its job id, found by the job's unique name when the answer of `sbatch` was lost."""
    record = read_record(folder)
    if record is None or record.get("jobId") or not isinstance(record.get("digest"), str):
        return record
    name = job_name(record["digest"])
    found = set()
    code, out, _ = _call(["squeue", "--noheader", "--states=all", "--user=%d" % os.getuid(), "--name=" + name,
                          "--format=%i"])
    if code == 0:
        found.update(line.strip() for line in out.splitlines() if JOB_ID.match(line.strip()))
    created = record.get("created")
    since = time.localtime((created if isinstance(created, (int, float)) else time.time()) - RECOVER_SLACK_SECONDS)
    code, out, _ = _call(["sacct", "--noheader", "--parsable2", "--allocations", "--user=%d" % os.getuid(),
                          "--name=" + name, "--starttime=" + time.strftime("%Y-%m-%dT%H:%M:%S", since),
                          "--format=JobID"])
    if code == 0:
        found.update(line.strip() for line in out.splitlines() if JOB_ID.match(line.strip()))
    if len(found) > 1:
        raise RuntimeError(AMBIGUOUS)
    if found:
        record.update(jobId=found.pop(), state="SUBMITTED")
        write_atomic(_record_path(folder, RECORD), record)
    return record


def record_job(record):
    """The batch job a submission record names, when it is a Slurm job id; None otherwise."""
    job = str(record.get("jobId") or "") if isinstance(record, dict) else ""
    return job if JOB_ID.match(job) else None


def folder_job(folder):
    """The Slurm job a task's supervisor runs in, as its submission record names it; None off a cluster."""
    try:
        return record_job(read_record(folder))
    except RuntimeError:
        return None


def status(r, record):
    """Where the batch job is now, as Slurm reports it; never a reason to submit again."""
    job = record_job(record)
    if job is None:
        return {"state": "UNKNOWN", "reason": AWAITING_ACCOUNTING, "jobId": None}
    code, out, _ = _call(["squeue", "--noheader", "--states=all", "--jobs=" + job, "--format=%T|%r"])
    line = out.strip().splitlines()[0] if code == 0 and out.strip() else ""
    if line:
        state, _, reason = line.partition("|")
        return {"state": state.strip(), "reason": reason.strip(), "jobId": job}
    code, out, _ = _call(["sacct", "--noheader", "--parsable2", "--allocations", "--jobs=" + job,
                          "--format=State,ExitCode"])
    line = out.strip().splitlines()[0] if code == 0 and out.strip() else ""
    if line:
        state, _, exit_code = line.partition("|")
        words = state.split()
        return {"state": words[0].rstrip("+") if words else "UNKNOWN", "exitCode": exit_code.strip(), "jobId": job}
    return {"state": "UNKNOWN", "reason": AWAITING_ACCOUNTING, "jobId": job}


def cancel(r, record):
    job = record_job(record)
    if job is None:
        raise RuntimeError(UNCERTAIN)
    code, _, err = _call(["scancel", job])
    if code != 0:
        # A job that already ended has nothing left to cancel; anything else is a failed cancel.
        ended = status(r, record).get("state")
        if ended in TERMINAL:
            return {"jobId": job, "state": ended}
        raise RuntimeError(SCANCEL_FAILED + (err.strip() or "exit %s" % code)[-ERROR_TAIL:])
    return {"jobId": job, "state": "CANCELLING"}
