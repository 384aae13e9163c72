"""Account-owned host and Conda execution."""
# A module of the workflow runner (Python 3.9, standard library only). Tasks
# run with the server's own programs ("host:direct") or inside a prepared
# Conda environment of the runner root; creating environments and installing
# the account's runtime come with a later build.
import hashlib
import json
import os
import re
import resource
import stat
import sys

HOST_REF = "host:direct"
CONDA_REF = re.compile(r"^conda:([0-9a-f]{64})\Z")
NOT_READY = "此服务器执行组件版本尚不支持该操作："
NOT_PREPARED = "环境尚未准备完成，请重新配置"
LOCK_CHANGED = "环境依赖锁已变化，请重新验证；不会自动重装"
PACKAGES_CHANGED = "环境包记录已变化，请重新验证；不会自动重装"
EXECUTION = "direct-v1"


def is_ref(image):
    return isinstance(image, str) and (image == HOST_REF or bool(CONDA_REF.match(image)))


def file_sha256(path):
    """The SHA-256 of a regular file, opened without following a link."""
    digest = hashlib.sha256()
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    with os.fdopen(fd, "rb") as handle:
        for piece in iter(lambda: handle.read(1 << 20), b""):
            digest.update(piece)
    return digest.hexdigest()


def package_digest(prefix):
    """The SHA-256 over the prefix's package records: each record's name and content, in name order."""
    meta = os.path.join(prefix, "conda-meta")
    digest = hashlib.sha256()
    for name in sorted(os.listdir(meta)):
        if name.endswith(".json"):
            digest.update(name.encode("utf-8") + b"\0" + file_sha256(os.path.join(meta, name)).encode() + b"\n")
    return digest.hexdigest()


def _folder(r, image):
    """The environment's folder in the runner root, reached through no link."""
    match = CONDA_REF.match(image) if isinstance(image, str) else None
    if not match:
        raise RuntimeError(NOT_PREPARED)
    path = r.root()
    for part in ("conda-environments", match.group(1)):
        path = os.path.join(path, part)
        try:
            info = os.lstat(path)
        except OSError:
            raise RuntimeError(NOT_PREPARED)
        if not stat.S_ISDIR(info.st_mode):
            raise RuntimeError(NOT_PREPARED)
    return path


def binding(r, image):
    """What a prepared environment is now: checked ready, with the identities a task binds to."""
    folder = _folder(r, image)
    prefix = os.path.join(folder, "opt", "conda")
    try:
        with open(os.path.join(folder, "ready.json"), encoding="utf-8") as handle:
            ready = json.load(handle)
    except (OSError, ValueError):
        raise RuntimeError(NOT_PREPARED)
    if not isinstance(ready, dict) or ready.get("id") != image or ready.get("execution") != EXECUTION \
            or not os.path.isfile(os.path.join(prefix, "conda-meta", "history")) \
            or os.path.islink(os.path.join(folder, "opt")) or os.path.islink(prefix):
        raise RuntimeError(NOT_PREPARED)
    try:
        lock = file_sha256(os.path.join(folder, "explicit.txt"))
    except OSError:
        raise RuntimeError(LOCK_CHANGED)
    if lock != ready.get("lockSha256"):
        raise RuntimeError(LOCK_CHANGED)
    if package_digest(prefix) != ready.get("packageDigest"):
        raise RuntimeError(PACKAGES_CHANGED)
    return {"image": image, "prefix": prefix, "lockSha256": lock, "packageDigest": ready["packageDigest"],
            "generation": ready.get("generation")}


def resolve(r, image):
    """The prefix of a ready Conda environment; None for the server's own programs."""
    if image == HOST_REF:
        return None
    return binding(r, image)["prefix"]


def protection(r):
    """What direct execution protects: registered paths only, no isolation."""
    uid = os.getuid()
    return {"backend": "conda", "readonlyInputs": False, "inputPolicy": "registered-paths",
            "deletionApproval": "registered-paths-only", "uid": uid, "rootless": uid != 0, "isolation": False,
            "cgroup": "not-required"}


def install_runtime(r):
    raise RuntimeError(NOT_READY + "user_runtime")


def create(r, packages, channels, log):
    raise RuntimeError(NOT_READY + "conda_create")


def verify(r, image):
    raise RuntimeError(NOT_READY + "conda_verify")


def mapped(argument, mounts):
    """An argument with its task path (/input/..., /output) replaced by the folder on this server."""
    for logical in sorted(mounts, key=len, reverse=True):
        if argument == logical or argument.startswith(logical + "/"):
            return mounts[logical] + argument[len(logical):]
    return argument


def execute(payload):
    """Becomes the task's command, within its memory and processors and without core dumps."""
    memory = int(payload["memoryMb"]) * 1024 * 1024
    resource.setrlimit(resource.RLIMIT_AS, (memory, memory))
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    processors = sorted(os.sched_getaffinity(0))[:max(1, int(payload["cpu"]))]
    os.sched_setaffinity(0, processors)
    prefix = payload.get("prefix")
    if prefix is not None:
        # The environment's programs come first, as an activated environment has them.
        os.environ["PATH"] = os.path.join(prefix, "bin") + os.pathsep + os.environ.get("PATH", "")
        os.environ["CONDA_PREFIX"] = prefix
    mounts = dict(payload.get("mounts") or {})
    mounts["/output"] = payload["output"]
    argv = [mapped(argument, mounts) for argument in payload["argv"]]
    os.chdir(payload["output"])
    sys.stdout.flush()
    try:
        os.execvp(argv[0], argv)
    except OSError as error:
        sys.stderr.write("无法启动命令 %s：%s\n" % (argv[0], error.strerror))
        sys.stderr.flush()
        os._exit(127)
