# The server of the workflow runner's tests: the runner's modules as plain
# files, run by this machine's python3 as a test account of the SSH fixture
# with a temporary HOME of the test's own (the archive tests' server).
import hashlib
import json
import os
import platform
import pwd
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import atexit
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "archive"))
from archive_support import HANG_SECONDS, RUNNER_TEXTS, SCRIPT_TEXTS, SERVER_TEXTS, Server, fixture_user  # noqa: E402

# The longest pause between two looks at a condition a test waits for.
LONGEST_PAUSE = 1.0
SCOPE = "ab" * 32
OTHER_SCOPE = "cd" * 32
NOT_READY = "此服务器执行组件版本尚不支持该操作："
SETTLED = ("succeeded", "failed", "cancelled", "interrupted", "complete", "partial", "invalid_result")
PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peers")
# The runner's modules, as the builder names them.
MODULES = {"analysis_archive.py": os.path.join(SCRIPT_TEXTS, "execution_archive.py"),
           "user_runtime.py": os.path.join(RUNNER_TEXTS, "user_runtime_module.py")}
# The Slurm programs whose presence makes a machine a cluster to the runner.
# This machine may have them for the cluster tests; every other test sees a
# plain server, its processes in a mount namespace where they are covered.
SLURM_PROGRAMS = [os.path.join(folder, name) for folder in ("/usr/bin", "/usr/local/bin")
                  for name in ("sbatch", "scontrol", "squeue", "srun") if os.path.exists(os.path.join(folder, name))]
STAND_IN = os.path.join(SERVER_TEXTS, "..", "..", "..", "tests", "peers", "micromamba")
ARCHIVE_NAME = "micromamba-2.3.3-%s.tar.bz2" % ("linux-aarch64" if platform.machine() in ("aarch64", "arm64")
                                                else "linux-64")
_archive = []


def micromamba_archive():
    """A micromamba archive whose bin/micromamba is the stand-in, made once: its bytes."""
    if not _archive:
        with tempfile.TemporaryDirectory() as staging:
            os.mkdir(os.path.join(staging, "bin"))
            shutil.copy(STAND_IN, os.path.join(staging, "bin", "micromamba"))
            os.chmod(os.path.join(staging, "bin", "micromamba"), 0o755)
            target = os.path.join(staging, "archive.tar.bz2")
            subprocess.run(["tar", "-cjf", target, "-C", staging, "bin/micromamba"], check=True)
            with open(target, "rb") as handle:
                _archive.append(handle.read())
    return _archive[0]


def runtime_text():
    """The user-owned runtime as the desktop fills it in: its download is never reached in these tests,
    since the archive of the stand-in is already in place with its checksum."""
    with open(os.path.join(SCRIPT_TEXTS, "user_runtime.sh"), encoding="utf-8") as handle:
        text = handle.read()
    digest = hashlib.sha256(micromamba_archive()).hexdigest()
    for name, value in (("@ZELQA_PACKAGE_HOST@", "127.0.0.1:9"), ("@ZELQA_MICROMAMBA_SHA256_LINUX_64@", digest),
                        ("@ZELQA_MICROMAMBA_SHA256_LINUX_AARCH64@", digest), ("@ZELQA_INSTALL_LOCK_WAIT@", "780")):
        text = text.replace(name, value)
    return text


WORKFLOW_SOURCES = os.path.join(SERVER_TEXTS, "..", "workflows")
# The texts whose digest names the execution code a plan was made with, in the builder's order.
ENGINE_TEXTS = ("workflow_engine.py", "workflow_runner.py", "workflow_adapter.py", "workflow_environments.py",
                "environment_store.py", "environment_supervisor.py", "environment_probe.py",
                "workflow_dependencies.json", "conda_runtime.py", "user_runtime_module.py", "scheduler_backend.py",
                "workflow_preflight.py", "server_workspace.py", "workspace_context.py", "server_file_ops.py")
_workflow_build = []


def workflow_build():
    """The catalogue and the bundle made from the workflow sources as the build makes them, once:
    (catalogue path, bundle path)."""
    if not _workflow_build:
        folder = tempfile.mkdtemp(prefix="runner-workflows-")
        atexit.register(shutil.rmtree, folder, True)
        subprocess.run([sys.executable, "-B", os.path.join(WORKFLOW_SOURCES, "make_bundle.py"), "--source",
                        WORKFLOW_SOURCES, "--out-dir", folder], check=True, timeout=HANG_SECONDS)
        _workflow_build.append((os.path.join(folder, "workflow_catalog.json"),
                                os.path.join(folder, "workflow_bundle.zip")))
    return _workflow_build[0]


def engine_hash():
    texts = []
    for name in ENGINE_TEXTS:
        with open(os.path.join(RUNNER_TEXTS, name), encoding="utf-8") as handle:
            texts.append(handle.read())
    return hashlib.sha256("\n".join(texts).encode("utf-8")).hexdigest()


def attachments():
    """What the builder attaches to modules: the runtime text, the steps' requirements, and the engine's
    catalogue, adapter and hash."""
    with open(os.path.join(RUNNER_TEXTS, "workflow_dependencies.json"), encoding="utf-8") as handle:
        dependencies = handle.read()
    with open(workflow_build()[0], encoding="utf-8") as handle:
        catalogue = handle.read()
    with open(os.path.join(RUNNER_TEXTS, "workflow_adapter.py"), encoding="utf-8") as handle:
        adapter = handle.read()
    return {"user_runtime.py": "\nBOOTSTRAP_SOURCE = %r\n" % runtime_text(),
            "workflow_environments.py": "\nDEPENDENCIES = __import__('json').loads(%r)\n" % dependencies,
            "workflow_engine.py": "\nCATALOG = __import__('json').loads(%r)\nADAPTER_SOURCE = %r\n"
                                  "ENGINE_HASH = %r\n" % (catalogue, adapter, engine_hash())}

# Runs requests in one process of the account, as the runner's main does one:
# a JSON list in, a JSON list of {"result"} or {"error"} out.
BATCH = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
import workflow_runner
answers = []
for request in json.loads(sys.stdin.read()):
    try:
        answers.append({"result": workflow_runner.dispatch(request)})
    except Exception as error:
        answers.append({"error": str(error)})
sys.stdout.write(json.dumps(answers, ensure_ascii=False))
"""


def other_account():
    """The second account of the SSH fixture, another account on the same server; None when absent."""
    facts = os.environ.get("ZELQA_SSH_FACTS")
    if not facts or not os.path.exists(facts):
        return None
    with open(facts, encoding="utf-8") as handle:
        accounts = json.load(handle)["accounts"]
    try:
        return pwd.getpwnam(accounts[1]["user"]) if len(accounts) > 1 else None
    except KeyError:
        return None


def server_key():
    try:
        with open("/etc/machine-id", encoding="utf-8") as handle:
            machine = handle.read().strip()
    except OSError:
        machine = ""
    return hashlib.sha256((machine + ":" + platform.node()).encode("utf-8")).hexdigest()[:16]


_program = []


def runner_program():
    """The runner's modules with their attachments, and their code compiled by the Python that runs them, made
    once: its folder. The code is checked against its module's text when imported, so a test that changes a
    module in its own copy runs the changed text; the runner no longer compiles every module on every request,
    as the installed runner does not."""
    if not _program:
        folder = tempfile.mkdtemp(prefix="runner-program-")
        atexit.register(shutil.rmtree, folder, True)
        for name in os.listdir(RUNNER_TEXTS):
            if name.endswith(".py"):
                shutil.copy(os.path.join(RUNNER_TEXTS, name), os.path.join(folder, name))
        for module, source in MODULES.items():
            shutil.copy(source, os.path.join(folder, module))
        for module, text in attachments().items():
            with open(os.path.join(folder, module), "a", encoding="utf-8") as handle:
                handle.write(text)
        subprocess.run(["/usr/bin/python3", "-m", "compileall", "-q", "-l", "--invalidation-mode", "checked-hash",
                        folder], check=True, timeout=HANG_SECONDS)
        _program.append(folder)
    return _program[0]


class RunnerServer(Server):
    """The archive tests' server with the runner's modules in its program folder."""

    def __init__(self, account):
        super().__init__(account)
        self.program = os.path.join(self.tools, "runner")
        shutil.copytree(runner_program(), self.program)
        for folder, _, names in os.walk(self.program):
            os.chmod(folder, 0o755)
            for name in names:
                os.chmod(os.path.join(folder, name), 0o644)
        self.runner = os.path.join(self.program, "workflow_runner.py")

        self.extra = {}
        # The facts of the Slurm fixture when the test runs on the cluster.
        self.cluster = None
        # A host name of the account's processes' own, for tests of a login node's name.
        self.hostname = None
        # A file the account's processes read as /proc/meminfo, for tests of machines of other sizes.
        self.meminfo = None

    def wrap(self, command):
        steps, options = [], []
        if self.cluster is None:
            steps += ["mount --bind /dev/null " + path for path in SLURM_PROGRAMS]
            options += ["--mount", "--propagation", "private"]
        if self.hostname is not None:
            steps.append("hostname " + self.hostname)
            options.append("--uts")
        if self.meminfo is not None:
            steps.append("mount --bind %s /proc/meminfo" % shlex.quote(self.meminfo))
            if "--mount" not in options:
                options += ["--mount", "--propagation", "private"]
        if not steps:
            return command
        return ["unshare"] + options + ["--", "/bin/sh", "-c", " && ".join(steps) + ' && exec "$@"', "sh"] + command

    def environment(self, extra=None):
        env = super().environment(self.extra)
        env.update(extra or {})
        return env

    def with_memory(self, total_mb, available_mb):
        """The account's processes see a machine of `total_mb` MiB with `available_mb` MiB available (a total of
        None tells none); the same file is rewritten in place, so running tasks see the change too."""
        if os.getuid() != 0:
            raise unittest.SkipTest("needs root: only root can show the account another /proc/meminfo")
        if self.meminfo is None:
            self.meminfo = os.path.join(self.root, "meminfo")
        values = ([] if total_mb is None else [("MemTotal", total_mb)]) + [("MemFree", available_mb),
                                                                          ("MemAvailable", available_mb)]
        with open(self.meminfo, "w", encoding="ascii") as handle:
            handle.write("".join("%-16s%8d kB\n" % (name + ":", mb * 1024) for name, mb in values))
        os.chmod(self.meminfo, 0o644)

    def with_workflow_engine(self):
        """The runner with the workflow engine stand-in: plans pass, finished workflow tasks are complete."""
        target = os.path.join(self.program, "workflow_engine.py")
        shutil.copy(os.path.join(PEERS, "workflow_engine.py"), target)
        os.chmod(target, 0o644)

    def with_workflow_bundle(self):
        """The workflow bundle staged on the server under its digest, as the desktop's copy leaves it."""
        bundle = workflow_build()[1]
        with open(bundle, "rb") as handle:
            digest = hashlib.sha256(handle.read()).hexdigest()
        folder = os.path.join(self.runner_root(), "workflow-code", digest)
        os.makedirs(folder, 0o700, exist_ok=True)
        os.chmod(os.path.dirname(folder), 0o700)
        shutil.copy(bundle, os.path.join(folder, "kernel.zip"))
        self.give(os.path.dirname(folder))
        return os.path.join(folder, "kernel.zip")

    def with_podman(self, images):
        """The podman stand-in first on the account's PATH, knowing `images`; its state folder."""
        bin_folder = os.path.join(self.root, "bin")
        os.mkdir(bin_folder, 0o755)
        shutil.copy(os.path.join(PEERS, "podman"), os.path.join(bin_folder, "podman"))
        os.chmod(os.path.join(bin_folder, "podman"), 0o755)
        state = os.path.join(self.root, "podman-state")
        os.mkdir(state, 0o700)
        with open(os.path.join(state, "images"), "w", encoding="utf-8") as handle:
            handle.write("\n".join(images) + "\n")
        os.chmod(os.path.join(state, "images"), 0o600)
        self.give(state)
        self.extra = {"PATH": bin_folder + ":/usr/local/bin:/usr/bin:/bin", "ZQ_PODMAN_STATE": state}
        return state

    def conda_environment(self, tools):
        """A prepared Conda environment in the runner root whose "bin" holds `tools` (name → shell text):
        its reference and folder."""
        with open(os.path.join(PEERS, "conda_environment.py"), encoding="utf-8") as handle:
            code = handle.read()
        done = self.run(["/usr/bin/python3", "-B", "-c", code, self.program], input=json.dumps(tools).encode())
        if done.returncode != 0:
            raise AssertionError(done.stderr.decode("utf-8", "replace"))
        reference = done.stdout.decode().strip()
        return reference, os.path.join(self.runner_root(), "conda-environments", reference[6:])

    def with_micromamba_archive(self):
        """The stand-in's micromamba archive already downloaded into the account's runtime folder."""
        folder = os.path.join(self.home, "zelqa", ".runtime")
        os.makedirs(folder, 0o700, exist_ok=True)
        os.chmod(os.path.join(self.home, "zelqa"), 0o700)
        with open(os.path.join(folder, ARCHIVE_NAME), "wb") as handle:
            handle.write(micromamba_archive())
        self.give()

    # Paths as the runner forms them.
    def runner_root(self):
        return os.path.join(self.home, "zelqa", ".servers", server_key())

    def workspace(self):
        return os.path.join(self.home, "zelqa", "workspace")

    def task_folder(self, job):
        return os.path.join(self.workspace(), "results", job)

    def standalone(self):
        """The user's saved answer that this server computes directly."""
        self.write(os.path.join(self.home, "zelqa", ".placement", server_key() + ".json"),
                   json.dumps({"mode": "standalone", "confirmation": {"source": "user", "text": "独立服务器"},
                               "updated": 1.0}))

    def ask(self, action, body=None, actor=None, account=SCOPE, env=None):
        """One request through the runner's own entry: {"result": …} or {"error": …}."""
        request = {"action": action, "body": body}
        if account is not None:
            request["accountRef"] = account
        if actor is not None:
            request["actor"] = actor
        done = self.run(["/usr/bin/python3", "-B", self.runner], input=json.dumps(request).encode("utf-8"),
                        env=env)
        if done.returncode != 0:
            raise AssertionError(done.stderr.decode("utf-8", "replace"))
        lines = done.stdout.decode("utf-8").splitlines()
        assert len(lines) == 1, lines
        return json.loads(lines[0])

    def result(self, action, body=None, actor=None, account=SCOPE):
        answer = self.ask(action, body, actor, account)
        if "error" in answer:
            raise AssertionError("%s: %s" % (action, answer["error"]))
        return answer["result"]

    def batch(self, requests):
        done = self.run(["/usr/bin/python3", "-B", "-c", BATCH, self.program],
                        input=json.dumps(requests).encode("utf-8"))
        if done.returncode != 0:
            raise AssertionError(done.stderr.decode("utf-8", "replace"))
        return json.loads(done.stdout.decode("utf-8"))

    def script(self, code, input=None):
        """Python run in the account with the runner importable; its standard output."""
        done = self.run(["/usr/bin/python3", "-B", "-c", "import sys; sys.path.insert(0, sys.argv[1])\n" + code,
                         self.program], input=input)
        if done.returncode != 0:
            raise AssertionError(done.stderr.decode("utf-8", "replace"))
        return done.stdout

    def query(self, sql, parameters=()):
        """Rows of the state store, read in the account."""
        code = ("import json, sqlite3, task_controller, workflow_runner\n"
                "rows = task_controller.database().execute(%r, tuple(json.loads(sys.stdin.read()))).fetchall()\n"
                "sys.stdout.write(json.dumps([list(row) for row in rows]))\n" % sql)
        return json.loads(self.script(code, json.dumps(list(parameters)).encode("utf-8")))


def task(job, argv, **extra):
    spec = {"id": job, "image": "host:direct", "argv": argv, "cpu": 1, "memoryMb": 1024, "timeoutSeconds": 600}
    spec.update(extra)
    return spec


def alive(pid):
    """Whether the process exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as handle:
            return handle.read().rsplit(b")", 1)[1].split()[0] != b"Z"
    except OSError:
        return False


def tagged(token):
    """Process ids whose environment carries an environment preparation's token."""
    marker = ("ZELQA_ENV_ATTEMPT=" + token).encode()
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/environ" % name, "rb") as handle:
                    if marker in handle.read().split(b"\0"):
                        found.append(int(name))
            except OSError:
                pass
    return found


def supervisor_of(job):
    """The process id of the task's supervisor; the test fails without one."""
    wanted = b"\0--run\0" + job.encode() + b"\0"
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/cmdline" % name, "rb") as handle:
                    if wanted in b"\0" + handle.read():
                        return int(name)
            except OSError:
                pass
    raise AssertionError("no supervisor of " + job)


class RunnerTest(unittest.TestCase):
    """A test with its own HOME in the fixture account."""

    on_cluster = False

    def setUp(self):
        account, reason = fixture_user()
        if account is None:
            self.skipTest(reason)
        if SLURM_PROGRAMS and os.getuid() != 0 and not self.on_cluster:
            self.skipTest("needs root: Slurm's programs are installed here, and only root can hide them from a "
                          "plain server's tests")
        self.server = RunnerServer(account)
        self.addCleanup(self.server.close)
        self.addCleanup(self.end_account_processes)

    def end_account_processes(self):
        """Ends what the test's tasks left behind: processes of the account whose HOME is the test's."""
        marker = ("HOME=" + self.server.home).encode("utf-8")
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open("/proc/%s/environ" % name, "rb") as handle:
                    variables = handle.read().split(b"\0")
            except OSError:
                continue
            if marker in variables:
                try:
                    os.kill(int(name), signal.SIGKILL)
                except OSError:
                    pass

    def wait_until(self, condition, what, limit=HANG_SECONDS, longest_pause=LONGEST_PAUSE):
        """The condition's first true value, looked at until `limit`. Most conditions start the runner,
        which loads all its modules, so the pause between looks grows to a second (or `longest_pause`): a
        long task is not watched by a runner started ten times a second."""
        deadline = time.monotonic() + limit
        pause = 0.1
        while True:
            value = condition()
            if value:
                return value
            self.assertLess(time.monotonic(), deadline, what)
            time.sleep(pause)
            pause = min(pause * 1.5, longest_pause)

    def job(self, job, account=SCOPE):
        for row in self.server.result("jobs", {}, account=account):
            if row["id"] == job:
                return row
        return None

    def settled(self, job, account=SCOPE, limit=HANG_SECONDS, longest_pause=LONGEST_PAUSE):
        return self.wait_until(lambda: (lambda row: row if row and row["state"] in SETTLED else None)(
            self.job(job, account)), "task %s never settled" % job, limit, longest_pause)

    def log_text(self, job):
        """The task's current log, decoded."""
        with open(os.path.join(self.server.task_folder(job), "log.txt"), "rb") as handle:
            return handle.read().decode("utf-8", "replace")


class StandaloneTest(RunnerTest):
    """A test on a server that the user confirmed computes directly."""

    def setUp(self):
        super().setUp()
        self.server.standalone()
