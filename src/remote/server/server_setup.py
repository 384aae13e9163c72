"""Detached, observable first-connection setup."""
# A module of the workflow runner. First-connection setup comes with a later
# runner build; until then its actions refuse with a clear text.

NOT_READY = "此服务器执行组件版本尚不支持该操作："


def handle(r, action, body):
    raise RuntimeError(NOT_READY + action)


def run(r, token):
    raise RuntimeError(NOT_READY + "--setup")


def progress(r, text):
    """A step of a running setup; there is no setup record to update before setup is built."""
