"""Paths held by descriptors, the workspace and its filing folders, and the records of pending requests."""
# A module of the workflow runner (Python 3.9, standard library only). Paths
# from requests are walked from "/" one component at a time, each folder held
# open and no link followed, and every change is made relative to the held
# parent: a link swapped in after the check cannot lead the change elsewhere.
import errno
import json
import os
import re
import sqlite3
import stat

import workspace_context
from runner_base import sha256_hex, write_all

LINKED_WORKSPACE = "工作文件夹不能是链接"
LINKED_FOLDER = "工作子目录不能是链接"
FOREIGN = "工作文件夹不属于当前 SSH 账号"
FOLDERS = ("configs", "references", "files", "results", "projects", ".trash")
FILING_FOLDERS = ("configs", "references", "files", "tasks")
BAD_BODY = "文件操作参数不正确"
LINKED_PATH = "路径经过链接，未执行操作"
MISSING = "路径不存在"
UNREADABLE = "当前 SSH 账号没有读取此路径的权限"
NOT_RELATIVE = "写入和删除只能使用工作文件夹内的相对路径"
OCCUPIED = "目标位置已有文件，不能覆盖"
# The text of uuid.UUID(text) for exactly these; matched here, as the uuid module costs every request its import.
CANONICAL_UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\Z")
SPECIAL_FILE = "特殊文件不能复制，未执行操作"
LINK_MET = "路径经过链接或链接循环，未完成操作"
MOVED_MEANWHILE = "路径在操作期间被移动、删除或替换，未完成操作；请刷新后重试"
NOT_PERMITTED = "当前 SSH 账号没有此路径的权限，未完成操作"
NO_ROOM = "服务器磁盘空间或配额不足，未完成操作"
READ_ONLY_DISK = "文件系统只读，未完成操作"
SYSTEM_FAILURE = "服务器文件操作未完成（系统错误 %s）"
NOT_FINISHED = "服务器文件操作未完成，请刷新后重试"
# A copy is the account's own file: no set-id or sticky bit, and no one
# else may write to it, whoever owned the original.
KEPT_MODE = 0o777 & ~0o022
PATH_MOST = 4096
CHUNK = 1024 * 1024
FOLDER_FLAGS = os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC


# What the system's error numbers mean to the user of a file operation.
SYSTEM_WORDS = {errno.ELOOP: LINK_MET, errno.ENOENT: MOVED_MEANWHILE, errno.ENOTDIR: MOVED_MEANWHILE,
                errno.EISDIR: MOVED_MEANWHILE, errno.ESTALE: MOVED_MEANWHILE, errno.EXDEV: MOVED_MEANWHILE,
                errno.EACCES: NOT_PERMITTED, errno.EPERM: NOT_PERMITTED, errno.ENOSPC: NO_ROOM,
                errno.EDQUOT: NO_ROOM, errno.EEXIST: OCCUPIED, errno.ENOTEMPTY: OCCUPIED,
                errno.EROFS: READ_ONLY_DISK}


def in_own_words(error):
    """A failure as the runner words it to the user: its own texts unchanged, Python's, SQLite's and the
    system's (a link swapped in, a path removed or a link loop met while the operation ran, a folder it may
    not write) put in the runner's words."""
    system = isinstance(error, (OSError, sqlite3.Error, ValueError, LookupError)) \
        or (type(error).__module__ == "builtins" and type(error) is not RuntimeError)
    if not system:
        return error
    if isinstance(error, OSError):
        text = SYSTEM_WORDS.get(error.errno) or SYSTEM_FAILURE % errno.errorcode.get(error.errno, error.errno)
    else:
        text = NOT_FINISHED
    return RuntimeError(text)


def private_folder(path, linked, foreign=None):
    """Creates `path` with mode 0700 when missing; a link there is refused, and with `foreign` another owner."""
    try:
        os.mkdir(path, 0o700)
    except FileExistsError:
        pass
    info = os.lstat(path)
    if stat.S_ISLNK(info.st_mode):
        raise RuntimeError(linked)
    if not stat.S_ISDIR(info.st_mode):
        raise RuntimeError(foreign or linked)
    if foreign is not None and info.st_uid != os.getuid():
        raise RuntimeError(foreign)
    return info


def prepare(r):
    """The workspace with its folders, private and owned by the account."""
    workspace = r.workspace()
    private_folder(workspace, LINKED_WORKSPACE, FOREIGN)
    for name in FOLDERS:
        private_folder(os.path.join(workspace, name), LINKED_FOLDER)
    return workspace


def filing(r, context):
    """The filing folder of a project and conversation, with its sub-folders and its row."""
    context = workspace_context.normalise(context)
    relative = workspace_context.relative(context)
    path = prepare(r)
    for part in relative.split(os.sep):
        path = os.path.join(path, part)
        private_folder(path, LINKED_FOLDER)
    for name in FILING_FOLDERS:
        private_folder(os.path.join(path, name), LINKED_FOLDER)
    workspace_context.record(r, context, relative)
    return path


# Paths held by descriptors -------------------------------------------------------

def absolute_path(value, error):
    """A request's absolute path: one line of text, no "..", at most 4096 characters; normalised."""
    if not isinstance(value, str) or not value.strip() or len(value) > PATH_MOST \
            or any(c in value for c in "\0\r\n"):
        raise RuntimeError(error)
    value = os.path.expanduser(value)
    if not os.path.isabs(value) or ".." in value.split("/"):
        raise RuntimeError(error)
    return os.path.normpath(value)


def path_parts(path):
    return [part for part in path.split("/") if part not in ("", ".")]


def open_folder(path):
    """A descriptor of the folder `path`, reached from "/" without following any link."""
    fd = os.open("/", FOLDER_FLAGS)
    try:
        for part in path_parts(path):
            try:
                following = os.open(part, FOLDER_FLAGS, dir_fd=fd)
            except OSError as error:
                if error.errno in (errno.ENOTDIR, errno.ELOOP):
                    try:
                        info = os.stat(part, dir_fd=fd, follow_symlinks=False)
                    except OSError:
                        info = None
                    if info is not None and stat.S_ISLNK(info.st_mode):
                        raise RuntimeError(LINKED_PATH)
                if error.errno in (errno.ENOENT, errno.ENOTDIR):
                    raise RuntimeError(MISSING)
                if error.errno == errno.EACCES:
                    raise RuntimeError(UNREADABLE)
                raise
            os.close(fd)
            fd = following
        return fd
    except BaseException:
        os.close(fd)
        raise


def open_parent(path):
    """(descriptor of the parent folder, name) of an absolute normalised path other than "/"."""
    folder, name = os.path.split(path)
    if not name:
        raise RuntimeError(BAD_BODY)
    return open_folder(folder), name


def names(fd):
    """The entries of the held folder `fd`."""
    handle = os.open(".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC, dir_fd=fd)
    try:
        return os.listdir(handle)
    finally:
        os.close(handle)


def lstat_at(fd, name):
    try:
        return os.stat(name, dir_fd=fd, follow_symlinks=False)
    except FileNotFoundError:
        return None


def open_regular(fd, name):
    """A regular file opened for reading without following a link or blocking on a FIFO; else None."""
    try:
        handle = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=fd)
    except OSError as error:
        if error.errno == errno.ELOOP:
            return None
        raise
    if not stat.S_ISREG(os.fstat(handle).st_mode):
        os.close(handle)
        return None
    return handle


def read_all(handle):
    data = bytearray()
    while True:
        chunk = os.read(handle, CHUNK)
        if not chunk:
            return bytes(data)
        data += chunk


def walk(fd, name, relative=""):
    """(relative path, lstat) of `name` below `fd` and everything inside it, links not followed, sorted."""
    info = os.stat(name, dir_fd=fd, follow_symlinks=False)
    yield relative, info
    if stat.S_ISDIR(info.st_mode):
        inner = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=fd)
        try:
            for child in sorted(os.listdir(inner)):
                for item in walk(inner, child, relative + "/" + child if relative else child):
                    yield item
        finally:
            os.close(inner)


def kept_mode(info):
    """The permission bits a copy of the entry `info` gets."""
    return stat.S_IMODE(info.st_mode) & KEPT_MODE


def tree_digest(fd, name):
    """SHA-256 of a tree's shape and contents: names, kinds, the modes a copy keeps, file contents and link
    texts."""
    import hashlib

    digest = hashlib.sha256()

    def visit(folder, entry, relative):
        info = os.stat(entry, dir_fd=folder, follow_symlinks=False)
        digest.update(json.dumps([relative, stat.S_IFMT(info.st_mode), kept_mode(info)]).encode())
        if stat.S_ISREG(info.st_mode):
            handle = open_regular(folder, entry)
            if handle is None:
                raise RuntimeError(SPECIAL_FILE)
            try:
                while True:
                    chunk = os.read(handle, CHUNK)
                    if not chunk:
                        break
                    digest.update(chunk)
            finally:
                os.close(handle)
        elif stat.S_ISLNK(info.st_mode):
            digest.update(os.fsencode(os.readlink(entry, dir_fd=folder)))
        elif stat.S_ISDIR(info.st_mode):
            inner = os.open(entry, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=folder)
            try:
                for child in sorted(os.listdir(inner)):
                    visit(inner, child, relative + "/" + child)
            finally:
                os.close(inner)
        digest.update(b"\0")

    visit(fd, name, ".")
    return digest.hexdigest()


def copy_tree(source_fd, source, target_fd, target):
    """Copies a file, link or folder tree without following links, each entry with the modes a copy keeps;
    the copy is flushed to disk."""
    info = os.stat(source, dir_fd=source_fd, follow_symlinks=False)
    mode = kept_mode(info)
    if stat.S_ISLNK(info.st_mode):
        os.symlink(os.readlink(source, dir_fd=source_fd), target, dir_fd=target_fd)
    elif stat.S_ISREG(info.st_mode):
        handle = open_regular(source_fd, source)
        if handle is None:
            raise RuntimeError(SPECIAL_FILE)
        try:
            out = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600,
                          dir_fd=target_fd)
            try:
                while True:
                    chunk = os.read(handle, CHUNK)
                    if not chunk:
                        break
                    write_all(out, chunk)
                os.fchmod(out, mode)
                os.utime(out, ns=(info.st_atime_ns, info.st_mtime_ns))
                os.fsync(out)
            finally:
                os.close(out)
        finally:
            os.close(handle)
    elif stat.S_ISDIR(info.st_mode):
        os.mkdir(target, 0o700, dir_fd=target_fd)
        inner = os.open(source, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=source_fd)
        made = os.open(target, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=target_fd)
        try:
            for child in sorted(os.listdir(inner)):
                copy_tree(inner, child, made, child)
            os.fchmod(made, mode)
            os.fsync(made)
        finally:
            os.close(inner)
            os.close(made)
    else:
        raise RuntimeError(SPECIAL_FILE)


def remove_tree(fd, name):
    """Removes a file, link or folder tree below the held folder `fd`, following no link."""
    info = lstat_at(fd, name)
    if info is None:
        return
    if not stat.S_ISDIR(info.st_mode):
        os.unlink(name, dir_fd=fd)
        return
    inner = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=fd)
    try:
        for child in os.listdir(inner):
            remove_tree(inner, child)
    finally:
        os.close(inner)
    os.rmdir(name, dir_fd=fd)


def free_bytes(fd):
    info = os.statvfs(fd)
    return info.f_bavail * info.f_frsize


def sync_folder(fd):
    try:
        handle = os.open(".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC, dir_fd=fd)
    except OSError:
        return
    try:
        os.fsync(handle)
    finally:
        os.close(handle)


def write_json(fd, name, value):
    """Replaces the JSON file `name` below the held folder whole: a temporary sibling renamed over it."""
    temporary = ".%s.%s.tmp" % (name, os.urandom(8).hex())
    handle = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600,
                     dir_fd=fd)
    try:
        write_all(handle, json.dumps(value, sort_keys=True, ensure_ascii=False).encode("utf-8"))
        os.fsync(handle)
    finally:
        os.close(handle)
    os.rename(temporary, name, src_dir_fd=fd, dst_dir_fd=fd)
    sync_folder(fd)


def read_json(fd, name):
    handle = open_regular(fd, name)
    if handle is None:
        return None
    try:
        return json.loads(read_all(handle).decode("utf-8"))
    except ValueError:
        return None
    finally:
        os.close(handle)


# Requests of an earlier policy ---------------------------------------------------------

def request_digest(request):
    """SHA-256 of a request's JSON with sorted keys, its own digest left out."""
    text = json.dumps({key: value for key, value in request.items() if key != "digest"}, sort_keys=True,
                      separators=(",", ":"), ensure_ascii=False)
    return sha256_hex(text.encode("utf-8"))


def request_id(value, error):
    """A request id as the runner makes them: a UUID in its canonical form."""
    if isinstance(value, str) and CANONICAL_UUID.match(value):
        return value
    raise RuntimeError(error)


def decision(request, action, body, decided, mismatch, altered):
    """Whether the user's decision on a pending request lets it run (False: rejected); refuses what it may not."""
    if not isinstance(request, dict) or request.get("state") != "pending":
        raise RuntimeError(decided)
    if action.endswith("_reject"):
        return False
    if body["digest"] != request.get("digest"):
        raise RuntimeError(mismatch)
    if request_digest(request) != request.get("digest"):
        raise RuntimeError(altered)
    return True


# Workspace paths ---------------------------------------------------------------

def workspace_path(r, value, context=None):
    """The absolute path of a workspace-relative path; a filing sub-folder of the context when it names one."""
    if not isinstance(value, str) or not value or "\\" in value or "\0" in value or value.startswith("/") \
            or any(c in value for c in "\r\n") or ".." in value.split("/") or len(value) > PATH_MOST:
        raise RuntimeError(NOT_RELATIVE)
    parts = path_parts(value)
    if not parts:
        raise RuntimeError(NOT_RELATIVE)
    if context is not None and parts[0] in FILING_FOLDERS:
        base = filing(r, context)
    else:
        base = prepare(r)
    return os.path.join(base, *parts)


def any_path(r, value, context=None):
    """A read path: absolute as given, else inside the workspace."""
    if isinstance(value, str) and value.startswith(("/", "~")):
        return absolute_path(value, BAD_BODY)
    return workspace_path(r, value, context)


def trash_folder(r):
    return os.path.join(prepare(r), ".trash")


def make_folders(r, path):
    """Creates the workspace folder `path` and its missing parents, private, through no link."""
    fd = open_folder(r.workspace())
    try:
        for part in path_parts(os.path.relpath(path, r.workspace())):
            try:
                os.mkdir(part, 0o700, dir_fd=fd)
            except FileExistsError:
                pass
            following = os.open(part, FOLDER_FLAGS, dir_fd=fd)
            os.close(fd)
            fd = following
    except OSError as error:
        if error.errno in (errno.ENOTDIR, errno.ELOOP):
            raise RuntimeError(LINKED_PATH)
        raise
    finally:
        os.close(fd)
