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
# <SHA-256 of the rest>", then the code in marshal's form. It is written whole
# (a private temporary file renamed over it) and used only when it is a
# regular file of this account's own that no one else may change and its
# first line is that of this runner, this Python and the bytes after it;
# anything else is compiled afresh and written over.
import base64
import hashlib
import importlib.util
import json
import marshal
import os
import platform
import sqlite3
import stat
import sys
import types

INVALID_PATH = "Invalid runner path"
CHANGED = "执行组件校验失败，请重新配置服务器"
# Names the owner hash of a prepare receipt and its version; the remote task
# lookup proves an agent call's environment task with the same text.
ORIGIN_LABEL = "zelqa-prepare-origin-v2"
CODE_LABEL = b"zelqa-runner-code"


def server_key():
    try:
        with open("/etc/machine-id", encoding="utf-8") as handle:
            machine = handle.read().strip()
    except OSError:
        machine = ""
    return hashlib.sha256((machine + ":" + platform.node()).encode("utf-8")).hexdigest()[:16]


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


def code_header(payload):
    """The first line of the compiled code of this runner for this Python, `payload` being the code after it."""
    fields = (RUNNER_SHA256, importlib.util.MAGIC_NUMBER.hex(), hashlib.sha256(payload).hexdigest())
    return b" ".join([CODE_LABEL] + [field.encode("ascii") for field in fields]) + b"\n"


def kept_code(cache):
    """The compiled code kept at `cache`: (the runner's code, its modules' code by file name, mode and source
    digest), or None when there is none to trust."""
    try:
        fd = os.open(cache, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return None
    with os.fdopen(fd, "rb") as handle:
        found = os.fstat(handle.fileno())
        if not stat.S_ISREG(found.st_mode) or found.st_uid != os.geteuid() or found.st_mode & 0o022:
            return None
        try:
            data = handle.read()
        except OSError:
            return None
    head, newline, payload = data.partition(b"\n")
    if head + newline != code_header(payload):
        return None
    try:
        code, modules = marshal.loads(payload)
    except (EOFError, TypeError, ValueError):
        return None
    if not isinstance(code, types.CodeType) or not isinstance(modules, dict) or \
            not all(isinstance(one, types.CodeType) for one in modules.values()):
        return None
    return code, modules


def discard(path):
    try:
        os.unlink(path)
    except OSError:
        pass


def sweep_temporaries(folder):
    """Removes the temporary files of writers of compiled code that ended before renaming them."""
    for name in os.listdir(folder):
        writer = name.rpartition(".tmp-")[2]
        if name.startswith("compiled-") and ".tmp-" in name and writer.isdigit():
            try:
                os.kill(int(writer), 0)
            except ProcessLookupError:
                discard(os.path.join(folder, name))
            except OSError:
                pass


def keep_code(cache, code, modules):
    """Writes the compiled code whole to `cache`; when it cannot, the next request compiles again."""
    payload = marshal.dumps((code, modules))
    temporary = cache + ".tmp-" + str(os.getpid())
    try:
        sweep_temporaries(os.path.dirname(cache))
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, stat.S_IRUSR | stat.S_IWUSR)
    except OSError:
        return
    try:
        with os.fdopen(fd, "wb") as handle:
            handle.write(code_header(payload) + payload)
            handle.flush()
            os.fsync(handle.fileno())
        os.rename(temporary, cache)
    except OSError:
        discard(temporary)
    except BaseException:
        discard(temporary)
        raise


def load_runner(path, text):
    """Runs the runner's text `text` read from `path` as runpy.run_path would, with the code compiled from it
    and from its modules' texts before when that is kept beside it: the runner's globals."""
    tag = sys.implementation.cache_tag
    cache = os.path.join(os.path.dirname(path), "compiled-%s-%s" % (RUNNER_SHA256, tag)) if tag else None
    kept = kept_code(cache) if cache else None
    code, modules = kept or (compile(text, path, "exec"), {})

    def compile_once(source, filename, mode):
        # The runner's text compiles each of its modules' texts by this name.
        if not isinstance(source, bytes):
            return compile(source, filename, mode)
        key = (filename, mode, hashlib.sha256(source).hexdigest())
        if key not in modules:
            modules[key] = compile(source, filename, mode)
        return modules[key]

    runner = {"__name__": "kavrel_runner", "__file__": path, "compile": compile_once}
    exec(code, runner)
    del runner["compile"]
    if cache and kept is None:
        keep_code(cache, code, modules)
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
with open(path, "rb") as handle:
    text = handle.read()
    if hashlib.sha256(text).hexdigest() != RUNNER_SHA256:
        # The text whole on a line of its own, then the marker.
        sys.stderr.write(CHANGED)
        sys.stderr.write("\nZELQA_RUNNER_MISSING\n")
        sys.exit(78)
runner = load_runner(path, text)
if ORIGIN:
    prepare_origin(json.loads(base64.b64decode(ORIGIN).decode("utf-8")))
try:
    answer = {"result": runner["dispatch"](json.loads(base64.b64decode(REQUEST).decode("utf-8")))}
except Exception as error:
    answer = {"error": str(error)}
sys.stdout.write(json.dumps(answer, ensure_ascii=False, separators=(",", ":")) + "\n")
