"""Account-permitted writes and copies with protection and backups."""
# A module of the workflow runner (Python 3.9, standard library only). An
# existing file is overwritten only while it is still the file the request
# saw, and only after its content is kept as a backup that is verified.
import csv
import hashlib
import io
import json
import os
import stat
import time
import uuid

import protected_paths
import workspace_context
import workspace_fs

BAD_BODY = "服务器写入参数不正确"
NEED_ABSOLUTE = "写入服务器文件需要绝对路径"
SAME_FILE = "源文件和目标文件相同"
NEED_TEXT = "请提供文本或结构化配置内容"
TARGET_CHANGED = "目标文件已变化，原文件未覆盖；请重新提交"
NO_BACKUP_ROOM = "保存原文件备份的空间不足，未覆盖原文件"
CHANGED_DURING_BACKUP = "原文件在备份时发生变化，未覆盖"
RESTORED = "写入未完成，原文件已从备份恢复："
SOURCE_CHANGED = "源目录在复制时发生变化，目标未覆盖"
NOT_REGULAR = "文本或文件写入的目标必须是普通文件；复制目录请提供目录源"
UNREADABLE_SOURCE = "当前 SSH 账号没有读取此路径的权限"
VERSION_MISMATCH = "写入请求版本不匹配"
ALTERED = "写入请求已变化，请重新提交"
PROPOSAL_CHANGED = "拟写入内容已变化，禁止覆盖"
DECIDED = "请求已处理，请刷新"
SCRIPT_SAVED = "脚本已保存；可在服务器已有环境或指定环境中执行。"
PREVIEW_MOST = 16384
LISTED_MOST = 100
FORMATS = ("yaml", "json", "csv", "tsv")


def _sha256(data):
    return hashlib.sha256(data).hexdigest()


def signature(info):
    """A file's identity and version: device, inode, size, modification and change time in nanoseconds."""
    return [info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns, info.st_ctime_ns]


def tree_signature(fd, name):
    digest = hashlib.sha256()
    for relative, info in workspace_fs.walk(fd, name):
        digest.update(json.dumps([relative, info.st_mode] + signature(info)).encode("utf-8") + b"\n")
    return digest.hexdigest()


def content_text(content):
    """The bytes to write: text as given, an object or list as JSON with 2-space indentation."""
    if isinstance(content, (dict, list)):
        content = json.dumps(content, indent=2, ensure_ascii=False) + "\n"
    if not isinstance(content, str) or "\0" in content:
        raise RuntimeError(NEED_TEXT)
    return content.encode("utf-8")


def _requests_folder(r):
    folder = os.path.join(r.root(), "write-requests")
    workspace_fs.private_folder(folder, workspace_fs.LINKED_FOLDER)
    return folder


def _save(r, request):
    r.write_whole(os.path.join(_requests_folder(r), request["id"], "request.json"),
                  json.dumps(request, sort_keys=True, ensure_ascii=False).encode("utf-8"))


def _stream(source, target):
    """Copies the open file `source` from its start into the open file `target`; their bytes' SHA-256."""
    digest = hashlib.sha256()
    os.lseek(source, 0, os.SEEK_SET)
    while True:
        chunk = os.read(source, 1024 * 1024)
        if not chunk:
            break
        digest.update(chunk)
        view = memoryview(chunk)
        while view:
            view = view[os.write(target, view):]
    os.fsync(target)
    return digest.hexdigest()


def _backup_folder(r, request):
    """The request's backup folder in its context's filing folder, held open."""
    folder = os.path.join(workspace_fs.filing(r, request["context"]), "files", "overwrite-backups")
    workspace_fs.private_folder(folder, workspace_fs.LINKED_FOLDER)
    folder = os.path.join(folder, request["id"])
    workspace_fs.private_folder(folder, workspace_fs.LINKED_FOLDER)
    return folder, workspace_fs.open_folder(folder)


def _overwrite(r, request, fd, name, fill):
    """Backs up the regular file `name`, then refills it by `fill(handle)`; the backup comes back on error."""
    flags = os.O_RDWR | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
    handle = os.open(name, flags, dir_fd=fd)
    try:
        before = os.fstat(handle)
        if not stat.S_ISREG(before.st_mode):
            raise RuntimeError(NOT_REGULAR)
        if signature(before) != request["previous"]:
            raise RuntimeError(TARGET_CHANGED)
        folder, backup_fd = _backup_folder(r, request)
        try:
            if workspace_fs.free_bytes(backup_fd) < before.st_size:
                raise RuntimeError(NO_BACKUP_ROOM)
            copy = os.open(name, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600,
                           dir_fd=backup_fd)
            try:
                kept = _stream(handle, copy)
                again = os.stat(name, dir_fd=fd, follow_symlinks=False)
                if signature(os.fstat(handle)) != request["previous"] or signature(again) != request["previous"]:
                    raise RuntimeError(CHANGED_DURING_BACKUP)
                try:
                    os.ftruncate(handle, 0)
                    os.lseek(handle, 0, os.SEEK_SET)
                    fill(handle)
                    os.fsync(handle)
                except Exception as error:
                    os.ftruncate(handle, 0)
                    os.lseek(handle, 0, os.SEEK_SET)
                    if _stream(copy, handle) != kept:
                        raise RuntimeError(CHANGED_DURING_BACKUP)
                    raise RuntimeError(RESTORED + str(workspace_fs.in_own_words(error)))
            finally:
                os.close(copy)
        finally:
            os.close(backup_fd)
    finally:
        os.close(handle)
    return os.path.join(folder, name)


def _write_new(fd, name, fill):
    handle = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600, dir_fd=fd)
    try:
        fill(handle)
        os.fsync(handle)
    except BaseException:
        os.close(handle)
        os.unlink(name, dir_fd=fd)
        raise
    os.close(handle)


def _perform(r, request):
    """Carries out a saved write or copy request; its answer."""
    fd, name = workspace_fs.open_parent(request["path"])
    try:
        info = workspace_fs.lstat_at(fd, name)
        if (info is None) != (request.get("previous") is None):
            raise RuntimeError(TARGET_CHANGED)
        backup = None
        if "source" in request and request.get("sourceTreeSignature") is not None:
            backup = _copy_folder(r, request, fd, name, info)
        else:
            fill = _filler(r, request)
            if info is None:
                _write_new(fd, name, fill)
            else:
                backup = _overwrite(r, request, fd, name, fill)
        workspace_fs.sync_folder(fd)
    finally:
        os.close(fd)
    return {"path": request["path"], "created": request.get("previous") is None,
            "overwritten": request.get("previous") is not None, "backup": backup}


def _filler(r, request):
    """A function that writes the request's new content into an open file."""
    if "source" not in request:
        proposed = os.path.join(_requests_folder(r), request["id"])
        holder = workspace_fs.open_folder(proposed)
        try:
            handle = workspace_fs.open_regular(holder, "proposed.txt")
        finally:
            os.close(holder)
        try:
            data = workspace_fs.read_all(handle)
        finally:
            os.close(handle)
        if _sha256(data) != request["contentSha256"]:
            raise RuntimeError(PROPOSAL_CHANGED)

        def fill(target):
            view = memoryview(data)
            while view:
                view = view[os.write(target, view):]
        return fill

    def copy(target):
        fd, name = workspace_fs.open_parent(request["source"])
        try:
            handle = workspace_fs.open_regular(fd, name)
            if handle is None:
                raise RuntimeError(SOURCE_CHANGED)
            try:
                if signature(os.fstat(handle)) != request["sourceSignature"]:
                    raise RuntimeError(SOURCE_CHANGED)
                _stream(handle, target)
                if signature(os.fstat(handle)) != request["sourceSignature"]:
                    raise RuntimeError(SOURCE_CHANGED)
            finally:
                os.close(handle)
        finally:
            os.close(fd)
    return copy


def _copy_folder(r, request, fd, name, info):
    """Stages a copy of the source folder beside the target, then swaps it in; the old target to the backup."""
    source_fd, source_name = workspace_fs.open_parent(request["source"])
    staged = ".%s.%s.staging" % (name, os.urandom(6).hex())
    try:
        if tree_signature(source_fd, source_name) != request["sourceTreeSignature"]:
            raise RuntimeError(SOURCE_CHANGED)
        try:
            workspace_fs.copy_tree(source_fd, source_name, fd, staged)
            if tree_signature(source_fd, source_name) != request["sourceTreeSignature"]:
                raise RuntimeError(SOURCE_CHANGED)
        except BaseException:
            workspace_fs.remove_tree(fd, staged)
            raise
    finally:
        os.close(source_fd)
    backup = None
    try:
        if info is not None:
            now = workspace_fs.lstat_at(fd, name)
            if now is None or tree_signature(fd, name) != request["previousTreeSignature"]:
                raise RuntimeError(TARGET_CHANGED)
            folder, backup_fd = _backup_folder(r, request)
            try:
                if os.fstat(backup_fd).st_dev == now.st_dev:
                    os.rename(name, name, src_dir_fd=fd, dst_dir_fd=backup_fd)
                else:
                    expected = workspace_fs.tree_digest(fd, name)
                    workspace_fs.copy_tree(fd, name, backup_fd, name)
                    if workspace_fs.tree_digest(backup_fd, name) != expected:
                        raise RuntimeError(CHANGED_DURING_BACKUP)
                    workspace_fs.remove_tree(fd, name)
            finally:
                os.close(backup_fd)
            backup = os.path.join(folder, name)
        os.rename(staged, name, src_dir_fd=fd, dst_dir_fd=fd)
    except BaseException:
        workspace_fs.remove_tree(fd, staged)
        raise
    return backup


def _prepare(r, kind, target, context, content=None, source=None):
    """Checks a write or copy, saves its request and answers it."""
    context = workspace_context.normalise(context)
    request = {"id": str(uuid.uuid4()), "path": target, "context": context, "created": time.time(),
               "state": "running", "previous": None, "previousTreeSignature": None}
    folder = False
    if kind == "copy":
        if source == target:
            raise RuntimeError(SAME_FILE)
        source_fd, source_name = workspace_fs.open_parent(source)
        try:
            info = workspace_fs.lstat_at(source_fd, source_name)
            if info is None or not (stat.S_ISREG(info.st_mode) or stat.S_ISDIR(info.st_mode)) \
                    or not os.access(source_name, os.R_OK, dir_fd=source_fd, follow_symlinks=False):
                raise RuntimeError(UNREADABLE_SOURCE)
            folder = stat.S_ISDIR(info.st_mode)
            request["source"] = source
            request["sourceSignature"] = signature(info)
            request["sourceTreeSignature"] = tree_signature(source_fd, source_name) if folder else None
        finally:
            os.close(source_fd)
    protected_paths.check(r, target, "write", folder)
    fd, name = workspace_fs.open_parent(target)
    try:
        existing = workspace_fs.lstat_at(fd, name)
        if existing is not None:
            if kind == "copy" and request["sourceSignature"][:2] == signature(existing)[:2]:
                raise RuntimeError(SAME_FILE)
            if stat.S_ISDIR(existing.st_mode) and folder:
                request["previousTreeSignature"] = tree_signature(fd, name)
            elif not stat.S_ISREG(existing.st_mode) or folder:
                raise RuntimeError(NOT_REGULAR)
            request["previous"] = signature(existing)
    finally:
        os.close(fd)
    holder = os.path.join(_requests_folder(r), request["id"])
    os.mkdir(holder, 0o700)
    if kind == "write":
        r.write_whole(os.path.join(holder, "proposed.txt"), content)
        request["contentSha256"] = _sha256(content)
    request["digest"] = workspace_fs.request_digest(request)
    _save(r, request)
    return _run(r, request)


def _run(r, request):
    try:
        answer = _perform(r, request)
    except Exception as failure:
        error = workspace_fs.in_own_words(failure)
        request["state"] = "failed"
        request["error"] = str(error)
        _save(r, request)
        r.audit("server.file_write_failed", {"id": request["id"], "path": request["path"], "error": str(error)})
        raise error from None
    request["state"] = "complete"
    _save(r, request)
    db = r.database()
    with db:
        if not request["path"].startswith(r.workspace() + "/"):
            db.execute("INSERT INTO workspace_external_files (path, context, created) VALUES (?, ?, ?) "
                       "ON CONFLICT(path) DO UPDATE SET context = excluded.context, created = excluded.created",
                       (request["path"], workspace_context.text(request["context"]), time.time()))
        r.audit("server.file_written", {"id": request["id"], "path": request["path"],
                                        "overwritten": answer["overwritten"], "backup": answer["backup"]}, db)
    return answer


def write(r, target, content, context):
    return _prepare(r, "write", target, context, content=content_text(content))


# Requests of the earlier policy, decided by the user ------------------------------------

def _load(r, ident):
    try:
        fd = workspace_fs.open_folder(os.path.join(_requests_folder(r), ident))
    except (FileNotFoundError, RuntimeError):
        return None
    try:
        return workspace_fs.read_json(fd, "request.json")
    finally:
        os.close(fd)


def _preview(r, request):
    answer = dict(request)
    try:
        fd = workspace_fs.open_folder(os.path.join(_requests_folder(r), request["id"]))
    except (FileNotFoundError, RuntimeError):
        return answer
    try:
        handle = workspace_fs.open_regular(fd, "proposed.txt")
        if handle is not None:
            try:
                data = workspace_fs.read_all(handle)
            finally:
                os.close(handle)
            answer["preview"] = data.decode("utf-8", "replace")[:PREVIEW_MOST]
            answer["proposedBytes"] = len(data)
    finally:
        os.close(fd)
    return answer


def _pending(r):
    found = []
    for name in os.listdir(_requests_folder(r)):
        request = _load(r, name)
        if isinstance(request, dict) and request.get("state") == "pending" and request.get("id") == name:
            found.append(_preview(r, request))
    found.sort(key=lambda request: -float(request.get("created") or 0))
    return found[:LISTED_MOST]


def decide(r, action, body):
    """The user's answer to a pending overwrite: "server_write_confirm" or "server_write_reject"."""
    keys = {"id"} if action == "server_write_reject" else {"id", "digest"}
    if not isinstance(body, dict) or set(body) != keys:
        raise RuntimeError(BAD_BODY)
    ident = workspace_fs.request_id(body["id"], BAD_BODY)
    request = _load(r, ident)
    if not workspace_fs.decision(request, action, body, DECIDED, VERSION_MISMATCH, ALTERED):
        request["state"] = "rejected"
        _save(r, request)
        r.audit("server.write_rejected", {"id": ident})
        return {"id": ident, "state": "rejected"}
    request["state"] = "running"
    _save(r, request)
    return _run(r, request)


# Workspace saves -------------------------------------------------------------------------

def _table(content, columns, delimiter):
    if not isinstance(columns, list) or not columns or any(not isinstance(name, str) for name in columns) \
            or not isinstance(content, list) or any(not isinstance(row, dict) for row in content):
        raise RuntimeError(NEED_TEXT)
    out = io.StringIO()
    writer = csv.writer(out, delimiter=delimiter, lineterminator="\n")
    writer.writerow(columns)
    for row in content:
        writer.writerow(["" if row.get(name) is None else row.get(name) for name in columns])
    return out.getvalue()


def workspace_save(r, action, body):
    """A configuration or script saved inside the workspace like any write."""
    allowed = ("path", "format", "content", "columns", "context") if action == "workspace_config" \
        else ("path", "content", "context")
    if not isinstance(body, dict) or any(key not in allowed for key in body):
        raise RuntimeError(workspace_fs.BAD_BODY)
    context = body.get("context")
    target = workspace_fs.workspace_path(r, body.get("path"), context)
    content = body.get("content")
    if action == "workspace_config":
        kind = body.get("format")
        if kind not in FORMATS:
            raise RuntimeError(workspace_fs.BAD_BODY)
        if kind in ("yaml", "json"):
            if not isinstance(content, (dict, list)):
                raise RuntimeError(NEED_TEXT)
        else:
            content = _table(content, body.get("columns"), "," if kind == "csv" else "\t")
    elif not isinstance(content, str):
        raise RuntimeError(NEED_TEXT)
    protected_paths.check(r, os.path.dirname(target), "mkdir", False)
    workspace_fs.make_folders(r, os.path.dirname(target))
    answer = write(r, target, content, context)
    answer["workspaceRelative"] = os.path.relpath(target, r.workspace())
    if action == "workspace_config":
        answer["bytes"] = os.stat(target, follow_symlinks=False).st_size
        r.audit("workspace.config_saved", {"path": target, "format": body["format"]})
    else:
        answer["message"] = SCRIPT_SAVED
        r.audit("workspace.script_saved", {"path": target})
    return answer


def _target(body, allowed):
    if not isinstance(body, dict) or any(key not in allowed for key in body):
        raise RuntimeError(BAD_BODY)
    return workspace_fs.absolute_path(body.get("path"), NEED_ABSOLUTE)


def write_request(r, body):
    """"server_write": new content for a file."""
    target = _target(body, ("path", "content", "context"))
    return write(r, target, body.get("content"), body.get("context"))


def copy_request(r, body):
    """"server_copy": a copy of another file over a file."""
    target = _target(body, ("path", "source", "context"))
    source = workspace_fs.absolute_path(body.get("source"), UNREADABLE_SOURCE)
    return _prepare(r, "copy", target, body.get("context"), source=source)


def pending(r, body):
    """"server_write_requests": the overwrites waiting for the user."""
    if body not in ({}, None):
        raise RuntimeError(BAD_BODY)
    return _pending(r)
