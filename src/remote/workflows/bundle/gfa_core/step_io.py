"""What every step program of the bundle shares: its folders, its checks of
input files, running a tool, and how it ends.

A step runs inside a task on the user's server. The runner hands it the
user's input folder (read-only), the run's workspace and a result prefix;
the step writes everything it makes into its own folder of the workspace,
named after the step, where later steps of the same run find it.

A step that cannot go on raises StepFailure with a text the user reads
next to the step; `main` turns it into one line on standard error and the
exit status 2, so the runner reports the step failed with that text.
Python 3.9 and the standard library only.
"""

import json
import os
import shutil
import subprocess
import sys

# The exit status of a refused or failed step (1 stays Python's own crash).
FAILURE_STATUS = 2
# The last part of a failing tool's standard error shown to the user.
TOOL_ERROR_TAIL = 1500


class StepFailure(Exception):
    """A step cannot go on; its text is what the user reads."""


def main(run, argv=None):
    """Run `run(argv)` and end the process: 0, or FAILURE_STATUS with the
    failure's text on standard error."""
    try:
        run(sys.argv[1:] if argv is None else argv)
    except StepFailure as failure:
        sys.stderr.write("错误：%s\n" % failure)
        sys.stderr.flush()
        sys.exit(FAILURE_STATUS)
    sys.exit(0)


def step_folder(workspace, step_id):
    """The step's own output folder in the workspace, made if missing."""
    if not workspace or not os.path.isdir(workspace):
        raise StepFailure("工作目录不存在：%s" % workspace)
    folder = os.path.join(workspace, step_id)
    os.makedirs(folder, exist_ok=True)
    return folder


def earlier_result(workspace, step_id, name):
    """A file that an earlier step of the run wrote; refused when missing."""
    path = os.path.join(workspace, step_id, name)
    if not os.path.isfile(path):
        raise StepFailure("缺少前序步骤 %s 的结果 %s，请先运行该步骤" % (step_id, name))
    return path


def input_file(folder, name, what, from_sheet=False):
    """A file the user supplied: present, regular and not empty. A relative
    name stays in the input folder: no ".." and no link resolving out of it.
    An absolute name is a file argument the plan itself named and checked;
    a name a sample sheet gives (`from_sheet`) is never absolute, since the
    plan sees only the input folder's files."""
    if not name:
        raise StepFailure("缺少%s" % what)
    absolute = os.path.isabs(name)
    if (absolute and from_sheet) or (not absolute and ".." in name.split("/")):
        raise StepFailure("%s须为输入文件夹内的相对路径：%s" % (what, name))
    path = name if absolute else os.path.join(folder or "", name)
    if not absolute:
        base = os.path.realpath(folder or ".")
        if not os.path.realpath(path).startswith(base.rstrip("/") + "/"):
            raise StepFailure("%s经链接指向输入文件夹之外：%s" % (what, name))
    if not os.path.isfile(path):
        raise StepFailure("%s不存在：%s" % (what, name))
    if os.path.getsize(path) == 0:
        raise StepFailure("%s为空：%s" % (what, name))
    return path


def require_tool(name):
    """The path of a program the step runs; refused when it is not installed
    in the step's environment."""
    path = shutil.which(name)
    if path is None:
        raise StepFailure("运行环境缺少软件 %s" % name)
    return path


def run_tool(argv, log_path=None, stdout_path=None, cwd=None):
    """Run one tool from an argument vector (never a shell string), in
    `cwd` when the tool writes files beside itself. Its standard error is
    appended to the step's log; a failure raises StepFailure with the
    tool's name and the end of what it said."""
    program = require_tool(argv[0])
    stdout = open(stdout_path, "wb") if stdout_path else subprocess.DEVNULL
    try:
        completed = subprocess.run(
            [program] + [str(part) for part in argv[1:]],
            stdin=subprocess.DEVNULL,
            stdout=stdout,
            stderr=subprocess.PIPE,
            cwd=cwd,
            check=False,
        )
    finally:
        if stdout_path:
            stdout.close()
    said = completed.stderr.decode("utf-8", "replace")
    if log_path:
        with open(log_path, "a", encoding="utf-8") as log:
            log.write("$ %s\n%s" % (" ".join(str(part) for part in argv), said))
    if completed.returncode != 0:
        tail = said.strip()[-TOOL_ERROR_TAIL:]
        raise StepFailure("%s 运行失败（退出码 %d）：%s" % (argv[0], completed.returncode, tail))
    return said


def write_text_atomic(path, text):
    """Write a result so that a reader never sees half of it."""
    folder = os.path.dirname(os.path.abspath(path))
    temporary = os.path.join(folder, ".%s.tmp-%d" % (os.path.basename(path), os.getpid()))
    with open(temporary, "w", encoding="utf-8") as handle:
        handle.write(text)
        handle.flush()
        os.fsync(handle.fileno())
    os.replace(temporary, path)


def write_json_atomic(path, value):
    write_text_atomic(path, json.dumps(value, ensure_ascii=False, indent=2, sort_keys=True) + "\n")


def write_report(folder, title, lines):
    """The step's short report ("report.md"): a title and its lines."""
    write_text_atomic(os.path.join(folder, "report.md"), "# %s\n\n%s\n" % (title, "\n".join(lines)))
