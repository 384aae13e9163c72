"""Recoverable deletion."""
# A module of the workflow runner (Python 3.9, standard library only).
# Deleted paths go to the workspace's trash: moved there on one device, and
# from another device copied, verified and only then removed. Nothing is
# removed before every trash record is complete, so a failure at any point
# leaves each file either in place or whole in the trash.
import fcntl
import glob
import hashlib
import json
import os
import stat
import time
import uuid

import protected_paths
import workspace_context
import workspace_fs

BAD_BODY = "删除参数不正确"
NEED_PATH = "请提供路径和是否递归"
MISSING = "删除目标不存在"
NO_MATCH = "未匹配到要删除的路径"
FOLDER_NEEDS_RECURSIVE = "删除目录需要设置 recursive 为 true"
WILDCARD = "使用通配符，将处理所有匹配文件"
RECURSIVE = "递归处理目录及其中所有文件"
LARGE = "删除数据超过 10 GB"
TRASH_INSIDE = "回收站位于待删除目录内，无法将目录移动到自身内部；原文件未删除"
CHANGED = "删除范围或内容已变化，请重新提交；未删除任何文件"
NO_ROOM = "跨文件系统移入回收站需要保存完整副本，空间不足；尚未删除任何文件"
COPY_MISMATCH = "回收副本校验未通过，原位置未清理"
CHANGED_DURING_BACKUP = "备份期间文件已变化，原位置未清理，请重新预览"
PARTIAL = "部分清理未完成。完整的跨盘回收副本仍保留在回收站，请核对原位置后恢复；不自动重复删除"
DECIDED = "请求已处理，请刷新"
VERSION_MISMATCH = "删除请求版本不匹配"
ALTERED = "删除请求已变化，请重新预览"
NEEDS_CONFIRMATION = "旧请求仍需原有确认，请重新预览"
POLICY = "registered-paths-v1"
# The earlier policy whose requests the desktop only had to show to the user.
NOTICE_POLICY = "notice-v1"
LARGE_BYTES = 10000000000
LISTED_MOST = 100


def _folder(r):
    folder = os.path.join(r.root(), "delete-requests")
    workspace_fs.private_folder(folder, workspace_fs.LINKED_FOLDER)
    return folder


def _save(r, request):
    r.write_whole(os.path.join(_folder(r), request["id"] + ".json"),
                  json.dumps(request, sort_keys=True, ensure_ascii=False).encode("utf-8"))


def _targets(r, path, recursive):
    """The topmost existing paths that `path` names, each allowed by the protection list; and warnings."""
    warnings = []
    protected_paths.check(r, path, "delete", True)
    if glob.has_magic(path):
        warnings.append(WILDCARD)
        matches = sorted(set(os.path.normpath(match) for match in glob.glob(path, recursive=recursive)))
        if not matches:
            raise RuntimeError(NO_MATCH)
    else:
        matches = [path]
    kept = []
    for match in matches:
        protected_paths.check(r, match, "delete", True)
        kind = _kind(match)
        if kind is None:
            raise RuntimeError(MISSING)
        if any(match.startswith(top.rstrip("/") + "/") for top in kept):
            continue
        if stat.S_ISDIR(kind.st_mode) and not recursive:
            raise RuntimeError(FOLDER_NEEDS_RECURSIVE)
        kept.append(match)
    if recursive:
        warnings.append(RECURSIVE)
    return kept, warnings


def _kind(path):
    """The lstat of `path`, reached without links; None when it does not exist."""
    try:
        fd, name = workspace_fs.open_parent(path)
    except RuntimeError as error:
        if str(error) == workspace_fs.MISSING:
            return None
        raise
    try:
        return workspace_fs.lstat_at(fd, name)
    finally:
        os.close(fd)


def _snapshot(r, paths):
    """Size, count and signature of everything under `paths`, every entry checked against the protection list."""
    digest = hashlib.sha256()
    size = entries = 0
    for path in paths:
        if _kind(path) is None:
            raise RuntimeError(CHANGED)
        fd, name = workspace_fs.open_parent(path)
        try:
            for relative, info in workspace_fs.walk(fd, name):
                full = path + "/" + relative if relative else path
                if relative:
                    protected_paths.check(r, full, "delete", False)
                entries += 1
                if stat.S_ISREG(info.st_mode):
                    size += info.st_size
                digest.update(json.dumps([full, info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns,
                                          info.st_ctime_ns, info.st_mode]).encode("utf-8") + b"\n")
        except FileNotFoundError:
            raise RuntimeError(CHANGED)
        finally:
            os.close(fd)
    return {"bytes": size, "entries": entries, "signature": digest.hexdigest()}


def _tree_bytes(fd, name):
    return sum(info.st_size for _, info in workspace_fs.walk(fd, name) if stat.S_ISREG(info.st_mode))


def _shown(r, path):
    workspace = r.workspace()
    return os.path.relpath(path, workspace) if path.startswith(workspace + "/") else path


class _Item:
    def __init__(self, path, fd, name, across):
        self.path, self.fd, self.name, self.across = path, fd, name, across
        self.entry = self.holder = self.record = None
        self.moved = False


def _execute(r, request):
    """Moves the request's paths into the trash; answers the trash ids or raises, state saved either way."""
    trash = workspace_fs.trash_folder(r)
    for path in request["paths"]:
        if trash == path or trash.startswith(path.rstrip("/") + "/"):
            raise RuntimeError(TRASH_INSIDE)
    if _snapshot(r, request["paths"])["signature"] != request["snapshot"]["signature"]:
        raise RuntimeError(CHANGED)
    trash_fd = workspace_fs.open_folder(trash)
    items = []
    removing = False
    try:
        device = os.fstat(trash_fd).st_dev
        for path in request["paths"]:
            fd, name = workspace_fs.open_parent(path)
            items.append(_Item(path, fd, name, os.stat(name, dir_fd=fd, follow_symlinks=False).st_dev != device))
        needed = sum(_tree_bytes(item.fd, item.name) for item in items if item.across)
        if needed and needed > workspace_fs.free_bytes(trash_fd):
            raise RuntimeError(NO_ROOM)
        try:
            for item in items:
                item.entry = str(uuid.uuid4())
                os.mkdir(item.entry, 0o700, dir_fd=trash_fd)
                item.holder = os.open(item.entry, workspace_fs.FOLDER_FLAGS, dir_fd=trash_fd)
                item.record = {"path": _shown(r, item.path), "absolute": item.path, "deleted": time.time(),
                               "request": request["id"], "ready": False}
                workspace_fs.write_json(item.holder, "record.json", item.record)
                if item.across:
                    expected = workspace_fs.tree_digest(item.fd, item.name)
                    workspace_fs.copy_tree(item.fd, item.name, item.holder, "content")
                    if workspace_fs.tree_digest(item.holder, "content") != expected:
                        raise RuntimeError(COPY_MISMATCH)
            if _snapshot(r, request["paths"])["signature"] != request["snapshot"]["signature"]:
                raise RuntimeError(CHANGED_DURING_BACKUP)
            for item in items:
                item.record["ready"] = True
                workspace_fs.write_json(item.holder, "record.json", item.record)
            for item in items:
                if not item.across:
                    os.rename(item.name, "content", src_dir_fd=item.fd, dst_dir_fd=item.holder)
                    item.moved = True
            removing = True
            for item in items:
                if item.across:
                    workspace_fs.remove_tree(item.fd, item.name)
            for item in items:
                workspace_fs.sync_folder(item.fd)
        except BaseException:
            kept = _undo(items, trash_fd, removing)
            if removing:
                request["state"] = "partial"
                request["trashIds"] = kept
                raise RuntimeError(PARTIAL)
            raise
    finally:
        for item in items:
            os.close(item.fd)
            if item.holder is not None:
                os.close(item.holder)
        os.close(trash_fd)
    return [item.entry for item in items]


def _undo(items, trash_fd, removing):
    """Moves moved items back and drops their entries; copies of another device stay once removal began."""
    kept = []
    for item in items:
        if item.entry is None:
            continue
        if item.moved:
            try:
                os.rename("content", item.name, src_dir_fd=item.holder, dst_dir_fd=item.fd)
            except OSError:
                kept.append(item.entry)
                continue
        elif item.across and removing:
            kept.append(item.entry)
            continue
        try:
            workspace_fs.remove_tree(trash_fd, item.entry)
        except OSError:
            kept.append(item.entry)
    return kept


def _run(r, request):
    """Executes a saved request and records its outcome."""
    try:
        trash_ids = _execute(r, request)
    except Exception as failure:
        error = workspace_fs.in_own_words(failure)
        if request.get("state") != "partial":
            request["state"] = "failed"
        request["error"] = str(error)
        _save(r, request)
        r.audit("server.delete_failed", {"id": request["id"], "paths": request["paths"], "error": str(error),
                                         "state": request["state"]})
        raise error from None
    request["state"] = "complete"
    request["trashIds"] = trash_ids
    _save(r, request)
    r.audit("server.deleted", {"id": request["id"], "paths": request["paths"], "trashIds": trash_ids})
    answer = {"deleted": request["paths"], "trashIds": trash_ids, "recoverable": True}
    if len(trash_ids) == 1:
        answer["trashId"] = trash_ids[0]
    return answer


def delete(r, path, recursive, context, patterns):
    """A recoverable deletion of `path` (a pattern when `patterns`), saved as a request and run at once."""
    context = workspace_context.normalise(context)
    if not patterns and glob.has_magic(path):
        paths, warnings = [path], []
        protected_paths.check(r, path, "delete", True)
        if _kind(path) is None:
            raise RuntimeError(MISSING)
    else:
        paths, warnings = _targets(r, path, recursive)
    snapshot = _snapshot(r, paths)
    if snapshot["bytes"] > LARGE_BYTES:
        warnings.append(LARGE)
    request = {"id": str(uuid.uuid4()), "paths": paths, "snapshot": snapshot, "warnings": warnings,
               "context": context, "created": time.time(), "state": "running", "policy": POLICY}
    request["digest"] = workspace_fs.request_digest(request)
    _save(r, request)
    return _run(r, request)


def _pending(r):
    folder = _folder(r)
    found = []
    for name in os.listdir(folder):
        if not name.endswith(".json"):
            continue
        request = _load(folder, name[:-5])
        if isinstance(request, dict) and request.get("state") == "pending":
            found.append(request)
    found.sort(key=lambda request: -float(request.get("created") or 0))
    return found[:LISTED_MOST]


def _load(folder, ident):
    fd = workspace_fs.open_folder(folder)
    try:
        return workspace_fs.read_json(fd, ident + ".json")
    finally:
        os.close(fd)


def decide(r, action, body):
    """The user's answer to a pending deletion: "server_delete_confirm", "server_delete_notified" or
    "server_delete_reject"."""
    keys = {"id"} if action == "server_delete_reject" else {"id", "digest"}
    if not isinstance(body, dict) or set(body) != keys:
        raise RuntimeError(BAD_BODY)
    ident = workspace_fs.request_id(body["id"], BAD_BODY)
    folder = _folder(r)
    lock = os.open(os.path.join(folder, ident + ".lock"), os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC,
                   0o600)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        request = _load(folder, ident)
        if not workspace_fs.decision(request, action, body, DECIDED, VERSION_MISMATCH, ALTERED):
            request["state"] = "rejected"
            _save(r, request)
            r.audit("server.delete_rejected", {"id": ident})
            return {"id": ident, "state": "rejected"}
        if not isinstance(request.get("paths"), list) or not isinstance(request.get("snapshot"), dict):
            raise RuntimeError(ALTERED)
        if action == "server_delete_notified":
            if request.get("policy") != NOTICE_POLICY:
                raise RuntimeError(NEEDS_CONFIRMATION)
            r.audit("server.delete_notice_displayed", {"id": ident})
        request["state"] = "running"
        _save(r, request)
        return _run(r, request)
    finally:
        os.close(lock)


def delete_request(r, body):
    """"server_delete": the path and whether to go into folders."""
    if not isinstance(body, dict) or any(key not in ("path", "recursive", "context") for key in body):
        raise RuntimeError(BAD_BODY)
    recursive = body.get("recursive", False)
    if not isinstance(recursive, bool):
        raise RuntimeError(NEED_PATH)
    path = workspace_fs.absolute_path(body.get("path"), NEED_PATH)
    return delete(r, path, recursive, body.get("context"), True)


def pending(r, body):
    """"server_delete_requests": the deletions waiting for the user."""
    if body not in ({}, None):
        raise RuntimeError(BAD_BODY)
    return _pending(r)
