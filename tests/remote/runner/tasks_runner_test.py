# Tasks with the server's own programs: submit, the supervisor's outcomes,
# cancel of a whole process group, reconciliation after a lost supervisor,
# account scopes, and a state store that survives a killed runner.
import json
import os
import shutil
import signal
import subprocess
import time
import unittest

from runner_support import HANG_SECONDS, OTHER_SCOPE, RunnerTest, alive, supervisor_of, task

UNDECIDED = ("无法判断服务器类型，尚未启动计算任务。请询问用户：这是可直接计算的独立服务器，还是必须提交作业的集群登录节点？"
             "确认后用 server_placement 保存设置；不要自行选择直接运行。")
RESTARTED = "Supervisor restarted; outputs retained, explicit new task required"


class Tasks(RunnerTest):
    def setUp(self):
        super().setUp()
        self.server.standalone()

    def log(self, job):
        with open(os.path.join(self.server.task_folder(job), "log.txt"), "rb") as handle:
            return handle.read()

    def actions(self, job):
        return [row["action"] for row in reversed(self.server.result("audit")) if row["detail"].get("id") == job]

    # Each way a direct task ends, with its log, its folder and its audit trail.
    def test_outcomes_of_direct_tasks(self):
        data = os.path.join(self.server.home, "data")
        self.server.write(os.path.join(data, "reads.txt"), "ACGT\n")
        self.server.result("configure", {"sources": {"data": data}})
        cases = [
            ("ok", ["bash", "-c", "echo out; echo err >&2; pwd"], {}, "succeeded", "", None),
            ("exit3", ["bash", "-c", "echo partial; exit 3"], {}, "failed", "exit=3", b"partial\n"),
            ("missing", ["no-such-program-here"], {}, "failed", "exit=127", None),
            ("mounted", ["cat", "/input/reads/reads.txt"], {"sources": ["data"], "mounts": {"reads": "data"}},
             "succeeded", "", b"ACGT\n"),
            ("copied", ["cp", "/input/data/reads.txt", "/output/copy.txt"], {"sources": ["data"]}, "succeeded", "",
             b""),
        ]
        for job, argv, extra, _, _, _ in cases:
            self.assertEqual(self.server.result("submit", task(job, argv, **extra)), {"id": job})
        for job, argv, extra, state, detail, log in cases:
            with self.subTest(job):
                row = self.settled(job)
                self.assertEqual((row["state"], row["detail"]), (state, detail))
                self.assertEqual(row["spec"], task(job, argv, **extra))
                if log is not None:
                    self.assertEqual(self.log(job), log)
                self.assertEqual(self.actions(job), ["job.queued", "job.running", "job." + state])
        folder = self.server.task_folder("ok")
        self.assertEqual(self.log("ok"), b"out\nerr\n" + os.path.join(folder, "output").encode() + b"\n")
        with open(os.path.join(folder, "task.json"), encoding="utf-8") as handle:
            self.assertEqual(json.load(handle), {"id": "ok", "context": None, "title": "分析任务",
                                                 "resources": {"cpu": 1, "memoryMb": 1024, "timeoutSeconds": 600}})
        self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)
        with open(os.path.join(self.server.task_folder("copied"), "output", "copy.txt")) as handle:
            self.assertEqual(handle.read(), "ACGT\n")
        self.assertIn("无法启动命令 no-such-program-here", self.log("missing").decode("utf-8"))

    # A task filed under a conversation lives in that conversation's folder.
    def test_task_with_a_context_is_filed_in_its_conversation(self):
        context = {"projectId": "p1", "sessionId": "s1"}
        self.server.result("submit", task("filed", ["true"], context=context, title="比对"))
        self.assertEqual(self.settled("filed")["state"], "succeeded")
        rows = self.server.query("SELECT path FROM job_locations WHERE job_id = ?", ["filed"])
        self.assertEqual(len(rows), 1)
        self.assertTrue(rows[0][0].startswith("projects/"), rows)
        folder = os.path.join(self.server.workspace(), rows[0][0])
        self.assertEqual(os.path.basename(os.path.dirname(folder)), "tasks")
        with open(os.path.join(folder, "task.json"), encoding="utf-8") as handle:
            self.assertEqual(json.load(handle)["title"], "比对")
        self.assertEqual(self.server.ask("submit", task("bad", ["true"], context={"projectId": "a\nb"})),
                         {"error": "项目与对话信息不正确"})

    # Invalid tasks are refused with the field they concern, before anything is made.
    def test_invalid_tasks(self):
        cases = [
            ({"id": "../x"}, "Invalid task ID"),
            ({"image": "docker.io/library/ubuntu:latest"}, "计算环境尚未登记；可选择 host:direct 使用服务器已有程序"),
            ({"image": "sha256:" + "a" * 64}, "计算环境尚未登记；可选择 host:direct 使用服务器已有程序"),
            ({"workflow": "rnaseq"}, "正式分析必须使用已登记的固定流程环境"),
            ({"argv": []}, "Invalid container argument list"),
            ({"argv": ["a\0b"]}, "Invalid container argument list"),
            ({"argv": "true"}, "Invalid container argument list"),
            ({"cpu": 0}, "Invalid cpu"),
            ({"cpu": True}, "Invalid cpu"),
            ({"cpu": (os.cpu_count() or 1) + 1}, "Invalid cpu"),
            ({"memoryMb": 127}, "Invalid memoryMb"),
            ({"memoryMb": 1048577}, "Invalid memoryMb"),
            ({"timeoutSeconds": 9}, "Invalid timeoutSeconds"),
            ({"timeoutSeconds": 604801}, "Invalid timeoutSeconds"),
            ({"sources": ["nope"]}, "Source is not registered on this server: nope"),
            ({"sources": ["a", "a"]}, "Invalid source mount mapping"),
            ({"mounts": {"x": "y"}}, "Invalid source mount mapping"),
            ({"pipeline": [{"step": "a", "image": "host:direct"}]},
             "Only fixed workflows may select per-step runtime images"),
        ]
        for change, text in cases:
            with self.subTest(change):
                spec = task("t", ["true"])
                spec.update(change)
                self.assertEqual(self.server.ask("submit", spec), {"error": text})
        self.assertEqual(self.server.result("jobs"), [])
        self.assertFalse(os.path.exists(os.path.join(self.server.workspace(), "results", "t")))

    # Until the user has said what kind of server this is, nothing starts.
    def test_undecided_placement_starts_nothing(self):
        os.unlink(os.path.join(self.server.home, "zelqa", ".placement", os.listdir(
            os.path.join(self.server.home, "zelqa", ".placement"))[0]))
        self.assertEqual(self.server.ask("submit", task("t", ["true"])), {"error": UNDECIDED})
        self.assertEqual(self.server.result("jobs"), [])

    # A placement that can no longer be decided shows as the live task's
    # detail in the list instead of failing it; a task run on the server
    # itself names no Slurm job.
    def test_placement_error_becomes_the_rows_detail(self):
        self.server.result("submit", task("live", ["sleep", "600"]))
        self.wait_until(lambda: self.job("live")["state"] == "running", "the task never ran")
        policy = os.path.join(self.server.home, "zelqa", ".placement")
        shutil.move(policy, policy + ".saved")
        rows = self.server.result("jobs")
        self.assertEqual([(row["id"], row["state"], row["detail"], row["schedulerJobId"]) for row in rows],
                         [("live", "running", UNDECIDED, None)])
        shutil.move(policy + ".saved", policy)
        self.server.result("cancel", {"id": "live"})
        self.assertEqual(self.settled("live")["state"], "cancelled")

    # The same task sent twice starts once; another task under a used id is refused.
    def test_repeated_submit(self):
        spec = task("again", ["bash", "-c", "echo once"])
        self.assertEqual(self.server.result("submit", spec), {"id": "again"})
        self.settled("again")
        self.assertEqual(self.server.result("submit", spec), {"id": "again", "reused": True})
        self.assertEqual(self.server.ask("submit", task("again", ["true"])),
                         {"error": "Task ID already used by another request"})
        self.assertEqual(self.log("again"), b"once\n")
        self.assertEqual(self.actions("again"), ["job.queued", "job.running", "job.succeeded"])

    # Another desktop account neither sees, reads nor cancels the task, nor reuses its id.
    def test_tasks_of_another_account(self):
        spec = task("mine", ["sleep", "600"])
        self.server.result("submit", spec)
        self.assertEqual(self.server.result("jobs", account=OTHER_SCOPE), [])
        self.assertEqual(self.server.ask("cancel", {"id": "mine"}, account=OTHER_SCOPE), {"error": "Unknown task"})
        self.assertEqual(self.server.ask("logs", {"id": "mine"}, account=OTHER_SCOPE), {"error": "Unknown task"})
        self.assertEqual(self.server.ask("submit", spec, account=OTHER_SCOPE), {"error": "任务属于其他账号"})
        self.assertEqual(self.server.ask("jobs", account=None)["result"], [])
        self.assertEqual([row["id"] for row in self.server.result("jobs")], ["mine"])
        self.server.result("cancel", {"id": "mine"})
        self.assertEqual(self.settled("mine")["state"], "cancelled")

    # Cancel ends the task's whole process group: its command, children and grandchildren.
    def test_cancel_ends_the_whole_process_group(self):
        script = ("sleep 600 & echo $! > pids; "
                  "bash -c 'sleep 600 & echo $! >> pids; sleep 600' & echo $! >> pids; "
                  "echo $$ >> pids; wait")
        self.server.result("submit", task("long", ["bash", "-c", script]))
        pids_file = os.path.join(self.server.task_folder("long"), "output", "pids")

        def pids():
            try:
                with open(pids_file) as handle:
                    found = [int(line) for line in handle.read().split()]
            except (OSError, ValueError):
                return None
            return found if len(found) == 4 else None

        members = self.wait_until(pids, "the task never started its processes")
        self.assertTrue(all(alive(pid) for pid in members))
        self.assertEqual(self.job("long")["state"], "running")
        self.assertEqual(self.server.result("cancel", {"id": "long"}), {"id": "long"})
        self.assertEqual(self.settled("long")["state"], "cancelled")
        self.wait_until(lambda: not any(alive(pid) for pid in members), "a process of the task outlived cancel")
        self.assertEqual(self.actions("long"),
                         ["job.queued", "job.running", "job.cancel_requested", "job.cancelled"])
        # A settled task is left as it is.
        self.assertEqual(self.server.result("cancel", {"id": "long"}), {"id": "long"})
        self.assertEqual(self.job("long")["state"], "cancelled")
        self.assertEqual(self.server.ask("cancel", {"id": "other"}), {"error": "Unknown task"})

    # A task whose supervisor died is found by the next task list: its process
    # group is stopped and it becomes "interrupted", its output kept.
    def test_lost_supervisor_is_reconciled(self):
        self.server.result("submit", task("orphan", ["bash", "-c", "echo started > mark; sleep 600"]))
        mark = os.path.join(self.server.task_folder("orphan"), "output", "mark")
        self.wait_until(lambda: os.path.exists(mark), "the task never started")
        with open(os.path.join(self.server.task_folder("orphan"), "process.json")) as handle:
            leader = json.load(handle)["pid"]
        supervisor = supervisor_of("orphan")
        os.kill(supervisor, signal.SIGKILL)
        self.wait_until(lambda: not alive(supervisor), "the supervisor outlived SIGKILL")
        self.assertTrue(alive(leader))
        row = self.settled("orphan")
        self.assertEqual((row["state"], row["detail"]), ("interrupted", RESTARTED))
        self.wait_until(lambda: not alive(leader), "the task's process outlived its reconciliation")
        self.assertTrue(os.path.exists(mark))

    # A task past its time is stopped and fails with the exit of its killed command.
    def test_task_past_its_time_is_stopped(self):
        self.server.result("submit", task("slow", ["sleep", "600"], timeoutSeconds=10))
        row = self.settled("slow")
        self.assertEqual((row["state"], row["detail"]), ("failed", "exit=137"))

    # A runner killed in the middle of its writes leaves a whole state store:
    # every task it acknowledged is there, whole, and the next requests work.
    def test_state_survives_a_killed_runner(self):
        code = ("import json, sys, workflow_runner\n"
                "spec, index = json.loads(sys.argv[2]), int(sys.argv[3])\n"
                "while True:\n"
                "    spec['id'] = 'k%d' % index\n"
                "    workflow_runner.dispatch({'action': 'submit', 'body': spec})\n"
                "    workflow_runner.dispatch({'action': 'configure', 'body': {'images': ['conda:%064x' % index]}})\n"
                "    print(spec['id'], flush=True)\n"
                "    index += 1\n")
        acknowledged = []
        for wanted in (3, 11, 5):
            prefix = [] if os.getuid() != 0 else ["runuser", "-u", self.server.account.pw_name, "--"]
            environment = ["%s=%s" % item for item in self.server.environment().items()]
            writer = subprocess.Popen(self.server.wrap(prefix + ["/usr/bin/env", "-i"] + environment + [
                "/usr/bin/python3", "-B", "-c", "import sys; sys.path.insert(0, sys.argv[1])\n" + code,
                self.server.program, json.dumps(task("x", ["true"])), str(len(acknowledged))]),
                stdout=subprocess.PIPE, cwd=self.server.home)
            deadline = time.monotonic() + HANG_SECONDS
            for _ in range(wanted):
                line = writer.stdout.readline()
                self.assertTrue(line, "the writer stopped")
                self.assertLess(time.monotonic(), deadline)
                acknowledged.append(line.decode().strip())
            # The writer is in its next submit or configure when it is killed.
            for child in self.children(writer.pid):
                os.kill(child, signal.SIGKILL)
            writer.kill()
            writer.wait()
            acknowledged += writer.stdout.read().decode().split()
            writer.stdout.close()
            self.assertEqual(self.server.query("PRAGMA integrity_check"), [["ok"]])
            present = {row["id"] for row in self.server.result("jobs", account=None)}
            self.assertLessEqual(set(acknowledged), present)
            self.assertLessEqual(present - set(acknowledged), {"k%d" % len(acknowledged)})
            torn = self.server.query("SELECT id FROM jobs WHERE id NOT IN (SELECT job_id FROM job_locations) "
                                     "OR id NOT IN (SELECT job_id FROM environment_execution_bindings)")
            self.assertEqual(torn, [])
            if "k%d" % len(acknowledged) in present:
                acknowledged.append("k%d" % len(acknowledged))
        for job in acknowledged:
            self.assertEqual(self.settled(job, account=None)["state"], "succeeded", job)

    def children(self, pid):
        found = []
        for name in os.listdir("/proc"):
            if name.isdigit():
                try:
                    with open("/proc/%s/stat" % name, "rb") as handle:
                        if int(handle.read().rsplit(b")", 1)[1].split()[1]) == pid:
                            found.append(int(name))
                except (OSError, ValueError):
                    pass
        return found


if __name__ == "__main__":
    unittest.main()
