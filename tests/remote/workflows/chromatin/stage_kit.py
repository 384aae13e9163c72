"""What the chromatin stage tests share: the workflow bundle built from the
sources and unpacked as a server holds it (the stage runner reads its
catalogue from there), and one call that runs a stage through it."""

import hashlib
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCES = os.path.join(HERE, "..", "..", "..", "..", "src", "remote", "workflows")
BUNDLE_SOURCE = os.environ.get("ZELQA_WORKFLOW_BUNDLE") or os.path.join(SOURCES, "bundle")
WORKFLOW_SOURCES = os.path.dirname(os.path.abspath(BUNDLE_SOURCE))
# Generous: only a hung tool reaches it.
STAGE_TIMEOUT = 900
# A stage runs its tools with the processors it may use; tests give it two.
STAGE_CPUS = 2

# CTest names a folder of the build where the test processes keep one
# unpacked bundle for the sources they were run with; run by hand, a test
# builds its own.
CACHE = os.environ.get("ZELQA_WORKFLOW_TEST_CACHE")

_unpacked = None


def stage_cpus():
    """The STAGE_CPUS processors a stage of this test process runs on: two of
    those the process may use, chosen by its process id. Always the first two
    would put the stages of every test running at once on the same two
    processors, each at a few percent of one on a busy machine, while the
    others stay idle."""
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) <= STAGE_CPUS:
        return allowed
    start = os.getpid() % len(allowed)
    return sorted(allowed[(start + each) % len(allowed)] for each in range(STAGE_CPUS))


def sources_digest():
    """SHA-256 of every file the bundle is built from, with its path."""
    digest = hashlib.sha256()
    for folder, folders, names in os.walk(WORKFLOW_SOURCES):
        folders[:] = sorted(name for name in folders if name != "__pycache__")
        for name in sorted(names):
            path = os.path.join(folder, name)
            digest.update(os.path.relpath(path, WORKFLOW_SOURCES).encode("utf-8") + b"\0")
            with open(path, "rb") as handle:
                digest.update(hashlib.sha256(handle.read()).digest())
    return digest.hexdigest()


def build_into(folder):
    built = os.path.join(folder, "built")
    subprocess.run([sys.executable, "-B", os.path.join(WORKFLOW_SOURCES, "make_bundle.py"),
                    "--source", WORKFLOW_SOURCES, "--out-dir", built], check=True, timeout=300)
    kernel = os.path.join(folder, "kernel")
    with zipfile.ZipFile(os.path.join(built, "workflow_bundle.zip")) as archive:
        archive.extractall(kernel)
    return kernel


def shared_bundle():
    """The unpacked bundle of these sources in the cache, built by the first
    test process that asks; another process that built it at the same time
    finds it in place and drops its own."""
    os.makedirs(CACHE, exist_ok=True)
    final = os.path.join(CACHE, "workflow-bundle-" + sources_digest()[:32])
    if not os.path.isdir(final):
        staging = tempfile.mkdtemp(prefix=".workflow-bundle-", dir=CACHE)
        try:
            build_into(staging)
            os.rename(staging, final)
        except OSError:
            if not os.path.isdir(final):
                raise
        finally:
            shutil.rmtree(staging, ignore_errors=True)
    return os.path.join(final, "kernel")


def bundle():
    """The bundle's folder on a server: built once per test process, or once
    for all of them when CTest gives a cache."""
    global _unpacked
    if _unpacked is None:
        if CACHE:
            _unpacked = (None, shared_bundle())
        else:
            holder = tempfile.TemporaryDirectory(prefix="chromatin-bundle-")
            _unpacked = (holder, build_into(holder.name))
    return _unpacked[1]


def run_stage(stage, input_dir, workspace, config, config_text=None, entry="zelqa_extensions/run_stage.py"):
    """Run one stage as the runner does: (exit status, standard error).
    `config_text` replaces the settings file's JSON when given; with
    `config` None and no text the runner is given no settings file. `entry`
    is the stage's entry in the bundle."""
    os.makedirs(workspace, exist_ok=True)
    argv = [sys.executable, "-B", os.path.join(bundle(), *entry.split("/")),
            "--stage", stage, "--input-dir", input_dir, "--workspace", workspace,
            "--prefix", "test", "--job-id", "job-1"]
    if config is not None or config_text is not None:
        settings = os.path.join(workspace, ".settings-%s.json" % stage)
        with open(settings, "w", encoding="utf-8") as handle:
            handle.write(config_text if config_text is not None else json.dumps(config))
        argv += ["--config-file", settings]
    cpus = stage_cpus()
    # Its own process group, so that a stage that hangs is ended with the
    # tools it started (R, a pipeline's children), not only the runner.
    child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             cwd=workspace, start_new_session=True,
                             preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    try:
        _, error = child.communicate(timeout=STAGE_TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        child.communicate()
        raise
    return child.returncode, error.decode("utf-8", "replace")


def run_upstream(pipeline, stage, input_dir, workspace, settings, config_file, env=None, timeout=STAGE_TIMEOUT):
    """Runs an upstream pipeline as the runner's adapter does, on two of this
    process's processors, its settings written to `config_file` for the run;
    returns (completed process, CPU seconds of it and its tools)."""
    with open(config_file, "w", encoding="utf-8") as handle:
        json.dump(settings, handle)
    allowed = stage_cpus()
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    try:
        done = subprocess.run(
            [sys.executable, "-B", pipeline, "--stage", stage, "--input-dir", input_dir, "--workspace", workspace,
             "--config-file", config_file, "--prefix", "sim", "--job-id", "t1"],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout, check=False, env=env,
            preexec_fn=lambda: os.sched_setaffinity(0, allowed))
    finally:
        os.remove(config_file)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return done, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def leftovers(workspace, stage):
    """What a stage left in the workspace besides the settings file: its
    result folder and any sibling made on the way (being built or replaced)."""
    return sorted(name for name in os.listdir(workspace)
                  if name == stage or name.startswith((".%s." % stage, "%s." % stage)))
