"""The account's files as requests reach them: reading, the workspace's operations and ad-hoc tasks."""
# A module of the workflow runner (Python 3.9, standard library only). Every
# path is reached through the descriptors of workspace_fs, so no link is
# followed and a link swapped in after a check leads nowhere else.
import hashlib
import json
import os
import stat
import uuid

import conda_runtime
import protected_paths
import scheduler_backend
import server_delete
import workspace_context
import workspace_fs

BAD_PAGE = "读取位置或分页大小无效"
BINARY = "这是二进制文件，不能作为文本预览"
VERSION_CHANGED = "文件版本已改变，请从头读取或重新核实偏移位置"
CHANGED_DURING_READ = "读取时文件发生变化，请重新读取"
TOO_LARGE = "文本预览最多 1 MB；大文件请查看文件信息"
NOT_REGULAR = "只能预览普通文本文件"
INTO_ITSELF = "不能把目录移动到它自身内部"
NO_TRASH_ENTRY = "回收记录不存在"
NOT_READY_ENTRY = "回收副本尚未校验完成，不能恢复"
PLACE_TAKEN = "原位置已有文件，不能覆盖"
RESTORE_MISMATCH = "恢复副本校验失败，回收站原件仍保留"
PAGE_LEAST = 4
PAGE_MOST = 65536
PAGE_DEFAULT = 8192
WHOLE_MOST = 1024 * 1024
LIST_PAGE = 500
SEARCH_SCANNED = 20000
SHOWN_MOST = 500
WORKSPACE_KEYS = ("operation", "path", "destination", "query", "offset", "limit", "version", "context")
ANALYSIS_KEYS = ("inputs", "argv", "image", "workflow", "step", "cpu", "memoryMb", "timeoutSeconds", "title",
                 "context")
INDEX_KEYS = ("kind", "fasta", "gtf", "cpu", "memoryMb", "timeoutSeconds", "context")
INDEX_STEPS = {"hisat2": ("rnaseq", "rnaseq_align"), "bowtie2": ("rnaseq", "rnaseq_align"),
               "bwa": ("rnaseq", "rnaseq_align"), "salmon": ("rnaseq", "rnaseq_quant"),
               "star": ("singlecell", "singlecell_analyze")}
BAD_KIND = "请选择 HISAT2、Salmon、STAR、Bowtie2 或 BWA 索引"
UNREGISTERED_STEP = "请先在一体化分析流程中检查并按需配置对应步骤的环境"
INDEX_MESSAGE = "索引在工作文件夹内生成；完成后可以用于流程参数。"
INDEX_TITLE = "%s 索引"
ANALYSIS_TITLE = "工具分析"
ANALYSIS_CPU = 20
ANALYSIS_MEMORY_MB = 51200
ANALYSIS_SECONDS = 86400


# Reading -----------------------------------------------------------------------

def _version(path, info):
    text = ":".join([path, str(info.st_dev), str(info.st_ino), str(info.st_mtime_ns), str(info.st_size)])
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def _target(path):
    """(parent descriptor, name, lstat) of an existing path readable by the account."""
    if path == "/":
        return os.open("/", workspace_fs.FOLDER_FLAGS), ".", os.stat("/")
    fd, name = workspace_fs.open_parent(path)
    info = workspace_fs.lstat_at(fd, name)
    if info is None:
        os.close(fd)
        raise RuntimeError(workspace_fs.MISSING)
    if stat.S_ISLNK(info.st_mode):
        os.close(fd)
        raise RuntimeError(workspace_fs.LINKED_PATH)
    return fd, name, info


def _task_names(r, folder):
    """Titles and creation times of the tasks filed in `folder`, by folder name."""
    rows = r.database().execute(
        "SELECT jobs.id, jobs.spec, jobs.created, job_locations.path FROM jobs "
        "JOIN job_locations ON job_locations.job_id = jobs.id").fetchall()
    found = {}
    for row in rows:
        where = row["path"] if os.path.isabs(row["path"]) else os.path.join(r.workspace(), row["path"])
        if os.path.dirname(where) == folder:
            try:
                spec = json.loads(row["spec"] or "{}")
            except ValueError:
                spec = {}
            title = spec.get("title") if isinstance(spec, dict) else None
            found[os.path.basename(where)] = (title or row["id"], row["created"])
    return found


def _list(r, path, offset):
    fd, name, info = _target(path)
    try:
        if not stat.S_ISDIR(info.st_mode):
            raise RuntimeError(workspace_fs.BAD_BODY)
        try:
            inner = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=fd)
        except PermissionError:
            raise RuntimeError(workspace_fs.UNREADABLE)
    finally:
        os.close(fd)
    try:
        names = sorted(os.listdir(inner))
        tasks = _task_names(r, path) if path.startswith(r.workspace() + "/") else {}
        files = []
        for entry in names[offset:offset + LIST_PAGE]:
            try:
                child = os.stat(entry, dir_fd=inner, follow_symlinks=False)
            except OSError:
                continue
            linked = stat.S_ISLNK(child.st_mode)
            directory = stat.S_ISDIR(child.st_mode)
            item = {"name": entry, "path": os.path.join(path, entry), "directory": directory,
                    "size": child.st_size, "linked": linked}
            if directory and entry in tasks:
                item["displayName"], item["created"] = tasks[entry]
            files.append(item)
    finally:
        os.close(inner)
    following = offset + LIST_PAGE
    return {"path": path, "files": files, "fileCount": len(names),
            "nextOffset": following if following < len(names) else None, "readOnly": True}


def _stat(path):
    fd, _, info = _target(path)
    os.close(fd)
    return {"path": path, "directory": stat.S_ISDIR(info.st_mode), "size": info.st_size, "readOnly": True}


def _boundary(data, at):
    """The first UTF-8 character start at or after `at` in `data`."""
    while at < min(len(data), 3) and (data[at] & 0xC0) == 0x80:
        at += 1
    return at


def _whole_characters(data):
    """The longest prefix of `data` that does not end inside a UTF-8 character."""
    end = len(data)
    back = end - 1
    while back >= 0 and end - back <= 4 and (data[back] & 0xC0) == 0x80:
        back -= 1
    if back < 0:
        return data
    lead = data[back]
    need = 1 if lead < 0x80 else 2 if lead >> 5 == 0x6 else 3 if lead >> 4 == 0xE else 4 if lead >> 3 == 0x1E else 1
    return data if end - back >= need else data[:back]


def _read(path, body):
    paged = any(key in body for key in ("limit", "offset", "version"))
    limit = body.get("limit", PAGE_DEFAULT)
    offset = body.get("offset", 0)
    for value in (limit, offset):
        if isinstance(value, bool) or not isinstance(value, int):
            raise RuntimeError(BAD_PAGE)
    if paged and (not PAGE_LEAST <= limit <= PAGE_MOST or offset < 0):
        raise RuntimeError(BAD_PAGE)
    fd, name, info = _target(path)
    try:
        try:
            handle = workspace_fs.open_regular(fd, name)
        except PermissionError:
            raise RuntimeError(workspace_fs.UNREADABLE)
    finally:
        os.close(fd)
    if handle is None:
        raise RuntimeError(NOT_REGULAR)
    try:
        before = os.fstat(handle)
        version = _version(path, before)
        if "version" in body and body["version"] != version:
            raise RuntimeError(VERSION_CHANGED)
        if not paged:
            if before.st_size > WHOLE_MOST:
                raise RuntimeError(TOO_LARGE)
            start, data = 0, workspace_fs.read_all(handle)
            end = start + len(data)
            if len(data) > WHOLE_MOST:
                raise RuntimeError(CHANGED_DURING_READ)
        else:
            if offset > before.st_size:
                raise RuntimeError(BAD_PAGE)
            # Three bytes more on each side let the page move to whole characters.
            window = os.pread(handle, limit + 6, offset)
            skip = _boundary(window, 0) if offset > 0 else 0
            start = offset + skip
            data = window[skip:skip + limit]
            if start + len(data) < before.st_size:
                data = _whole_characters(data)
            end = start + len(data)
        after = os.fstat(handle)
        if (after.st_size, after.st_mtime_ns, after.st_ino) != (before.st_size, before.st_mtime_ns, before.st_ino):
            raise RuntimeError(CHANGED_DURING_READ)
    finally:
        os.close(handle)
    if b"\0" in data:
        raise RuntimeError(BINARY)
    if start == 0 and data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    answer = {"path": path, "text": data.decode("utf-8", "replace"), "offset": start,
              "nextOffset": end if end < before.st_size else None, "size": before.st_size, "version": version,
              "readOnly": True}
    return answer


def read_operation(r, operation, path, body):
    if operation == "list":
        offset = body.get("offset", 0)
        if isinstance(offset, bool) or not isinstance(offset, int) or offset < 0:
            raise RuntimeError(BAD_PAGE)
        return _list(r, path, offset)
    if operation == "stat":
        return _stat(path)
    if operation == "read":
        return _read(path, body)
    raise RuntimeError(workspace_fs.BAD_BODY)


def server_files(r, body):
    # The agent's calls carry their conversation's context, which a read does not need.
    if not isinstance(body, dict) or any(key not in ("operation", "path", "offset", "limit", "version", "context")
                                         for key in body):
        raise RuntimeError(workspace_fs.BAD_BODY)
    path = workspace_fs.absolute_path(body.get("path"), workspace_fs.BAD_BODY)
    return read_operation(r, body.get("operation"), path, body)


# Workspace operations -----------------------------------------------------------

def _contexts(r):
    rows = r.database().execute(
        "SELECT metadata, path, updated FROM workspace_contexts ORDER BY updated DESC").fetchall()
    return [dict(json.loads(row["metadata"]), path=os.path.join(r.workspace(), row["path"]),
                 updated=row["updated"]) for row in rows]


def _external(r, context):
    db = r.database()
    if context is None:
        rows = db.execute("SELECT path, context, created FROM workspace_external_files ORDER BY created DESC "
                          "LIMIT ?", (SHOWN_MOST,)).fetchall()
    else:
            rows = db.execute("SELECT path, context, created FROM workspace_external_files WHERE context = ? "
                          "ORDER BY created DESC LIMIT ?",
                          (workspace_context.text(workspace_context.normalise(context)), SHOWN_MOST)).fetchall()
    return [{"path": row["path"], "context": json.loads(row["context"] or "null"), "created": row["created"]}
            for row in rows]


def _trash(r):
    fd = workspace_fs.open_folder(workspace_fs.trash_folder(r))
    found = []
    try:
        for name in workspace_fs.names(fd):
            entry = workspace_fs.lstat_at(fd, name)
            if entry is None or not stat.S_ISDIR(entry.st_mode):
                continue
            inner = os.open(name, workspace_fs.FOLDER_FLAGS, dir_fd=fd)
            try:
                record = workspace_fs.read_json(inner, "record.json")
            finally:
                os.close(inner)
            if isinstance(record, dict) and record.get("ready") is True:
                found.append(dict(record, id=name))
    finally:
        os.close(fd)
    found.sort(key=lambda record: -float(record.get("deleted") or 0))
    return found[:SHOWN_MOST]


def _info(r):
    workspace = workspace_fs.prepare(r)
    return {"workspace": workspace, "folders": {name: os.path.join(workspace, name) for name in workspace_fs.FOLDERS},
            "filingFolders": list(workspace_fs.FILING_FOLDERS), "legacy": os.path.join(r.root(), "workspace")}


def _search(r, query):
    if not isinstance(query, str) or not query.strip() or "\0" in query:
        raise RuntimeError(workspace_fs.BAD_BODY)
    wanted = query.strip().casefold()
    workspace = workspace_fs.prepare(r)
    results, scanned, truncated = [], 0, False
    fd = os.open(workspace, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    try:
        pending = [("", fd)]
        while pending and not truncated:
            relative, folder = pending.pop()
            try:
                for name in sorted(os.listdir(folder)):
                    scanned += 1
                    if scanned > SEARCH_SCANNED or len(results) >= SHOWN_MOST:
                        truncated = True
                        break
                    info = workspace_fs.lstat_at(folder, name)
                    if info is None:
                        continue
                    path = relative + "/" + name if relative else name
                    directory = stat.S_ISDIR(info.st_mode)
                    if wanted in name.casefold():
                        results.append({"name": name, "path": os.path.join(workspace, path),
                                        "relative": path, "directory": directory, "size": info.st_size})
                    if directory:
                        try:
                            pending.append((path, os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW
                                                          | os.O_CLOEXEC, dir_fd=folder)))
                        except OSError:
                            pass
            finally:
                if folder != fd:
                    os.close(folder)
        for _, folder in pending:
            os.close(folder)
    finally:
        os.close(fd)
    return {"query": query, "results": results, "truncated": truncated}


def _mkdir(r, path):
    protected_paths.check(r, path, "mkdir", False)
    workspace_fs.make_folders(r, path)
    r.audit("workspace.mkdir", {"path": path})
    return {"path": path, "created": True}


def _moved(value, old, new):
    if value == old:
        return new
    if value.startswith(old + "/"):
        return new + value[len(old):]
    return None


def _move(r, path, destination):
    if destination == path or destination.startswith(path + "/"):
        raise RuntimeError(INTO_ITSELF)
    protected_paths.check(r, path, "move", True)
    protected_paths.check(r, destination, "move", True)
    source_fd, source_name = workspace_fs.open_parent(path)
    try:
        target_fd, target_name = workspace_fs.open_parent(destination)
        try:
            if workspace_fs.lstat_at(source_fd, source_name) is None:
                raise RuntimeError(workspace_fs.MISSING)
            if workspace_fs.lstat_at(target_fd, target_name) is not None:
                raise RuntimeError(workspace_fs.OCCUPIED)
            os.rename(source_name, target_name, src_dir_fd=source_fd, dst_dir_fd=target_fd)
        finally:
            os.close(target_fd)
    finally:
        os.close(source_fd)
    workspace = r.workspace()
    with r.writing() as db:
        for row in db.execute("SELECT job_id, path FROM job_locations").fetchall():
            stored = row["path"]
            absolute = stored if os.path.isabs(stored) else os.path.join(workspace, stored)
            moved = _moved(absolute, path, destination)
            if moved is not None:
                kept = os.path.relpath(moved, workspace) if moved.startswith(workspace + "/") else moved
                db.execute("UPDATE job_locations SET path = ? WHERE job_id = ?", (kept, row["job_id"]))
        sources = r.get_config("sources") or {}
        changed = {name: _moved(folder, path, destination) for name, folder in sources.items()}
        if any(value is not None for value in changed.values()):
            r.set_config("sources", {name: changed[name] or folder for name, folder in sources.items()}, db)
        for row in db.execute("SELECT path FROM workspace_external_files").fetchall():
            moved = _moved(row["path"], path, destination)
            if moved is not None:
                db.execute("UPDATE workspace_external_files SET path = ? WHERE path = ?", (moved, row["path"]))
        r.audit("workspace.moved", {"path": path, "destination": destination}, db)
    return {"path": destination, "previous": path}


def _restore_copy(holder, fd, name):
    """Copies a trash entry's content from another device back to `name` below `fd`, verified; only the
    copy made here is ever removed, never what took the place meanwhile."""
    expected = workspace_fs.tree_digest(holder, "content")
    staged = ".%s.%s.restoring" % (name, os.urandom(6).hex())
    try:
        try:
            workspace_fs.copy_tree(holder, "content", fd, staged)
            same = workspace_fs.tree_digest(fd, staged) == expected
        except Exception:
            same = False
        if not same:
            raise RuntimeError(RESTORE_MISMATCH)
        if workspace_fs.lstat_at(fd, name) is not None:
            raise RuntimeError(PLACE_TAKEN)
        os.rename(staged, name, src_dir_fd=fd, dst_dir_fd=fd)
    except BaseException:
        workspace_fs.remove_tree(fd, staged)
        raise
    workspace_fs.remove_tree(holder, "content")


def restore(r, body):
    """Puts a ready trash entry back at its former place, copied and verified across devices."""
    if not isinstance(body, dict) or any(key not in ("trashId", "context") for key in body):
        raise RuntimeError(workspace_fs.BAD_BODY)
    entry = body.get("trashId")
    try:
        entry = str(uuid.UUID(entry)) if isinstance(entry, str) else None
    except ValueError:
        entry = None
    if entry is None or entry != body["trashId"]:
        raise RuntimeError(NO_TRASH_ENTRY)
    trash = workspace_fs.open_folder(workspace_fs.trash_folder(r))
    try:
        try:
            holder = os.open(entry, workspace_fs.FOLDER_FLAGS, dir_fd=trash)
        except OSError:
            raise RuntimeError(NO_TRASH_ENTRY)
        try:
            record = workspace_fs.read_json(holder, "record.json")
            if not isinstance(record, dict) or workspace_fs.lstat_at(holder, "content") is None:
                raise RuntimeError(NO_TRASH_ENTRY)
            if record.get("ready") is not True:
                raise RuntimeError(NOT_READY_ENTRY)
            place = workspace_fs.absolute_path(record.get("absolute"), NO_TRASH_ENTRY)
            protected_paths.check(r, place, "restore", True)
            fd, name = workspace_fs.open_parent(place)
            try:
                if workspace_fs.lstat_at(fd, name) is not None:
                    raise RuntimeError(PLACE_TAKEN)
                content = os.stat("content", dir_fd=holder, follow_symlinks=False)
                if content.st_dev == os.fstat(fd).st_dev:
                    try:
                        os.rename("content", name, src_dir_fd=holder, dst_dir_fd=fd)
                    except OSError:
                        if workspace_fs.lstat_at(fd, name) is not None:
                            raise RuntimeError(PLACE_TAKEN)
                        raise
                else:
                    _restore_copy(holder, fd, name)
                workspace_fs.sync_folder(fd)
            finally:
                os.close(fd)
            workspace_fs.remove_tree(holder, "record.json")
        finally:
            os.close(holder)
        os.rmdir(entry, dir_fd=trash)
    finally:
        os.close(trash)
    r.audit("workspace.restored", {"trashId": entry, "path": place})
    return {"trashId": entry, "path": place, "restored": True}


def workspace_files(r, body):
    if not isinstance(body, dict) or any(key not in WORKSPACE_KEYS for key in body):
        raise RuntimeError(workspace_fs.BAD_BODY)
    operation = body.get("operation")
    context = body.get("context")
    if operation == "contexts":
        return _contexts(r)
    if operation == "external":
        return _external(r, context)
    if operation == "info":
        return _info(r)
    if operation == "trash":
        return _trash(r)
    if operation == "legacy":
        legacy = os.path.join(r.root(), "workspace")
        relative = body.get("path")
        path = legacy if relative in (None, "", ".") else os.path.join(legacy, *workspace_fs.path_parts(
            os.path.relpath(workspace_fs.workspace_path(r, relative), r.workspace())))
        return read_operation(r, "list", path, body)
    if operation == "search":
        return _search(r, body.get("query"))
    if operation in ("list", "stat", "read"):
        relative = body.get("path")
        path = workspace_fs.prepare(r) if relative in (None, "", ".") else workspace_fs.any_path(r, relative, context)
        return read_operation(r, operation, path, body)
    if operation == "mkdir":
        return _mkdir(r, workspace_fs.workspace_path(r, body.get("path"), context))
    if operation in ("move", "rename"):
        return _move(r, workspace_fs.workspace_path(r, body.get("path"), context),
                     workspace_fs.workspace_path(r, body.get("destination"), context))
    if operation == "delete":
        return server_delete.delete(r, workspace_fs.workspace_path(r, body.get("path"), context), True, context, False)
    raise RuntimeError(workspace_fs.BAD_BODY)


# Ad-hoc tasks ------------------------------------------------------------------------

def _prepared(r, image):
    if not isinstance(image, str) or not conda_runtime.is_ref(image):
        return False
    try:
        conda_runtime.binding(r, image)
    except Exception:
        return False
    return True


def _environment(r, image, workflow, step):
    """The given environment; else the first prepared Conda one of the step, the workflow and the approved list."""
    if image is not None:
        return image
    environments = r.get_config("workflowEnvironments") or {}
    entry = environments.get(workflow) if isinstance(environments, dict) and isinstance(workflow, str) else None
    candidates = []
    if isinstance(entry, dict):
        stages = entry.get("stageImages")
        if isinstance(stages, dict) and isinstance(step, str):
            candidates.append(stages.get(step))
        candidates.append(entry.get("image"))
    candidates += list(r.get_config("images") or [])
    for candidate in candidates:
        if _prepared(r, candidate):
            return candidate
    return "host:direct"


def _path_key(path):
    return hashlib.sha256(path.encode("utf-8")).hexdigest()[:20]


def path_source(path):
    """The source name of an input folder given by its path: one folder, one source."""
    return "path_" + _path_key(path)


def _mount_inputs(r, inputs):
    """Sources, mounts, reference files and the mounted place of every input path."""
    if not isinstance(inputs, list):
        raise RuntimeError(workspace_fs.BAD_BODY)
    sources, mounts, files, placed = {}, {}, [], []
    for index, value in enumerate(inputs):
        path = workspace_fs.absolute_path(value, workspace_fs.BAD_BODY)
        fd, _, info = _target(path)
        os.close(fd)
        if not os.access(path, os.R_OK | (os.X_OK if stat.S_ISDIR(info.st_mode) else 0)):
            raise RuntimeError(workspace_fs.UNREADABLE)
        if stat.S_ISDIR(info.st_mode):
            name = path_source(path)
            alias = "data%d" % index
            sources[name] = path
            mounts[alias] = name
            mounted = "/input/" + alias
        elif stat.S_ISREG(info.st_mode):
            mounted = "/input/refs/%s/%s" % (_path_key(os.path.dirname(path)), os.path.basename(path))
            if all(item["target"] != mounted for item in files):
                files.append({"source": path, "target": mounted})
        else:
            raise RuntimeError(NOT_REGULAR)
        placed.append({"path": path, "mount": mounted, "directory": stat.S_ISDIR(info.st_mode)})
    return sources, mounts, files, placed


def _rewritten(argument, placed):
    for item in placed:
        if argument == item["path"]:
            return item["mount"]
        if item["directory"] and argument.startswith(item["path"] + "/"):
            return item["mount"] + argument[len(item["path"]):]
    return argument


def _submit(r, body, image, argv, mounted, title, audit_action):
    """Registers the input folders as sources and submits the task; its id, folder and mounts."""
    sources, mounts, files, placed = mounted
    # The defaults fit the machine: larger ones could never be admitted here.
    spec = {"id": str(uuid.uuid4()), "image": image, "argv": [_rewritten(item, placed) for item in argv],
            "cpu": body.get("cpu", min(ANALYSIS_CPU, os.cpu_count() or 1)),
            "memoryMb": body.get("memoryMb", scheduler_backend.default_memory_mb(ANALYSIS_MEMORY_MB)),
            "timeoutSeconds": body.get("timeoutSeconds", ANALYSIS_SECONDS), "title": title}
    if sources:
        spec["sources"] = sorted(sources)
        spec["mounts"] = mounts
    if files:
        spec["files"] = files
    if body.get("context") is not None:
        spec["context"] = body["context"]
    if sources:
        with r.writing() as db:
            registered = r.get_config("sources") or {}
            registered.update(sources)
            r.set_config("sources", registered, db)
    answer = r.submit(spec)
    job = answer["id"]
    r.audit(audit_action, {"id": job, "image": image, "inputs": [item["path"] for item in placed]})
    return job, os.path.join(r.jobdir(job), "output"), placed


def analysis(r, body):
    if not isinstance(body, dict) or any(key not in ANALYSIS_KEYS for key in body):
        raise RuntimeError(workspace_fs.BAD_BODY)
    argv = body.get("argv")
    if not isinstance(argv, list) or not argv or any(not isinstance(item, str) for item in argv):
        raise RuntimeError(workspace_fs.BAD_BODY)
    title = body.get("title", ANALYSIS_TITLE)
    image = _environment(r, body.get("image"), body.get("workflow"), body.get("step"))
    job, output, placed = _submit(r, body, image, argv, _mount_inputs(r, body.get("inputs", [])), title,
                                  "workspace.analysis_submitted")
    return {"id": job, "job": job, "state": "queued", "output": output, "inputMounts": placed,
            "writablePath": "/output",
            "originalDataReadOnly": image != conda_runtime.HOST_REF and not conda_runtime.is_ref(image),
            "inputPolicy": "preserve-originals"}


def _index_command(kind, cpu, fasta, gtf):
    threads = str(cpu)
    if kind == "hisat2":
        return ["hisat2-build", "-p", threads, fasta, "/output/index"]
    if kind == "bowtie2":
        return ["bowtie2-build", "--threads", threads, fasta, "/output/index"]
    if kind == "bwa":
        return ["bwa", "index", "-p", "/output/index", fasta]
    if kind == "salmon":
        return ["salmon", "index", "-p", threads, "-t", fasta, "-i", "/output/index"]
    return ["STAR", "--runMode", "genomeGenerate", "--runThreadN", threads, "--genomeDir", "/output",
            "--genomeFastaFiles", fasta, "--sjdbGTFfile", gtf]


def index(r, body):
    if not isinstance(body, dict) or any(key not in INDEX_KEYS for key in body):
        raise RuntimeError(workspace_fs.BAD_BODY)
    kind = body.get("kind")
    if kind not in INDEX_STEPS:
        raise RuntimeError(BAD_KIND)
    workflow, step = INDEX_STEPS[kind]
    environments = r.get_config("workflowEnvironments") or {}
    entry = environments.get(workflow) if isinstance(environments, dict) else None
    stages = entry.get("stageImages") if isinstance(entry, dict) else None
    image = stages.get(step) if isinstance(stages, dict) else None
    if not isinstance(image, str) or not image:
        raise RuntimeError(UNREGISTERED_STEP)
    inputs = [body.get("fasta")] + ([body.get("gtf")] if kind == "star" else [])
    mounted = _mount_inputs(r, inputs)
    if any(item["directory"] for item in mounted[3]):
        raise RuntimeError(NOT_REGULAR)
    files = [item["mount"] for item in mounted[3]]
    cpu = body.get("cpu", min(ANALYSIS_CPU, os.cpu_count() or 1))
    argv = _index_command(kind, cpu, files[0], files[-1])
    job, output, _ = _submit(r, dict(body, cpu=cpu), image, argv, mounted, INDEX_TITLE % kind,
                             "workspace.index_submitted")
    return {"id": job, "job": job, "state": "queued", "output": output,
            "indexPath": output if kind == "star" else os.path.join(output, "index"), "message": INDEX_MESSAGE}
