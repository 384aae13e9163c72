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
# <identity> <size of the table> <SHA-256 of the table>", then the table (in
# marshal's form: for each piece by name, its offset after the table, its
# size and its SHA-256), then the pieces, each code in marshal's form: the
# runner's own code without the module texts it carries, and the code of each
# module and of what runs after a module's body. A request reads and checks
# only the pieces it runs: most of the file is modules a status never runs.
# It is written whole (a private temporary file renamed over it) and used only
# in a runner root closed to other accounts, when it is a regular file of
# this account's own that no one else may change and its first line is that
# of this runner, this Python and the table after it; anything else is
# compiled afresh and written over (in another root, kept nowhere). A piece
# found not whole once its runner has started ends that request and removes
# the file.
#
# The identity is that of the runner file whose bytes were found to be the
# digest's (device, inode, size, modification and change times in ns), or "-".
# While the runner file still has it, the request runs the kept code without
# reading and hashing the runner: a change of the file's bytes moves its change
# time, which no one can set back. It is recorded only when the file's change
# time is older than the temporary file made before the runner was read, so a
# change within the same tick of the file system's clock cannot go unseen.
import base64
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
DAMAGED = "执行组件的编译缓存已损坏并已清除，请重试"
# The kept code's names: the runner's own code, and what the loader runs after a module's body.
MAIN = ""
ATTACHED = ":attached"
# Far longer than any first line of kept code.
HEAD_MOST = 512


_sha256 = None


def sha256_hex(data):
    """The SHA-256 of `data` in hex, from the module built into this Python where it has one: loading OpenSSL for
    hashlib costs a request more than hashing the pieces of kept code it runs."""
    global _sha256
    if _sha256 is None:
        try:
            from _sha2 import sha256 as _sha256
        except ImportError:
            try:
                from _sha256 import sha256 as _sha256
            except ImportError:
                from hashlib import sha256 as _sha256
    return _sha256(data).hexdigest()


def server_key():
    try:
        with open("/etc/machine-id", encoding="utf-8") as handle:
            machine = handle.read().strip()
    except OSError:
        machine = ""
    return sha256_hex((machine + ":" + os.uname().nodename).encode("utf-8"))[:16]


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
        return sha256_hex(text.encode("utf-8"))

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


def open_kept(path):
    """The kept file `path` opened for reading, or None when it is missing or not to be trusted."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return None
    handle = os.fdopen(fd, "rb")
    found = os.fstat(handle.fileno())
    if not stat.S_ISREG(found.st_mode) or found.st_uid != os.geteuid() or found.st_mode & 0o022:
        handle.close()
        return None
    return handle


def kept_bytes(path):
    """The bytes of the kept file `path`, or None when it is missing or not to be trusted."""
    handle = open_kept(path)
    if handle is None:
        return None
    with handle:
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


def code_header(identity, index):
    """The first line of the compiled code of this runner for this Python, vouching for the runner file of
    `identity`, `index` being the table of the code after it."""
    fields = (RUNNER_SHA256, magic_number().hex(), identity, str(len(index)), sha256_hex(index))
    return b" ".join([CODE_LABEL] + [field.encode("ascii") for field in fields]) + b"\n"


def kept_form(blobs, identity):
    """The bytes of the kept file for `blobs` (name: code in marshal's form), vouching for the runner file of
    `identity`."""
    index, offset = {}, 0
    for name, blob in blobs.items():
        index[name] = (offset, len(blob), sha256_hex(blob))
        offset += len(blob)
    table = marshal.dumps(index)
    return b"".join([code_header(identity, table), table] + list(blobs.values()))


class Kept:
    """Compiled code kept at a path, whose first line and table were found to be this runner's and this
    Python's: each piece is read, and checked against its digest, only when it is asked for."""

    def __init__(self, cache, handle, identity, start, index):
        self.cache, self.handle, self.identity, self.start, self.index = cache, handle, identity, start, index

    def blob(self, name):
        """The code of `name` in marshal's form as the table gives it, or None."""
        offset, length, digest = self.index[name]
        try:
            blob = os.pread(self.handle.fileno(), length, self.start + offset)
        except OSError:
            return None
        return blob if len(blob) == length and sha256_hex(blob) == digest else None

    def code(self, name):
        """The code of `name`, or None when there is none or it is not whole."""
        blob = self.blob(name) if name in self.index else None
        try:
            code = marshal.loads(blob) if blob is not None else None
        except (EOFError, TypeError, ValueError):
            return None
        return code if isinstance(code, types.CodeType) else None

    def blobs(self):
        """Every piece in marshal's form by name, or None when one is not whole."""
        found = {name: self.blob(name) for name in self.index}
        return None if None in found.values() else found

    def module(self, name):
        """The code of the runner's module `name`. The runner kept here carries none of its modules' texts, so
        a piece that is missing or not whole ends the request, and the file goes: the next one compiles
        afresh."""
        code = self.code(name)
        if code is None:
            self.handle.close()
            discard(self.cache)
            raise RuntimeError(DAMAGED)
        return code


def kept_code(cache):
    """The compiled code kept at `cache` when its first line and table are this runner's and this Python's, or
    None when there is none to trust."""
    handle = open_kept(cache)
    if handle is None:
        return None
    try:
        head = handle.readline(HEAD_MOST)
        fields = head[:-1].split(b" ")
        if head.endswith(b"\n") and len(fields) == 6 and fields[4].isdigit():
            identity, size = fields[3].decode("ascii", "replace"), int(fields[4])
            table = handle.read(size)
            if len(table) == size and head == code_header(identity, table):
                index = marshal.loads(table)
                if isinstance(index, dict) and MAIN in index and all(
                        isinstance(name, str) and type(entry) is tuple and len(entry) == 3
                        and all(type(number) is int and number >= 0 for number in entry[:2])
                        and isinstance(entry[2], str) for name, entry in index.items()):
                    return Kept(cache, handle, identity, len(head) + size, index)
    except (OSError, EOFError, TypeError, ValueError):
        pass
    handle.close()
    return None


def without_texts(code, texts):
    """The runner's code `code` with the module texts it registers, `texts`, left out: they are kept compiled."""
    carried = {id(text) for text in texts}
    return code.replace(co_consts=tuple("" if type(const) is str and id(const) in carried else const
                                        for const in code.co_consts))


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

    def write(self, identity, blobs):
        """Writes the code whole to the cache; when it cannot, the next request compiles again."""
        if self.temporary:
            temporary, self.temporary = self.temporary, None
            write_kept(self.cache, temporary, kept_form(blobs, identity))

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
    # OpenSSL hashes the whole runner faster than the built-in module; this road compiles it anyway.
    import hashlib

    if hashlib.sha256(text).hexdigest() != RUNNER_SHA256:
        # The text whole on a line of its own, then the marker.
        sys.stderr.write(CHANGED)
        sys.stderr.write("\nZELQA_RUNNER_MISSING\n")
        sys.exit(78)
    return text, (after if identity_of(before) == identity_of(after) else None)


def private_folder(path):
    """Whether the folder `path` is this account's own and closed to everyone else: in any other, another
    account could move kept files around or read them, so code is neither kept nor read there."""
    try:
        found = os.lstat(path)
    except OSError:
        return False
    return stat.S_ISDIR(found.st_mode) and found.st_uid == os.geteuid() and not found.st_mode & 0o077


def load_runner(path, found):
    """Runs the runner at `path` (of status `found`) as runpy.run_path would, from the code compiled before and
    kept beside it when there is some to trust, else from its text once checked against its digest: the
    runner's globals."""
    tag, folder = sys.implementation.cache_tag, os.path.dirname(path)
    cache = os.path.join(folder, "compiled-%s-%s" % (RUNNER_SHA256, tag)) if tag and private_folder(folder) else None
    kept = kept_code(cache) if cache else None
    code = kept.code(MAIN) if kept is not None and kept.identity == identity_of(found) else None
    writer, blobs = None, None
    if code is None:
        writer = Writer(cache) if cache else None
        try:
            text, read = read_runner(path)
        except BaseException:
            if writer:
                writer.close()
            raise
        identity = identity_of(read) if read is not None and writer and writer.vouches(read) else NO_IDENTITY
        if kept is not None and identity == NO_IDENTITY:
            # Kept code of this runner, and nothing new to record.
            code = kept.code(MAIN)
        elif kept is not None:
            # The same code, vouching for the runner file's new identity.
            blobs = kept.blobs()
            code = kept.code(MAIN) if blobs is not None else None
        if code is not None and not blobs:
            writer.close()
            writer = None
        elif code is None:
            kept = None
            code = compile(text, path, "exec")

    compiled = {}

    def module_code(name, text):
        # The runner's loader asks for each module's code by its name; the runner's digest vouches for the
        # text of every module it carries.
        if kept is not None:
            return kept.module(name)
        if name not in compiled:
            compiled[name] = compile(base64.b64decode(text), "<%s>" % name, "exec")
        return compiled[name]

    runner = {"__name__": "kavrel_runner", "__file__": path, "_zelqa_code": module_code}
    exec(code, runner)
    if writer:
        try:
            if blobs is None:
                texts = dict(runner.get("_zelqa_texts", {}))
                for name, text in runner.get("_zelqa_attached", {}).items():
                    if isinstance(text, str):
                        texts[name + ATTACHED] = text
                blobs = {MAIN: marshal.dumps(without_texts(code, texts.values()))}
                for name, text in texts.items():
                    blobs[name] = marshal.dumps(module_code(name, text))
            writer.write(identity, blobs)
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
