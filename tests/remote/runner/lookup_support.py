# The read-only status program of one runner task (src/remote/server/
# scripts/task_status.py), sent as the desktop sends it: a heredoc of the account's
# python3 after the line that sets its base64 input, run by /bin/sh in the
# test account with the test's own HOME.
import base64
import hashlib
import json
import os
import platform

from runner_support import SCRIPT_TEXTS, SCOPE

PROGRAM = os.path.join(SCRIPT_TEXTS, "task_status.py")
ORIGIN_LABEL = "zelqa-prepare-origin-v2"
PROJECT = "proj-1"
SESSION = "sess-1"
CONTEXT = {"projectId": PROJECT, "projectName": "项目一", "sessionId": SESSION, "sessionName": "对话一"}


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def sha256_hex(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def command_text(request_text, program=None):
    """The command as the lookup sends it; `request_text` is the JSON text before base64."""
    if program is None:
        with open(PROGRAM, encoding="utf-8") as handle:
            program = handle.read()
    encoded = base64.b64encode(request_text.encode("utf-8")).decode("ascii")
    if not program.endswith("\n"):
        program += "\n"
    return "python3 - <<'ZELQA_RO_STATUS'\nRECOVERY_INPUT='" + encoded + "'\n" + program + "\nZELQA_RO_STATUS"


def job_request(job, account=SCOPE, project=PROJECT, session=SESSION, **extra):
    request = {"kind": "job", "jobId": job, "accountRef": account, "projectId": project, "sessionId": session,
               "monitor": True}
    request.update(extra)
    return request


def run_status(server, request, env=None, program=None):
    """The finished shell running the program for `request` (a dict, or a text sent as it stands)."""
    text = request if isinstance(request, str) else compact(request)
    return server.run(["/bin/sh", "-c", command_text(text, program)], env=env)


def lookup(server, request, env=None, program=None):
    """The program's one JSON object; the test fails when it did not end normally."""
    done = run_status(server, request, env, program)
    if done.returncode != 0:
        raise AssertionError(done.stderr.decode("utf-8", "replace"))
    lines = done.stdout.decode("utf-8").splitlines()
    assert len(lines) == 1, lines
    return json.loads(lines[0])


def scope_of(root, uid, key, account=SCOPE):
    """The runner's account scope, computed here from its definition."""
    return sha256_hex(compact([os.path.realpath(root), uid, key, account]))


def owner_of(scope, task, request_id, call_id, args_hash, account=SCOPE, project=PROJECT, session=SESSION):
    """The prepare-origin owner of an environment task, computed here from its definition."""
    return sha256_hex(compact([ORIGIN_LABEL, scope, account, project, session, task, request_id, call_id,
                               args_hash]))


def key_without_machine_id():
    return hashlib.sha256((":" + platform.node()).encode("utf-8")).hexdigest()[:16]


def files_digest(folder, names=("state.sqlite", "state.sqlite-journal", "state.sqlite-wal", "state.sqlite-shm")):
    """Each name with the SHA-256 of its bytes, or None when it does not exist."""
    answer = {}
    for name in names:
        path = os.path.join(folder, name)
        if os.path.lexists(path):
            with open(path, "rb") as handle:
                answer[name] = hashlib.sha256(handle.read()).hexdigest()
        else:
            answer[name] = None
    return answer
