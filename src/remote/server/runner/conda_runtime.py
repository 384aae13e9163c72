"""Account-owned host and Conda execution."""
# A module of the workflow runner (Python 3.9, standard library only). Tasks
# run with the server's own programs ("host:direct") or inside a prepared
# Conda environment of the runner root. New environments always go to private
# prefixes there; a site installation's manager is only used, never changed.
import fnmatch
import hashlib
import json
import os
import platform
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


def _run(r, argv, log, env=None, timeout=None, cwd=None):
    log("$ " + " ".join(argv))
    try:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              env=env or r.child_environment(), timeout=timeout, cwd=cwd)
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


# Offline resolution from the package caches ---------------------------------------
#
# A cache entry is a folder with "info/repodata_record.json" (or "info/index.json"): the package's name,
# version, build, dependencies and where it came from. When every requested package and everything it
# depends on is there, from the given channels only and consistent with every constraint, the exact list
# installs without any network; anything this small matcher does not understand falls back to the installer.

CACHE_ENTRIES_MOST = 20000
PACKAGES_MOST = 2000
SPEC = re.compile(r"^([A-Za-z0-9_][A-Za-z0-9_.-]*)\s*(.*)\Z")
VERSION_TERM = re.compile(r"^(>=|<=|==|!=|>|<|=)?\s*([A-Za-z0-9_.+!*-]+)\Z")
SUBDIRS = {"x86_64": "linux-64", "aarch64": "linux-aarch64", "arm64": "linux-aarch64", "ppc64le": "linux-ppc64le"}
OFFLINE_LIST = "offline-explicit.txt"
VERSION_PARTS = 32


def _version_key(text):
    """An ordering of conda versions: numbers numerically, a word before any number ("1.0a1" < "1.0"), "dev"
    before every other word, and "post" after every number ("1.0" < "1.0.post1")."""
    epoch, _, rest = text.rpartition("!")
    key = [(1, int(epoch) if epoch.isdigit() else 0, "")]
    for part in re.split(r"[._+-]", rest.lower()):
        for piece in re.findall(r"\d+|[a-z]+", part):
            if piece.isdigit():
                key.append((1, int(piece), ""))
            else:
                key.append((2, 0, piece) if piece == "post" else (0, -1 if piece == "dev" else 0, piece))
    # Missing components count as zeros: "1.0" equals "1.0.0" and follows "1.0a1".
    return key + [(1, 0, "")] * max(0, VERSION_PARTS - len(key))


def _version_term(term, version):
    match = VERSION_TERM.match(term.strip())
    if not match:
        return None
    operator, wanted = match.group(1) or "", match.group(2)
    if "*" in wanted:
        if operator not in ("", "=", "=="):
            return None
        stem = wanted.rstrip("*").rstrip(".")
        if "*" in stem:
            return None
        return not stem or version == stem or version.startswith(stem + ".")
    if operator == "=":
        return version == wanted or version.startswith(wanted + ".")
    mine, theirs = _version_key(version), _version_key(wanted)
    return {"": mine == theirs, "==": mine == theirs, "!=": mine != theirs, ">=": mine >= theirs,
            "<=": mine <= theirs, ">": mine > theirs, "<": mine < theirs}[operator]


def _version_matches(constraint, version):
    """Whether a version satisfies a constraint with "|" (or) and "," (and); None when it is not understood."""
    if not constraint:
        return True
    if any(mark in constraint for mark in "()[]"):
        return None
    for alternative in constraint.split("|"):
        results = [_version_term(term, version) for term in alternative.split(",")]
        if None in results:
            return None
        if all(results):
            return True
    return False


def parse_spec(text):
    """(name, version constraint, build pattern) of a simple match spec, or None for one not understood."""
    if not isinstance(text, str) or any(mark in text for mark in ("::", "[", "]", "@", "/")):
        return None
    match = SPEC.match(text.strip())
    if not match:
        return None
    name, rest = match.group(1).lower(), match.group(2).strip()
    build = None
    if rest.startswith("=") and not rest.startswith("=="):
        # "name=1.2" is "1.2" or any release of it; "name=1.2=build" names the build too.
        parts = rest[1:].split("=")
        if len(parts) > 2 or not parts[0]:
            return None
        rest, build = "=" + parts[0], (parts[1] if len(parts) == 2 else None)
    else:
        words = rest.split()
        if len(words) > 2:
            return None
        rest, build = (words[0] if words else ""), (words[1] if len(words) == 2 else None)
    if rest and _version_matches(rest, "0") is None:
        return None
    return name, rest, build


def _spec_matches(spec, record):
    name, constraint, build = spec
    if record.get("name") != name:
        return False
    if build is not None and not fnmatch.fnmatchcase(str(record.get("build", "")), build):
        return False
    return bool(_version_matches(constraint, str(record.get("version", ""))))


def _channel_name(text):
    """A channel as a comparable name: a URL's path without its platform folder, or the name itself."""
    text = str(text or "").rstrip("/")
    if "://" in text:
        text = text.split("://", 1)[1].split("/", 1)[1] if "/" in text.split("://", 1)[1] else ""
    parts = [part for part in text.split("/") if part]
    if parts and (parts[-1] == "noarch" or parts[-1] in SUBDIRS.values()):
        parts.pop()
    return "/".join(parts)


def package_caches(r, program, env, log):
    """The manager's package cache folders, as the manager reports them."""
    head = [program] + (["--no-rc"] if user_runtime.is_micromamba(program) else [])
    try:
        done = subprocess.run(head + ["info", "--json"], stdin=subprocess.DEVNULL, capture_output=True, env=env,
                              timeout=VERIFY_SECONDS)
        info = json.loads(done.stdout.decode("utf-8", "replace")) if done.returncode == 0 else {}
    except (OSError, ValueError, subprocess.SubprocessError) as error:
        log(str(error))
        info = {}
    folders = info.get("package cache") or info.get("pkgs_dirs") if isinstance(info, dict) else None
    if isinstance(folders, str):
        folders = [folders]
    return [folder for folder in folders or [] if isinstance(folder, str) and os.path.isabs(folder)]


def cached_records(folders):
    """The package records of the caches, by name; the first cache holding a package wins."""
    found, seen, count = {}, set(), 0
    for folder in folders:
        try:
            names = sorted(os.listdir(folder))
        except OSError:
            continue
        for name in names:
            count += 1
            if count > CACHE_ENTRIES_MOST:
                return found
            if name in seen:
                continue
            record = None
            for member in ("repodata_record.json", "index.json"):
                try:
                    with open(os.path.join(folder, name, "info", member), encoding="utf-8") as handle:
                        record = json.load(handle)
                    break
                except (OSError, ValueError):
                    continue
            if not isinstance(record, dict) or not isinstance(record.get("name"), str) \
                    or not isinstance(record.get("url"), str) or not (record.get("sha256") or record.get("md5")):
                continue
            seen.add(name)
            found.setdefault(record["name"].lower(), []).append(record)
    return found


def offline_list(records, packages, channels):
    """The exact package list that satisfies `packages` from cached records of `channels`, or None."""
    subdirs = ("noarch", SUBDIRS.get(platform.machine(), ""))
    allowed = set(_channel_name(channel) for channel in channels)
    usable = {name: [record for record in items if _channel_name(record.get("channel")) in allowed
                     and record.get("subdir", "noarch") in subdirs] for name, items in records.items()}
    chosen, constraints, pending = {}, [], list(packages)
    while pending:
        text = pending.pop(0)
        if isinstance(text, str) and text.strip().startswith("__"):
            continue  # a property of the machine, not a package
        spec = parse_spec(text)
        if spec is None:
            return None
        constraints.append(spec)
        if spec[0] in chosen:
            continue
        candidates = [record for record in usable.get(spec[0], []) if _spec_matches(spec, record)]
        if not candidates:
            return None
        best = max(candidates, key=lambda record: (_version_key(str(record.get("version", ""))),
                                                   record.get("build_number", 0) if isinstance(
                                                       record.get("build_number"), int) else 0))
        chosen[spec[0]] = best
        depends = best.get("depends") or []
        if not isinstance(depends, list) or len(chosen) > PACKAGES_MOST:
            return None
        pending.extend(depends)
    # Greedy choices must agree with every constraint, the optional ones of "constrains" included.
    for spec in constraints:
        if not _spec_matches(spec, chosen[spec[0]]):
            return None
    for record in chosen.values():
        for text in record.get("constrains") or []:
            spec = parse_spec(text)
            if spec is None:
                return None
            if spec[0] in chosen and not _spec_matches(spec, chosen[spec[0]]):
                return None
    lines = ["%s#%s" % (record["url"], record.get("sha256") or record["md5"]) for _, record in sorted(chosen.items())]
    return "@EXPLICIT\n" + "".join(line + "\n" for line in lines)


def _in_environment(env, prefix):
    """The environment of a program run inside the prefix, as an activated environment has it."""
    env = dict(env)
    env["PATH"] = os.path.join(prefix, "bin") + os.pathsep + env.get("PATH", "")
    env["CONDA_PREFIX"] = prefix
    return env


def create(r, packages, channels, log_path, recipe_files=None, script=None):
    """A new prepared environment of `packages` from only `channels`: its reference.

    `script`, a recipe's shell text, runs inside the new environment once its packages are installed.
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
        if not _from_caches(r, head, program, env, prefix, recipes, packages, channels, log):
            # What the package caches already hold installs without the network.
            offline = _run(r, head + ["create", "--dry-run", "--offline"] + tail, log, env)
            if not _run(r, head + ["create"] + (["--offline"] if offline else []) + tail, log, env):
                raise RuntimeError(CREATE_FAILED)
        if script is not None and not _run(r, ["/bin/sh", "-c", script], log, _in_environment(env, prefix),
                                           cwd=recipes):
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


def _from_caches(r, head, program, env, prefix, recipes, packages, channels, log):
    """Installs the exact list resolved from the package caches, offline; False when the caches do not
    hold it all or its install fails (the half-made prefix is then removed)."""
    listed = offline_list(cached_records(package_caches(r, program, env, log)), packages, channels)
    if listed is None:
        return False
    path = os.path.join(recipes, OFFLINE_LIST)
    r.write_whole(path, listed.encode("utf-8"))
    if _run(r, head + ["create", "--yes", "--prefix", prefix, "--offline", "--file", path], log, env):
        return True
    shutil.rmtree(prefix, ignore_errors=True)
    return False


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


# Past this many tickets the counter starts again; a ticket given twice meanwhile only makes two tasks share.
TICKETS_KEPT = 1 << 20


def processor_ticket(path):
    """A number that tasks started one after another take in turn, without a lock: the position of this
    task's one byte appended to the counter file `path` (each append lands at its own place). None when
    there is no counter."""
    if not path:
        return None
    try:
        fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    except OSError:
        return None
    try:
        os.write(fd, b".")
        ticket = os.lseek(fd, 0, os.SEEK_CUR) - 1
        if ticket >= TICKETS_KEPT:
            os.ftruncate(fd, 0)
        return ticket
    except OSError:
        return None
    finally:
        os.close(fd)


def chosen_processors(allowed, wanted, ticket):
    """The `wanted` processors of the `allowed` ones that a task runs on: all of them when they are no more
    (the scheduler has confined the task already), else a window that each ticket moves on by its width,
    so that tasks running at once on one server take different processors while there are enough."""
    allowed = sorted(allowed)
    wanted = max(1, wanted)
    if len(allowed) <= wanted:
        return allowed
    start = (ticket if ticket is not None else os.getpid()) * wanted % len(allowed)
    return sorted(allowed[(start + index) % len(allowed)] for index in range(wanted))


def execute(payload):
    """Becomes the task's command, within its memory and processors and without core dumps."""
    memory = int(payload["memoryMb"]) * 1024 * 1024
    resource.setrlimit(resource.RLIMIT_AS, (memory, memory))
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    allowed = os.sched_getaffinity(0)
    wanted = max(1, int(payload["cpu"]))
    if len(allowed) > wanted:
        os.sched_setaffinity(0, chosen_processors(allowed, wanted, processor_ticket(payload.get("tickets"))))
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
