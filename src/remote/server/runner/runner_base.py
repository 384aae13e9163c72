"""The runner's lowest pieces: its failure, whole writes, the account's home and this machine's key."""
# A module of the workflow runner (Python 3.9, standard library only). It
# imports none of the runner's modules, so that every other module may import
# it; what the runner derives its root from lives here once.
import json
import os


class RunnerError(RuntimeError):
    """A failure whose text is the request's answer."""


def fail(text):
    raise RunnerError(text)


_sha256 = None


def sha256_hex(data):
    """The SHA-256 of the short bytes `data` in hex, from the module built into this Python where it has one:
    loading OpenSSL for hashlib costs a short request more than hashing a few bytes (hashlib stays for files)."""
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


def json_text(value):
    """The compact, key-sorted JSON the runner stores and compares."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


# Identity -----------------------------------------------------------------------

def home():
    """The account's home with its own path resolved: the way to it (a /home that is a link, as on many
    clusters) is the system's, and below it every link is refused."""
    return os.path.realpath(os.path.expanduser("~"))


def machine_key():
    """The first 16 hex digits of the SHA-256 of this machine's id and host name."""
    try:
        with open("/etc/machine-id", encoding="utf-8", errors="replace") as handle:
            machine = handle.read().strip()
    except OSError:
        machine = ""
    # The host name is platform.node()'s, read where that reads it: importing platform costs a request more.
    return sha256_hex((machine + ":" + os.uname().nodename).encode("utf-8"))[:16]


def random_id():
    """A random identifier in the form of str(uuid.uuid4()): the uuid module costs every request its import."""
    value = bytearray(os.urandom(16))
    value[6] = value[6] & 0x0F | 0x40
    value[8] = value[8] & 0x3F | 0x80
    text = value.hex()
    return "-".join((text[:8], text[8:12], text[12:16], text[16:20], text[20:]))


def app_folder():
    return os.path.join(home(), "zelqa")


def legacy_root(key):
    """Where an earlier release kept the runner root of machine `key`."""
    return os.path.join(home(), ".local", "share", "kavrel-personal", key)


def servers_root(key):
    """The runner root of machine `key` in the app folder."""
    return os.path.join(app_folder(), ".servers", key)


# Files --------------------------------------------------------------------------

def write_all(fd, data):
    """Writes every byte of `data`: a write may take fewer than it was given."""
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def sync_folder(folder):
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def discard(path):
    try:
        os.unlink(path)
    except OSError:
        pass


def write_whole(path, data, mode=0o600):
    """Replaces `path` whole: an exclusive temporary sibling flushed to disk, renamed over it, the folder synced."""
    folder, name = os.path.split(path)
    temporary = os.path.join(folder, ".%s.%s.tmp" % (name, os.urandom(8).hex()))
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, mode)
    try:
        try:
            write_all(fd, data)
            os.fsync(fd)
        finally:
            os.close(fd)
        os.rename(temporary, path)
    except BaseException:
        discard(temporary)
        raise
    sync_folder(folder)
