"""Protection of the raw-data paths the user registered."""
# A module of the workflow runner. The protection list and its full check come
# with a later runner build. Until then a change that the check guards is let
# through only while no path is registered, and is refused otherwise: the
# runner never writes where it cannot prove that the user's data is safe.

NOT_READY = "此服务器执行组件版本尚不支持该操作："
UNCHECKED = "已登记原始数据保护路径，但此服务器执行组件版本尚不能核对保护范围；未执行修改"


def handle(r, action, body):
    raise RuntimeError(NOT_READY + action)


def check(r, path, operation, recursive):
    if r.get_config("protectedPaths"):
        raise RuntimeError(UNCHECKED)
