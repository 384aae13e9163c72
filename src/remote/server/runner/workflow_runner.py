"""The workflow runner: one request answered through the dispatch table, or one detached mode run."""
# Runs on the user's server in the user's own account, on Python 3.9 or newer
# with the standard library only. Each desktop operation starts it once with
# one request on standard input; tasks go on in detached supervisors that the
# next request reconciles through the state store and the task folders.
import json
import os
import sys

import analysis_archive
import compute_actions
import conda_runtime
import dispatch_table
import environment_supervisor
import server_setup
import task_controller
import workflow_preflight
import workspace_fs
from runner_base import fail, json_text
from runner_core import Request
from task_controller import R

UNSUPPORTED = "Unsupported action"

# The install script runs the text without a file once, only to open the root.
R.program = os.path.abspath(globals().get("__file__") or sys.argv[0])


def root():
    """The runner root, opened: the install script runs the text without a file once, only to call this."""
    return R.root()


def handler(action):
    """The handler of an action: its row of the table, else its family's, else none."""
    found = dispatch_table.HANDLERS.get(action)
    if found is not None:
        return found
    for prefix, family in dispatch_table.FAMILIES:
        if action.startswith(prefix):
            return family
    fail(UNSUPPORTED)


def refuse_the_agent(request):
    """The user's own decisions, as compute_actions declares them, are refused to every actor but the user:
    the one check of this side, whatever the desktop sent. An action no row declares is judged by its
    family, the first whose prefix begins its name."""
    if request.actor == "user":
        return
    spec = compute_actions.ACTIONS.get(request.action)
    if spec is not None:
        when = spec.user_only_when
        if spec.user_only or (when is not None and isinstance(request.body, dict) and request.body.get(when)):
            fail(spec.refusal)
        return
    for family in compute_actions.FAMILIES:
        if request.action.startswith(family.prefix):
            if family.refusal is not None:
                fail(family.refusal)
            return


def decode(request):
    """The request's fields, read once at the edge: the action, the body ({} for none) and the actor (the
    user when it names none). The account scope is set from it first."""
    if not isinstance(request, dict):
        fail(UNSUPPORTED)
    task_controller.set_account(request.get("accountRef"))
    action = request.get("action")
    if not isinstance(action, str):
        fail(UNSUPPORTED)
    body = request.get("body")
    actor = request.get("actor")
    return Request(action, {} if body is None else body, "user" if actor is None else actor)


def dispatch(request):
    """One request: its account scope, its action's handler, its body and actor."""
    decoded = decode(request)
    run = handler(decoded.action)
    root()
    refuse_the_agent(decoded)
    with R.acting(decoded.actor):
        return run(R, decoded)


def _modes():
    return {
        "--run": (1, task_controller.supervise),
        "--conda-exec": (1, lambda payload: conda_runtime.execute(json.loads(payload))),
        "--setup": (1, lambda token: server_setup.run(R, token)),
        "--prepare": (1, lambda task: environment_supervisor.supervise(R, task)),
        "--prepare-worker": (2, lambda task, token: environment_supervisor.work(R, task, token)),
        "--workflow-preflight": (1, lambda operation: workflow_preflight.run(R, operation)),
        "--archive": (1, lambda folder: analysis_archive.collect(R, folder)),
    }


def main(argv):
    """Without arguments one request on standard input, answered by one line: {"result": …} or {"error": …};
    with them one detached mode."""
    if not argv:
        try:
            answer = {"result": dispatch(json.loads(sys.stdin.read()))}
        except Exception as error:
            # The answer reaches the user: the runner's own texts as they are, Python's, SQLite's and the
            # system's in the runner's words.
            answer = {"error": str(workspace_fs.in_own_words(error))}
        sys.stdout.write(json_text(answer) + "\n")
        return 0
    modes = _modes()
    if argv[0] not in modes or len(argv) - 1 != modes[argv[0]][0]:
        sys.stderr.write("usage: runner [--run ID | --conda-exec PAYLOAD | --setup TOKEN | --prepare ID | "
                         "--prepare-worker ID TOKEN | --workflow-preflight ID | --archive FOLDER]\n")
        return 2
    R.set_account(os.environ.get("ZELQA_ACCOUNT_REF") or "legacy")
    try:
        modes[argv[0]][1](*argv[1:])
    except Exception as error:
        sys.stderr.write("%s\n" % error)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
