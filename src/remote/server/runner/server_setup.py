"""Detached, observable first-connection setup."""
# A module of the workflow runner (Python 3.9, standard library only). Setup
# runs the runner's bootstrap in a detached process that outlives the SSH
# session; its record "setup.json" in the runner root is what polling sees.
import errno
import fcntl
import json
import os
import subprocess
import sys
import threading
import time

import conda_runtime
import user_runtime

RECORD = "setup.json"
STALE_SECONDS = 1800
HEARTBEAT_SECONDS = 60
REUSE_SECONDS = 21600
ERROR_TAIL = 2000
CONDA_FILE_MOST = 2 * 1024 * 1024
ENTRIES_MOST = 2000
EXECUTION = "direct-v1"
NOT_PREPARED = "尚未准备基础环境"
PREPARE_AGAIN = "请准备普通用户分析环境；现有数据与任务保留"
INTERRUPTED = "上次配置未返回结果，请重试检查；已有组件会复用"
STARTED = "正在准备基础环境，可以切换页面"
READY = "基础环境已就绪；分析工具在使用时按需配置"
TIMED_OUT = "基础环境配置超时，SSH 登录正常；请重试或查看技术详情。"
BAD_REQUEST = "环境准备参数不正确"
LINKED = "应用运行目录不能是链接"
OWN_IMAGES = "localhost/zelqa-"
PODMAN_SECONDS = 60
IMAGE_ABSENT = "计算环境镜像不在此服务器上；任务不会拉取镜像"
IMAGES_UNKNOWN = "无法列出服务器上的容器镜像："

_token = None
_record_lock = threading.Lock()


def _path(r, name):
    path = os.path.join(r.root(), name)
    if os.path.islink(path):
        raise RuntimeError(LINKED)
    return path


def load(r):
    """The stored record, or the idle one."""
    try:
        fd = os.open(_path(r, RECORD), os.O_RDONLY | os.O_NOFOLLOW)
        with os.fdopen(fd, encoding="utf-8") as handle:
            record = json.load(handle)
        if isinstance(record, dict) and isinstance(record.get("state"), str):
            return record
    except (OSError, ValueError):
        pass
    return {"state": "idle", "detail": NOT_PREPARED}


def save(r, record):
    record = dict(record, updated=time.time())
    r.write_whole(_path(r, RECORD), json.dumps(record, ensure_ascii=False, sort_keys=True).encode("utf-8"))
    return record


def _running(record):
    """Whether the recorded setup process is alive: its command line names "--setup" and the token."""
    pid = record.get("pid")
    token = record.get("id")
    if not isinstance(pid, int) or pid <= 1 or not isinstance(token, str):
        return False
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as handle:
            words = handle.read().split(b"\0")
        with open("/proc/%d/stat" % pid, "rb") as handle:
            if handle.read().rsplit(b")", 1)[1].split()[0] == b"Z":
                return False
    except (OSError, IndexError):
        return False
    return b"--setup" in words and token.encode("utf-8") in words


def current(r):
    """The record as it reads now: a stale or dead run is interrupted, an old complete one asks again."""
    record = load(r)
    state = record.get("state")
    if state == "complete" and record.get("execution") != EXECUTION:
        return {"state": "idle", "detail": PREPARE_AGAIN}
    if state == "running":
        updated = record.get("updated")
        stale = not isinstance(updated, (int, float)) or time.time() - updated > STALE_SECONDS
        # A run not yet handed its pid is judged by its age alone.
        dead = record.get("pid") is not None and not _running(record)
        if stale or dead:
            return dict(record, state="interrupted", detail=INTERRUPTED)
    return record


def lock_file(path, wait):
    """The open, locked lock file; None when it is busy and `wait` is false. Links are refused."""
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | (0 if wait else fcntl.LOCK_NB))
    except OSError as error:
        os.close(fd)
        if error.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
            return None
        raise
    return fd


def start(r, body):
    """"setup_start": a running or recent complete setup as it is; otherwise a new detached one."""
    if not isinstance(body, dict) or any(key not in ("retry", "image") for key in body) \
            or body.get("retry") not in (None, True, False) \
            or (body.get("image") is not None and not isinstance(body.get("image"), str)):
        raise RuntimeError(BAD_REQUEST)
    fd = lock_file(_path(r, "setup-start.lock"), True)
    try:
        record = current(r)
        if record["state"] == "running":
            return record
        if record["state"] == "complete" and time.time() - record.get("updated", 0) < REUSE_SECONDS \
                and body.get("retry") is not True and user_runtime.manager(r):
            return record
        token = os.urandom(16).hex()
        record = save(r, {"id": token, "state": "running", "detail": STARTED, "errorDetail": "", "pid": None,
                          "request": {"image": body["image"]} if body.get("image") else {}})
        try:
            child = subprocess.Popen([sys.executable, r.program, "--setup", token], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, close_fds=True,
                                     start_new_session=True, cwd=r.home(),
                                     env=r.child_environment({"ZELQA_ACCOUNT_REF": r.account_ref()}))
        except OSError as error:
            return save(r, dict(record, state="failed", errorDetail=str(error)[-ERROR_TAIL:]))
        # The child records itself too; recording it here lets a quick poll recognise it.
        latest = load(r)
        if latest.get("id") == token and latest.get("state") == "running" and latest.get("pid") is None:
            record = save(r, dict(latest, pid=child.pid))
        return current(r)
    finally:
        os.close(fd)


def run(r, token):
    """The `--setup` process: bootstrap with progress in the record, then its outcome."""
    global _token
    fd = lock_file(_path(r, "setup.lock"), False)
    if fd is None:
        return
    try:
        record = load(r)
        if record.get("id") != token or record.get("state") != "running":
            return
        save(r, dict(record, pid=os.getpid()))
        _token = token
        os.environ["ZELQA_SETUP"] = "1"
        ended = threading.Event()
        beat = threading.Thread(target=_heartbeat, args=(r, ended), daemon=True)
        beat.start()
        try:
            r.bootstrap({})
            outcome = {"state": "complete", "execution": EXECUTION, "detail": READY, "errorDetail": ""}
        except TimeoutError:
            outcome = {"state": "failed", "detail": TIMED_OUT, "errorDetail": TIMED_OUT}
        except Exception as error:
            text = str(error)[-ERROR_TAIL:]
            outcome = {"state": "failed", "detail": text, "errorDetail": text}
        ended.set()
        beat.join()
        with _record_lock:
            save(r, dict(load(r), **outcome))
    finally:
        _token = None
        os.close(fd)


def _heartbeat(r, ended):
    """Keeps a long step's record fresh, so that only a setup that really stopped reads as stale."""
    while not ended.wait(HEARTBEAT_SECONDS):
        progress(r, None)


def progress(r, text):
    """A step of the running setup, shown in its record; without a text only its time is renewed."""
    if _token is None:
        return
    with _record_lock:
        record = load(r)
        if record.get("id") == _token and record.get("state") == "running":
            save(r, record if text is None else dict(record, detail=text))


def _conda_found(r):
    """Conda environments in the usual prefixes and the account's list of them: read only."""
    home = r.home()
    folders = [os.path.join(home, name, "envs") for name in ("miniforge3", "miniconda3", "anaconda3", ".conda")]
    folders += ["/opt/conda/envs", "/opt/anaconda3/envs"]
    found = []
    for base in (os.path.join(home, name) for name in ("miniforge3", "miniconda3", "anaconda3")):
        if os.path.isdir(os.path.join(base, "conda-meta")):
            found.append(base)
    for folder in folders:
        try:
            names = sorted(os.listdir(folder))[:ENTRIES_MOST]
        except OSError:
            continue
        found.extend(os.path.join(folder, name) for name in names
                     if os.path.isdir(os.path.join(folder, name, "conda-meta")))
    try:
        fd = os.open(os.path.join(home, ".conda", "environments.txt"), os.O_RDONLY | os.O_NOFOLLOW)
        with os.fdopen(fd, "rb") as handle:
            listed = handle.read(CONDA_FILE_MOST).decode("utf-8", "replace").splitlines()[:ENTRIES_MOST]
        found.extend(line.strip() for line in listed if line.strip().startswith("/"))
    except OSError:
        pass
    return [{"prefix": prefix, "ready": os.path.isfile(os.path.join(prefix, "conda-meta", "history"))}
            for prefix in dict.fromkeys(found)]


def _server_images(r):
    """The server's container images as podman lists them: (records, None), or ([], why they are unknown).
    A server without podman simply has none."""
    try:
        done = subprocess.run(["podman", "images", "--format", "json"], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=PODMAN_SECONDS, env=r.child_environment())
    except FileNotFoundError:
        return [], None
    except (OSError, subprocess.SubprocessError) as error:
        return [], IMAGES_UNKNOWN + str(error)[-ERROR_TAIL:]
    if done.returncode != 0:
        return [], IMAGES_UNKNOWN + done.stderr.decode("utf-8", "replace").strip()[-ERROR_TAIL:]
    try:
        listed = json.loads(done.stdout.decode("utf-8", "replace") or "[]")
    except ValueError:
        return [], IMAGES_UNKNOWN + "podman images"
    return [item for item in listed if isinstance(item, dict)] if isinstance(listed, list) else [], None


def _image_names(record):
    names = [name for name in (record.get("Names") or []) + (record.get("RepoDigests") or [])
             if isinstance(name, str)]
    return list(dict.fromkeys(names))


def _is_image(record, reference):
    """Whether an immutable reference ([name@]sha256:digest) names the listed image."""
    name, _, digest = reference.rpartition("@")
    identity = record.get("Id") if isinstance(record.get("Id"), str) else ""
    if not name and digest in ("sha256:" + identity, identity):
        return True
    digests = [record.get("Digest")] + [item.rpartition("@")[2] for item in record.get("RepoDigests") or []
                                        if isinstance(item, str)]
    if digest not in digests:
        return False
    repositories = [item.rpartition("@")[0] if "@" in item else item.rpartition(":")[0]
                    for item in _image_names(record)]
    return not name or name in repositories


def _own_reference(record):
    """The immutable reference of an image the program built: its "localhost/zelqa-" name at its digest."""
    for item in record.get("RepoDigests") or []:
        if isinstance(item, str) and item.startswith(OWN_IMAGES) and "@sha256:" in item:
            return item
    digest = record.get("Digest")
    for item in _image_names(record):
        if item.startswith(OWN_IMAGES) and isinstance(digest, str) and digest.startswith("sha256:"):
            return item.rpartition(":")[0] + "@" + digest if ":" in item[len(OWN_IMAGES):] else item + "@" + digest
    identity = record.get("Id")
    return "sha256:" + identity if isinstance(identity, str) else None


def _images_in_use(rows):
    """Each environment's count of queued or running tasks that run in it."""
    counts = {}
    for row in rows:
        try:
            spec = json.loads(row["spec"])
        except (TypeError, ValueError):
            continue
        if not isinstance(spec, dict):
            continue
        used = [spec.get("image")] + [stage.get("image") for stage in spec.get("pipeline") or []
                                      if isinstance(stage, dict)]
        for image in set(item for item in used if isinstance(item, str)):
            counts[image] = counts.get(image, 0) + 1
    return counts


def environments(r, body):
    """"server_environments": the approved environments with their readiness, the program's own container
    images, what each is bound to and how many tasks use it."""
    if not isinstance(body, dict) or any(key != "conda" for key in body) or body.get("conda") not in (None, True,
                                                                                                      False):
        raise RuntimeError(BAD_REQUEST)
    db = r.database()
    images = r.get_config("images") or []
    bound = r.get_config("workflowEnvironments") or {}
    in_use = _images_in_use(db.execute("SELECT spec FROM jobs WHERE state IN ('queued', 'running')").fetchall())
    answer, error = [], None
    server_images, unknown = _server_images(r)
    shown = set()
    entries = []
    for image in images:
        entry = {"image": image, "kind": "conda" if conda_runtime.CONDA_REF.match(image) else (
            "host" if image == conda_runtime.HOST_REF else "container"), "approved": True, "ready": True,
            "detail": ""}
        if entry["kind"] == "conda":
            try:
                conda_runtime.binding(r, image)
            except (OSError, RuntimeError, ValueError) as problem:
                entry.update(ready=False, detail=str(problem))
        elif entry["kind"] == "container":
            found = [record for record in server_images if _is_image(record, image)]
            if found:
                entry["tags"] = _image_names(found[0])
                shown.update(id(record) for record in found)
            else:
                entry.update(ready=False, detail=unknown or IMAGE_ABSENT)
        entries.append(entry)
    for record in server_images:
        reference = _own_reference(record)
        if id(record) in shown or reference is None or reference in images \
                or not any(name.startswith(OWN_IMAGES) for name in _image_names(record)):
            continue
        entries.append({"image": reference, "kind": "container", "approved": False, "ready": True, "detail": "",
                        "tags": _image_names(record)})
    for entry in entries:
        image = entry["image"]
        entry["workflows"] = sorted(name for name, value in bound.items()
                                    if isinstance(value, dict) and image in _images_of(value))
        entry["steps"] = sorted(step for value in bound.values() if isinstance(value, dict)
                                for step, used in (value.get("stageImages") or {}).items() if used == image)
        entry["tasks"] = in_use.get(image, 0)
        answer.append(entry)
    if not images:
        error = "基础环境尚未就绪，可在后台按需配置；SSH 连接不受影响"
    result = {"images": answer, "error": error, "setup": current(r), "checkedAt": time.time()}
    if body.get("conda"):
        result["conda"] = _conda_found(r)
    return result


def _images_of(entry):
    return set([entry.get("image")] + list((entry.get("stageImages") or {}).values()))


def initialize(r):
    """"initialize": the workspace and the state of the base environment."""
    return {"workspace": r.workspace(), "setup": current(r), "connected": True}
