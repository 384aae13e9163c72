# The archive program of durable executions, run for real by python3 as the
# test account: prepare, collect with its lock and stop rules, redaction, and
# the read-only requests with hostile names.
import ast
import base64
import fcntl
import hashlib
import json
import os
import signal
import subprocess
import time
import unittest
import zipfile

from archive_support import (HANG_SECONDS, OTHER_SCOPE, PROGRAM, RUNNER_TEXTS, SCOPE, SCRIPT_TEXTS, ServerTest,
                             archive)

GAP_NO_ROOT = "命令未声明专属工作目录或输出路径，已保存命令与日志，需补充结果位置"
GAP_UNPARSED = "命令路径无法完全解析，需核对外部输入及产物"
GAP_NO_SNAPSHOT = "缺少执行前快照；本次补录不能证明原始脚本和输入版本"
GAP_NO_ENVIRONMENT = "启动环境记录缺失或不完整，执行环境未知"
SECRET = "hunter2-correct-horse"
TOKEN = "ghp_" + "Z" * 36
KEY_BLOCK = ("-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ\n"
             "AAAAMwAAAAtzc2gtZWQyNTUxOQAAACB\n-----END OPENSSH PRIVATE KEY-----\n")


class ServerTexts(unittest.TestCase):
    # Servers may only have Python 3.9: every server text must parse as 3.9
    # and call nothing the 3.10+ library added.
    NEWER_CALLS = ("file_digest(", "strict=True", "tomllib", "ExceptionGroup", "TaskGroup", "kw_only=",
                   "itertools.pairwise", "datetime.UTC", "aiter(", "anext(", "bit_count(")

    # Every server Python text parses as 3.9 and names no call that 3.10+ added.
    def test_every_server_python_text_is_python_39(self):
        names = sorted(os.path.join(folder, name) for folder in (RUNNER_TEXTS, SCRIPT_TEXTS)
                       for name in os.listdir(folder) if name.endswith(".py"))
        self.assertIn(PROGRAM, names)
        self.assertIn(os.path.join(RUNNER_TEXTS, "workflow_runner.py"), names)
        for name in names:
            with self.subTest(name):
                with open(name, encoding="utf-8") as handle:
                    text = handle.read()
                ast.parse(text, filename=name, feature_version=(3, 9))
                for call in self.NEWER_CALLS:
                    self.assertNotIn(call, text)

    # The program opens with the docstring that names what it is.
    def test_the_program_starts_with_its_docstring(self):
        with open(PROGRAM, encoding="utf-8") as handle:
            first = handle.readline()
        self.assertEqual(first, '"""Task provenance and durable artifact inventory. No model or scientific rerun."""\n')


class Redaction(unittest.TestCase):
    # Each form of credential is replaced and everything else kept.
    def test_clean_removes_each_form_of_credential(self):
        cases = [
            ('{"password": "%s"}' % SECRET, '{"password": "[REDACTED]"}'),
            ('{"API_KEY":"a\\"b", "n": 1}', '{"API_KEY":"[REDACTED]", "n": 1}'),
            ('{"access-token" : "x"}', '{"access-token" : "[REDACTED]"}'),
            ('{"Secret": "s"}', '{"Secret": "[REDACTED]"}'),
            ("a\n" + KEY_BLOCK + "b", "a\n[REDACTED PRIVATE KEY]\nb"),
            ("-----BEGIN RSA PRIVATE KEY-----\nQUJD\n-----END RSA PRIVATE KEY-----", "[REDACTED PRIVATE KEY]"),
            ("Authorization: bearer abc.DEF+/~=-9 rest", "Authorization: Bearer [REDACTED] rest"),
            ("key sk-" + "a" * 24 + " end", "key [REDACTED] end"),
            ("t=" + TOKEN, "t=[REDACTED]"),
            ("github_pat_" + "1" * 30, "[REDACTED]"),
            ("tool --password=%s --in x" % SECRET, "tool --password=[REDACTED] --in x"),
            ("export DB_PASSWORD='%s'" % SECRET, "export DB_PASSWORD='[REDACTED]'"),
            ('apikey: "%s"' % SECRET, 'apikey: "[REDACTED]"'),
            ("passwd:%s" % SECRET, "passwd:[REDACTED]"),
            ("nothing to hide here: 42", "nothing to hide here: 42"),
            ("sk-short", "sk-short"),
        ]
        for text, expected in cases:
            with self.subTest(text):
                self.assertEqual(archive.clean(text), expected)

    # A request is redacted member by member and stays the same JSON shape.
    def test_clean_value_keeps_the_structure(self):
        spec = {"argv": ["run", "--token", "Bearer abc"], "env": {"PASSWORD": SECRET, "n": 3},
                "nested": [{"secret": SECRET}]}
        self.assertEqual(archive.clean_value(spec), {
            "argv": ["run", "--token", "Bearer [REDACTED]"], "env": {"PASSWORD": "[REDACTED]", "n": 3},
            "nested": [{"secret": "[REDACTED]"}]})

    # Names that may hold keys or credentials never show in a live view, in
    # any letter case and also inside a longer name; ordinary names do.
    def test_hidden_names(self):
        cases = [
            (".env", True), ("node_modules", True), ("__pycache__", True), ("venv", True), ("target", True),
            ("dist", True), ("aws_credentials.txt", True), ("MY_SECRET.json", True), ("secrets", True),
            ("id_rsa", True), ("ID_RSA.bak", True), ("old_id_ed25519", True), ("server.PEM", True),
            ("tls.key", True), ("Dist", False), ("targets", False), ("keys.txt", False), ("counts.tsv", False),
            ("id-rsa-notes.md", False), ("monkey", False),
        ]
        for name, hidden in cases:
            with self.subTest(name):
                self.assertEqual(archive.hidden(name), hidden)


class Prepare(ServerTest):
    # The folders a command works in or writes to become roots; the gaps say what is missing.
    def test_roots_and_gaps_of_commands(self):
        home = self.server.home
        cases = [
            ("cd /data/run1 && tool --outdir out", ["/data/run1", "/data/run1/out"], []),
            ("echo hello", [], [GAP_NO_ROOT]),
            ("echo hi > ~/result.txt", [home + "/result.txt"], []),
            ("cd /tmp && ls; cd ~ && ls", [], [GAP_NO_ROOT]),
            ("tool -o -- $HOME/o2", [home + "/o2"], []),
            ("tool --output_dir=inline --output-dir a/b", [home + "/a/b"], []),
            ("echo 'unbalanced", [], [GAP_UNPARSED, GAP_NO_ROOT]),
        ]
        for index, (command, roots, gaps) in enumerate(cases):
            with self.subTest(command):
                folder = self.server.execution(command, name="c%d" % index)
                self.server.archive(folder, "prepare")
                manifest = self.server.manifest(folder)
                self.assertEqual(manifest["roots"], roots)
                for gap in gaps:
                    self.assertIn(gap, manifest["gaps"])
                if not gaps:
                    self.assertNotIn(GAP_NO_ROOT, manifest["gaps"])
                self.assertEqual((manifest["state"], manifest["archiveState"]), ("running", "recording"))
                self.assertEqual(manifest["id"], "ssh--%s--c%d" % (SCOPE, index))
                self.assertEqual(manifest["title"], "SSH 分析 c%d" % index)

    # Most durable commands wait for the preparation, which starts no process of its own; the environment
    # names the platform in the standard library's words all the same.
    def test_the_preparation_starts_no_process(self):
        watched = ("subprocess.Popen", "os.fork", "os.forkpty", "os.posix_spawn", "os.exec", "os.spawn",
                   "os.system", "os.popen")
        watcher = ("import sys\n"
                   "def watch(event, args):\n"
                   "    if event in %r:\n"
                   "        sys.stderr.write('started %%s\\n' %% event)\n"
                   "sys.addaudithook(watch)\n"
                   "sys.argv = sys.argv[1:]\n"
                   "with open(sys.argv[0], encoding='utf-8') as handle:\n"
                   "    code = compile(handle.read(), sys.argv[0], 'exec')\n"
                   "exec(code, {'__name__': '__main__', '__file__': sys.argv[0]})\n" % (watched,))
        folder = self.server.execution("cd ~/work && ./step.py --outdir out")
        done = self.server.run(["/usr/bin/python3", "-B", "-c", watcher, os.path.join(folder, "archive.py"),
                                "prepare", folder])
        self.assertEqual(done.returncode, 0, done.stderr.decode("utf-8", "replace"))
        self.assertNotIn(b"started", done.stderr)
        self.assertEqual(self.server.manifest(folder)["archiveState"], "recording")
        platform_text = subprocess.run(["/usr/bin/python3", "-c", "import platform; print(platform.platform())"],
                                       capture_output=True, text=True, check=True).stdout.strip()
        with open(os.path.join(folder, "_zelqa_archive", "environment.json"), encoding="utf-8") as handle:
            self.assertEqual(json.load(handle)["platform"], platform_text)

    # A script the command names is snapshotted under its path's hash with its credentials removed.
    def test_scripts_named_by_the_command_are_snapshotted_without_credentials(self):
        home = self.server.home
        script = os.path.join(home, "work", "analyse.py")
        body = 'settings = {"password": "%s"}\nKEY = """\n%s"""\nprint("ok")\n' % (SECRET, KEY_BLOCK)
        self.server.write(script, body)
        self.server.write(os.path.join(home, "work", "old.csv"), "a,b\n")
        folder = self.server.execution("cd ~/work && python3 analyse.py --output out.csv")
        self.server.archive(folder, "prepare")
        manifest = self.server.manifest(folder)
        self.assertEqual(manifest["roots"], [home + "/work", home + "/work/out.csv"])
        self.assertEqual(sorted(manifest["baseline"]), [script, home + "/work/old.csv"])
        [step] = manifest["steps"]
        with open(script, "rb") as handle:
            self.assertEqual(step["sha256"], hashlib.sha256(handle.read()).hexdigest())
        expected_snapshot = "scripts/%s/analyse.py" % hashlib.sha256(script.encode()).hexdigest()[:16]
        self.assertEqual(step["snapshot"], expected_snapshot)
        with open(os.path.join(folder, "_zelqa_archive", expected_snapshot), encoding="utf-8") as handle:
            copied = handle.read()
        self.assertNotIn(SECRET, copied)
        self.assertIn('"password": "[REDACTED]"', copied)
        # One marker per line of the key block.
        self.assertEqual(copied.count("[REDACTED PRIVATE KEY]\n"), 4)
        self.assertIn("代码中的凭据已移除 " + script, manifest["gaps"])


class Collect(ServerTest):
    # A secret in an argument, an environment value or a log line never reaches any file of the archive.
    def test_secrets_in_arguments_environment_and_logs_never_reach_the_archive(self):
        home = self.server.home
        command = ("mkdir -p ~/job/out && cd ~/job && tool() { echo \"login password=%s\"; echo \"$TZ\" >&2; "
                   "printf 'x\\ny\\n' > out/table.tsv; echo 'token %s' > out/notes.txt; }; "
                   "tool --password=%s --outdir out" % (SECRET, TOKEN, SECRET))
        folder = self.server.finished(command, env={"TZ": "secret=" + SECRET})
        manifest = self.server.manifest(folder)
        self.assertEqual(manifest["state"], "complete")
        self.assertIn(manifest["archiveState"], ("complete", "incomplete"))
        self.assertNotIn("archiveError", manifest)
        # The redirections name their files as roots of their own.
        self.assertEqual(manifest["roots"], [home + "/job", home + "/job/out", home + "/job/out/notes.txt",
                                             home + "/job/out/table.tsv"])
        found = self.archive_bytes(folder)
        self.assertNotIn(SECRET.encode(), found)
        self.assertNotIn(TOKEN.encode(), found)
        paths = {entry["path"]: entry for entry in manifest["files"]}
        results = "results/%s/" % hashlib.sha256((home + "/job").encode()).hexdigest()[:12]
        self.assertIn(results + "out/table.tsv", paths)
        self.assertEqual(paths["logs/stdout.log"]["category"], "log")
        self.assertEqual(paths["scripts/command.sh"]["category"], "script")
        self.assertEqual(paths["environment.json"]["category"], "environment")
        # The inventory is what is on disk.
        for path, entry in paths.items():
            with open(os.path.join(folder, "_zelqa_archive", path), "rb") as handle:
                data = handle.read()
            self.assertEqual((entry["size"], entry["sha256"]), (len(data), hashlib.sha256(data).hexdigest()), path)
        with open(os.path.join(folder, "_zelqa_archive", "exit.json")) as handle:
            self.assertEqual(json.load(handle)["exitCode"], 0)

    # A line longer than a piece is copied in pieces without splitting a credential.
    def test_a_secret_across_the_piece_boundary_of_a_long_line_is_removed(self):
        # Lines are read in 1 MiB pieces; this credential straddles the first cut.
        line = "a " * 524286 + "password=" + SECRET + " " + "b" * 10
        self.assertLess(line.index("password"), 1 << 20)
        self.assertGreater(line.index(SECRET) + len(SECRET), 1 << 20)
        folder = self.server.execution(
            "python3 -c \"import sys; sys.stdout.write('a ' * 524286 + 'password=%s ' + 'b' * 10)\"" % SECRET)
        self.server.archive(folder, "prepare")
        self.server.command(folder)
        self.server.archive(folder, "collect")
        with open(os.path.join(folder, "_zelqa_archive", "logs", "stdout.log"), encoding="utf-8") as handle:
            copied = handle.read()
        self.assertEqual(copied, "a " * 524286 + "password=[REDACTED] " + "b" * 10)

    # Only files that are new or changed against the snapshot become results.
    def test_only_new_or_changed_files_are_results(self):
        home = self.server.home
        self.server.write(os.path.join(home, "data", "kept.bin"), b"\x01" * 10)
        self.server.write(os.path.join(home, "data", "changed.bin"), b"\x02" * 10)
        folder = self.server.finished("cd ~/data && printf new > changed.bin && printf n > added.bin")
        root = "results/%s/" % hashlib.sha256((home + "/data").encode()).hexdigest()[:12]
        results = sorted(e["path"] for e in self.server.manifest(folder)["files"] if e["path"].startswith("results/"))
        self.assertEqual(results, [root + "added.bin", root + "changed.bin"])

    # Collection waits for an end marker and for the run's group to go, and a second collector stops.
    def test_stop_rules_and_the_lock(self):
        folder = self.server.execution("cd ~/w && echo x > r.txt")
        self.server.archive(folder, "prepare")
        path = os.path.join(folder, "_zelqa_archive", "manifest.json")
        before = os.stat(path).st_mtime_ns

        # Without an end marker nothing happens.
        self.server.archive(folder, "collect")
        self.assertEqual(os.stat(path).st_mtime_ns, before)

        # A cancel marker while the run's process group still exists: nothing either.
        sleeper = subprocess.Popen(["runuser", "-u", self.server.account.pw_name, "--", "setsid", "sleep", "300"]
                                   if os.getuid() == 0 else ["setsid", "sleep", "300"], stderr=subprocess.DEVNULL)
        self.addCleanup(sleeper.wait)
        self.addCleanup(sleeper.kill)
        group = self.wait_for_group(sleeper.pid)
        self.server.write(os.path.join(folder, "pid"), "%d\n" % group)
        self.server.write(os.path.join(folder, "cancel-requested"), "")
        self.server.archive(folder, "collect")
        self.assertEqual(os.stat(path).st_mtime_ns, before)
        os.killpg(group, signal.SIGKILL)
        self.wait_until(lambda: not self.group_exists(group))

        # Another collector holds the lock: this one stops.
        lock = os.open(os.path.join(folder, "archive-collector.lock"), os.O_RDWR | os.O_CREAT, 0o600)
        self.addCleanup(os.close, lock)
        fcntl.flock(lock, fcntl.LOCK_EX)
        self.server.archive(folder, "collect")
        self.assertEqual(os.stat(path).st_mtime_ns, before)
        fcntl.flock(lock, fcntl.LOCK_UN)

        self.server.archive(folder, "collect")
        manifest = self.server.manifest(folder)
        self.assertEqual(manifest["state"], "cancelled")
        self.assertIn(manifest["archiveState"], ("complete", "incomplete"))

    def wait_for_group(self, pid):
        # runuser forks: the sleeper's group is the session leader's pid.
        deadline = time.monotonic() + HANG_SECONDS
        while time.monotonic() < deadline:
            out = subprocess.run(["ps", "-o", "pgid=,comm=", "--ppid", str(pid)], capture_output=True, text=True)
            for line in out.stdout.splitlines() + [str(os.getpgid(pid)) + " self"]:
                group, name = line.split()
                if name == "sleep" or (os.getuid() != 0 and name == "self"):
                    return int(group)
            time.sleep(0.05)
        self.fail("the sleeper never started")

    @staticmethod
    def group_exists(group):
        try:
            os.killpg(group, 0)
            return True
        except ProcessLookupError:
            return False

    def wait_until(self, condition):
        deadline = time.monotonic() + HANG_SECONDS
        while not condition():
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)

    # The end markers give the state; a collection without a snapshot takes one and says so. A status line
    # cut short by a runner that has gone is an interruption; while the runner lives, nothing is collected.
    def test_states_and_a_missing_snapshot(self):
        cases = [
            ({"exit": "0\n"}, "complete", 0),
            ({"exit": "3\n"}, "failed", 3),
            ({"exit": "130\n", "cancel-requested": ""}, "cancelled", 130),
            ({"interrupted": ""}, "interrupted", None),
            ({"exit": ""}, "interrupted", None),
            ({"exit": "0"}, "interrupted", None),
        ]
        for index, (markers, state, expected_code) in enumerate(cases):
            with self.subTest(markers):
                folder = self.server.execution("echo hi", name="s%d" % index)
                for name, text in markers.items():
                    self.server.write(os.path.join(folder, name), text)
                self.server.archive(folder, "collect")
                manifest = self.server.manifest(folder)
                self.assertEqual(manifest["state"], state)
                self.assertIn(GAP_NO_SNAPSHOT, manifest["gaps"])
                self.assertEqual(manifest["archiveState"], "incomplete")
                with open(os.path.join(folder, "_zelqa_archive", "exit.json")) as handle:
                    code = json.load(handle)["exitCode"]
                self.assertEqual(code, expected_code)
        runner = subprocess.Popen(["/bin/sleep", str(HANG_SECONDS)], start_new_session=True)
        self.addCleanup(lambda: (runner.kill(), runner.wait()))
        for index, written in enumerate(("", "0")):
            with self.subTest(alive=written):
                folder = self.server.execution("echo hi", name="alive%d" % index)
                self.server.write(os.path.join(folder, "pid"), "%d\n" % runner.pid)
                self.server.write(os.path.join(folder, "exit"), written)
                self.server.archive(folder, "collect")
                self.assertFalse(os.path.exists(os.path.join(folder, "_zelqa_archive", "manifest.json")))

    # The runner records the run's environment for a snapshot taken later: every cut of that record short of
    # its end reads as no record, and a collection records the environment as unknown, with a note, never as
    # whole. A run marked so takes its snapshot at its collection without counting it missing.
    def test_a_cut_environment_record_is_unknown(self):
        whole = b"PATH=/usr/bin:/bin\0LANG=C.UTF-8\0TZ=Europe/Paris\0OMP_NUM_THREADS=4\0end\0"
        folder = self.server.execution("true", name="cuts")
        record = os.path.join(folder, "environment.nul")
        for cut in range(len(whole)):
            self.server.write(record, whole[:cut])
            self.assertIsNone(archive.recorded_environment(folder), whole[:cut])
        self.server.write(record, whole)
        expected = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "TZ": "Europe/Paris", "OMP_NUM_THREADS": "4"}
        self.assertEqual(archive.recorded_environment(folder), expected)
        for text in (b"end\0end\0", b"HOME=/root\0end\0", b"PATH\0end\0", b"PATH=a\0PATH=b\0end\0"):
            self.server.write(record, text)
            self.assertIsNone(archive.recorded_environment(folder), text)
        cases = [("whole", whole, expected), ("cut", whole[:-1], None), ("missing", None, None)]
        for name, text, variables in cases:
            with self.subTest(name):
                folder = self.server.execution("true", name="deferred-" + name)
                self.server.write(os.path.join(folder, "archive-deferred"), "")
                if text is not None:
                    self.server.write(os.path.join(folder, "environment.nul"), text)
                self.server.write(os.path.join(folder, "exit"), "0\n")
                self.server.archive(folder, "collect", env={"TZ": "collector"})
                manifest = self.server.manifest(folder)
                self.assertEqual(manifest["state"], "complete")
                self.assertNotIn(GAP_NO_SNAPSHOT, manifest["gaps"])
                self.assertEqual(GAP_NO_ENVIRONMENT in manifest["gaps"], variables is None)
                with open(os.path.join(folder, "_zelqa_archive", "environment.json"), encoding="utf-8") as handle:
                    self.assertEqual(json.load(handle)["variables"], variables)

    # An incomplete archive is redone only by retry, a failed one by any collection.
    def test_incomplete_waits_for_retry_and_failed_is_redone(self):
        folder = self.server.finished("mkdir -p ~/o && echo 1 > ~/o/a.txt", name="done")
        manifest = self.server.manifest(folder)
        self.assertEqual(manifest["archiveState"], "incomplete")  # the generic environment gap
        stamp = manifest["updatedAt"]
        self.server.archive(folder, "collect")
        self.assertEqual(self.server.manifest(folder)["updatedAt"], stamp)
        self.server.archive(folder, "retry")
        self.assertGreater(self.server.manifest(folder)["updatedAt"], stamp)
        manifest = self.server.manifest(folder)
        manifest.update({"archiveState": "failed", "archiveError": "disk full"})
        self.server.write(os.path.join(folder, "_zelqa_archive", "manifest.json"), json.dumps(manifest))
        self.server.archive(folder, "collect")
        manifest = self.server.manifest(folder)
        self.assertEqual(manifest["archiveState"], "incomplete")
        self.assertNotIn("archiveError", manifest)

    # A result that changed after the candidates were fixed is a gap, not a copy.
    def test_a_result_that_changed_after_the_run_becomes_a_gap(self):
        home = self.server.home
        os.makedirs(os.path.join(home, "res"))
        folder = self.server.execution("cd ~/res && echo 1 > a.txt && echo 2 > b.txt")
        self.server.archive(folder, "prepare")
        self.server.command(folder)
        # Fix the candidates, then change one file before the copy.
        manifest = self.server.manifest(folder)
        manifest["candidates"] = {}
        for name in ("a.txt", "b.txt"):
            info = os.stat(os.path.join(home, "res", name))
            manifest["candidates"][os.path.join(home, "res", name)] = {
                "root": home + "/res", "relative": name, "stat": [info.st_size, info.st_mtime_ns]}
        self.server.write(os.path.join(folder, "_zelqa_archive", "manifest.json"), json.dumps(manifest))
        self.server.write(os.path.join(home, "res", "b.txt"), "changed\n")
        self.server.archive(folder, "collect")
        manifest = self.server.manifest(folder)
        self.assertIn("归档时结果已变化 " + home + "/res/b.txt", manifest["gaps"])
        paths = [entry["path"] for entry in manifest["files"]]
        self.assertTrue(any(path.endswith("/a.txt") for path in paths))
        self.assertFalse(any(path.endswith("/b.txt") for path in paths))

    # A home reached through a linked path is archived like any other.
    def test_a_home_reached_through_a_link_is_archived(self):
        # Cluster homes often sit behind a linked /home: the way to the home
        # is the system's, so only links below it are refused.
        link = os.path.join(self.server.root, "linked-home")
        os.symlink(self.server.home, link)
        folder = self.server.execution("mkdir -p ~/lk && cd ~/lk && echo 1 > a.txt")
        through = link + folder[len(self.server.home):]
        env = {"HOME": link}
        self.server.archive(through, "prepare", env)
        self.server.command(through, env)
        self.server.archive(through, "collect", env)
        manifest = self.server.manifest(folder)
        self.assertNotEqual(manifest["archiveState"], "failed", manifest.get("archiveError"))
        self.assertEqual(manifest["roots"], [self.server.home + "/lk", self.server.home + "/lk/a.txt"])
        self.assertTrue(any(entry["path"].endswith("/a.txt") for entry in manifest["files"]))

    # A log swapped for a link fails the archive with the link refusal and copies nothing through it.
    def test_a_log_swapped_for_a_link_fails_the_collection_not_the_run(self):
        folder = self.server.execution("echo hi")
        self.server.archive(folder, "prepare")
        self.server.command(folder)
        os.unlink(os.path.join(folder, "stdout.log"))
        os.symlink("/etc/passwd", os.path.join(folder, "stdout.log"))
        self.server.give()
        self.server.archive(folder, "collect")
        manifest = self.server.manifest(folder)
        self.assertEqual((manifest["state"], manifest["archiveState"]), ("complete", "failed"))
        self.assertEqual(manifest["archiveError"], "归档路径不能使用外部链接")
        self.assertNotIn(b"root:x:0:0", self.archive_bytes(folder))

    # Links and FIFOs in a root are neither followed nor waited on.
    def test_links_and_fifos_in_a_root_are_not_followed(self):
        home = self.server.home
        os.makedirs(os.path.join(home, "mix"))
        folder = self.server.execution("cd ~/mix && ln -s /etc etc-link && ln -s /etc/passwd pw && "
                                       "mkfifo pipe && echo ok > real.txt")
        self.server.archive(folder, "prepare")
        self.server.command(folder)
        self.server.archive(folder, "collect")
        manifest = self.server.manifest(folder)
        self.assertNotEqual(manifest["archiveState"], "failed", manifest.get("archiveError"))
        results = [e["path"].split("/", 2)[2] for e in manifest["files"] if e["path"].startswith("results/")]
        self.assertEqual(results, ["real.txt"])
        self.assertNotIn(b"root:x:0:0", self.archive_bytes(folder))


class Requests(ServerTest):
    def setUp(self):
        super().setUp()
        command = "mkdir -p ~/proj/out && cd ~/proj && echo result > out/table.txt && echo done"
        self.folder = self.server.finished(command)
        self.id = "ssh--%s--run1" % SCOPE

    def body(self, **members):
        members.setdefault("scopes", [SCOPE])
        members.setdefault("id", self.id)
        return members

    # Scopes, ids, actions and offsets are checked before anything is read.
    def test_scopes_and_ids_are_checked(self):
        cases = [
            ({"scopes": [SCOPE.upper()]}, "执行记录作用域无效"),
            ({"scopes": SCOPE}, "执行记录作用域无效"),
            ({"scopes": [SCOPE, 7]}, "执行记录作用域无效"),
            (self.body(scopes=[OTHER_SCOPE], action="detail"), "执行成果不属于当前账号和项目"),
            (self.body(action="detail", id="ssh--%s--../../x" % SCOPE), "执行成果不属于当前账号和项目"),
            (self.body(action="detail", id="ssh--%s--%s" % (SCOPE, "a" * 81)), "执行成果不属于当前账号和项目"),
            (self.body(action="detail", id="ssh--%s--missing" % SCOPE), "执行成果不属于当前账号和项目"),
            (self.body(action="detail", id=None), "执行成果不属于当前账号和项目"),
            (self.body(action="delete"), "归档操作无效"),
            (self.body(action="detail", offset=-1), "结果页码无效"),
            (self.body(action="detail", offset="0"), "结果页码无效"),
        ]
        for body, text in cases:
            with self.subTest(body):
                self.refused(body, text)

    # The list shows each archived run; a record still running whose run ended reads as ended.
    def test_list_reports_the_run_and_reads_a_finished_running_record_as_ended(self):
        second = self.server.execution("echo again", name="run2")
        self.server.archive(second, "prepare")
        self.server.write(os.path.join(second, "exit"), "4\n")
        broken = self.server.execution("echo broken", name="run3")
        self.server.write(os.path.join(broken, "_zelqa_archive", "manifest.json"), "{not json")
        answer = self.server.request({"scopes": [SCOPE, OTHER_SCOPE]})
        items = {item["id"]: item for item in answer["items"]}
        self.assertEqual(set(items), {self.id, "ssh--%s--run2" % SCOPE})
        self.assertEqual((items[self.id]["state"], items[self.id]["origin"]), ("complete", "server"))
        self.assertEqual((items["ssh--%s--run2" % SCOPE]["state"], items["ssh--%s--run2" % SCOPE]["archiveState"]),
                         ("failed", "incomplete"))
        self.assertEqual(answer["warnings"], ["部分 SSH 归档记录暂不可读"])
        # The record itself is not changed.
        self.assertEqual(self.server.manifest(second)["state"], "running")

    # The detail is the manifest without its working sets, with one page of the inventory.
    def test_detail_pages_the_inventory(self):
        answer = self.server.request(self.body(action="detail"))
        manifest = self.server.manifest(self.folder)
        self.assertNotIn("baseline", answer)
        self.assertNotIn("candidates", answer)
        self.assertEqual(answer["fileCount"], len(manifest["files"]))
        self.assertEqual(answer["files"], manifest["files"][:100])
        self.assertIsNone(answer["nextOffset"])
        self.assertEqual(answer["directory"], os.path.join(self.folder, "_zelqa_archive"))

    # Files list folders first; a read answers the asked bytes, at least one.
    def test_files_and_read(self):
        top = self.server.request(self.body(action="files"))
        names = [(item["kind"], item["name"]) for item in top["items"]]
        self.assertEqual(names[:3], [("directory", "logs"), ("directory", "results"), ("directory", "scripts")])
        self.assertFalse(top["live"])
        logs = self.server.request(self.body(action="files", path="logs"))
        stdout = [item for item in logs["items"] if item["name"] == "stdout.log"][0]
        self.assertEqual(stdout["path"], "logs/stdout.log")
        read = self.server.request(self.body(action="read", path="logs/stdout.log"))
        self.assertEqual(base64.b64decode(read["data"]), b"done\n")
        self.assertEqual(read["version"], stdout["version"])
        cases = [({"limit": 0}, 1, 1), ({"limit": 1000000}, 5, None), ({"offset": 2, "limit": 2}, 2, 4)]
        for extra, length, following in cases:
            with self.subTest(extra):
                answer = self.server.request(self.body(action="read", path="logs/stdout.log", **extra))
                self.assertEqual(len(base64.b64decode(answer["data"])), length)
                self.assertEqual(answer["nextOffset"], following)

    # A read answers at most 262,144 bytes.
    def test_a_read_caps_at_262144_bytes(self):
        path = os.path.join(self.folder, "_zelqa_archive", "logs", "stdout.log")
        self.server.write(path, b"z" * 300000)
        answer = self.server.request(self.body(action="read", path="logs/stdout.log", limit=1000000))
        self.assertEqual(len(base64.b64decode(answer["data"])), 262144)
        self.assertEqual(answer["nextOffset"], 262144)

    # Paths that could leave the archive, and names that are not its files, are refused.
    def test_hostile_names_are_refused(self):
        os.symlink("/etc/passwd", os.path.join(self.folder, "_zelqa_archive", "passwd"))
        os.mkfifo(os.path.join(self.folder, "_zelqa_archive", "fifo"))
        self.server.give()
        cases = [
            ("../exit", "文件路径无效"),
            ("/etc/passwd", "文件路径无效"),
            ("logs/../../exit", "文件路径无效"),
            ("logs//stdout.log", "文件路径无效"),
            ("./README.md", "文件路径无效"),
            ("logs\\stdout.log", "文件路径无效"),
            ("c:stdout.log", "文件路径无效"),
            ("logs/\x00", "文件路径无效"),
            ("", "请选择文件"),
            ("passwd", "文件不在本次分析成果中"),
            ("fifo", "文件不在本次分析成果中"),
            ("manifest.json", "文件不在本次分析成果中"),
        ]
        for path, text in cases:
            with self.subTest(path):
                self.refused(self.body(action="read", path=path), text)
        self.refused(self.body(action="read", path="README.md", limit="5"), "读取长度无效")
        self.refused(self.body(action="read", path="README.md", version="1:2:3"), "文件已变化，请刷新预览")
        self.refused(self.body(action="files", path="/etc"), "文件路径无效")
        self.refused(self.body(action="files", offset=-2), "文件页码无效")

    # An inventory file swapped for a link or a FIFO is neither read nor exported.
    def test_an_inventory_file_swapped_for_a_link_or_fifo_is_refused(self):
        archive_folder = os.path.join(self.folder, "_zelqa_archive")
        os.unlink(os.path.join(archive_folder, "README.md"))
        os.symlink("/etc/passwd", os.path.join(archive_folder, "README.md"))
        os.unlink(os.path.join(archive_folder, "exit.json"))
        os.mkfifo(os.path.join(archive_folder, "exit.json"))
        os.rename(os.path.join(archive_folder, "logs"), os.path.join(archive_folder, "logs.real"))
        os.symlink("/etc", os.path.join(archive_folder, "logs"))
        self.server.give()
        self.refused(self.body(action="read", path="README.md"), "归档路径不能使用外部链接")
        self.refused(self.body(action="read", path="exit.json"), "请选择普通文件")
        self.refused(self.body(action="read", path="logs/stdout.log"), "归档路径不能使用外部链接")
        self.refused(self.body(action="export", paths=["README.md"]), "成果文件校验失败，请核对原始文件")
        self.refused(self.body(action="export", paths=["exit.json"]), "成果文件校验失败，请核对原始文件")
        self.refused(self.body(action="export"), "成果文件校验失败，请核对原始文件")
        self.assertEqual(os.listdir(os.path.join(self.folder, "archive-downloads"))
                         if os.path.exists(os.path.join(self.folder, "archive-downloads")) else [], [])

    # A selection answers the files; the whole is one stored zip with a stable name that is built once.
    def test_export_of_a_selection_and_of_the_whole(self):
        manifest = self.server.manifest(self.folder)
        cases = [
            ([], "请选择 1–500 个文件，或下载完整成果包"),
            (["README.md"] * 501, "请选择 1–500 个文件，或下载完整成果包"),
            ("README.md", "请选择 1–500 个文件，或下载完整成果包"),
            (["README.md", "../exit"], "文件不在成果清单中"),
            (["manifest.json"], "文件不在成果清单中"),
        ]
        for paths, text in cases:
            with self.subTest(paths):
                self.refused(self.body(action="export", paths=paths), text)
        [entry] = self.server.request(self.body(action="export", paths=["README.md"]))
        self.assertEqual(entry["path"], os.path.join(self.folder, "_zelqa_archive", "README.md"))
        self.assertEqual(entry["name"], "README.md")

        [first] = self.server.request(self.body(action="export"))
        expected = hashlib.sha256(json.dumps(manifest, ensure_ascii=False, indent=2, sort_keys=True)
                                  .encode("utf-8")).hexdigest() + ".zip"
        self.assertEqual(os.path.basename(first["path"]), expected)
        self.assertEqual(first["name"], "analysis-%s.zip" % self.id)
        inode = os.stat(first["path"]).st_ino
        [second] = self.server.request(self.body(action="export"))
        self.assertEqual(second["path"], first["path"])
        self.assertEqual(os.stat(second["path"]).st_ino, inode)  # not rebuilt
        downloads = os.path.join(self.folder, "archive-downloads")
        self.assertEqual(os.listdir(downloads), [expected])
        self.assertEqual(os.stat(downloads).st_mode & 0o777, 0o700)
        tested = subprocess.run(["unzip", "-t", first["path"]], capture_output=True, timeout=HANG_SECONDS)
        self.assertEqual(tested.returncode, 0, tested.stdout)
        with zipfile.ZipFile(first["path"]) as bundle:
            names = bundle.namelist()
            self.assertEqual(names, sorted(e["path"] for e in manifest["files"]) + ["manifest.json"])
            self.assertTrue(all(info.compress_type == zipfile.ZIP_STORED for info in bundle.infolist()))
            self.assertEqual(json.loads(bundle.read("manifest.json")), manifest)
            for entry in manifest["files"]:
                self.assertEqual(hashlib.sha256(bundle.read(entry["path"])).hexdigest(), entry["sha256"])

    # A run still going can be neither exported nor retried.
    def test_export_waits_for_the_archive(self):
        running = self.server.execution("echo running", name="live")
        self.server.archive(running, "prepare")
        self.refused(self.body(action="export", id="ssh--%s--live" % SCOPE), "分析成果尚未归档，请等待或重试归档")
        self.refused(self.body(action="retry", id="ssh--%s--live" % SCOPE), "分析仍在运行，请等待结束后归档")

    # While the run goes on, its own new files show under the paths they will have once collected.
    def test_the_live_view_shows_the_runs_own_files_under_stable_paths(self):
        home = self.server.home
        self.server.write(os.path.join(home, "live", "old.txt"), "before\n")
        folder = self.server.execution("cd ~/live && echo x > new.txt && echo y > ~/single.txt", name="live")
        self.server.archive(folder, "prepare")
        self.server.write(os.path.join(home, "live", "new.txt"), "fresh\n")
        os.symlink("/etc", os.path.join(home, "live", "etc"))
        os.mkfifo(os.path.join(home, "live", "pipe"))
        self.server.write(os.path.join(folder, "stdout.log"), "partial\n")
        live_id = "ssh--%s--live" % SCOPE
        prefix = "results/" + hashlib.sha256((home + "/live").encode()).hexdigest()[:12]
        top = self.server.request(self.body(action="files", id=live_id))
        self.assertTrue(top["live"])
        self.assertEqual([(i["kind"], i["name"]) for i in top["items"]], [("directory", "logs"), ("directory", "results")])
        listed = self.server.request(self.body(action="files", id=live_id, path=prefix))
        self.assertEqual([i["name"] for i in listed["items"]], ["new.txt"])
        read = self.server.request(self.body(action="read", id=live_id, path=prefix + "/new.txt"))
        self.assertEqual(base64.b64decode(read["data"]), b"fresh\n")
        # A root that is a file shows under its bare name, as it is collected.
        self.server.write(os.path.join(home, "single.txt"), "y\n")
        single = "results/" + hashlib.sha256((home + "/single.txt").encode()).hexdigest()[:12]
        listed = self.server.request(self.body(action="files", id=live_id, path=single))
        self.assertEqual([(i["kind"], i["path"]) for i in listed["items"]], [("file", single + "/single.txt")])
        read = self.server.request(self.body(action="read", id=live_id, path=single + "/single.txt"))
        self.assertEqual(base64.b64decode(read["data"]), b"y\n")
        log = self.server.request(self.body(action="read", id=live_id, path="logs/stdout.log"))
        self.assertEqual(base64.b64decode(log["data"]), b"partial\n")
        cases = [
            (prefix + "/old.txt", "该文件不是本次分析的新产物"),
            (prefix + "/etc/passwd", "归档路径不能使用外部链接"),
            (prefix + "/pipe", "请选择普通文件"),
            ("results/000000000000/x", "文件不在本次分析成果中"),
            ("scripts/command.sh", "文件不在本次分析成果中"),
        ]
        for path, text in cases:
            with self.subTest(path):
                self.refused(self.body(action="read", id=live_id, path=path), text)

    # Retry starts a detached collector that redoes the archive.
    def test_retry_queues_a_collector(self):
        stamp = self.server.manifest(self.folder)["updatedAt"]
        self.assertEqual(self.server.request(self.body(action="retry")), {"ok": True, "queued": True})
        self.wait_for_collector(os.path.join(self.folder, "archive-collector.lock"),
                                lambda: self.server.manifest(self.folder)["updatedAt"] != stamp)
        manifest = self.server.manifest(self.folder)
        self.assertEqual(manifest["archiveState"], "incomplete")
        self.assertGreater(manifest["updatedAt"], stamp)


class BigExport(ServerTest):
    # A file past 4 GiB is copied and zipped sparsely with ZIP64 sizes and end records.
    def test_a_file_past_4_gib_is_exported_with_zip64_records(self):
        size = (4 << 30) + 12345
        command = "mkdir -p ~/big && cd ~/big && printf head > big.bin && truncate -s %d big.bin" % size
        folder = self.server.finished(command)
        manifest = self.server.manifest(folder)
        self.assertNotEqual(manifest["archiveState"], "failed", manifest.get("archiveError"))
        [big] = [e for e in manifest["files"] if e["path"].endswith("/big.bin")]
        self.assertEqual(big["size"], size)
        copy = os.path.join(folder, "_zelqa_archive", big["path"])
        # The copy stays sparse: far less than 4 GiB on disk.
        self.assertLess(os.stat(copy).st_blocks * 512, 1 << 30)
        [entry] = self.server.request({"scopes": [SCOPE], "id": "ssh--%s--run1" % SCOPE, "action": "export"})
        self.assertLess(os.stat(entry["path"]).st_blocks * 512, 1 << 30)
        with zipfile.ZipFile(entry["path"]) as bundle:
            info = bundle.getinfo(big["path"])
            self.assertEqual((info.file_size, info.compress_size), (size, size))
            with bundle.open(info) as member:
                self.assertEqual(member.read(4), b"head")
        with open(entry["path"], "rb") as handle:
            local = handle.read(30)
            handle.seek(-22, os.SEEK_END)
            end = handle.read(22)
            handle.seek(-(22 + 20 + 56), os.SEEK_END)
            zip64_end = handle.read(56)
            locator = handle.read(20)
        self.assertEqual(local[:4], b"PK\x03\x04")
        self.assertEqual(local[18:26], b"\xff" * 8)  # sizes live in the ZIP64 extra field
        self.assertEqual(zip64_end[:4], b"PK\x06\x06")
        self.assertEqual(locator[:4], b"PK\x06\x07")
        self.assertEqual(end[:4], b"PK\x05\x06")
        count = int.from_bytes(zip64_end[32:40], "little")
        self.assertEqual(count, len(manifest["files"]) + 1)


class GrowingFile(ServerTest):
    # A file that grows while it is exported fails the export, promptly and without leftovers.
    def test_a_file_that_grows_while_exported_is_refused_without_hanging(self):
        folder = self.server.finished("mkdir -p ~/g && cd ~/g && head -c 8000000 /dev/urandom > grow.bin")
        manifest = self.server.manifest(folder)
        [grow] = [e for e in manifest["files"] if e["path"].endswith("/grow.bin")]
        target = os.path.join(folder, "_zelqa_archive", grow["path"])
        # A writer that appends for a bounded number of rounds while the export runs.
        writer = subprocess.Popen(["python3", "-c", "import sys, time\nwith open(sys.argv[1], 'ab', 0) as f:\n"
                                   "    for _ in range(200000): f.write(b'g' * 64); time.sleep(0.001)\n", target])
        self.addCleanup(writer.wait)
        self.addCleanup(writer.kill)
        deadline = time.monotonic() + HANG_SECONDS
        while os.stat(target).st_size == grow["size"]:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.01)
        for paths in (None, [grow["path"]]):
            with self.subTest(paths):
                body = {"scopes": [SCOPE], "id": "ssh--%s--run1" % SCOPE, "action": "export"}
                if paths:
                    body["paths"] = paths
                answer = self.server.request(body)
                self.assertIn(answer.get("error"), ("成果文件校验失败，请核对原始文件", "打包期间成果文件发生变化，请重试下载"))
        downloads = os.path.join(folder, "archive-downloads")
        leftovers = [n for n in os.listdir(downloads) if n.endswith(".tmp")] if os.path.isdir(downloads) else []
        self.assertEqual(leftovers, [])


if __name__ == "__main__":
    unittest.main()
