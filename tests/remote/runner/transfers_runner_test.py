# Transfers: what "export" lists of a settled task or a registered source,
# and a receive folder that becomes a source only when every file matches
# its size and SHA-256.
import hashlib
import json
import os
import unittest

from runner_support import RunnerTest, StandaloneTest, task

NOT_SETTLED = "Task output is not settled"
SELECT = "Select 1–500 settled task result files"
NO_LINKS = "Symlinks are not transferable"
NO_SPECIAL = "Special files are not transferable"
TOO_MANY = "Select a smaller directory (maximum 500 files per transfer)"
CHECKSUM = "Transfer checksum mismatch; incomplete files retained, not registered"
CHANGED = "接收目录发生变化，未继续传输"
NO_ROOM = "目标可用空间不足（保留至少 1 GiB / 1%），未开始传输"


def entry(name, data):
    return {"name": name, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()}


# One request run through the runner's entry, with a second request started
# right after the first one has read the registered sources; the first goes on
# once the second has ended or, when the second waits for the first's write to
# end, after a pause. Answers both requests' answers.
SECOND_WRITER = r"""
import json, os, subprocess, sys, task_controller, workflow_runner
case = json.loads(sys.stdin.read())
original = task_controller.get_config
second = []


def wrapped(key, default=None):
    value = original(key, default)
    if key == "sources" and not second:
        second.append(subprocess.Popen([sys.executable, "-B", os.path.join(sys.argv[1], "workflow_runner.py")],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE))
        second[0].stdin.write(json.dumps(case["second"]).encode("utf-8"))
        second[0].stdin.close()
        try:
            second[0].wait(timeout=case["pause"])
        except subprocess.TimeoutExpired:
            pass
    return value


task_controller.get_config = wrapped
try:
    first = {"result": workflow_runner.dispatch(case["first"])}
except Exception as error:
    first = {"error": str(error)}
answer = {"first": first, "second": json.loads(second[0].stdout.read()) if second else None}
second and second[0].wait()
sys.stdout.write(json.dumps(answer, ensure_ascii=False))
"""


class Export(StandaloneTest):
    def names(self, answer):
        return [(item["name"], item["size"]) for item in answer]

    # A running task's output is refused; once settled its files are listed, whole or by name.
    def test_task_output_once_settled(self):
        script = 'mkdir -p sub; printf abc > a.txt; printf 12345 > sub/b.txt; while [ ! -e "$HOME/end" ]; do sleep 0.2; done'
        self.server.result("submit", task("t", ["bash", "-c", script]))
        self.wait_until(lambda: self.job("t")["state"] == "running", "the task never ran")
        self.assertEqual(self.server.ask("export", {"job": "t"}), {"error": NOT_SETTLED})
        self.server.write(os.path.join(self.server.home, "end"), "")
        self.assertEqual(self.settled("t")["state"], "succeeded")
        listed = self.server.result("export", {"job": "t"})
        self.assertEqual(self.names(listed), [("a.txt", 3), ("sub/b.txt", 5)])
        output = os.path.join(self.server.task_folder("t"), "output")
        self.assertEqual([item["path"] for item in listed],
                         [os.path.join(output, "a.txt"), os.path.join(output, "sub", "b.txt")])
        self.assertEqual(listed, self.server.result("export", {"job": "t"}))
        self.assertEqual(self.names(self.server.result("export", {"job": "t", "paths": ["sub/b.txt"]})),
                         [("sub/b.txt", 5)])
        actions = [row["action"] for row in self.server.result("audit")]
        self.assertEqual(actions.count("data.export"), 3)

    # Links, special files, escapes and oversized selections are refused.
    def test_refused_selections(self):
        script = ("printf x > plain; ln -s /etc/passwd outside; ln -s plain inside; mkfifo pipe; mkdir many; "
                  "for i in $(seq 501); do : > many/f$i; done")
        self.server.result("submit", task("t", ["bash", "-c", script]))
        self.assertEqual(self.settled("t")["state"], "succeeded")
        data = os.path.join(self.server.home, "data")
        self.server.write(os.path.join(data, "reads.txt"), "ACGT")
        os.symlink("/etc", os.path.join(data, "etc"))
        self.server.give()
        self.server.result("configure", {"sources": {"data": data}})
        cases = [
            ({"job": "t"}, NO_LINKS),
            ({"job": "t", "paths": ["outside"]}, NO_LINKS),
            ({"job": "t", "paths": ["inside"]}, NO_LINKS),
            ({"job": "t", "paths": ["pipe"]}, NO_SPECIAL),
            ({"job": "t", "paths": ["many"]}, TOO_MANY),
            ({"job": "t", "paths": []}, SELECT),
            ({"job": "t", "paths": ["plain"] * 501}, SELECT),
            ({"job": "t", "paths": ["../task.json"]}, SELECT),
            ({"job": "t", "paths": ["/etc/passwd"]}, SELECT),
            ({"job": "t", "paths": ["missing"]}, SELECT),
            ({"source": "data", "path": "etc/passwd"}, NO_LINKS),
            ({"source": "data", "path": "etc"}, NO_LINKS),
            ({"source": "data", "paths": ["reads.txt"]}, SELECT),
            ({"source": "nope", "path": "."}, "Source is not registered on this server: nope"),
            ({"job": "nope"}, "Unknown task"),
        ]
        for body, text in cases:
            with self.subTest(body=body):
                self.assertEqual(self.server.ask("export", body), {"error": text})
        self.assertEqual(self.names(self.server.result("export", {"job": "t", "paths": ["plain"]})), [("plain", 1)])

    # A registered source is listed relative to the selection.
    def test_source_selection(self):
        data = os.path.join(self.server.home, "data")
        self.server.write(os.path.join(data, "reads.txt"), "ACGT")
        self.server.write(os.path.join(data, "run", "r1.fq"), "@r\nA\n+\nI\n")
        self.server.result("configure", {"sources": {"data": data}})
        self.assertEqual(self.names(self.server.result("export", {"source": "data", "path": "."})),
                         [("reads.txt", 4), ("run/r1.fq", 9)])
        self.assertEqual(self.names(self.server.result("export", {"source": "data", "path": "run"})),
                         [("r1.fq", 9)])
        self.assertEqual(self.names(self.server.result("export", {"source": "data", "path": "reads.txt"})),
                         [("reads.txt", 4)])


class Import(RunnerTest):
    def prepare(self, transfer, size=10, context=None):
        return self.server.result("import_prepare", {"id": transfer, "bytes": size, "context": context})["path"]

    def receive(self, folder, files):
        for name, data in files.items():
            self.server.write(os.path.join(folder, name), data)

    # Matching files register the folder as a source; a changed, missing or extra file does not.
    def test_checksums_decide_registration(self):
        sent = {"a.txt": b"alpha", "sub/b.txt": b"beta"}
        listed = [entry(name, data) for name, data in sent.items()]
        cases = [
            ("changed", {"a.txt": b"alphA", "sub/b.txt": b"beta"}, listed),
            ("short", {"a.txt": b"alph", "sub/b.txt": b"beta"}, listed),
            ("missing", {"a.txt": b"alpha"}, listed),
            ("extra", dict(sent, **{"c.txt": b"unlisted"}), listed),
            ("nolist", sent, None),
        ]
        for transfer, received, files in cases:
            with self.subTest(transfer):
                folder = self.prepare(transfer)
                self.receive(folder, received)
                self.assertEqual(self.server.ask("import_finish", {"id": transfer, "files": files}),
                                 {"error": CHECKSUM})
                for name, data in received.items():
                    with open(os.path.join(folder, name), "rb") as handle:
                        self.assertEqual(handle.read(), data)
        self.assertEqual(self.server.result("status")["sources"], {})
        folder = self.prepare("good", context={"projectId": "p", "sessionId": "s"})
        self.assertIn("/projects/", folder)
        self.assertTrue(folder.endswith("/files/imports/good"))
        self.receive(folder, sent)
        self.assertEqual(self.server.result("import_finish", {"id": "good", "files": listed}),
                         {"source": "import_good", "path": folder})
        self.assertEqual(self.server.result("status")["sources"], {"import_good": folder})
        actions = [(row["action"], row["detail"].get("id")) for row in reversed(self.server.result("audit"))]
        self.assertEqual(actions[-2:], [("data.import_pending", "good"), ("data.import_complete", "good")])

    # The same transfer id gets the same folder, unless that folder was replaced.
    def test_receive_folder_is_remembered_and_checked(self):
        folder = self.prepare("again")
        self.assertEqual(self.prepare("again", size=1 << 60), folder)
        os.rmdir(folder)
        os.symlink("/tmp", folder)
        for action, body in (("import_prepare", {"id": "again", "bytes": 1}),
                             ("import_finish", {"id": "again", "files": []})):
            self.assertEqual(self.server.ask(action, body), {"error": CHANGED})

    # A transfer that would eat into the disk's reserve is refused before anything is made.
    def test_transfer_beyond_free_space_is_refused(self):
        stats = os.statvfs(self.server.home)
        too_big = stats.f_bavail * stats.f_frsize
        self.assertEqual(self.server.ask("import_prepare", {"id": "big", "bytes": too_big}), {"error": NO_ROOM})
        self.assertEqual(self.server.ask("import_finish", {"id": "big", "files": []}), {"error": "Invalid transfer"})
        for transfer in ("../x", "", 5):
            self.assertEqual(self.server.ask("import_prepare", {"id": transfer, "bytes": 1}),
                             {"error": "Invalid transfer"})


class ConcurrentRegistrations(StandaloneTest):
    # A request that reads the sources, changes them and writes them back
    # while another request registers a received folder: both changes are
    # kept. A lost source is a confirmed plan refused, or a result folder
    # that can no longer be read.
    def test_each_change_to_the_sources_is_kept(self):
        workspace = self.server.workspace()
        self.server.result("workspace_files", {"operation": "mkdir", "path": "files/a"})
        self.server.result("configure", {"sources": {"reads": os.path.join(workspace, "files", "a")}, "images": []})
        cases = [
            ("import", {"action": "import_finish", "body": {"id": "one", "files": [entry("x.txt", b"x")]}},
             {"reads": os.path.join(workspace, "files", "a")}),
            ("move", {"action": "workspace_files",
                      "body": {"operation": "move", "path": "files/a", "destination": "files/b"}},
             {"reads": os.path.join(workspace, "files", "b")}),
            ("configure", {"action": "configure", "body": {"images": []}}, {}),
        ]
        for label, first, kept in cases:
            with self.subTest(label):
                transfer = "after-" + label
                folder = self.server.result("import_prepare", {"id": transfer, "bytes": 1})["path"]
                self.server.write(os.path.join(folder, "y.txt"), b"y")
                if label == "import":
                    self.server.write(os.path.join(self.server.result(
                        "import_prepare", {"id": "one", "bytes": 1})["path"], "x.txt"), b"x")
                before = self.server.result("status")["sources"]
                second = {"action": "import_finish", "body": {"id": transfer, "files": [entry("y.txt", b"y")]}}
                case = {"first": dict(first, accountRef="ab" * 32), "second": dict(second, accountRef="ab" * 32),
                        "pause": 5}
                answer = json.loads(self.server.script(SECOND_WRITER, json.dumps(case).encode()))
                self.assertNotIn("error", answer["first"], answer)
                self.assertEqual(answer["second"], {"result": {"source": "import_" + transfer, "path": folder}})
                sources = self.server.result("status")["sources"]
                self.assertEqual(sources.get("import_" + transfer), folder, sources)
                if label == "import":
                    self.assertIn("import_one", sources)
                for name, path in kept.items():
                    self.assertEqual(sources.get(name), path, sources)
                self.assertLessEqual(set(before) - {"reads"}, set(sources))


if __name__ == "__main__":
    unittest.main()
