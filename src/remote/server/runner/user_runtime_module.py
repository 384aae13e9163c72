"""Finds working user-level installers without touching existing site environments."""
# A module of the workflow runner (Python 3.9, standard library only), named
# "user_runtime" inside the runner. The builder attaches the user-owned
# runtime's shell text as BOOTSTRAP_SOURCE.
import os
import shutil
import stat
import subprocess
import sys

BOOTSTRAP_SOURCE = ""
CHECK_SECONDS = 10
INSTALL_SECONDS = 840
ERROR_TAIL = 2000
INSTALL_FAILED = "用户环境安装未完成："


def runtime_root(r):
    return os.path.join(r.app_folder(), ".runtime")


def runtime_prefix(r):
    return os.path.join(runtime_root(r), "env")


def candidates(r):
    """Conda managers in the order they are tried; site installations come last and are only read."""
    home = r.home()
    path = r.child_environment().get("PATH", "")
    found = [os.path.join(runtime_root(r), "micromamba"),
             shutil.which("micromamba", path=path), shutil.which("conda", path=path),
             os.environ.get("CONDA_EXE"), os.path.join(os.path.dirname(sys.executable), "conda")]
    for folder in ("miniforge3", "miniconda3", "anaconda3"):
        found.append(os.path.join(home, folder, "bin", "conda"))
    found.append(os.path.normpath(os.path.join(home, "..", "..", "apps", "Anaconda3", "bin", "conda")))
    found.extend(("/opt/conda/bin/conda", "/opt/anaconda3/bin/conda"))
    ordered = []
    for candidate in found:
        if candidate and candidate not in ordered:
            ordered.append(candidate)
    return ordered


# The system's program folders, trusted as the system keeps them.
SYSTEM_FOLDERS = ("/usr/bin", "/bin", "/usr/local/bin")
LINKS_MOST = 16


def _owned(info):
    """Whether an entry belongs to root or this account and no one else may change it: no write for group or
    others, except in a folder of root's with the sticky bit (like /tmp), where others may add names of their
    own but not replace root's or this account's."""
    if info.st_uid not in (0, os.getuid()):
        return False
    if stat.S_ISDIR(info.st_mode) and info.st_mode & stat.S_ISVTX and info.st_uid == 0:
        return True
    return not info.st_mode & (stat.S_IWGRP | stat.S_IWOTH)


def _owned_folder(folder):
    """The physical path of `folder` when it and every folder above it are out of other accounts' reach."""
    folder = os.path.realpath(folder)
    at = "/"
    for part in [""] + [part for part in folder.split("/") if part]:
        at = os.path.join(at, part)
        try:
            if not _owned(os.lstat(at)):
                return None
        except OSError:
            return None
    return folder


def owned_program(program):
    """The physical path of `program` when it and every folder on the way to it, through its links, are out of
    other accounts' reach; that path, not `program`, is what may then run. None otherwise."""
    path = os.path.abspath(program)
    for _ in range(LINKS_MOST + 1):
        folder = _owned_folder(os.path.dirname(path))
        if folder is None:
            return None
        path = os.path.join(folder, os.path.basename(path))
        try:
            info = os.lstat(path)
        except OSError:
            return None
        if not stat.S_ISLNK(info.st_mode):
            return path if stat.S_ISREG(info.st_mode) and _owned(info) else None
        try:
            path = os.path.join(folder, os.readlink(path))
        except OSError:
            return None
    return None


def runnable(r, program):
    """The path to run for a candidate: as it is in the account's home or a system folder, else only a
    program out of other accounts' reach (another account's program would run as this account)."""
    home = os.path.normpath(r.home())
    path = os.path.normpath(program)
    if os.path.dirname(path) in SYSTEM_FOLDERS or (home != "/" and path.startswith(home + "/")):
        return program
    return owned_program(program)


def works(r, program):
    """The path that runs the candidate `program` when it may run and answers its version; else None."""
    if not os.path.isfile(program) or not os.access(program, os.X_OK):
        return None
    program = runnable(r, program)
    if program is None:
        return None
    try:
        done = subprocess.run([program, "--version"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=CHECK_SECONDS, env=r.child_environment())
    except (OSError, subprocess.SubprocessError):
        return None
    return program if done.returncode == 0 else None


def manager(r):
    """The first working Conda manager, or None."""
    for candidate in candidates(r):
        program = works(r, candidate)
        if program is not None:
            return program
    return None


def is_micromamba(program):
    return os.path.basename(program).startswith("micromamba")


def installed(r):
    """Whether the account's own runtime is complete: its prefix has a history and its Python runs."""
    prefix = runtime_prefix(r)
    return os.path.isfile(os.path.join(prefix, "conda-meta", "history")) \
        and os.access(os.path.join(prefix, "bin", "python3"), os.X_OK)


def install(r, log=None):
    """Runs the runtime's installer for an analysis environment; raises with the end of its output."""
    try:
        done = subprocess.run(["/bin/sh", "-c", BOOTSTRAP_SOURCE + "\nzelqa_install_runtime analysis\n"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=INSTALL_SECONDS, env=r.child_environment(), cwd=r.home())
        output = done.stdout.decode("utf-8", "replace")
        status = done.returncode
    except subprocess.TimeoutExpired as error:
        output = (error.output or b"").decode("utf-8", "replace")
        if log is not None:
            log(output)
        raise TimeoutError(INSTALL_FAILED + output[-ERROR_TAIL:])
    except OSError as error:
        output, status = str(error), -1
    if log is not None:
        log(output)
    if status != 0:
        raise RuntimeError(INSTALL_FAILED + output[-ERROR_TAIL:])
