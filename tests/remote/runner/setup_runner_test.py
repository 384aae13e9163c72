# First-connection setup: a detached process that runs bootstrap and keeps
# its record "setup.json" in the runner root, observed by polling.
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from runner_support import HANG_SECONDS, RunnerTest, alive, other_account

STARTED = "正在准备基础环境，可以切换页面"
READY = "基础环境已就绪；分析工具在使用时按需配置"
INTERRUPTED = "上次配置未返回结果，请重试检查；已有组件会复用"
PREPARE_AGAIN = "请准备普通用户分析环境；现有数据与任务保留"
BAD_REQUEST = "环境准备参数不正确"


def setup_processes(token):
    """Process ids whose command line runs the runner's setup with `token`."""
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/cmdline" % name, "rb") as handle:
                    words = handle.read().split(b"\0")
            except OSError:
                continue
            if b"--setup" in words and token.encode() in words:
                found.append(int(name))
    return found


class Setup(RunnerTest):
    def record_path(self):
        return os.path.join(self.server.runner_root(), "setup.json")

    def write_record(self, record):
        self.server.result("setup_status")
        self.server.write(self.record_path(), json.dumps(record))

    def settled_setup(self):
        return self.wait_until(lambda: (lambda record: record if record["state"] != "running" else None)(
            self.server.result("setup_status")), "setup never ended")

    # Before any setup the record is idle; initialize reports it with the workspace.
    def test_initialize_reports_the_idle_record(self):
        answer = self.server.result("initialize")
        self.assertEqual(answer, {"workspace": self.server.workspace(), "connected": True,
                                  "setup": {"state": "idle", "detail": "尚未准备基础环境"}})

    # Setup runs detached to completion; starting again while it runs, or soon after it completed,
    # returns the record and starts nothing; retry starts a new one.
    def test_setup_start_is_idempotent(self):
        self.server.with_micromamba_archive()
        gate = os.path.join(self.server.home, "gate")
        self.server.write(gate, "")
        self.server.extra = {"ZQ_MICROMAMBA_GATE": gate}
        first = self.server.result("setup_start", {})
        self.assertEqual((first["state"], first["detail"]), ("running", STARTED))
        again = self.server.result("setup_start", {"retry": False})
        self.assertEqual((again["state"], again["id"]), ("running", first["id"]))
        self.wait_until(lambda: setup_processes(first["id"]), "the setup process never appeared")
        os.unlink(gate)
        done = self.settled_setup()
        self.assertEqual((done["state"], done["detail"], done["execution"], done["id"]),
                         ("complete", READY, "direct-v1", first["id"]))
        self.assertEqual(len(self.server.result("status")["images"]), 1)
        self.assertEqual(self.server.result("setup_start", {}), done)
        retried = self.server.result("setup_start", {"retry": True})
        self.assertNotEqual(retried["id"], first["id"])
        self.assertEqual(self.settled_setup()["state"], "complete")

    # A running record whose process is gone, or that was not updated for 30 minutes, reads as
    # interrupted; setup_start then starts a new run.
    def test_stale_setup_is_detected_and_restarted(self):
        sleeper = subprocess.Popen(["sleep", str(HANG_SECONDS)])
        self.addCleanup(sleeper.wait)
        self.addCleanup(sleeper.kill)
        cases = [
            ("process gone", {"pid": 999999999, "updated": time.time()}),
            ("another process", {"pid": sleeper.pid, "updated": time.time()}),
            ("no update for 30 minutes", {"pid": None, "updated": time.time() - 1801}),
        ]
        for name, fields in cases:
            with self.subTest(name):
                self.write_record(dict({"id": "a" * 32, "state": "running", "detail": STARTED}, **fields))
                status = self.server.result("setup_status")
                self.assertEqual((status["state"], status["detail"]), ("interrupted", INTERRUPTED))
        restarted = self.server.result("setup_start", {})
        self.assertEqual(restarted["state"], "running")
        self.assertNotEqual(restarted["id"], "a" * 32)
        self.assertEqual(self.settled_setup()["state"], "failed")
        self.assertTrue(alive(sleeper.pid))

    # A complete record of an older execution asks for a new setup.
    def test_old_complete_record_reads_idle(self):
        self.write_record({"id": "b" * 32, "state": "complete", "detail": READY, "updated": time.time()})
        self.assertEqual(self.server.result("setup_status"), {"state": "idle", "detail": PREPARE_AGAIN})

    # A failed installer leaves the end of its error in the record.
    def test_failed_setup_records_the_error(self):
        self.server.result("setup_start", {})
        done = self.settled_setup()
        self.assertEqual(done["state"], "failed")
        self.assertTrue(done["errorDetail"].startswith("用户环境安装未完成："), done)
        self.assertLessEqual(len(done["errorDetail"]), 2000)

    # Only `retry` and `image` are accepted.
    def test_setup_start_checks_its_body(self):
        for body in ({"force": True}, {"retry": "yes"}, {"image": 3}, []):
            with self.subTest(body=body):
                self.assertEqual(self.server.ask("setup_start", body), {"error": BAD_REQUEST})
        self.assertEqual(self.server.result("setup_status")["state"], "idle")

    # The environments list shows the approved Conda environment with its readiness and use.
    def test_server_environments_lists_readiness(self):
        reference, folder = self.server.conda_environment({"zq-tool": "true"})
        broken, broken_folder = self.server.conda_environment({})
        self.server.result("configure", {"images": [reference, broken]})
        with open(os.path.join(broken_folder, "explicit.txt"), "a") as handle:
            handle.write("https://conda.example/other-2.0-0.conda\n")
        answer = self.server.result("server_environments", {"conda": True})
        self.assertEqual([(item["image"], item["ready"]) for item in answer["images"]],
                         [(reference, True), (broken, False)])
        self.assertEqual(answer["images"][1]["detail"], "环境依赖锁已变化，请重新验证；不会自动重装")
        self.assertIsNone(answer["error"])
        self.assertEqual(answer["setup"]["state"], "idle")
        self.assertIsInstance(answer["conda"], list)

    # Container images: an approved one is shown with its names when the server has it and as absent when
    # not; the program's own images, tagged "localhost/zelqa-", are listed at their digest for approval;
    # other images of the account are not shown.
    def test_server_environments_lists_container_images(self):
        own = "localhost/zelqa-rnaseq@sha256:" + "a" * 64
        approved = "localhost/zq-approved@sha256:" + "c" * 64
        gone = "localhost/zq-gone@sha256:" + "d" * 64
        self.server.with_podman([own, "localhost/zelqa-tools:1", "docker.io/library/other@sha256:" + "b" * 64,
                                 approved, "localhost/zelqa-approved:2"])
        tools = "localhost/zelqa-tools@sha256:" + hashlib.sha256(b"localhost/zelqa-tools:1").hexdigest()
        tagged = "localhost/zelqa-approved@sha256:" + hashlib.sha256(b"localhost/zelqa-approved:2").hexdigest()
        self.server.result("configure", {"images": [approved, gone, tagged]})
        answer = self.server.result("server_environments", {})
        shown = [(item["image"], item["kind"], item["approved"], item["ready"], item["detail"], item.get("tags"))
                 for item in answer["images"]]
        self.assertEqual(shown, [
            (approved, "container", True, True, "", ["localhost/zq-approved:latest", approved]),
            (gone, "container", True, False, "计算环境镜像不在此服务器上；任务不会拉取镜像", None),
            (tagged, "container", True, True, "", ["localhost/zelqa-approved:2", tagged]),
            (own, "container", False, True, "", ["localhost/zelqa-rnaseq:latest", own]),
            (tools, "container", False, True, "", ["localhost/zelqa-tools:1", tools]),
        ])
        # What is listed for approval is what the runner runs: the image is found under that reference.
        self.server.result("configure", {"images": [tools]})
        self.assertEqual([(item["image"], item["ready"]) for item in
                          self.server.result("server_environments", {})["images"]],
                         [(tools, True), (own, True), (tagged, True)])


# The Conda manager that the runner's environments would use, or null.
MANAGER = r"""
import json, user_runtime, workflow_runner
sys.stdout.write(json.dumps(user_runtime.manager(workflow_runner.R)))
"""
# Answers its version as a manager would, and leaves a mark when it runs: a
# planted one must never run.
PLANTED = '#!/bin/sh\ntouch "$HOME/planted-ran"\necho 2.3.3\n'
OWNED = "#!/bin/sh\necho 2.3.3\n"


class SiteManagers(RunnerTest):
    # A manager outside HOME and the system's program folders, like the
    # guessed site installation "$HOME/../../apps/Anaconda3" (HOME two levels
    # down, inside the test's own folder), runs only when it and every folder
    # on its way, through its links, belong to root or the account and no one
    # else may write there; the runner then runs it by its physical path.
    def test_no_manager_other_accounts_control(self):
        other = other_account()
        if os.getuid() != 0 or other is None:
            self.skipTest("needs root and the fixture's second account, the owner of the planted manager")
        mine = self.server.account
        site = "apps/Anaconda3/bin/conda"
        folders = ["apps", "apps/Anaconda3", "apps/Anaconda3/bin"]
        # (case, {path below the test's folder: (owner, mode, link target or None)}, chosen path or None)
        cases = [
            ("another account's manager", {site: (other, 0o755, None)}, None),
            ("a folder of another account's on the way", {"apps/Anaconda3": (other, 0o755, None)}, None),
            ("a folder anyone may write to", {"apps": (None, 0o757, None)}, None),
            ("a manager its group may write to", {site: (None, 0o775, None)}, None),
            ("a link to another account's manager",
             {"elsewhere": (other, 0o755, None), "elsewhere/conda": (other, 0o755, None),
              site: (None, 0o755, "../../../elsewhere/conda")}, None),
            ("root's own installation", {}, site),
            ("the account's own installation, reached through its link",
             {"apps/Anaconda3/bin/conda-4": (mine, 0o755, None), site: (mine, 0o755, "conda-4")},
             "apps/Anaconda3/bin/conda-4"),
        ]
        for name, changes, chosen in cases:
            with self.subTest(name):
                root = tempfile.mkdtemp(prefix="site-", dir=self.server.root)
                self.addCleanup(shutil.rmtree, root, True)
                os.chmod(root, 0o755)
                home = os.path.join(root, "home", "me")
                os.makedirs(home)
                self.server.give(os.path.join(root, "home"))
                entries = dict({folder: (None, 0o755, None) for folder in folders}, **{site: (None, 0o755, None)})
                entries.update(changes)
                for relative in sorted(entries, key=lambda path: path.count("/")):
                    owner, mode, target = entries[relative]
                    path = os.path.join(root, relative)
                    if target is not None:
                        os.symlink(target, path)
                    elif relative in (site, "elsewhere/conda") or relative.endswith("conda-4"):
                        with open(path, "w") as handle:
                            handle.write(OWNED if chosen is not None else PLANTED)
                    else:
                        os.mkdir(path)
                    os.lchown(path, owner.pw_uid if owner else 0, owner.pw_gid if owner else 0)
                    if target is None:
                        os.chmod(path, mode)
                self.server.extra = {"HOME": home}
                found = json.loads(self.server.script(MANAGER))
                self.assertEqual(found, None if chosen is None else os.path.join(root, chosen))
                self.assertFalse(os.path.exists(os.path.join(home, "planted-ran")))


if __name__ == "__main__":
    unittest.main()
