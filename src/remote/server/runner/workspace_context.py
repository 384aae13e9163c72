"""Filing of results by project and conversation."""
# A module of the workflow runner (Python 3.9, standard library only).
import hashlib
import json
import os
import time

INVALID = "项目与对话信息不正确"
DEFAULTS = (("projectId", "unassigned"), ("projectName", "未归档项目"), ("sessionId", "manual"),
            ("sessionName", "页面提交"))


def normalise(context):
    """The context with its defaults; only the four members, each a one-line text of 1 to 512 characters."""
    if context is None:
        context = {}
    names = [name for name, _ in DEFAULTS]
    if not isinstance(context, dict) or any(name not in names for name in context):
        raise RuntimeError(INVALID)
    answer = {}
    for name, default in DEFAULTS:
        value = context.get(name, default)
        if not isinstance(value, str) or not 1 <= len(value) <= 512 or any(c in value for c in "\0\r\n"):
            raise RuntimeError(INVALID)
        answer[name] = value
    return answer


def key(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:24]


def relative(context):
    """The filing folder of a normalised context, relative to the workspace."""
    return os.path.join("projects", key(context["projectId"]), "sessions", key(context["sessionId"]))


def text(context):
    """The stored form of a normalised context."""
    return json.dumps(context, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def record(r, context, path):
    """Upserts the context's row with its filing folder."""
    db = r.database()
    with db:
        db.execute("INSERT INTO workspace_contexts (project_id, session_id, metadata, path, updated) "
                   "VALUES (?, ?, ?, ?, ?) ON CONFLICT(project_id, session_id) DO UPDATE SET "
                   "metadata = excluded.metadata, path = excluded.path, updated = excluded.updated",
                   (context["projectId"], context["sessionId"], text(context), path, time.time()))
