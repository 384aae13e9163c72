"""Account-owned host and Conda execution."""
# A module of the workflow runner (Python 3.9, standard library only). Tasks
# run with the server's own programs ("host:direct") or inside a prepared
# Conda environment of the runner root. New environments always go to private
# prefixes there; a site installation's manager is only used, never changed.
import hashlib
import json
import os
import re
import resource
import shutil
import stat
import subprocess
import sys

import user_runtime

HOST_REF = "host:direct"
CONDA_REF = re.compile(r"^conda:([0-9a-f]{64})\Z")
NO_MANAGER = "用户安装器准备未完成，请检查环境安装日志"
CREATE_FAILED = "Conda 环境安装失败，原有环境未改变；请查看日志并修正安装方案"
SELF_CHECK_FAILED = "分析环境自检失败"
LINKED_FOLDER = "应用运行目录不能是链接"
READY_WORD = "zelqa-isolation-ready"
IMPORT_CHECK = "import ssl, sqlite3, ctypes, yaml"
VERIFY_SECONDS = 120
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


def install_runtime(r, log=None):
    """The account's own runtime, installed when it or a working manager is missing."""
    if user_runtime.installed(r) and user_runtime.manager(r):
        return
    user_runtime.install(r, log)


def environments_folder(r):
    folder = os.path.join(r.root(), "conda-environments")
    try:
        os.mkdir(folder, 0o700)
    except FileExistsError:
        pass
    if not stat.S_ISDIR(os.lstat(folder).st_mode):
        raise RuntimeError(LINKED_FOLDER)
    return folder


class _Log:
    """Appends the output of an environment's installers to its log, never through a link."""

    def __init__(self, path):
        self.path = path

    def __call__(self, text):
        if not self.path:
            return
        fd = os.open(self.path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW, 0o600)
        with os.fdopen(fd, "a", encoding="utf-8", errors="replace") as handle:
            handle.write(text if text.endswith("\n") else text + "\n")


def _run(r, argv, log, env=None, timeout=None):
    log("$ " + " ".join(argv))
    try:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              env=env or r.child_environment(), timeout=timeout)
    except (OSError, subprocess.SubprocessError) as error:
        log(str(error))
        return False
    log(done.stdout.decode("utf-8", "replace"))
    return done.returncode == 0


def explicit_list(prefix):
    """The exact package list of a prefix, from its package records."""
    meta = os.path.join(prefix, "conda-meta")
    lines = []
    for name in sorted(os.listdir(meta)):
        if not name.endswith(".json"):
            continue
        with open(os.path.join(meta, name), encoding="utf-8") as handle:
            entry = json.load(handle)
        url = entry.get("url") or "%s/%s" % (entry.get("channel", ""), entry.get("fn", name[:-5]))
        digest = entry.get("sha256") or entry.get("md5")
        lines.append(url + ("#" + digest if digest else ""))
    return ("@EXPLICIT\n" + "".join(line + "\n" for line in lines)).encode("utf-8")


def _manager_environment(r, program):
    env = r.child_environment()
    if user_runtime.is_micromamba(program):
        env.setdefault("MAMBA_ROOT_PREFIX", os.path.join(user_runtime.runtime_root(r), "mamba"))
    return env


def create(r, packages, channels, log_path, recipe_files=None):
    """A new prepared environment of `packages` from only `channels`: its reference.

    Nothing is left behind on failure; "ready.json" is the last file written."""
    log = _Log(log_path)
    digits = os.urandom(32).hex()
    folder = os.path.join(environments_folder(r), digits)
    os.mkdir(folder, 0o700)
    try:
        prefix = os.path.join(folder, "opt", "conda")
        recipes = os.path.join(folder, "opt", "zelqa")
        os.makedirs(recipes, 0o700)
        for name, data in sorted((recipe_files or {}).items()):
            r.write_whole(os.path.join(recipes, name), data)
        program = user_runtime.manager(r)
        if program is None:
            install_runtime(r, log)
            program = user_runtime.manager(r)
            if program is None:
                raise RuntimeError(NO_MANAGER)
        env = _manager_environment(r, program)
        head = [program] + (["--no-rc"] if user_runtime.is_micromamba(program) else [])
        tail = ["--yes", "--prefix", prefix, "--override-channels"]
        for channel in channels:
            tail += ["-c", channel]
        tail += list(packages)
        # What the package caches already hold installs without the network.
        offline = _run(r, head + ["create", "--dry-run", "--offline"] + tail, log, env)
        if not _run(r, head + ["create"] + (["--offline"] if offline else []) + tail, log, env):
            raise RuntimeError(CREATE_FAILED)
        if not _run(r, [os.path.join(prefix, "bin", "python3"), "-c", IMPORT_CHECK], log, env, VERIFY_SECONDS):
            raise RuntimeError(CREATE_FAILED)
        explicit = explicit_list(prefix)
        r.write_whole(os.path.join(folder, "explicit.txt"), explicit)
        ready = {"id": "conda:" + digits, "execution": EXECUTION, "packages": list(packages),
                 "channels": list(channels), "lockSha256": hashlib.sha256(explicit).hexdigest(),
                 "packageDigest": package_digest(prefix), "generation": 1}
        r.write_whole(os.path.join(folder, "ready.json"), json.dumps(ready, sort_keys=True).encode("utf-8"))
    except BaseException as error:
        shutil.rmtree(folder, ignore_errors=True)
        # The installer's own refusals keep their text; anything else is this environment's failure.
        if not isinstance(error, Exception) or str(error) in (CREATE_FAILED, NO_MANAGER) \
                or str(error).startswith(user_runtime.INSTALL_FAILED):
            raise
        log(str(error))
        raise RuntimeError(CREATE_FAILED)
    return "conda:" + digits


def verify(r, image):
    """Runs a tiny program inside the environment; it must answer with the ready word."""
    prefix = resolve(r, image)
    env = r.child_environment()
    python = sys.executable
    if prefix is not None:
        env["PATH"] = os.path.join(prefix, "bin") + os.pathsep + env.get("PATH", "")
        env["CONDA_PREFIX"] = prefix
        python = os.path.join(prefix, "bin", "python3")
    try:
        done = subprocess.run([python, "-c", "print(%r)" % READY_WORD], stdin=subprocess.DEVNULL,
                              capture_output=True, env=env, timeout=VERIFY_SECONDS, cwd=r.root())
    except (OSError, subprocess.SubprocessError):
        raise RuntimeError(SELF_CHECK_FAILED)
    if done.returncode != 0 or done.stdout.decode("utf-8", "replace").strip() != READY_WORD:
        raise RuntimeError(SELF_CHECK_FAILED)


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
