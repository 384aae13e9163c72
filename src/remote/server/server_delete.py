"""Recoverable deletion."""
# A module of the workflow runner. Deletion comes with a later runner build;
# until then its actions refuse with a clear text. The runner's dispatch has
# already refused the user's decisions to anyone but the user.

NOT_READY = "此服务器执行组件版本尚不支持该操作："


def handle(r, action, body, actor):
    raise RuntimeError(NOT_READY + action)
