# The server of the archive program's tests: this machine's python3 and bash
# run as a test account of the SSH fixture (tests/ssh/accounts.mjs), with a
# temporary HOME of the test's own that belongs to that account.
import fcntl
import json
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
# The texts sent to servers: the runner's modules, and the scripts sent or run on their own.
SERVER_TEXTS = os.path.join(SOURCE, "src", "remote", "server")
RUNNER_TEXTS = os.path.join(SERVER_TEXTS, "runner")
SCRIPT_TEXTS = os.path.join(SERVER_TEXTS, "scripts")
PROGRAM = os.path.join(SCRIPT_TEXTS, "execution_archive.py")
# Only a hang reaches this.
HANG_SECONDS = 300
SCOPE = "ab" * 32
OTHER_SCOPE = "cd" * 32

# The source tree stays free of compiled files.
sys.dont_write_bytecode = True
sys.path.insert(0, SCRIPT_TEXTS)
import execution_archive as archive  # noqa: E402  (pure functions run in-process)


def fixture_user():
    """The first account of the SSH fixture, or None with the reason."""
    facts = os.environ.get("ZELQA_SSH_FACTS")
    if not facts or not os.path.exists(facts):
        return None, "the SSH accounts fixture has not run (ZELQA_SSH_FACTS)"
    with open(facts, encoding="utf-8") as handle:
        user = json.load(handle)["accounts"][0]["user"]
    try:
        entry = pwd.getpwnam(user)
    except KeyError:
        return None, "the fixture account %s does not exist" % user
    if os.getuid() != 0 and os.getuid() != entry.pw_uid:
        return None, "needs root: the tests run as root or as the fixture account"
    return entry, None


class Server:
    """A temporary HOME that belongs to the test account."""

    def __init__(self, account):
        self.account = account
        self.root = tempfile.mkdtemp(prefix="archive-test-")
        os.chmod(self.root, 0o755)
        self.home = os.path.join(self.root, "home")
        os.mkdir(self.home, 0o700)
        self.tools = os.path.join(self.root, "program")
        os.mkdir(self.tools, 0o755)
        shutil.copy(PROGRAM, os.path.join(self.tools, "archive.py"))
        os.chmod(os.path.join(self.tools, "archive.py"), 0o644)
        self.give()

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def give(self, path=None):
        """Hands everything below `path` (HOME by default) to the account."""
        top = path or self.home
        os.lchown(top, self.account.pw_uid, self.account.pw_gid)
        for folder, names, files in os.walk(top):
            for name in names + files:
                os.lchown(os.path.join(folder, name), self.account.pw_uid, self.account.pw_gid)

    def environment(self, extra=None):
        env = {"HOME": self.home, "PATH": "/usr/local/bin:/usr/bin:/bin", "LC_ALL": "C.UTF-8"}
        env.update(extra or {})
        return env

    def run(self, argv, input=None, env=None, cwd=None):
        prefix = []
        if os.getuid() == 0:
            prefix = ["runuser", "-u", self.account.pw_name, "--"]
        command = prefix + ["/usr/bin/env", "-i"] + ["%s=%s" % item for item in self.environment(env).items()]
        return subprocess.run(self.wrap(command + argv), input=input, capture_output=True, cwd=cwd or self.home,
                              timeout=HANG_SECONDS)

    def wrap(self, command):
        """The command as the account's processes run; a subclass may give them another view of the machine."""
        return command

    def python(self, code, input=None, env=None):
        return self.run(["/usr/bin/python3", "-B", "-c", code, self.tools], input=input, env=env)

    def request(self, body):
        """direct_request in the account: the answer, or {"error": text}."""
        done = self.python(DIRECT_DRIVER, input=json.dumps(body).encode("utf-8"))
        if done.returncode != 0:
            raise AssertionError(done.stderr.decode("utf-8", "replace"))
        return json.loads(done.stdout.decode("utf-8"))

    # Durable executions, laid out as the remote execution script does.
    def base(self):
        return os.path.join(self.home, ".zelqa", "ssh-executions")

    def execution(self, command, name="run1", scope=SCOPE):
        folder = os.path.join(self.base(), scope, name)
        os.makedirs(folder, 0o700)
        with open(os.path.join(folder, "command.sh"), "w", encoding="utf-8") as handle:
            handle.write(command)
        shutil.copy(PROGRAM, os.path.join(folder, "archive.py"))
        with open(os.path.join(folder, "submitted"), "w") as handle:
            handle.write("0\n")
        self.give()
        return folder

    def archive(self, folder, operation, env=None):
        done = self.run(["/usr/bin/python3", "-B", os.path.join(folder, "archive.py"), operation, folder], env=env)
        if done.returncode != 0:
            raise AssertionError(done.stderr.decode("utf-8", "replace"))
        return done

    def command(self, folder, env=None):
        """Runs command.sh as the runner does and writes its `exit` marker."""
        script = ('cd "$HOME" && bash "$1/command.sh" > "$1/stdout.log" 2> "$1/stderr.log"; '
                  'echo $? > "$1/exit.tmp" && mv "$1/exit.tmp" "$1/exit"')
        self.run(["/bin/bash", "-c", script, "runner", folder], env=env)

    def finished(self, command, name="run1", env=None):
        folder = self.execution(command, name)
        self.archive(folder, "prepare", env)
        self.command(folder, env)
        self.archive(folder, "collect")
        return folder

    def manifest(self, folder):
        with open(os.path.join(folder, "_zelqa_archive", "manifest.json"), encoding="utf-8") as handle:
            return json.load(handle)

    def write(self, path, data, mode=0o600):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb" if isinstance(data, bytes) else "w") as handle:
            handle.write(data)
        os.chmod(path, mode)
        self.give()


DIRECT_DRIVER = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
import archive
try:
    answer = archive.direct_request(json.loads(sys.stdin.read()))
except archive.ArchiveError as error:
    answer = {"error": str(error)}
sys.stdout.write(json.dumps(answer, ensure_ascii=False))
"""


class ServerTest(unittest.TestCase):
    """A test with its own HOME in the fixture account."""

    def setUp(self):
        account, reason = fixture_user()
        if account is None:
            self.skipTest(reason)
        self.server = Server(account)
        self.addCleanup(self.server.close)

    def wait_for_collector(self, lock_path, started):
        """Waits until `started()` holds and the collector that did it has let go of its lock."""
        deadline = time.monotonic() + HANG_SECONDS
        while not started():
            self.assertLess(time.monotonic(), deadline, "the collector never ran")
            time.sleep(0.05)
        fd = os.open(lock_path, os.O_RDONLY)
        try:
            while True:
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    return
                except BlockingIOError:
                    self.assertLess(time.monotonic(), deadline, "the collector never ended")
                    time.sleep(0.05)
        finally:
            os.close(fd)

    def refused(self, body, text):
        self.assertEqual(self.server.request(body), {"error": text}, body)

    def archive_bytes(self, folder):
        """Every byte of every file of the archive, for secret hunting."""
        found = b""
        for top, _, files in os.walk(os.path.join(folder, "_zelqa_archive")):
            for name in files:
                with open(os.path.join(top, name), "rb") as handle:
                    found += handle.read()
        return found
