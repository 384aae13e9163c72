"""Finds working user-level installers without touching existing site environments."""
# A module of the workflow runner (Python 3.9, standard library only), named
# "user_runtime" inside the runner. The builder attaches the user-owned
# runtime's shell text as BOOTSTRAP_SOURCE.
import os
import shutil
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


def works(r, program):
    if not os.path.isfile(program) or not os.access(program, os.X_OK):
        return False
    try:
        done = subprocess.run([program, "--version"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=CHECK_SECONDS, env=r.child_environment())
    except (OSError, subprocess.SubprocessError):
        return False
    return done.returncode == 0


def manager(r):
    """The first working Conda manager, or None."""
    for candidate in candidates(r):
        if works(r, candidate):
            return candidate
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
