"""File access within the account's rights, project filing, protection."""
# A module of the workflow runner (Python 3.9, standard library only). This
# build carries the workspace itself and its filing folders, where tasks are
# filed; file access and the workspace actions come with a later build.
import os
import stat

NOT_READY = "此服务器执行组件版本尚不支持该操作："
LINKED_WORKSPACE = "工作文件夹不能是链接"
LINKED_FOLDER = "工作子目录不能是链接"
FOREIGN = "工作文件夹不属于当前 SSH 账号"
FOLDERS = ("configs", "references", "files", "results", "projects", ".trash")
FILING_FOLDERS = ("configs", "references", "files", "tasks")


def private_folder(path, linked, foreign=None):
    """Creates `path` with mode 0700 when missing; a link there is refused, and with `foreign` another owner."""
    try:
        os.mkdir(path, 0o700)
    except FileExistsError:
        pass
    info = os.lstat(path)
    if stat.S_ISLNK(info.st_mode):
        raise RuntimeError(linked)
    if not stat.S_ISDIR(info.st_mode):
        raise RuntimeError(foreign or linked)
    if foreign is not None and info.st_uid != os.getuid():
        raise RuntimeError(foreign)
    return info


def prepare(r):
    """The workspace with its folders, private and owned by the account."""
    workspace = r.workspace()
    private_folder(workspace, LINKED_WORKSPACE, FOREIGN)
    for name in FOLDERS:
        private_folder(os.path.join(workspace, name), LINKED_FOLDER)
    return workspace


def filing(r, context):
    """The filing folder of a project and conversation, with its sub-folders and its row."""
    import workspace_context
    context = workspace_context.normalise(context)
    relative = workspace_context.relative(context)
    path = prepare(r)
    for part in relative.split(os.sep):
        path = os.path.join(path, part)
        private_folder(path, LINKED_FOLDER)
    for name in FILING_FOLDERS:
        private_folder(os.path.join(path, name), LINKED_FOLDER)
    workspace_context.record(r, context, relative)
    return path


def handle(r, action, body, actor):
    raise RuntimeError(NOT_READY + action)
