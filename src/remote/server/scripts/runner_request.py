# One request to the workflow runner, run by the account's Python after the
# assignments of RUNNER_SHA256 (the build's digest), REQUEST (the request as
# base64 of its JSON) and ORIGIN (base64 of the prepare origin's JSON list, or
# empty). It loads the installed runner only when its bytes match the digest,
# and prints one line: {"result": ...} or {"error": ...}. A missing runner, or
# one whose bytes are not those its name gives, is reported by the marker
# ZELQA_RUNNER_MISSING and status 78, which the desktop answers by installing
# it: a damaged file would otherwise fail every request for good.
#
# Compiling the runner costs more than most requests, so its compiled code is
# kept beside it, one file per runner and Python, "compiled-<digest>-<tag>":
# a first line "zelqa-runner-code <digest> <Python's bytecode magic>
# <identity> <SHA-256 of the rest>", then in marshal's form the runner's code
# and, by module name, each of its modules' code in marshal's form, so that a
# request unpacks only the modules its action runs. It is written whole (a
# private temporary file renamed over it) and used only when it is a regular
# file of this account's own that no one else may change and its first line is
# that of this runner, this Python and the bytes after it; anything else is
# compiled afresh and written over.
#
# The identity is that of the runner file whose bytes were found to be the
# digest's (device, inode, size, modification and change times in ns), or "-".
# While the runner file still has it, the request runs the kept code without
# reading and hashing the runner: a change of the file's bytes moves its change
# time, which no one can set back. It is recorded only when the file's change
# time is older than the temporary file made before the runner was read, so a
# change within the same tick of the file system's clock cannot go unseen.
import base64
import hashlib
import json
import marshal
import os
import stat
import sys
import types

INVALID_PATH = "Invalid runner path"
CHANGED = "执行组件校验失败，请重新配置服务器"
# Names the owner hash of a prepare receipt and its version; the remote task
# lookup proves an agent call's environment task with the same text.
ORIGIN_LABEL = "zelqa-prepare-origin-v2"
CODE_LABEL = b"zelqa-runner-code"
NO_IDENTITY = "-"


def server_key():
    try:
        with open("/etc/machine-id", encoding="utf-8") as handle:
            machine = handle.read().strip()
    except OSError:
        machine = ""
    return hashlib.sha256((machine + ":" + os.uname().nodename).encode("utf-8")).hexdigest()[:16]


def runner_root():
    # The way to the home (a /home that is a link to network storage, as on
    # many clusters) is the system's; below it every link is refused.
    home, key = os.path.realpath(os.path.expanduser("~")), server_key()
    legacy = os.path.join(home, ".local", "share", "kavrel-personal", key)
    if os.path.isfile(os.path.join(legacy, "state.sqlite")):
        return legacy
    return os.path.join(home, "zelqa", ".servers", key)


def refuse_links(path):
    current = os.sep
    for part in os.path.normpath(path).split(os.sep):
        if part:
            current = os.path.join(current, part)
            if os.path.islink(current):
                raise RuntimeError(INVALID_PATH)


def prepare_origin(origin):
    """Records, for every environment task this request creates, which agent call it was."""
    import sqlite3

    account, project, session, request_id, call_id, args_hash = origin
    store = sys.modules["environment_store"]
    ensure_tables = store.ensure_tables

    def owner(scope, task):
        text = json.dumps([ORIGIN_LABEL, scope, account, project, session, task, request_id, call_id, args_hash],
                          separators=(",", ":"), ensure_ascii=False)
        return hashlib.sha256(text.encode("utf-8")).hexdigest()

    def with_receipts(connection):
        ensure_tables(connection)
        try:
            connection.execute("CREATE TABLE IF NOT EXISTS zelqa_prepare_origins "
                               "(task_id TEXT PRIMARY KEY, owner TEXT NOT NULL)")
            connection.create_function("zelqa_prepare_owner", 2, owner)
            # The task's scope is on its control row, written in the same transaction as the task.
            connection.execute("CREATE TEMP TRIGGER IF NOT EXISTS zelqa_prepare_created AFTER INSERT ON "
                               "main.environment_task_control BEGIN INSERT OR IGNORE INTO zelqa_prepare_origins "
                               "(task_id, owner) VALUES (NEW.task_id, zelqa_prepare_owner(NEW.scope, NEW.task_id)); "
                               "END")
        except sqlite3.Error:
            pass

    store.ensure_tables = with_receipts


# The rules of kept compiled code, copied from kept_code.py by generate_kept_code.py: edit that file.
def magic_number():
    """The bytecode magic of this Python, from the import system it starts with."""
    try:
        import _frozen_importlib_external as external
    except ImportError:
        import importlib.util as external
    return external.MAGIC_NUMBER


def kept_bytes(path):
    """The bytes of the kept file `path`, or None when it is missing or not to be trusted."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return None
    with os.fdopen(fd, "rb") as handle:
        found = os.fstat(handle.fileno())
        if not stat.S_ISREG(found.st_mode) or found.st_uid != os.geteuid() or found.st_mode & 0o022:
            return None
        try:
            return handle.read()
        except OSError:
            return None


def discard(path):
    try:
        os.unlink(path)
    except OSError:
        pass


def sweep_temporaries(path):
    """Removes the temporary files of writers of the kept file `path` that ended before renaming them."""
    folder, name = os.path.split(path)
    for found in os.listdir(folder):
        writer = found[len(name) + 5:]
        if found.startswith(name + ".tmp-") and writer.isdigit():
            try:
                os.kill(int(writer), 0)
            except ProcessLookupError:
                discard(os.path.join(folder, found))
            except OSError:
                pass


def open_temporary(path):
    """A private temporary file for the next writing of the kept file `path`: (its name, its descriptor), or
    None when there can be none."""
    temporary = "%s.tmp-%d" % (path, os.getpid())
    try:
        sweep_temporaries(path)
        return temporary, os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    except OSError:
        return None


def write_kept(path, temporary, data):
    """Writes `data` whole to the temporary file `temporary` (its name and descriptor) and renames it over the
    kept file `path`; when it cannot, the next run compiles again."""
    name, fd = temporary
    try:
        with os.fdopen(fd, "wb") as handle:
            handle.write(data)
            handle.flush()
            os.fsync(handle.fileno())
        os.rename(name, path)
    except BaseException as error:
        discard(name)
        if not isinstance(error, OSError):
            raise


def abandon(temporary):
    """Removes the temporary file `temporary` (its name and descriptor) unwritten."""
    name, fd = temporary
    os.close(fd)
    discard(name)
# The end of the rules of kept compiled code.


def identity_of(found):
    """The identity of the file of status `found`, as the first line of compiled code records it."""
    return "%d-%d-%d-%d-%d" % (found.st_dev, found.st_ino, found.st_size, found.st_mtime_ns, found.st_ctime_ns)


def code_header(identity, payload):
    """The first line of the compiled code of this runner for this Python, vouching for the runner file of
    `identity`, `payload` being the code after it."""
    fields = (RUNNER_SHA256, magic_number().hex(), identity, hashlib.sha256(payload).hexdigest())
    return b" ".join([CODE_LABEL] + [field.encode("ascii") for field in fields]) + b"\n"


def kept_code(cache):
    """The compiled code kept at `cache`: (the identity it vouches for, the runner's code, its modules' code in
    marshal's form by name), or None when there is none to trust."""
    data = kept_bytes(cache)
    if data is None:
        return None
    # The code is read in place: the file is large, and a copy of it costs more than its digest.
    end = data.find(b"\n")
    head, payload = data[:end], memoryview(data)[end + 1:]
    fields = head.split(b" ")
    if end < 0 or len(fields) != 5:
        return None
    identity = fields[3].decode("ascii", "replace")
    if head + b"\n" != code_header(identity, payload):
        return None
    try:
        code, modules = marshal.loads(payload)
    except (EOFError, TypeError, ValueError):
        return None
    if not isinstance(code, types.CodeType) or not isinstance(modules, dict) or \
            not all(isinstance(name, str) and isinstance(one, bytes) for name, one in modules.items()):
        return None
    return identity, code, modules


class Writer:
    """The private temporary file the compiled code is written to before it is renamed over `cache`; made
    before the runner is read, its own time is the file system's clock at that moment."""

    def __init__(self, cache):
        self.cache, self.temporary, self.started = cache, open_temporary(cache), None
        if self.temporary:
            try:
                self.started = os.fstat(self.temporary[1]).st_mtime_ns
            except OSError:
                self.close()

    def vouches(self, found):
        """Whether the runner file of status `found`, read after this file was made, may be known again by
        its identity: it was last changed in an earlier tick of the file system's clock."""
        return self.started is not None and found.st_ctime_ns < self.started

    def write(self, identity, code, modules):
        """Writes the code whole to the cache; when it cannot, the next request compiles again."""
        if self.temporary:
            payload = marshal.dumps((code, modules))
            temporary, self.temporary = self.temporary, None
            write_kept(self.cache, temporary, code_header(identity, payload) + payload)

    def close(self):
        if self.temporary:
            temporary, self.temporary = self.temporary, None
            abandon(temporary)


def read_runner(path):
    """The runner's bytes when they are those its digest names, and the status of the file read; otherwise the
    request ends with the marker of a missing runner."""
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    with os.fdopen(fd, "rb") as handle:
        before = os.fstat(handle.fileno())
        text = handle.read()
        after = os.fstat(handle.fileno())
    if hashlib.sha256(text).hexdigest() != RUNNER_SHA256:
        # The text whole on a line of its own, then the marker.
        sys.stderr.write(CHANGED)
        sys.stderr.write("\nZELQA_RUNNER_MISSING\n")
        sys.exit(78)
    return text, (after if identity_of(before) == identity_of(after) else None)


def load_runner(path, found):
    """Runs the runner at `path` (of status `found`) as runpy.run_path would, from the code compiled before and
    kept beside it when there is some to trust, else from its text once checked against its digest: the
    runner's globals."""
    tag = sys.implementation.cache_tag
    cache = os.path.join(os.path.dirname(path), "compiled-%s-%s" % (RUNNER_SHA256, tag)) if tag else None
    kept = kept_code(cache) if cache else None
    identity = identity_of(found)
    writer = None
    if kept is not None and kept[0] == identity:
        code, modules = kept[1], kept[2]
    else:
        writer = Writer(cache) if cache else None
        try:
            text, read = read_runner(path)
        except BaseException:
            if writer:
                writer.close()
            raise
        identity = identity_of(read) if read is not None and writer and writer.vouches(read) else NO_IDENTITY
        code, modules = (kept[1], kept[2]) if kept else (compile(text, path, "exec"), {})
        if kept and identity == NO_IDENTITY:
            # The kept code is good, and there is nothing new to record.
            writer.close()
            writer = None

    def compiled(name, text):
        # The runner's digest vouches for the text of every module it carries.
        if name not in modules:
            modules[name] = marshal.dumps(compile(base64.b64decode(text), "<%s>" % name, "exec"))
        return modules[name]

    def module_code(name, text):
        # The runner's loader asks for each module's code by its name.
        return marshal.loads(compiled(name, text))

    runner = {"__name__": "kavrel_runner", "__file__": path, "_zelqa_code": module_code}
    exec(code, runner)
    if writer:
        try:
            for name, text in runner.get("_zelqa_texts", {}).items():
                compiled(name, text)
            writer.write(identity, code, modules)
        finally:
            writer.close()
    return runner


path = os.path.join(runner_root(), "runner-" + RUNNER_SHA256 + ".py")
refuse_links(path)
try:
    found = os.lstat(path)
except OSError:
    found = None
if found is None or not stat.S_ISREG(found.st_mode):
    sys.stderr.write("ZELQA_RUNNER_MISSING\n")
    sys.exit(78)
runner = load_runner(path, found)
if ORIGIN:
    prepare_origin(json.loads(base64.b64decode(ORIGIN).decode("utf-8")))
try:
    answer = {"result": runner["dispatch"](json.loads(base64.b64decode(REQUEST).decode("utf-8")))}
except Exception as error:
    answer = {"error": str(error)}
sys.stdout.write(json.dumps(answer, ensure_ascii=False, separators=(",", ":")) + "\n")
