"""Durable input preparation on a compute node."""
# A module of the workflow runner. Compute-node preparation comes with a later
# runner build; until then its process mode refuses with a clear text.

NOT_READY = "此服务器执行组件版本尚不支持该操作："


def run(r, operation):
    raise RuntimeError(NOT_READY + "--workflow-preflight")
