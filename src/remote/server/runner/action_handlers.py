"""The handler of each action the runner answers: the runner's own rules, then the module that does the work."""
# A module of the workflow runner (Python 3.9, standard library only). Every
# handler is a plain function of the core and the request; the dispatch table
# (dispatch_table) names one for each action. The user's own decisions were
# refused to the agent at the runner's entry, as compute_actions declares
# them, before any handler is reached; the placement a body names is judged
# here. Anyone but the user counts as the agent.
import analysis_archive
import protected_paths
import scheduler_backend
import server_delete
import server_file_ops
import server_setup
import server_workspace
import task_controller
import workflow_engine
import workflow_environments
import workspace_fs
from runner_base import RunnerError, fail
from runner_core import Request

UNSUPPORTED = "Unsupported action"
BAD_PLACEMENT = "服务器类型参数无效"
AGENT_READ_LIMIT = 8192
PLACEMENT_BY_USER = "服务器类型只能按用户的答复保存，模型不能自行确认"
# The desktop gives each of the agent's workflow calls the conversation's
# context; only the plan bodies file anything under it.
CONTEXT_TAKEN = ("workflow_validate", "workflow_plan")


def _by_user(request, text):
    if request.actor != "user":
        fail(text)


def _in_own_words(handle, *arguments):
    """A file operation's answer; a failure the system worded (a path swapped for a link, removed or looping
    while the operation ran) reaches the user in the runner's words."""
    try:
        return handle(*arguments)
    except RunnerError:
        raise
    except Exception as error:
        raise workspace_fs.in_own_words(error) from None


# The runner's own ------------------------------------------------------------------

def status(r, request):
    return task_controller.status(request.body)


def configure(r, request):
    return task_controller.configure(request.body)


def submit(r, request):
    return task_controller.submit(request.body)


def jobs(r, request):
    return task_controller.jobs(request.body)


def cancel(r, request):
    return task_controller.cancel(request.body)


def logs(r, request):
    return task_controller.logs(request.body, request.actor)


def audit(r, request):
    return task_controller.audit_rows(request.body)


def bootstrap(r, request):
    return task_controller.bootstrap(request.body)


def export(r, request):
    return task_controller.export(request.body)


def import_prepare(r, request):
    return task_controller.import_prepare(request.body)


def import_finish(r, request):
    return task_controller.import_finish(request.body)


def analysis_archive_action(r, request):
    return analysis_archive.dispatch(r, request.body)


def server_placement(r, request):
    body = request.body
    if not isinstance(body, dict) or any(key not in ("mode", "confirmation") for key in body):
        fail(BAD_PLACEMENT)
    if "mode" not in body:
        return scheduler_backend.inspect(r)
    # A confirmation in the body is only what the caller says: the agent's
    # "source": "user" is no answer of the user's. Going back to "auto"
    # decides nothing.
    if body["mode"] in ("standalone", "cluster"):
        _by_user(request, PLACEMENT_BY_USER)
    answer = scheduler_backend.configure(r, body["mode"], body.get("confirmation"))
    r.audit("server.placement", {"mode": body["mode"]})
    return answer


# Set-up ----------------------------------------------------------------------------

def initialize(r, request):
    return server_setup.initialize(r)


def setup_start(r, request):
    return server_setup.start(r, request.body)


def setup_status(r, request):
    return server_setup.current(r)


def server_environments(r, request):
    return server_setup.environments(r, request.body)


# Protection, deletion and writes ---------------------------------------------------

def protected_path_list(r, request):
    return _in_own_words(protected_paths.entries, r)


def protected_path_add(r, request):
    return _in_own_words(protected_paths.add, r, request.body)


def protected_path_remove(r, request):
    return _in_own_words(protected_paths.remove, r, request.body)


def server_delete_action(r, request):
    return _in_own_words(server_delete.delete_request, r, request.body)


def server_delete_requests(r, request):
    return _in_own_words(server_delete.pending, r, request.body)


def server_delete_decision(r, request):
    """"server_delete_confirm", "server_delete_notified" and "server_delete_reject"."""
    return _in_own_words(server_delete.decide, r, request.action, request.body)


def server_write(r, request):
    return _in_own_words(server_file_ops.write_request, r, request.body)


def server_copy(r, request):
    return _in_own_words(server_file_ops.copy_request, r, request.body)


def server_write_requests(r, request):
    return _in_own_words(server_file_ops.pending, r, request.body)


def server_write_decision(r, request):
    """"server_write_confirm" and "server_write_reject"."""
    return _in_own_words(server_file_ops.decide, r, request.action, request.body)


# Files and the workspace -----------------------------------------------------------

def _limited(request):
    """The body of a listing or reading; the agent's reads are paged small unless it asks for a size."""
    body = request.body
    if request.actor == "agent" and isinstance(body, dict) and "limit" not in body:
        body = dict(body, limit=AGENT_READ_LIMIT)
    return body


def server_files(r, request):
    return _in_own_words(server_workspace.server_files, r, _limited(request))


def workspace_files(r, request):
    return _in_own_words(server_workspace.workspace_files, r, _limited(request))


def workspace_restore(r, request):
    return _in_own_words(server_workspace.restore, r, request.body)


def workspace_save(r, request):
    """"workspace_config" and "workspace_script"."""
    return _in_own_words(server_file_ops.workspace_save, r, request.action, request.body)


# Ad-hoc tasks fail in the words of the task controller.
def workspace_analysis(r, request):
    return server_workspace.analysis(r, request.body)


def workspace_index(r, request):
    return server_workspace.index(r, request.body)


def unsupported_action(r, request):
    """Any other "server_delete…" or "workspace_…" action (the agent was refused the former at the entry)."""
    fail(UNSUPPORTED)


# Workflows -------------------------------------------------------------------------

def _workflow_request(request):
    """The request as the workflow modules see it: without the conversation's context where the agent's
    call carries one the action does not take."""
    body = request.body
    if request.actor == "agent" and request.action not in CONTEXT_TAKEN and isinstance(body, dict) \
            and "context" in body:
        body = {key: value for key, value in body.items() if key != "context"}
    return Request(request.action, body, request.actor)


def workflow_prepare(r, request):
    return workflow_environments.start(r, _workflow_request(request).body)


def workflow_prepare_status(r, request):
    return workflow_environments.status(r, _workflow_request(request).body)


def workflow_prepare_cancel(r, request):
    return workflow_environments.cancel(r, _workflow_request(request).body)


def workflow_bundle_status(r, request):
    return workflow_engine.workflow_bundle_status(r, _workflow_request(request))


def workflow_confirm(r, request):
    return workflow_engine.workflow_confirm(r, _workflow_request(request))


def workflow_resume(r, request):
    return workflow_engine.workflow_resume(r, _workflow_request(request))


def workflow_deferred_plan(r, request):
    return workflow_engine.workflow_deferred_plan(r, _workflow_request(request))


def workflow_validate(r, request):
    return workflow_engine.workflow_validate(r, _workflow_request(request))


def workflow_inspect(r, request):
    return workflow_engine.workflow_inspect(r, _workflow_request(request))


def workflow_readiness(r, request):
    return workflow_engine.workflow_readiness(r, _workflow_request(request))


def workflow_environment(r, request):
    return workflow_engine.workflow_environment(r, _workflow_request(request))


def workflow_plan(r, request):
    return workflow_engine.workflow_plan(r, _workflow_request(request))


def workflow_plans(r, request):
    return workflow_engine.workflow_plans(r, _workflow_request(request))


def workflow_result(r, request):
    return workflow_engine.workflow_result(r, _workflow_request(request))


def unknown_workflow_action(r, request):
    """Any other "workflow_…" action: the engine answers it."""
    return workflow_engine.unknown_action(r, _workflow_request(request))
