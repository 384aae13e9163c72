"""Protection of the raw-data paths the user registered."""
# A module of the workflow runner (Python 3.9, standard library only). Every
# write, move, deletion and new folder of the runner asks `check` first.
import os
import stat
import time

BAD_BODY = "保护路径参数不正确"
NO_PATH = "请输入原始数据的绝对路径"
NOT_ABSOLUTE = "保护路径必须是绝对路径"
NOT_EXISTING = "请选择已有的普通文件或目录"
BLOCKED = "原始数据保护：不能写入、覆盖、移动或删除此路径："
UNVERIFIABLE = "无法核对硬链接的原始数据保护范围，未执行修改"
MOVING = "路径在核对保护范围时发生变化，未执行修改"


def entries(r):
    value = r.get_config("protectedPaths") or []
    return [entry for entry in value if isinstance(entry, dict) and isinstance(entry.get("path"), str)]


def _under(path, root):
    return path == root or path.startswith(root.rstrip(os.sep) + os.sep)


def _resolved(path):
    """The real path; a path whose links change while it is resolved is refused."""
    try:
        return os.path.realpath(path)
    except OSError:
        raise RuntimeError(MOVING)


def _roots(entry):
    roots = [entry["path"], _resolved(entry["path"])]
    if isinstance(entry.get("resolved"), str):
        roots.append(entry["resolved"])
    return [root for index, root in enumerate(roots) if root not in roots[:index]]


def _same_file_inside(folder, device, inode):
    """Whether a protected folder holds the file (device, inode), walked without following links."""
    def refuse(error):
        raise RuntimeError(UNVERIFIABLE)

    for top, folders, files in os.walk(folder, onerror=refuse):
        for name in folders + files:
            try:
                info = os.lstat(os.path.join(top, name))
            except OSError:
                raise RuntimeError(UNVERIFIABLE)
            if info.st_dev == device and info.st_ino == inode:
                return True
    return False


def blocking(r, path, recursive):
    """The protected entry that forbids changing `path`, or None."""
    absolute = os.path.normpath(os.path.expanduser(path))
    resolved = _resolved(absolute)
    listed = entries(r)
    for entry in listed:
        for root in _roots(entry):
            for form in (absolute, resolved):
                if _under(form, root) or (recursive and _under(root, form)):
                    return entry
    try:
        info = os.stat(resolved)
    except OSError:
        return None
    if not stat.S_ISREG(info.st_mode):
        return None
    for entry in listed:
        for root in _roots(entry):
            try:
                other = os.stat(root)
            except OSError:
                continue
            if stat.S_ISREG(other.st_mode) and (other.st_dev, other.st_ino) == (info.st_dev, info.st_ino):
                return entry
    if info.st_nlink > 1:
        # Another name of a protected file is the same data: look for it.
        for entry in listed:
            for root in _roots(entry):
                if os.path.isdir(root) and not os.path.islink(root) \
                        and _same_file_inside(root, info.st_dev, info.st_ino):
                    return entry
    return None


def check(r, path, operation, recursive):
    """Refuses, with an audit row, a change of `path` that would reach protected data."""
    entry = blocking(r, path, recursive)
    if entry is None:
        return
    r.audit("protection.blocked", {"path": path, "operation": operation, "protected": entry["path"]})
    raise RuntimeError(BLOCKED + path)


def _path(body):
    if not isinstance(body, dict) or set(body) != {"path"}:
        raise RuntimeError(BAD_BODY)
    path = body["path"]
    if not isinstance(path, str) or not path.strip() or any(c in path for c in "\0\r\n"):
        raise RuntimeError(NO_PATH)
    path = os.path.expanduser(path)
    if not os.path.isabs(path):
        raise RuntimeError(NOT_ABSOLUTE)
    return os.path.normpath(path)


def _change(r, path, adding):
    db = r.database()
    db.execute("BEGIN IMMEDIATE")
    try:
        listed = entries(r)
        if adding:
            try:
                info = os.stat(path)
            except OSError:
                info = None
            if info is None or not (stat.S_ISREG(info.st_mode) or stat.S_ISDIR(info.st_mode)):
                raise RuntimeError(NOT_EXISTING)
            if all(entry["path"] != path for entry in listed):
                listed.append({"path": path, "resolved": os.path.realpath(path),
                               "directory": stat.S_ISDIR(info.st_mode), "created": time.time()})
            r.audit("protection.added", {"path": path}, db)
        else:
            listed = [entry for entry in listed if entry["path"] != path]
            r.audit("protection.removed", {"path": path}, db)
        r.set_config("protectedPaths", listed, db)
        db.commit()
    except BaseException:
        db.rollback()
        raise
    return listed


def add(r, body):
    """"protected_path_add"."""
    return _change(r, _path(body), True)


def remove(r, body):
    """"protected_path_remove"."""
    return _change(r, _path(body), False)
