# One request to the workflow runner, run by the account's Python after the
# assignments of RUNNER_SHA256 (the build's digest), REQUEST (the request as
# base64 of its JSON) and ORIGIN (base64 of the prepare origin's JSON list, or
# empty). It loads the installed runner only when its bytes match the digest,
# and prints one line: {"result": ...} or {"error": ...}. A missing runner, or
# one whose bytes are not those its name gives, is reported by the marker
# ZELQA_RUNNER_MISSING and status 78, which the desktop answers by installing
# it: a damaged file would otherwise fail every request for good.
import base64
import hashlib
import json
import os
import platform
import runpy
import sqlite3
import stat
import sys

INVALID_PATH = "Invalid runner path"
CHANGED = "执行组件校验失败，请重新配置服务器"
# Names the owner hash of a prepare receipt and its version; the remote task
# lookup proves an agent call's environment task with the same text.
ORIGIN_LABEL = "zelqa-prepare-origin-v2"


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
    if hashlib.sha256(handle.read()).hexdigest() != RUNNER_SHA256:
        # The text whole on a line of its own, then the marker.
        sys.stderr.write(CHANGED)
        sys.stderr.write("\nZELQA_RUNNER_MISSING\n")
        sys.exit(78)
runner = runpy.run_path(path, run_name="kavrel_runner")
if ORIGIN:
    prepare_origin(json.loads(base64.b64decode(ORIGIN).decode("utf-8")))
try:
    answer = {"result": runner["dispatch"](json.loads(base64.b64decode(REQUEST).decode("utf-8")))}
except Exception as error:
    answer = {"error": str(error)}
sys.stdout.write(json.dumps(answer, ensure_ascii=False, separators=(",", ":")) + "\n")
