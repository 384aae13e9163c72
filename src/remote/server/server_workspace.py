"""File access within the account's rights, project filing, protection."""
# A module of the workflow runner (Python 3.9, standard library only). This
# build carries the workspace itself, where tasks are filed; file access and
# the workspace actions come with a later build.
import os
import stat

NOT_READY = "此服务器执行组件版本尚不支持该操作："
LINKED_WORKSPACE = "工作文件夹不能是链接"
LINKED_FOLDER = "工作子目录不能是链接"
FOREIGN = "工作文件夹不属于当前 SSH 账号"
FOLDERS = ("configs", "references", "files", "results", "projects", ".trash")


def private_folder(path, linked):
    """Creates `path` with mode 0700 when missing; a link there is refused."""
    try:
        os.mkdir(path, 0o700)
    except FileExistsError:
        pass
    info = os.lstat(path)
    if stat.S_ISLNK(info.st_mode) or not stat.S_ISDIR(info.st_mode):
        raise RuntimeError(linked)
    return info


def prepare(r):
    """The workspace with its folders, private and owned by the account."""
    workspace = r.workspace()
    info = private_folder(workspace, LINKED_WORKSPACE)
    if info.st_uid != os.getuid():
        raise RuntimeError(FOREIGN)
    for name in FOLDERS:
        private_folder(os.path.join(workspace, name), LINKED_FOLDER)
    return workspace


def handle(r, action, body, actor):
    raise RuntimeError(NOT_READY + action)
