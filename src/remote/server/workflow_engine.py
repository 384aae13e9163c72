"""The fixed workflow contracts: plans, confirmation, results."""
# A module of the workflow runner. The workflow engine comes with a later
# runner build; until then its actions refuse with a clear text. The runner's
# dispatch has already refused the user's decisions to anyone but the user.

NOT_READY = "此服务器执行组件版本尚不支持该操作："


def handle(r, action, body, actor):
    raise RuntimeError(NOT_READY + action)


def check_task(r, spec):
    """Checks a workflow task against its confirmed plan."""
    raise RuntimeError(NOT_READY + "workflow")


def final_state(r, job, spec):
    """The settled state of a workflow task whose stages all ran: (state, detail)."""
    raise RuntimeError(NOT_READY + "workflow")
