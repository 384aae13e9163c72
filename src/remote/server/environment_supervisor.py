"""Supervision of environment preparation, independent of SSH."""
# A module of the workflow runner. Environment preparation comes with a later
# runner build; until then its process modes refuse with a clear text.

NOT_READY = "此服务器执行组件版本尚不支持该操作："


def supervise(r, task):
    raise RuntimeError(NOT_READY + "--prepare")


def work(r, task, token):
    raise RuntimeError(NOT_READY + "--prepare-worker")
