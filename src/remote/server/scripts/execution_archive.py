"""Task provenance and durable artifact inventory. No model or scientific rerun."""
# Runs on the user's server in the user's own account, on Python 3.9 or newer
# with the standard library only. It records what a run did (command, scripts,
# environment, inputs, logs and results with their SHA-256) and answers
# read-only requests for those records. Every file it writes is written whole
# (temporary sibling, then rename) or created exclusively; a link where a file
# or folder is expected is refused, never followed.
import binascii
import errno
import fcntl
import json
import os
import re
import shlex
import stat
import struct
import sys
import time
import zlib

# hashlib, platform and subprocess are imported where they are used: the preparation runs before
# every durable command, on its way, and needs none of them, while their imports (OpenSSL's load for hashlib
# above all) would cost more than the rest of its work.

TERMINAL = ("succeeded", "complete", "partial", "failed", "cancelled", "interrupted", "invalid_result")
SOURCE_SUFFIXES = (".py", ".r", ".sh", ".ps1", ".js", ".mjs", ".nf", ".smk", ".ipynb")
CONFIG_SUFFIXES = (".json", ".yaml", ".yml", ".toml", ".ini", ".cfg", ".conf")
TEXT_SUFFIXES = (".txt", ".log", ".md")
SKIPPED_FOLDERS = (".git", ".zelqa", "_zelqa_archive", ".venv", "venv", "node_modules", "__pycache__")
PLAIN_ROOTS = ("/", "/tmp", "/var/tmp")
OUTPUT_OPTIONS = ("--outdir", "--output-dir", "--output_dir", "--output", "-o", ">")
DIRECT_VARIABLES = ("PATH", "CONDA_PREFIX", "VIRTUAL_ENV", "LANG", "TZ", "OMP_NUM_THREADS",
                    "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")
RUNNER_VARIABLES = ("LANG", "TZ", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")
PIECE = 1 << 20
PAGE = 100
READ_DEFAULT = 65536
READ_MOST = 262144
SCOPE = re.compile(r"^[0-9a-f]{64}$")
DIRECT_ID = re.compile(r"^ssh--([0-9a-f]{64})--([A-Za-z0-9_-]{1,80})$")
DISPATCH_KEYS = ("action", "id", "offset", "projectId", "paths", "sessionId", "path", "limit", "version")
HIDDEN_NAMES = ("node_modules", "__pycache__", "venv", "target", "dist")
# Any name holding one of these, in any case: key copies such as "id_rsa.bak" too.
HIDDEN_PARTS = ("credentials", "secret", "id_rsa", "id_ed25519")
SECRET_KEY = r"(?:password|passwd|api[_-]?key|access[_-]?token|secret)"

GAP_DIRECT_ENV = "通用 SSH 命令已保存启动环境；子进程环境及外部输入需按脚本核对"
GAP_NO_SNAPSHOT = "缺少执行前快照；本次补录不能证明原始脚本和输入版本"
GAP_NO_ENVIRONMENT = "启动环境记录缺失或不完整，执行环境未知"
GAP_NO_ROOT = "命令未声明专属工作目录或输出路径，已保存命令与日志，需补充结果位置"
GAP_UNPARSED = "命令路径无法完全解析，需核对外部输入及产物"
GAP_NO_STEPS = "尚无执行前材料快照"
GAP_PACKAGES = "已保存执行环境标识；依赖包精确版本需核对环境锁定文件"
DIRECT_README = "已保存真实命令、执行前脚本、日志和发现的产物。复跑验证尚未执行。\n"
RUNNER_README = "本成果包含实际执行记录。复跑验证尚未执行。原始输入按路径及校验值引用，不会移动或删除。\n"


class ArchiveError(Exception):
    """A refusal whose text reaches the user as it is."""


def fail(text):
    raise ArchiveError(text)


# Redaction ---------------------------------------------------------------

JSON_SECRET = re.compile(r'("' + SECRET_KEY + r'"\s*:\s*)"(?:[^"\\]|\\.)*"', re.I)
PEM_BLOCK = re.compile(r"-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----.*?-----END [A-Z0-9 ]*PRIVATE KEY-----", re.S)
PEM_BEGIN = re.compile(r"-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----")
PEM_END = re.compile(r"-----END [A-Z0-9 ]*PRIVATE KEY-----")
BEARER = re.compile(r"bearer\s+[\w.+/~=-]+", re.I)
TOKENS = re.compile(r"\bsk-[\w-]{20,}|\bghp_\w{20,}|\bgithub_pat_\w{20,}")
ASSIGNED_SECRET = re.compile("(" + SECRET_KEY + r"\s*[=:]\s*)(?:\"[^\"\n]*\"|'[^'\n]*'|[^\s\"',;&|]+)", re.I)


def _assigned(match):
    value = match.group(0)[len(match.group(1)):]
    quote = value[:1] if value[:1] in ("'", '"') else ""
    return match.group(1) + quote + "[REDACTED]" + quote


def clean(text):
    """The text with credentials replaced."""
    text = JSON_SECRET.sub(lambda m: m.group(1) + '"[REDACTED]"', text)
    text = PEM_BLOCK.sub("[REDACTED PRIVATE KEY]", text)
    text = BEARER.sub("Bearer [REDACTED]", text)
    text = TOKENS.sub("[REDACTED]", text)
    return ASSIGNED_SECRET.sub(_assigned, text)


SECRET_NAME = re.compile("^" + SECRET_KEY + "$", re.I)


def clean_value(value):
    """A JSON-ready value with credentials replaced, member by member."""
    if isinstance(value, dict):
        return {key: ("[REDACTED]" if isinstance(item, str) and SECRET_NAME.match(str(key)) else clean_value(item))
                for key, item in value.items()}
    if isinstance(value, list):
        return [clean_value(item) for item in value]
    if isinstance(value, str):
        return clean(value)
    return value


# Paths and files ----------------------------------------------------------

def safe(path):
    """Refuses a path that is a symbolic link or has one among its parents."""
    path = os.path.abspath(path)
    current = "/"
    for part in path.split("/"):
        if not part:
            continue
        current = os.path.join(current, part)
        try:
            if stat.S_ISLNK(os.lstat(current).st_mode):
                fail("归档路径不能使用外部链接")
        except FileNotFoundError:
            break
    return path


def make_dir(path):
    """Creates a folder (0700) with its parents; links are refused."""
    path = safe(path)
    missing = []
    current = path
    while not os.path.lexists(current):
        missing.append(current)
        current = os.path.dirname(current)
    for folder in reversed(missing):
        try:
            os.mkdir(folder, 0o700)
        except FileExistsError:
            pass
        info = os.lstat(folder)
        if not stat.S_ISDIR(info.st_mode):
            fail("归档路径不能使用外部链接")
    if not stat.S_ISDIR(os.lstat(path).st_mode):
        fail("归档路径不能使用外部链接")
    return path


def uuid_hex():
    """A random version-4 UUID in hexadecimal, as the uuid module's uuid4 gives it, without that module, whose
    import takes the platform module with it."""
    data = bytearray(os.urandom(16))
    data[6] = data[6] & 0x0F | 0x40
    data[8] = data[8] & 0x3F | 0x80
    return data.hex()


def open_new(path):
    """A temporary sibling of `path`, created exclusively: (fd, name)."""
    folder, name = os.path.split(path)
    temporary = os.path.join(folder, "." + name + "." + uuid_hex())
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    return fd, temporary


def write_whole(path, data, synced=True):
    """Writes `path` whole; `synced` puts the data on disk before it takes the name, so a crash leaves the old
    file or the new one whole."""
    make_dir(os.path.dirname(path))
    fd, temporary = open_new(path)
    try:
        with os.fdopen(fd, "wb") as handle:
            handle.write(data)
            handle.flush()
            if synced:
                os.fsync(handle.fileno())
        os.replace(temporary, path)
    except BaseException:
        _discard(temporary)
        raise


def _discard(path):
    try:
        os.unlink(path)
    except OSError:
        pass


def json_text(value):
    return json.dumps(value, ensure_ascii=False, indent=2, sort_keys=True)


def save(path, value, synced=True):
    write_whole(path, json_text(value).encode("utf-8"), synced)


def load(path):
    """The JSON value of a regular file, read without following a link."""
    fd = os.open(safe(path), os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    with os.fdopen(fd, "rb") as handle:
        if not stat.S_ISREG(os.fstat(handle.fileno()).st_mode):
            fail("归档路径不能使用外部链接")
        return json.loads(handle.read().decode("utf-8"))


def open_plain(path):
    """A regular file opened for reading; links and special files are refused."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        if os.path.islink(path):
            fail("归档路径不能使用外部链接")
        raise error
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        fail("请选择普通文件")
    return fd


def sha256(data=b""):
    """A new SHA-256 hasher (hashlib is imported at its first use)."""
    import hashlib
    return hashlib.sha256(data)


def digest(path):
    fd = open_plain(path)
    try:
        hasher = sha256()
        while True:
            piece = os.read(fd, PIECE)
            if not piece:
                return hasher.hexdigest()
            hasher.update(piece)
    finally:
        os.close(fd)


def mark(info):
    return [info.st_size, info.st_mtime_ns]


def short_hash(text, length):
    return sha256(text.encode("utf-8", "surrogateescape")).hexdigest()[:length]


def suffix(path):
    return os.path.splitext(path)[1]


def is_source_or_config(path):
    return suffix(path).lower() in SOURCE_SUFFIXES + CONFIG_SUFFIXES


def copy_text(source, destination):
    """Copies a text with credentials removed; answers whether anything was removed."""
    safe(source)
    safe(destination)
    make_dir(os.path.dirname(destination))
    fd = open_plain(source)
    before = mark(os.fstat(fd))
    changed = False
    out, temporary = open_new(destination)
    try:
        with os.fdopen(fd, "r", encoding="utf-8", errors="replace", newline=None) as reader, \
                os.fdopen(out, "w", encoding="utf-8", newline="\n") as writer:
            in_key = False
            for line in _bounded_lines(reader):
                text = line.rstrip("\n")
                if not in_key and PEM_BEGIN.search(text):
                    in_key = True
                if in_key:
                    writer.write("[REDACTED PRIVATE KEY]\n")
                    changed = True
                    if PEM_END.search(text):
                        in_key = False
                    continue
                redacted = clean(text)
                changed = changed or redacted != text
                writer.write(redacted + ("\n" if line.endswith("\n") else ""))
            writer.flush()
            os.fsync(writer.fileno())
            if mark(os.stat(reader.fileno())) != before or mark(os.lstat(source)) != before:
                fail("采集期间文件发生变化 " + source)
        os.replace(temporary, destination)
    except BaseException:
        _discard(temporary)
        raise
    return changed


def _bounded_lines(reader):
    """The lines of a text; a line longer than 1 MiB comes in pieces cut at
    white space where there is some, so a credential is never split and a
    log without line breaks is never read into memory whole."""
    pending = ""
    while True:
        piece = reader.readline(PIECE)
        if not piece:
            if pending:
                yield pending
            return
        text = pending + piece
        pending = ""
        if len(piece) == PIECE and not piece.endswith("\n"):
            cut = max(text.rfind(" "), text.rfind("\t"))
            if cut > 0 and len(text) - cut <= 4096:
                text, pending = text[:cut], text[cut:]
        yield text


def copy_bytes(source, destination, expected):
    """Copies a file byte for byte with its times; runs of zeros stay holes."""
    safe(destination)
    make_dir(os.path.dirname(destination))
    fd = open_plain(source)
    out, temporary = open_new(destination)
    try:
        size = 0
        while True:
            piece = os.read(fd, PIECE)
            if not piece:
                break
            if piece.count(0) == len(piece):
                os.lseek(out, len(piece), os.SEEK_CUR)
            else:
                _write_all(out, piece)
            size += len(piece)
        os.ftruncate(out, size)
        os.fsync(out)
        info = os.fstat(fd)
        os.utime(out, ns=(info.st_atime_ns, info.st_mtime_ns))
        os.close(out)
        out = -1
        if mark(info) != expected or mark(os.lstat(source)) != expected or size != expected[0]:
            fail("采集期间结果发生变化 " + source)
        os.replace(temporary, destination)
    except BaseException:
        if out >= 0:
            os.close(out)
        _discard(temporary)
        raise
    finally:
        os.close(fd)


def _write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def walk(top, on_link=None):
    """Files under a folder in sorted order, links never followed: (path, stat)."""
    try:
        entries = sorted(os.scandir(top), key=lambda entry: entry.name)
    except (FileNotFoundError, NotADirectoryError, PermissionError):
        return
    for entry in entries:
        if entry.is_symlink():
            if on_link is not None:
                on_link(entry.path)
            continue
        if entry.is_dir(follow_symlinks=False):
            if entry.name not in SKIPPED_FOLDERS:
                for item in walk(entry.path, on_link):
                    yield item
        elif entry.is_file(follow_symlinks=False) and not entry.name.startswith("."):
            yield entry.path, entry.stat(follow_symlinks=False)


def files_under(source, on_link=None):
    """Every file of a file or folder, links never followed: (path, stat)."""
    try:
        info = os.lstat(source)
    except FileNotFoundError:
        return
    if stat.S_ISLNK(info.st_mode):
        fail("输入或输出目录是外部链接 " + source)
    if stat.S_ISREG(info.st_mode):
        yield source, info
    elif stat.S_ISDIR(info.st_mode):
        for item in walk(source, on_link):
            yield item


def valid_relative(path):
    """The segments of a relative path from a request, or the refusal."""
    if not isinstance(path, str) or any(c in path for c in ("\\", ":", "\0")):
        fail("文件路径无效")
    if not path:
        return []
    parts = path.split("/")
    if any(part in ("", ".", "..") for part in parts):
        fail("文件路径无效")
    return parts


def open_beneath(root, parts):
    """Opens root/parts without following any link: the fd of the last part.

    Folders are walked one descriptor at a time, so a link anywhere on the
    way (or swapped in meanwhile) is refused, never followed; a FIFO opens
    without waiting for a writer."""
    flags = os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC
    current = os.open(safe(root), flags | os.O_DIRECTORY)
    try:
        for index, part in enumerate(parts):
            last = index == len(parts) - 1
            try:
                following = os.open(part, flags | (os.O_NONBLOCK if last else os.O_DIRECTORY), dir_fd=current)
            except OSError as error:
                if error.errno in (errno.ELOOP, errno.ENOTDIR) and _is_link(part, current):
                    fail("归档路径不能使用外部链接")
                raise
            os.close(current)
            current = following
        return current
    except BaseException:
        os.close(current)
        raise


def _is_link(name, dir_fd):
    try:
        return stat.S_ISLNK(os.lstat(name, dir_fd=dir_fd).st_mode)
    except OSError:
        return False


def read_marker(path):
    try:
        fd = open_plain(path)
    except (OSError, ArchiveError):
        return None
    with os.fdopen(fd, "rb") as handle:
        return handle.read(4096).decode("utf-8", "replace").strip()


def read_line(path):
    """The first line of the marker `path` when the file holds a whole line (up to its line feed), else None: a
    writer that has made the file but not yet written it leaves less."""
    try:
        fd = open_plain(path)
    except (OSError, ArchiveError):
        return None
    with os.fdopen(fd, "rb") as handle:
        line, end, _ = handle.read(4096).partition(b"\n")
    return line.decode("utf-8", "replace").strip() if end else None


def now():
    return time.time()


def platform_text():
    """The text of platform.platform(), without the child process that it starts for the processor's name: on
    Linux that name is the machine's or "unknown", and the text leaves it out either way."""
    system, _, release, _, machine = os.uname()
    if system != "Linux":
        import platform
        return platform.platform()
    try:
        libc = "".join(os.confstr("CS_GNU_LIBC_VERSION").split(maxsplit=1))
    except (AttributeError, ValueError, OSError):
        import platform
        libc = "".join(platform.libc_ver())
    text = "-".join(part.strip() for part in (system, release, machine, "with", libc) if part)
    for character in " /\\:;\"()":
        text = text.replace(character, "_" if character == " " else "-")
    text = text.replace("unknown", "")
    while "--" in text:
        text = text.replace("--", "-")
    return text.rstrip("-")


# Durable executions -------------------------------------------------------

def home():
    """The account's home with its own path resolved.

    The way to the home (a /home that is a link to network storage, as on
    many clusters) is the system's; below it every link is refused."""
    return os.path.realpath(os.path.expanduser("~"))


def beneath_home(path):
    """An absolute path, with the home's spelling in $HOME replaced by its real path."""
    path = os.path.abspath(path)
    given = os.path.abspath(os.path.expanduser("~"))
    if path == given or path.startswith(given.rstrip("/") + "/"):
        return home() + path[len(given):]
    return path


def archive_of(folder):
    return os.path.join(folder, "_zelqa_archive")


ENVIRONMENT_RECORD = "environment.nul"


def recorded_environment(folder):
    """The variables that the runner recorded in the run's folder before its command started, or None when the
    record is missing or cut short. Each record is "NAME=value" and a NUL; the record "end" closes them."""
    try:
        fd = open_plain(os.path.join(folder, ENVIRONMENT_RECORD))
    except (OSError, ArchiveError):
        return None
    with os.fdopen(fd, "rb") as handle:
        data = handle.read(PIECE + 1)
    records = data.split(b"\0")
    # A whole record ends with "end" and its NUL, which leaves one empty piece after it.
    if len(data) > PIECE or records[-2:] != [b"end", b""]:
        return None
    variables = {}
    for record in records[:-2]:
        name, equals, value = record.decode("utf-8", "replace").partition("=")
        if not equals or name not in DIRECT_VARIABLES or name in variables:
            return None
        variables[name] = clean(value)
    return variables


def direct_prepare(folder, variables=None, created=None):
    """Takes the snapshot of the run in `folder` before its command runs, or, at its collection, after a command
    that cannot change what it records. `variables` are the run's environment (None: unknown); the runner's
    own preparation passes its own; `created` dates the snapshot (now by default)."""
    folder = safe(beneath_home(folder))
    archive = make_dir(archive_of(folder))
    command_path = os.path.join(folder, "command.sh")
    fd = open_plain(command_path)
    with os.fdopen(fd, "rb") as handle:
        command = handle.read().decode("utf-8", "replace")
    execution = os.path.basename(folder)
    scope = os.path.basename(os.path.dirname(folder))
    moment = now()
    manifest = {
        "schema": 1, "id": "ssh--" + scope + "--" + execution, "title": "SSH 分析 " + execution[:8],
        "origin": "server", "state": "running", "archiveState": "recording",
        "createdAt": moment if created is None else created, "updatedAt": moment, "steps": [], "files": [],
        "gaps": [GAP_DIRECT_ENV], "roots": [], "baseline": {}, "modelCalls": 0,
    }
    if variables is None:
        manifest["gaps"].append(GAP_NO_ENVIRONMENT)
    # The records that the manifest vouches for (this copy, the environment, the scripts' snapshots) are on
    # disk before they take their names. The manifest is not synced: one that a crash lost or cut short does not
    # load, and the collection then prepares anew and records the missing snapshot as a gap.
    copy_text(command_path, os.path.join(archive, "scripts", "command.sh"))
    save(os.path.join(archive, "environment.json"), {
        "platform": platform_text(), "python": sys.version, "variables": variables,
    })
    roots = command_roots(command, archive, manifest)
    user_home = home()
    manifest["roots"] = sorted(root for root in roots if root != user_home and root not in PLAIN_ROOTS)
    if not manifest["roots"]:
        manifest["gaps"].append(GAP_NO_ROOT)
    for root in manifest["roots"]:
        try:
            for path, info in files_under(root):
                manifest["baseline"][path] = mark(info)
        except ArchiveError as error:
            manifest["gaps"].append(str(error))
    save(os.path.join(archive, "manifest.json"), manifest, synced=False)
    return manifest


def _is_punctuation(word):
    return bool(word) and all(c in "();<>|&" for c in word)


def command_roots(command, archive, manifest):
    """The folders a command works in or writes to; snapshots the scripts it names."""
    roots = set()
    user_home = home()
    current = user_home
    try:
        lexer = shlex.shlex(command, posix=True, punctuation_chars=True)
        lexer.whitespace_split = True
        lexer.commenters = ""
        decider = None
        for word in lexer:
            if word == "--":
                continue
            if not _is_punctuation(word):
                expanded = os.path.expandvars(os.path.expanduser(word))
                absolute = beneath_home(os.path.normpath(os.path.join(current, expanded)))
                if decider == "cd":
                    current = absolute
                    if absolute != user_home and absolute not in PLAIN_ROOTS:
                        roots.add(absolute)
                elif decider in OUTPUT_OPTIONS:
                    roots.add(absolute)
                snapshot_script(absolute, archive, manifest)
            decider = word
    except (ValueError, OSError, ArchiveError):
        manifest["gaps"].append(GAP_UNPARSED)
    return roots


def snapshot_script(path, archive, manifest):
    if not is_source_or_config(path):
        return
    try:
        info = os.lstat(path)
    except OSError:
        return
    if not stat.S_ISREG(info.st_mode):
        return
    if any(step["source"] == path for step in manifest["steps"]):
        return
    snapshot = os.path.join("scripts", short_hash(path, 16), os.path.basename(path))
    if copy_text(path, os.path.join(archive, snapshot)):
        manifest["gaps"].append("代码中的凭据已移除 " + path)
    manifest["steps"].append({"source": path, "sha256": digest(path), "snapshot": snapshot})


class Lock:
    """A non-blocking exclusive lock on a file; `held` is False when another holds it."""

    def __init__(self, path):
        make_dir(os.path.dirname(path))
        self.fd = os.open(safe(path), os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        try:
            fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            self.held = True
        except OSError:
            self.held = False

    def __enter__(self):
        return self

    def __exit__(self, *args):
        os.close(self.fd)


def group_alive(folder):
    text = read_marker(os.path.join(folder, "pid"))
    if not text or not text.isdigit() or int(text) <= 1:
        return False
    try:
        os.killpg(int(text), 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def run_ended(folder):
    """Whether the run in `folder` has ended: its status written whole, a cancel or an interruption noted, or a
    status cut short by a runner that has gone."""
    if read_line(os.path.join(folder, "exit")) is not None:
        return True
    if any(os.path.lexists(os.path.join(folder, name)) for name in ("cancel-requested", "interrupted")):
        return True
    return os.path.lexists(os.path.join(folder, "exit")) and not group_alive(folder)


def direct_collect(folder, retry=False):
    folder = safe(beneath_home(folder))
    with Lock(os.path.join(folder, "archive-collector.lock")) as lock:
        if not lock.held:
            return None
        # A status cut short counts only once its runner has gone, as an interruption.
        code_text = read_line(os.path.join(folder, "exit"))
        exists = {name: os.path.lexists(os.path.join(folder, name))
                  for name in ("exit", "cancel-requested", "interrupted")}
        if code_text is None and (not any(exists.values()) or group_alive(folder)):
            return None
        archive = archive_of(folder)
        manifest_path = os.path.join(archive, "manifest.json")
        try:
            manifest = load(manifest_path)
        except (OSError, ValueError):
            # A run marked so was started without a snapshot: its command could change nothing that the snapshot
            # records, which is taken now and dated when the command was written.
            deferred = os.path.lexists(os.path.join(folder, "archive-deferred"))
            created = None
            if deferred:
                try:
                    created = os.lstat(os.path.join(folder, "command.sh")).st_mtime
                except OSError:
                    deferred = False
            manifest = direct_prepare(folder, recorded_environment(folder), created)
            if not deferred:
                manifest["gaps"].append(GAP_NO_SNAPSHOT)
        if manifest.get("archiveState") == "complete":
            return manifest
        if manifest.get("archiveState") == "incomplete" and not retry:
            return manifest
        code = int(code_text) if code_text and re.match(r"^-?\d+$", code_text) else None
        if exists["cancel-requested"]:
            manifest["state"] = "cancelled"
        elif exists["interrupted"] or code_text is None:
            manifest["state"] = "interrupted"
        else:
            manifest["state"] = "complete" if code == 0 else "failed"
        return _collecting(manifest, manifest_path, lambda: _direct_collect_files(folder, archive, manifest, code))


def _collecting(manifest, manifest_path, work):
    """Marks the archive as collecting, runs `work` and records its outcome.

    A failure is recorded in the manifest, never raised: the run or job does
    not depend on its archive."""
    manifest["archiveState"] = "collecting"
    manifest.pop("archiveError", None)
    manifest["updatedAt"] = now()
    save(manifest_path, manifest)
    try:
        work()
        manifest["gaps"] = sorted(set(manifest["gaps"]))
        manifest["archiveState"] = "incomplete" if manifest["gaps"] else "complete"
    except Exception as error:
        manifest["archiveState"] = "failed"
        manifest["archiveError"] = clean(str(error) or type(error).__name__)
    manifest["updatedAt"] = now()
    save(manifest_path, manifest)
    return manifest


def _direct_collect_files(folder, archive, manifest, code):
    for name in ("stdout.log", "stderr.log", "launch.log"):
        source = os.path.join(folder, name)
        if os.path.lexists(source):
            copy_text(source, os.path.join(archive, "logs", name))
    save(os.path.join(archive, "exit.json"), {"exitCode": code, "finishedAt": now()})
    baseline = manifest.get("baseline", {})
    if "candidates" not in manifest:
        candidates = {}
        for root in manifest.get("roots", []):
            try:
                for path, info in files_under(root):
                    # Roots are sorted, so a file under nested roots lands
                    # under the widest one, where the live view showed it.
                    if baseline.get(path) != mark(info) and path not in candidates:
                        relative = os.path.basename(path) if path == root else os.path.relpath(path, root)
                        candidates[path] = {"root": root, "relative": relative, "stat": mark(info)}
            except ArchiveError as error:
                manifest["gaps"].append(str(error))
        manifest["candidates"] = candidates
        save(os.path.join(archive, "manifest.json"), manifest)
    for path in sorted(manifest["candidates"]):
        entry = manifest["candidates"][path]
        try:
            info = os.lstat(path)
            unchanged = stat.S_ISREG(info.st_mode) and mark(info) == entry["stat"]
        except OSError:
            unchanged = False
        if not unchanged:
            manifest["gaps"].append("归档时结果已变化 " + path)
            continue
        target = os.path.normpath(os.path.join(archive, "results", short_hash(entry["root"], 12), entry["relative"]))
        if not target.startswith(archive + "/"):
            fail("归档路径无效")
        if is_source_or_config(path) or suffix(path).lower() in TEXT_SUFFIXES:
            copy_text(path, target)
        else:
            copy_bytes(path, target, entry["stat"])
        if mark(os.lstat(path)) != entry["stat"]:
            fail("采集期间结果发生变化 " + path)
    save(os.path.join(archive, "inputs.json"), baseline)
    write_whole(os.path.join(archive, "README.md"), DIRECT_README.encode("utf-8"))
    files = []
    for path, info in walk(archive):
        relative = os.path.relpath(path, archive)
        if relative == "manifest.json":
            continue
        files.append({"path": relative, "size": info.st_size, "sha256": digest(path),
                      "category": _direct_category(relative)})
    manifest["files"] = sorted(files, key=lambda item: item["path"])


def _direct_category(relative):
    if relative.startswith("logs/"):
        return "log"
    if relative.startswith("scripts/"):
        return "script"
    if relative == "environment.json":
        return "environment"
    if suffix(relative) in CONFIG_SUFFIXES:
        return "config"
    return "result"


def executions_base():
    return safe(os.path.join(home(), ".zelqa", "ssh-executions"))


def direct_request(body):
    scopes = body.get("scopes") if isinstance(body, dict) else None
    if not isinstance(scopes, list) or not all(isinstance(s, str) and SCOPE.match(s) for s in scopes):
        fail("执行记录作用域无效")
    base = executions_base()
    action = body.get("action", "list")
    if action == "list":
        return _direct_list(base, scopes)
    match = DIRECT_ID.match(body.get("id")) if isinstance(body.get("id"), str) else None
    if not match or match.group(1) not in scopes:
        fail("执行成果不属于当前账号和项目")
    folder = os.path.join(base, match.group(1), match.group(2))
    safe(folder)
    if not os.path.isdir(folder):
        fail("执行成果不属于当前账号和项目")
    if action == "retry":
        if not run_ended(folder):
            fail("分析仍在运行，请等待结束后归档")
        program = os.path.join(folder, "archive.py")
        os.close(open_plain(program))
        _detach([sys.executable, program, "retry", folder], os.path.join(folder, "archive.log"), folder)
        return {"ok": True, "queued": True}
    if action not in ("files", "read", "export", "detail"):
        fail("归档操作无效")
    archive = archive_of(folder)
    try:
        manifest = load(os.path.join(archive, "manifest.json"))
    except (OSError, ValueError):
        fail("分析成果尚未归档，请等待或重试归档")
    view = DirectView(folder, archive, manifest)
    if action in ("files", "read"):
        return browse_files(archive, manifest, body, view)
    if action == "export":
        return export_files(archive, os.path.join(archive, "manifest.json"), manifest, body.get("paths"),
                            os.path.join(folder, "archive-downloads"))
    return detail(manifest, body, archive)


def _direct_list(base, scopes):
    items = []
    warnings = []
    for scope in scopes:
        scope_folder = os.path.join(base, scope)
        if not os.path.isdir(scope_folder) or os.path.islink(scope_folder):
            continue
        for name in sorted(os.listdir(scope_folder)):
            folder = os.path.join(scope_folder, name)
            manifest_path = os.path.join(archive_of(folder), "manifest.json")
            if os.path.islink(folder) or os.path.islink(archive_of(folder)) or not os.path.isfile(manifest_path):
                continue
            try:
                manifest = load(manifest_path)
                state = manifest.get("state")
                archive_state = manifest.get("archiveState")
                code_text = read_line(os.path.join(folder, "exit")) if state == "running" else None
                if code_text is not None:
                    state = "complete" if code_text == "0" else "failed"
                    archive_state = "incomplete"
                items.append({"id": manifest["id"], "title": manifest.get("title"), "state": state,
                              "archiveState": archive_state, "createdAt": manifest.get("createdAt"),
                              "updatedAt": manifest.get("updatedAt"), "origin": manifest.get("origin"),
                              "gaps": manifest.get("gaps", [])})
            except (OSError, ValueError, KeyError, AttributeError, ArchiveError):
                if "部分 SSH 归档记录暂不可读" not in warnings:
                    warnings.append("部分 SSH 归档记录暂不可读")
    return {"ok": True, "items": items, "warnings": warnings}


def _detach(argv, log_path, folder):
    import subprocess
    log = os.open(safe(log_path), os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, cwd=folder,
                         start_new_session=True, close_fds=True)
    finally:
        os.close(log)


def detail(manifest, body, directory):
    offset = body.get("offset", 0)
    if not isinstance(offset, int) or isinstance(offset, bool) or offset < 0:
        fail("结果页码无效")
    answer = {key: value for key, value in manifest.items() if key not in ("baseline", "candidates")}
    files = manifest.get("files", [])
    answer.update({"ok": True, "files": files[offset:offset + PAGE], "fileCount": len(files),
                   "nextOffset": offset + PAGE if offset + PAGE < len(files) else None,
                   "directory": directory})
    return answer


# Browsing -------------------------------------------------------------------

def hidden(name):
    lower = name.lower()
    return (name.startswith(".") or name in HIDDEN_NAMES or any(part in lower for part in HIDDEN_PARTS)
            or lower.endswith(".pem") or lower.endswith(".key"))


def version_of(info):
    return "%d:%d:%d" % (info.st_size, info.st_mtime_ns, info.st_ino)


class DirectView:
    """The live view of a durable execution: its roots and its own logs."""
    runner = False

    def __init__(self, folder, archive, manifest):
        self.manifest = manifest
        self.baseline = manifest.get("baseline", {})
        self.roots = {}
        for root in manifest.get("roots", []):
            virtual = "results/" + short_hash(root, 12)
            # A root that is a file is collected under its bare name.
            if os.path.isfile(root) and not os.path.islink(root):
                virtual += "/" + os.path.basename(root)
            self.roots[virtual] = root
        for name in ("stdout.log", "stderr.log", "launch.log"):
            self.roots["logs/" + name] = os.path.join(folder, name)

    def live(self):
        return (self.manifest.get("state") not in TERMINAL
                or self.manifest.get("archiveState") == "collecting")

    def fresh(self, real, info):
        """Whether a live file is the run's own, not one that was there before."""
        return self.baseline.get(real) != mark(info)


class RunnerView:
    """The live view of a managed job: its output, archive and running logs."""
    runner = True

    def __init__(self, jobdir, manifest):
        self.manifest = manifest
        self.roots = {"output": os.path.join(jobdir, "output"), "archive": os.path.join(jobdir, "archive")}
        try:
            names = sorted(os.listdir(jobdir))
        except OSError:
            names = []
        for name in names:
            if re.match(r"^log.*\.txt$|^log\.txt\.\d+$", name):
                self.roots["archive/logs/" + name] = os.path.join(jobdir, name)

    def live(self):
        return (self.manifest.get("state") not in TERMINAL
                or self.manifest.get("archiveState") == "collecting")

    def fresh(self, real, info):
        return True


def _live_target(view, parts):
    """(real root, remaining segments) of a live path, or None."""
    joined = "/".join(parts)
    for prefix in sorted(view.roots, key=len, reverse=True):
        if joined == prefix or joined.startswith(prefix + "/"):
            rest = parts[len(prefix.split("/")):]
            return view.roots[prefix], rest
    return None


def _is_manifest(parts):
    return bool(parts) and parts[-1] in ("manifest.json", "inputs.json")


def _item(name, path, kind, info):
    return {"name": name, "path": path, "kind": kind,
            "size": info.st_size if info is not None and kind == "file" else None,
            "modified": info.st_mtime if info is not None else None,
            "version": version_of(info) if info is not None and kind == "file" else None}


def _stat_beneath(root, parts):
    try:
        fd = open_beneath(root, parts)
    except (OSError, ArchiveError):
        return None
    try:
        return os.fstat(fd)
    finally:
        os.close(fd)


def browse_files(root, manifest, body, view):
    """Lists or reads an archive's files (read-only), by pages of 100."""
    path = body.get("path", "")
    if path is None:
        path = ""
    parts = valid_relative(path)
    offset = body.get("offset", 0)
    if not isinstance(offset, int) or isinstance(offset, bool) or offset < 0:
        fail("文件页码无效")
    live = view.live()
    inventory = {entry["path"]: entry for entry in manifest.get("files", [])}
    if body.get("action") == "read":
        return _read(root, inventory, parts, offset, body, view, live)
    items = {}
    prefix = "/".join(parts)
    for entry_path in sorted(inventory):
        entry_parts = entry_path.split("/")
        if entry_parts[:len(parts)] != parts or len(entry_parts) <= len(parts):
            continue
        name = entry_parts[len(parts)]
        if hidden(name) or name in items:
            continue
        item_path = "/".join(entry_parts[:len(parts) + 1])
        if len(entry_parts) > len(parts) + 1:
            items[name] = _item(name, item_path, "directory", None)
        else:
            items[name] = _item(name, item_path, "file", _stat_beneath(root, entry_parts))
            items[name]["size"] = inventory[entry_path]["size"]
    if live:
        for virtual, real in view.roots.items():
            virtual_parts = virtual.split("/")
            if len(virtual_parts) > len(parts) and virtual_parts[:len(parts)] == parts:
                name = virtual_parts[len(parts)]
                item_path = "/".join(virtual_parts[:len(parts) + 1])
                if hidden(name) or name in items:
                    continue
                if len(virtual_parts) == len(parts) + 1 and not os.path.isdir(real):
                    info = _stat_beneath(os.path.dirname(real), [os.path.basename(real)])
                    if info is not None and stat.S_ISREG(info.st_mode):
                        items[name] = _item(name, item_path, "file", info)
                else:
                    items[name] = _item(name, item_path, "directory", None)
        target = _live_target(view, parts)
        if target is not None:
            _list_live(items, target[0], target[1], prefix, view)
    ordered = sorted(items.values(), key=lambda item: (item["kind"] != "directory", item["name"]))
    page = ordered[offset:offset + PAGE]
    return {"ok": True, "items": page, "nextOffset": offset + PAGE if offset + PAGE < len(ordered) else None,
            "total": len(ordered), "live": live, "gaps": manifest.get("gaps", [])}


def _list_live(items, real_root, rest, prefix, view):
    try:
        fd = open_beneath(real_root, rest)
    except (OSError, ArchiveError):
        return
    try:
        if not stat.S_ISDIR(os.fstat(fd).st_mode):
            return
        for name in sorted(os.listdir(fd)):
            if hidden(name) or name in items or name in ("manifest.json", "inputs.json"):
                continue
            try:
                info = os.lstat(name, dir_fd=fd)
            except OSError:
                continue
            item_path = prefix + "/" + name if prefix else name
            if stat.S_ISDIR(info.st_mode):
                items[name] = _item(name, item_path, "directory", None)
            elif stat.S_ISREG(info.st_mode):
                real = os.path.join(real_root, *(rest + [name]))
                if view.fresh(real, info):
                    items[name] = _item(name, item_path, "file", info)
    finally:
        os.close(fd)


def _read(root, inventory, parts, offset, body, view, live):
    if not parts:
        fail("请选择文件")
    joined = "/".join(parts)
    if joined in inventory:
        folder, segments = root, parts
    else:
        if not live or _is_manifest(parts) or any(hidden(part) for part in parts):
            fail("文件不在本次分析成果中")
        if view.runner and not (joined.startswith("output/") or joined.startswith("archive/")):
            fail("文件未登记")
        target = _live_target(view, parts)
        if target is None:
            fail("文件不在本次分析成果中")
        folder, segments = target
        if not segments:
            folder, segments = os.path.dirname(folder), [os.path.basename(folder)]
    limit = body.get("limit", READ_DEFAULT)
    if not isinstance(limit, int) or isinstance(limit, bool):
        fail("读取长度无效")
    limit = max(1, min(READ_MOST, limit))
    try:
        fd = open_beneath(folder, segments)
    except FileNotFoundError:
        fail("文件不在本次分析成果中")
    except OSError:
        fail("请选择普通文件")
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            fail("请选择普通文件")
        if joined not in inventory and not view.fresh(os.path.join(folder, *segments), info):
            fail("该文件不是本次分析的新产物")
        version = version_of(info)
        if body.get("version") not in (None, "") and body.get("version") != version:
            fail("文件已变化，请刷新预览")
        data = os.pread(fd, limit, offset)
        if version_of(os.fstat(fd)) != version:
            fail("文件正在变化，请刷新预览")
    finally:
        os.close(fd)
    following = offset + len(data)
    return {"ok": True, "path": joined, "size": info.st_size, "version": version, "offset": offset,
            "nextOffset": following if following < info.st_size else None,
            "data": binascii.b2a_base64(data, newline=False).decode("ascii"), "live": live}


# Export ---------------------------------------------------------------------

def _open_entry(root, entry):
    """An inventory file opened beneath the root, links never followed."""
    try:
        return open_beneath(root, valid_relative(entry["path"]))
    except (OSError, ArchiveError):
        fail("成果文件校验失败，请核对原始文件")


def _verified(root, entry):
    """An open fd of an inventory file that still has its recorded SHA-256."""
    fd = _open_entry(root, entry)
    info = os.fstat(fd)
    hasher = sha256()
    remaining = entry["size"]
    while remaining > 0 and stat.S_ISREG(info.st_mode):
        piece = os.read(fd, min(PIECE, remaining))
        if not piece:
            break
        hasher.update(piece)
        remaining -= len(piece)
    if (not stat.S_ISREG(info.st_mode) or remaining or os.fstat(fd).st_size != entry["size"]
            or hasher.hexdigest() != entry["sha256"]):
        os.close(fd)
        fail("成果文件校验失败，请核对原始文件")
    return fd


def export_files(root, manifest_path, manifest, selection, destination):
    if manifest.get("state") not in TERMINAL or manifest.get("archiveState") not in ("complete", "incomplete"):
        fail("分析成果尚未归档，请等待或重试归档")
    inventory = {entry["path"]: entry for entry in manifest.get("files", [])}
    if selection is not None:
        if not isinstance(selection, list) or not 1 <= len(selection) <= 500:
            fail("请选择 1–500 个文件，或下载完整成果包")
        if not all(isinstance(path, str) and path in inventory for path in selection):
            fail("文件不在成果清单中")
        answer = []
        for path in selection:
            fd = _verified(root, inventory[path])
            info = os.fstat(fd)
            os.close(fd)
            answer.append({"path": os.path.join(root, path), "name": path, "size": info.st_size,
                           "mtime": int(info.st_mtime)})
        return answer
    entries = [inventory[path] for path in sorted(inventory)]
    for entry in entries:
        os.close(_verified(root, entry))
    text = json_text(manifest)
    folder = make_dir(destination)
    os.chmod(folder, 0o700)
    target = os.path.join(folder, sha256(text.encode("utf-8")).hexdigest() + ".zip")
    if not os.path.lexists(target):
        temporary = os.path.join(folder, uuid_hex() + ".tmp")
        try:
            _build_zip(root, entries, text, manifest.get("updatedAt"), temporary)
            os.replace(temporary, target)
        finally:
            _discard(temporary)
    out = open_plain(target)
    info = os.fstat(out)
    os.close(out)
    return [{"path": target, "name": "analysis-" + str(manifest.get("id")) + ".zip", "size": info.st_size,
             "mtime": int(info.st_mtime)}]


def _dos_time(seconds):
    moment = time.localtime(max(seconds, 315532800))
    return ((moment.tm_hour << 11) | (moment.tm_min << 5) | (moment.tm_sec // 2),
            ((moment.tm_year - 1980) << 9) | (moment.tm_mon << 5) | moment.tm_mday)


class ZipWriter:
    """A stored (uncompressed) ZIP64 archive written in one pass.

    Every entry carries ZIP64 sizes and offsets, so members and archives of
    any size read the same way; the CRC is patched into the local header
    after the data, so nothing is held in memory."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        self.offset = 0
        self.central = []

    def _write(self, data):
        _write_all(self.fd, data)
        self.offset += len(data)

    def add(self, name, mode, mtime, chunks):
        encoded = name.encode("utf-8")
        clock, day = _dos_time(mtime)
        start = self.offset
        self._write(struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0x0800, 0, clock, day, 0, 0xFFFFFFFF,
                                0xFFFFFFFF, len(encoded), 20) + encoded + struct.pack("<HHQQ", 1, 16, 0, 0))
        crc = 0
        size = 0
        for piece in chunks:
            crc = zlib.crc32(piece, crc)
            size += len(piece)
            if piece.count(0) == len(piece):
                # Zeros stay a hole in the archive file as they were in the source.
                os.lseek(self.fd, len(piece), os.SEEK_CUR)
                self.offset += len(piece)
            else:
                self._write(piece)
        os.pwrite(self.fd, struct.pack("<I", crc), start + 14)
        os.pwrite(self.fd, struct.pack("<QQ", size, size), start + 30 + len(encoded) + 4)
        self.central.append((encoded, clock, day, crc, size, start, mode))

    def close(self):
        start = self.offset
        for encoded, clock, day, crc, size, offset, mode in self.central:
            self._write(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 45, 45, 0x0800, 0, clock, day,
                                    crc, 0xFFFFFFFF, 0xFFFFFFFF, len(encoded), 28, 0, 0, 0,
                                    (mode & 0xFFFF) << 16, 0xFFFFFFFF)
                        + encoded + struct.pack("<HHQQQ", 1, 24, size, size, offset))
        length = self.offset - start
        end = self.offset
        count = len(self.central)
        self._write(struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, length, start))
        self._write(struct.pack("<IIQI", 0x07064B50, 0, end, 1))
        self._write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0))
        os.ftruncate(self.fd, self.offset)
        os.fsync(self.fd)
        os.close(self.fd)


def _copied(fd, entry):
    """The bytes of an inventory file in 1 MiB pieces, checked against its SHA-256."""
    hasher = sha256()
    remaining = entry["size"]
    os.lseek(fd, 0, os.SEEK_SET)
    while remaining > 0:
        piece = os.read(fd, min(PIECE, remaining))
        if not piece:
            break
        hasher.update(piece)
        remaining -= len(piece)
        yield piece
    if remaining or hasher.hexdigest() != entry["sha256"] or os.fstat(fd).st_size != entry["size"]:
        fail("打包期间成果文件发生变化，请重试下载")


def _build_zip(root, entries, text, manifest_time, temporary):
    writer = ZipWriter(temporary)
    try:
        for entry in entries:
            # Verified just before; the copy checks the digest again as it reads.
            fd = _open_entry(root, entry)
            try:
                info = os.fstat(fd)
                if not stat.S_ISREG(info.st_mode):
                    fail("打包期间成果文件发生变化，请重试下载")
                writer.add(entry["path"], stat.S_IFREG | 0o600, info.st_mtime, _copied(fd, entry))
            finally:
                os.close(fd)
        # Dated by the manifest itself, so the same manifest gives the same bytes.
        stamp = manifest_time if isinstance(manifest_time, (int, float)) else 0
        writer.add("manifest.json", stat.S_IFREG | 0o600, stamp, [text.encode("utf-8")])
    except BaseException:
        os.close(writer.fd)
        raise
    writer.close()


# Managed jobs of the workflow runner ------------------------------------------
# `r` is the runner's core (runner_core.Core): its state store, task folders,
# account scope and environments.

def _row(r, job):
    row = r.database().execute("SELECT * FROM jobs WHERE id = ?", (job,)).fetchone()
    if row is None:
        fail("分析任务不存在")
    return row


def owner(r, job):
    """The job's row when it belongs to the runner's account scope."""
    row = _row(r, job)
    binding = r.database().execute("SELECT scope FROM environment_execution_bindings WHERE job_id = ?",
                                   (job,)).fetchone()
    if binding is None or binding["scope"] != r.scope():
        fail("分析成果不属于当前账号")
    return row


def _job_archive(r, job):
    jobdir = safe(r.jobdir(job))
    return jobdir, safe(os.path.join(jobdir, "archive"))


def _spec_of(row):
    try:
        spec = json.loads(row["spec"] or "{}")
    except ValueError:
        spec = {}
    return spec if isinstance(spec, dict) else {}


def _from_row(row):
    spec = _spec_of(row)
    terminal = row["state"] in TERMINAL
    context = spec.get("context")
    return {"schema": 1, "id": row["id"], "title": spec.get("title") or "服务器分析", "origin": "server",
            "context": context if isinstance(context, dict) else {}, "state": row["state"],
            "archiveState": "incomplete" if terminal else "recording", "createdAt": row["created"],
            "updatedAt": row["created"], "steps": [], "files": [],
            "gaps": [GAP_NO_STEPS] if terminal else [], "modelCalls": 0}


def _job_manifest(r, job, row):
    _, archive = _job_archive(r, job)
    path = os.path.join(archive, "manifest.json")
    if not os.path.lexists(path):
        return _from_row(row), path
    return load(path), path


def before(r, job, spec, cfg):
    """Snapshot of one attempt of a managed job's step, taken before it runs."""
    row = _row(r, job)
    jobdir, archive = _job_archive(r, job)
    make_dir(archive)
    manifest, manifest_path = _job_manifest(r, job, row)
    manifest.setdefault("gaps", [])
    attempt = uuid_hex()
    step_folder = make_dir(os.path.join(archive, "steps", attempt))
    redacted = clean_value(spec)
    save(os.path.join(step_folder, "request.json"), redacted)
    image = spec.get("image")
    prefix = r.environment_prefix(image) if isinstance(image, str) else None
    packages = _conda_packages(prefix) if prefix is not None else []
    save(os.path.join(step_folder, "environment.json"), {
        "image": image, "prefix": prefix, "packages": packages, "platform": platform_text(),
        "architecture": os.uname().machine, "python": sys.version, "executable": sys.executable,
        "variables": {name: clean(os.environ[name]) for name in RUNNER_VARIABLES if name in os.environ},
    })
    inputs = []
    sources = (cfg or {}).get("sources") or {}
    mounts = spec.get("mounts")
    if not isinstance(mounts, dict):
        mounts = {name: name for name in spec.get("sources") or []}
    declared = []
    for alias, name in sorted(mounts.items()):
        if name in sources:
            declared.append((sources[name], "/input/" + alias, False))
    for item in spec.get("files") or []:
        if isinstance(item, dict) and isinstance(item.get("source"), str):
            declared.append((item["source"], item.get("target"), False))
    declared.append((os.path.join(jobdir, "output"), "/output", True))
    for source, logical, output_only in declared:
        links = []
        for path, info in files_under(source, links.append):
            if output_only and not is_source_or_config(path):
                continue
            relative = os.path.basename(path) if path == source else os.path.relpath(path, source)
            entry = {"path": path, "logical": logical + "/" + relative if output_only else logical,
                     "relative": relative, "size": info.st_size, "modified": info.st_mtime_ns}
            if is_source_or_config(path):
                snapshot = os.path.join(step_folder, "sources", short_hash(path, 16), os.path.basename(path))
                if copy_text(path, snapshot):
                    manifest["gaps"].append("已移除代码或配置中的凭据 " + path)
                entry["sha256"] = digest(path)
                entry["snapshot"] = os.path.relpath(snapshot, jobdir)
            inputs.append(entry)
        for link in links:
            manifest["gaps"].append("输入链接需核对 " + link)
    save(os.path.join(step_folder, "inputs.json"), inputs)
    argv = redacted.get("argv") if isinstance(redacted, dict) else None
    manifest.setdefault("steps", []).append({"id": attempt, "startedAt": now(), "argv": argv,
                                             "directory": os.path.relpath(step_folder, jobdir)})
    if not packages:
        manifest.setdefault("gaps", []).append(GAP_PACKAGES)
    manifest["gaps"] = sorted(set(manifest.get("gaps", [])))
    manifest["state"] = "running"
    manifest["archiveState"] = "recording"
    manifest.pop("candidates", None)
    manifest["updatedAt"] = now()
    save(manifest_path, manifest)
    return manifest


def _conda_packages(prefix):
    packages = []
    meta = os.path.join(prefix, "conda-meta")
    try:
        names = sorted(name for name in os.listdir(meta) if name.endswith(".json"))
    except OSError:
        return packages
    for name in names:
        try:
            record = load(os.path.join(meta, name))
        except (OSError, ValueError, ArchiveError):
            continue
        packages.append({"name": record.get("name"), "version": record.get("version"),
                         "build": record.get("build"), "sha256": record.get("sha256")})
    return packages


def _runner_category(relative):
    lower = suffix(relative).lower()
    if lower in SOURCE_SUFFIXES:
        return "script"
    if lower in CONFIG_SUFFIXES:
        return "config"
    if lower == ".log" or "logs" in relative.split("/")[:-1]:
        return "log"
    return "result"


def _stable_digest(path, info):
    """The SHA-256 of a file, or None when it changed while it was read."""
    value = digest(path)
    after = os.lstat(path)
    return value if mark(after) == mark(info) else None


def collect(r, job):
    """Collection of a finished managed job (run in its own process)."""
    _row(r, job)
    jobdir, archive = _job_archive(r, job)
    make_dir(archive)
    with Lock(os.path.join(archive, "collector.lock")) as lock:
        if not lock.held:
            return None
        row = _row(r, job)
        if row["state"] not in TERMINAL:
            return None
        manifest, manifest_path = _job_manifest(r, job, row)
        if manifest.get("archiveState") == "complete":
            return manifest
        if not manifest.get("steps"):
            manifest.setdefault("gaps", []).append(GAP_NO_STEPS)
        manifest["state"] = row["state"]
        return _collecting(manifest, manifest_path, lambda: _collect_job(jobdir, archive, manifest, manifest_path))


def _collect_job(jobdir, archive, manifest, manifest_path):
    for name in sorted(os.listdir(jobdir)):
        path = os.path.join(jobdir, name)
        if re.match(r"^log.*\.txt$", name) and os.path.isfile(path) and not os.path.islink(path):
            copy_text(path, os.path.join(archive, "logs", name))
    for name in ("scheduler.json", "task.json", "task-intent.json", "resume.json"):
        path = os.path.join(jobdir, name)
        if os.path.isfile(path) and not os.path.islink(path):
            copy_text(path, os.path.join(archive, "records", name))
    cache = os.path.join(jobdir, "runtime-cache")
    for path, _ in files_under(cache):
        if is_source_or_config(path):
            copy_text(path, os.path.join(archive, "executed-scripts", os.path.relpath(path, cache)))
    output = os.path.join(jobdir, "output")
    if "candidates" not in manifest:
        manifest["candidates"] = {os.path.relpath(path, jobdir): mark(info) for path, info in files_under(output)}
        save(manifest_path, manifest)
    candidates = manifest["candidates"]
    previous = {entry["path"]: entry for entry in manifest.get("files", [])}
    files = {}
    gaps = manifest.setdefault("gaps", [])

    def linked(path):
        gaps.append("结果链接需要单独核对 " + os.path.relpath(path, jobdir))

    walked = list(files_under(output, linked)) + list(files_under(archive, linked))
    for path, info in sorted(walked):
        relative = os.path.relpath(path, jobdir)
        if relative in ("archive/manifest.json", "archive/collector.lock", "archive/collector.log"):
            continue
        if relative.startswith("output/"):
            if relative not in candidates:
                continue
            if mark(info) != candidates[relative]:
                gaps.append("归档后结果已变化 " + relative)
                if relative in previous:
                    files[relative] = previous[relative]
                continue
        value = _stable_digest(path, info)
        if value is None:
            gaps.append("归档时文件仍在变化 " + relative)
            continue
        files[relative] = {"path": relative, "size": info.st_size, "sha256": value,
                           "category": _runner_category(relative)}
    steps = os.path.join(archive, "steps")
    for attempt in sorted(os.listdir(steps)) if os.path.isdir(steps) and not os.path.islink(steps) else []:
        inputs_path = os.path.join(steps, attempt, "inputs.json")
        if not os.path.isfile(inputs_path):
            continue
        inputs = load(inputs_path)
        for entry in inputs:
            try:
                info = os.lstat(entry["path"])
                same = stat.S_ISREG(info.st_mode) and [info.st_size, info.st_mtime_ns] == [entry["size"],
                                                                                          entry["modified"]]
            except OSError:
                same = False
            if not same:
                gaps.append("输入文件已变化 " + entry["path"])
            elif "sha256" not in entry:
                entry["sha256"] = digest(entry["path"])
        save(inputs_path, inputs)
        relative = os.path.relpath(inputs_path, jobdir)
        info = os.lstat(inputs_path)
        files[relative] = {"path": relative, "size": info.st_size, "sha256": digest(inputs_path),
                           "category": _runner_category(relative)}
    readme = os.path.join(archive, "README.md")
    write_whole(readme, RUNNER_README.encode("utf-8"))
    files["archive/README.md"] = {"path": "archive/README.md", "size": os.lstat(readme).st_size,
                                  "sha256": digest(readme), "category": "config"}
    manifest["files"] = [files[path] for path in sorted(files)]


def enqueue(r, job):
    """Starts a detached collector of the job (the runner with --archive)."""
    jobdir, archive = _job_archive(r, job)
    make_dir(archive)
    _detach([sys.executable, r.program, "--archive", job], os.path.join(archive, "collector.log"), jobdir)


def notify(r, job, state):
    if state not in TERMINAL:
        return
    try:
        enqueue(r, job)
    except Exception:
        try:
            row = _row(r, job)
            manifest, path = _job_manifest(r, job, row)
            manifest["archiveState"] = "failed"
            manifest["archiveError"] = "归档进程启动失败，请在分析结果中重试归档"
            manifest["updatedAt"] = now()
            save(path, manifest)
        except Exception:
            pass


def _list_jobs(r, body):
    items = []
    rows = r.database().execute("SELECT * FROM jobs ORDER BY created DESC").fetchall()
    for row in rows:
        try:
            owner(r, row["id"])
        except ArchiveError:
            continue
        try:
            manifest, _ = _job_manifest(r, row["id"], row)
        except (OSError, ValueError, ArchiveError):
            manifest = _from_row(row)
            manifest["archiveState"] = "failed"
            manifest["gaps"] = ["归档记录暂不可读"]
        context = manifest.get("context") if isinstance(manifest.get("context"), dict) else {}
        if any(key in body and context.get(key) != body[key] for key in ("projectId", "sessionId")):
            continue
        items.append({key: manifest.get(key) for key in ("id", "title", "state", "archiveState", "createdAt",
                                                         "updatedAt", "origin", "gaps", "context")})
    return {"ok": True, "items": items}


def dispatch(r, body):
    """Requests of the workflow runner about its managed jobs' archives."""
    if not isinstance(body, dict) or any(key not in DISPATCH_KEYS for key in body):
        fail("归档参数无效")
    action = body.get("action", "list")
    if action == "list":
        return _list_jobs(r, body)
    job = r.identifier(body.get("id"))
    row = owner(r, job)
    manifest, manifest_path = _job_manifest(r, job, row)
    context = manifest.get("context") if isinstance(manifest.get("context"), dict) else {}
    if any(key in body and context.get(key) != body[key] for key in ("projectId", "sessionId")):
        fail("成果不属于当前项目或对话")
    jobdir, _ = _job_archive(r, job)
    if action in ("files", "read"):
        return browse_files(jobdir, manifest, body, RunnerView(jobdir, manifest))
    if action == "export":
        return export_files(jobdir, manifest_path, manifest, body.get("paths"),
                            os.path.join(jobdir, "archive-downloads"))
    if action == "retry":
        if row["state"] not in TERMINAL:
            fail("分析仍在运行，请等待结束后归档")
        enqueue(r, job)
        return {"ok": True, "queued": True}
    if action == "detail":
        return detail(manifest, body, jobdir)
    fail("归档操作无效")


def main(argv):
    if len(argv) != 3 or argv[1] not in ("prepare", "collect", "retry"):
        sys.stderr.write("usage: archive.py prepare|collect|retry FOLDER\n")
        return 2
    if argv[1] == "prepare":
        # Run by the runner, in the run's own environment.
        direct_prepare(argv[2], {name: clean(os.environ[name]) for name in DIRECT_VARIABLES if name in os.environ})
    else:
        direct_collect(argv[2], retry=argv[1] == "retry")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
