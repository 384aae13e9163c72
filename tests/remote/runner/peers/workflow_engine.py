"""Stands in for the workflow engine of a later runner build, for the runner's pipeline tests."""
# Every workflow task passes its plan check, and a task whose stages all ran
# settles as "complete", one whose stage failed keeps the runner's own
# account: what the engine hands back to the task controller.


def _named(r, request):
    raise RuntimeError("workflow engine stand-in: " + request.action)


def __getattr__(name):
    """Every action's entry, and the entry of the actions no row names, only name the action they are given."""
    if name.startswith("workflow_") or name == "unknown_action":
        return _named
    raise AttributeError(name)


def check_task(r, spec):
    pass


def final_state(r, job, spec):
    return "complete", ""


def stage_failed(r, job, spec, step, detail):
    return "failed", detail
