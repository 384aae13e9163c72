"""Slurm placement, submission and reconciliation."""
# A module of the workflow runner (Python 3.9, standard library only). This
# build carries the placement decision that every task start needs and the
# refusal of work outside an allocation on a cluster; saving a placement,
# batch submission, reconciliation and compute-node checks come with a later
# build.
import hashlib
import json
import os
import platform
import re
import shutil
import subprocess

NOT_READY = "此服务器执行组件版本尚不支持该操作："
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


def machine_key():
    """The first 16 hex digits of the SHA-256 of this machine's id and host name."""
    try:
        with open("/etc/machine-id", encoding="utf-8", errors="replace") as handle:
            machine = handle.read().strip()
    except OSError:
        machine = ""
    return hashlib.sha256((machine + ":" + platform.node()).encode("utf-8")).hexdigest()[:16]


def policy_path():
    return os.path.join(os.path.expanduser("~"), "zelqa", ".placement", machine_key() + ".json")


def policy():
    """The placement the user confirmed; {"mode": "auto"} when none was saved."""
    path = policy_path()
    current = os.sep
    for part in path.split(os.sep):
        if part:
            current = os.path.join(current, part)
            if os.path.islink(current):
                raise RuntimeError(LINKED)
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
    sbatch = find("sbatch")
    if not sbatch:
        hints = signs()
        if mode == "cluster" or any(hint != HOST_HINT for hint in hints):
            raise RuntimeError(NO_SBATCH % ", ".join(hints[:8]))
        if mode == "standalone":
            return None
        raise RuntimeError(UNDECIDED)
    scontrol = find("scontrol")
    try:
        done = subprocess.run([scontrol or "scontrol", "show", "config"], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=CALL_SECONDS)
    except (OSError, subprocess.TimeoutExpired):
        raise RuntimeError(UNVERIFIED_CLUSTER)
    for line in done.stdout.decode("utf-8", "replace").splitlines():
        name, _, value = line.partition("=")
        if name.strip() == "ClusterName" and value.strip():
            return value.strip()
    raise RuntimeError(UNVERIFIED_CLUSTER)


TERMINAL = ("COMPLETED", "FAILED", "CANCELLED", "TIMEOUT", "NODE_FAIL", "OUT_OF_MEMORY", "PREEMPTED", "BOOT_FAIL",
            "DEADLINE")
COMPUTE_ONLY = "计算任务必须在调度器分配的计算节点运行；未在连接节点启动计算"


def allocation():
    """The Slurm job of this process's allocation; its verification comes with a later build."""
    if os.environ.get("SLURM_JOB_ID"):
        raise RuntimeError(NOT_READY + "allocation")
    return None


def inspect(r):
    raise RuntimeError(NOT_READY + "server_placement")


def configure(r, mode, confirmation):
    raise RuntimeError(NOT_READY + "server_placement")


def require_compute(r):
    """Refuses heavy work on a cluster's login node: it runs only inside an allocation."""
    if allocation():
        return
    if cluster(r):
        raise RuntimeError(COMPUTE_ONLY)


def submit(r, folder, argv, resources, key, name):
    raise RuntimeError(NOT_READY + "Slurm")


def recover(r, folder):
    raise RuntimeError(NOT_READY + "Slurm")


def status(r, record):
    raise RuntimeError(NOT_READY + "Slurm")


def cancel(r, record):
    raise RuntimeError(NOT_READY + "Slurm")
