# The archive program as the workflow runner's module, run for real by
# python3 as the test account. The runner itself is stood in for by a small
# driver that offers what the module asks of it: jobdir, identifier, an
# SQLite database with the jobs and bindings tables, the account scope, the
# prefix of an environment, and its own file (which the detached collector
# runs with "--archive").
import base64
import hashlib
import json
import os
import sqlite3
import unittest
import zipfile
import subprocess

from archive_support import HANG_SECONDS, PROGRAM, ServerTest

RUNNER = r"""
import json, os, re, sqlite3, sys
root = os.environ["RUNNER_ROOT"]
sys.path.insert(0, os.path.join(root, "modules"))
import analysis_archive


class Runner:
    program = os.path.abspath(__file__)

    def jobdir(self, job):
        return os.path.join(root, "jobs", job)

    def identifier(self, job):
        if not isinstance(job, str) or not re.match(r"^[A-Za-z0-9_-]{1,64}$", job):
            raise analysis_archive.ArchiveError("Invalid task ID")
        return job

    def database(self):
        connection = sqlite3.connect(os.path.join(root, "state.sqlite"), timeout=20)
        connection.row_factory = sqlite3.Row
        return connection

    def scope(self):
        return "account-a"

    def environment_prefix(self, image):
        if not image.startswith("conda:"):
            return None
        with open(os.path.join(root, "prefixes.json")) as handle:
            return json.load(handle)[image]


r = Runner()
if sys.argv[1] == "--archive":
    analysis_archive.collect(r, sys.argv[2])
    sys.exit(0)
operation, argument = sys.argv[1], json.loads(sys.stdin.read())
try:
    if operation == "before":
        answer = analysis_archive.before(r, argument["job"], argument["spec"], argument["cfg"])
    elif operation == "collect":
        answer = analysis_archive.collect(r, argument["job"])
    elif operation == "notify":
        answer = analysis_archive.notify(r, argument["job"], argument["state"])
    else:
        answer = analysis_archive.dispatch(r, argument)
except analysis_archive.ArchiveError as error:
    answer = {"error": str(error)}
sys.stdout.write(json.dumps(answer, ensure_ascii=False))
"""

SECRET = "hunter2-correct-horse"
TERMINAL_GAP = "尚无执行前材料快照"


class RunnerArchive(ServerTest):
    def setUp(self):
        super().setUp()
        self.root = os.path.join(self.server.home, "runner")
        modules = os.path.join(self.root, "modules")
        os.makedirs(modules)
        with open(PROGRAM, encoding="utf-8") as handle:
            self.server.write(os.path.join(modules, "analysis_archive.py"), handle.read())
        self.server.write(os.path.join(self.root, "runner.py"), RUNNER)
        prefix = os.path.join(self.server.home, "envs", "env1")
        self.server.write(os.path.join(prefix, "conda-meta", "samtools-1.19-h1.json"),
                          json.dumps({"name": "samtools", "version": "1.19", "build": "h1", "sha256": "ab" * 32}))
        self.server.write(os.path.join(self.root, "prefixes.json"), json.dumps({"conda:env1": prefix}))
        database = sqlite3.connect(os.path.join(self.root, "state.sqlite"))
        database.executescript("CREATE TABLE jobs (id TEXT PRIMARY KEY, spec TEXT, state TEXT, created REAL, "
                               "detail TEXT); CREATE TABLE environment_execution_bindings (job_id TEXT, scope TEXT);")
        database.commit()
        database.close()
        self.server.give()

    def job(self, job, spec, state="running", scope="account-a", created=1.0):
        database = sqlite3.connect(os.path.join(self.root, "state.sqlite"))
        database.execute("INSERT INTO jobs VALUES (?, ?, ?, ?, '')", (job, json.dumps(spec), state, created))
        if scope is not None:
            database.execute("INSERT INTO environment_execution_bindings VALUES (?, ?)", (job, scope))
        database.commit()
        database.close()
        folder = os.path.join(self.root, "jobs", job)
        os.makedirs(os.path.join(folder, "output"))
        self.server.give()
        return folder

    def set_state(self, job, state):
        database = sqlite3.connect(os.path.join(self.root, "state.sqlite"))
        database.execute("UPDATE jobs SET state = ? WHERE id = ?", (state, job))
        database.commit()
        database.close()

    def call(self, operation, argument):
        done = self.server.run(["/usr/bin/python3", "-B", os.path.join(self.root, "runner.py"), operation],
                               input=json.dumps(argument).encode("utf-8"), env={"RUNNER_ROOT": self.root})
        if done.returncode != 0:
            raise AssertionError(done.stderr.decode("utf-8", "replace"))
        return json.loads(done.stdout.decode("utf-8"))

    def manifest(self, job):
        with open(os.path.join(self.root, "jobs", job, "archive", "manifest.json"), encoding="utf-8") as handle:
            return json.load(handle)

    def recorded_job(self):
        """A job with one step snapshot whose output is then written and settled."""
        home = self.server.home
        reads = os.path.join(home, "data", "reads")
        self.server.write(os.path.join(reads, "sample.fq"), "@r1\nACGT\n")
        self.server.write(os.path.join(reads, "clean.py"), 'CONFIG = {"api_key": "%s"}\n' % SECRET)
        os.symlink("/etc/passwd", os.path.join(reads, "passwd"))
        self.server.write(os.path.join(home, "refs", "ref.fa"), ">chr1\nAC\n")
        spec = {"title": "Alignment", "context": {"projectId": "p1", "sessionId": "s1"}, "image": "conda:env1",
                "argv": ["python", "clean.py", "--password=" + SECRET], "sources": ["reads"],
                "files": [{"source": os.path.join(home, "refs", "ref.fa"), "target": "/input/refs/ref.fa"}]}
        folder = self.job("j1", spec)
        self.server.write(os.path.join(folder, "output", "params.yaml"), "threads: 4\n")
        step = self.call("before", {"job": "j1", "spec": spec, "cfg": {"sources": {"reads": reads}}})
        self.server.write(os.path.join(folder, "output", "counts.tsv"), "gene\t5\n")
        self.server.write(os.path.join(folder, "output", "run.log"), "token=%s\n" % SECRET)
        self.server.write(os.path.join(folder, "log.txt"), "Authorization: Bearer %s\n" % SECRET)
        self.server.write(os.path.join(folder, "task.json"), json.dumps({"password": SECRET}))
        self.server.write(os.path.join(folder, "runtime-cache", "steps", "clean.py"), "password = '%s'\n" % SECRET)
        return folder, step, reads

    # A step snapshot records request, environment and inputs; the collection inventories output and records.
    def test_a_step_snapshot_then_the_collection(self):
        folder, step, reads = self.recorded_job()
        self.assertEqual((step["state"], step["archiveState"], step["title"]), ("running", "recording", "Alignment"))
        [attempt] = step["steps"]
        self.assertEqual(attempt["argv"], ["python", "clean.py", "--password=[REDACTED]"])
        self.assertIn("输入链接需核对 " + os.path.join(reads, "passwd"), step["gaps"])
        self.assertIn("已移除代码或配置中的凭据 " + os.path.join(reads, "clean.py"), step["gaps"])
        step_folder = os.path.join(folder, attempt["directory"])
        with open(os.path.join(step_folder, "environment.json")) as handle:
            environment = json.load(handle)
        self.assertEqual(environment["packages"],
                         [{"name": "samtools", "version": "1.19", "build": "h1", "sha256": "ab" * 32}])
        with open(os.path.join(step_folder, "inputs.json")) as handle:
            inputs = {entry["relative"]: entry for entry in json.load(handle)}
        self.assertEqual(sorted(inputs), ["clean.py", "params.yaml", "ref.fa", "sample.fq"])
        self.assertEqual(inputs["sample.fq"]["logical"], "/input/reads")
        self.assertEqual(inputs["ref.fa"]["logical"], "/input/refs/ref.fa")
        self.assertEqual(inputs["params.yaml"]["logical"], "/output/params.yaml")
        self.assertIn("snapshot", inputs["clean.py"])
        self.assertNotIn("snapshot", inputs["sample.fq"])

        # Not settled yet: the collector stops.
        self.assertIsNone(self.call("collect", {"job": "j1"}))
        self.set_state("j1", "succeeded")
        manifest = self.call("collect", {"job": "j1"})
        self.assertEqual((manifest["state"], manifest["archiveState"]), ("succeeded", "incomplete"))
        paths = {entry["path"]: entry for entry in manifest["files"]}
        for path, category in [("output/counts.tsv", "result"), ("output/params.yaml", "config"),
                               ("output/run.log", "log"), ("archive/logs/log.txt", "log"),
                               ("archive/records/task.json", "config"), ("archive/README.md", "config"),
                               ("archive/executed-scripts/steps/clean.py", "script")]:
            self.assertEqual(paths[path]["category"], category, path)
        self.assertFalse(any(path.startswith("archive/manifest") for path in paths))
        for path, entry in paths.items():
            with open(os.path.join(folder, path), "rb") as handle:
                self.assertEqual(entry["sha256"], hashlib.sha256(handle.read()).hexdigest(), path)
        for top, _, names in os.walk(os.path.join(folder, "archive")):
            for name in names:
                with open(os.path.join(top, name), "rb") as handle:
                    self.assertNotIn(SECRET.encode(), handle.read(), os.path.join(top, name))

    # Output and inputs that change after the candidates were fixed become gaps.
    def test_changes_after_the_candidates_are_fixed(self):
        folder, _, reads = self.recorded_job()
        self.set_state("j1", "failed")
        self.call("collect", {"job": "j1"})
        # Redo after a change of an output file and of an input.
        manifest_path = os.path.join(folder, "archive", "manifest.json")
        manifest = self.manifest("j1")
        manifest["archiveState"] = "failed"
        self.server.write(manifest_path, json.dumps(manifest))
        self.server.write(os.path.join(folder, "output", "counts.tsv"), "gene\t6\n")
        self.server.write(os.path.join(reads, "sample.fq"), "@r1\nTTTT\n")
        manifest = self.call("collect", {"job": "j1"})
        self.assertIn("归档后结果已变化 output/counts.tsv", manifest["gaps"])
        self.assertIn("输入文件已变化 " + os.path.join(reads, "sample.fq"), manifest["gaps"])
        self.assertIn("output/counts.tsv", [entry["path"] for entry in manifest["files"]])

    # Requests are refused for unknown keys, another account's jobs and another project's or chat's.
    def test_dispatch_checks_keys_owner_and_context(self):
        self.recorded_job()
        self.job("foreign", {"title": "x"}, scope="account-b")
        self.job("unbound", {"title": "x"}, scope=None)
        cases = [
            ({"action": "detail", "id": "j1", "scopes": []}, "归档参数无效"),
            ({"action": "detail", "id": "nope"}, "分析任务不存在"),
            ({"action": "detail", "id": "foreign"}, "分析成果不属于当前账号"),
            ({"action": "detail", "id": "unbound"}, "分析成果不属于当前账号"),
            ({"action": "detail", "id": "j1", "projectId": "p2"}, "成果不属于当前项目或对话"),
            ({"action": "detail", "id": "j1", "sessionId": "s2"}, "成果不属于当前项目或对话"),
            ({"action": "retry", "id": "j1"}, "分析仍在运行，请等待结束后归档"),
            ({"action": "export", "id": "j1"}, "分析成果尚未归档，请等待或重试归档"),
            ({"action": "rename", "id": "j1"}, "归档操作无效"),
            ({"action": "read", "id": "j1", "path": "archive/../../x"}, "文件路径无效"),
            ({"action": "read", "id": "j1", "path": "log.txt"}, "文件未登记"),
            ({"action": "read", "id": "j1", "path": "archive/manifest.json"}, "文件不在本次分析成果中"),
        ]
        for body, text in cases:
            with self.subTest(body):
                self.assertEqual(self.call("dispatch", body), {"error": text})
        listed = self.call("dispatch", {"action": "list"})
        self.assertEqual([item["id"] for item in listed["items"]], ["j1"])
        self.assertEqual(self.call("dispatch", {"action": "list", "projectId": "p2"})["items"], [])
        detail = self.call("dispatch", {"action": "detail", "id": "j1", "projectId": "p1"})
        self.assertEqual(detail["directory"], os.path.join(self.root, "jobs", "j1"))

    # A running job shows its output and live log, and a link in its output is refused.
    def test_live_view_while_running(self):
        folder, _, _ = self.recorded_job()
        top = self.call("dispatch", {"action": "files", "id": "j1"})
        self.assertTrue(top["live"])
        self.assertEqual([item["name"] for item in top["items"]], ["archive", "output"])
        output = self.call("dispatch", {"action": "files", "id": "j1", "path": "output"})
        self.assertEqual([item["name"] for item in output["items"]], ["counts.tsv", "params.yaml", "run.log"])
        log = self.call("dispatch", {"action": "read", "id": "j1", "path": "archive/logs/log.txt"})
        self.assertIn(b"Bearer", base64.b64decode(log["data"]))
        os.symlink("/etc/passwd", os.path.join(folder, "output", "escape"))
        self.server.give()
        self.assertEqual(self.call("dispatch", {"action": "read", "id": "j1", "path": "output/escape"}),
                         {"error": "归档路径不能使用外部链接"})

    # Export and retry work for a settled job; a collector that cannot start leaves a failed archive.
    def test_export_retry_and_a_failed_collector_start(self):
        folder, _, _ = self.recorded_job()
        self.set_state("j1", "succeeded")
        manifest = self.call("collect", {"job": "j1"})
        [whole] = self.call("dispatch", {"action": "export", "id": "j1"})
        self.assertEqual(whole["name"], "analysis-j1.zip")
        self.assertEqual(os.path.dirname(whole["path"]), os.path.join(folder, "archive-downloads"))
        with zipfile.ZipFile(whole["path"]) as bundle:
            self.assertEqual(bundle.namelist(), [entry["path"] for entry in manifest["files"]] + ["manifest.json"])
        tested = subprocess.run(["unzip", "-t", whole["path"]], capture_output=True, timeout=HANG_SECONDS)
        self.assertEqual(tested.returncode, 0, tested.stdout)
        [one] = self.call("dispatch", {"action": "export", "id": "j1", "paths": ["output/counts.tsv"]})
        self.assertEqual(one["path"], os.path.join(folder, "output", "counts.tsv"))

        # Retry starts the runner with --archive in its own session.
        manifest = self.manifest("j1")
        manifest["archiveState"] = "failed"
        self.server.write(os.path.join(folder, "archive", "manifest.json"), json.dumps(manifest))
        self.assertEqual(self.call("dispatch", {"action": "retry", "id": "j1"}), {"ok": True, "queued": True})
        self.wait_for_collector(os.path.join(folder, "archive", "collector.lock"),
                                lambda: self.manifest("j1")["archiveState"] != "failed")
        self.assertEqual(self.manifest("j1")["archiveState"], "incomplete")

        # A collector that cannot start leaves a failed archive the user can retry.
        log = os.path.join(folder, "archive", "collector.log")
        os.unlink(log)
        os.symlink("/tmp", log)
        self.server.give()
        self.call("notify", {"job": "j1", "state": "failed"})
        manifest = self.manifest("j1")
        self.assertEqual((manifest["archiveState"], manifest["archiveError"]),
                         ("failed", "归档进程启动失败，请在分析结果中重试归档"))

    # Jobs without a readable manifest are listed from their rows, newest first.
    def test_a_job_without_manifest_is_described_from_its_row(self):
        self.job("bare", {"title": "Bare", "context": {"projectId": "p1"}}, state="cancelled", created=5.0)
        self.job("new", {}, state="queued", created=6.0)
        broken = self.job("broken", {}, state="failed", created=4.0)
        self.server.write(os.path.join(broken, "archive", "manifest.json"), "{")
        items = self.call("dispatch", {"action": "list"})["items"]
        self.assertEqual([item["id"] for item in items], ["new", "bare", "broken"])
        self.assertEqual((items[0]["title"], items[0]["archiveState"], items[0]["gaps"]),
                         ("服务器分析", "recording", []))
        self.assertEqual((items[1]["archiveState"], items[1]["gaps"]), ("incomplete", [TERMINAL_GAP]))
        self.assertEqual((items[2]["archiveState"], items[2]["gaps"]), ("failed", ["归档记录暂不可读"]))


if __name__ == "__main__":
    unittest.main()
