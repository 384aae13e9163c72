# Placement, submission and reconciliation against the real one-machine
# Slurm cluster of the CTest fixture, as the test account.
import json
import os
import shutil
import unittest

from cluster_support import CLUSTER, ClusterTest, account_python, backend
from runner_support import server_key, task

LOGIN_ONLY = "计算任务必须在调度器分配的计算节点运行；未在连接节点启动计算"
STILL_CLUSTER = "当前仍有集群迹象，不能将其标记为独立服务器；请先核实调度环境"
UNCERTAIN = "调度提交状态待核实，已保留提交标识，未重复启动"
OTHER_CONTENT = "此调度提交已有不同内容，需创建新的执行尝试"
BAD_RESOURCES = "调度资源参数无效"
RESOURCES = {"cpu": 1, "memoryMb": 256, "timeoutSeconds": 600}

# A confirmed workflow plan stored for a task, as the engine stores one, in the account's scope.
STORE_PLAN = """
import environment_store, workflow_engine
value = json.loads(sys.stdin.read())
db = workflow_engine.ensure_table(R)
with db:
    db.execute("INSERT INTO workflow_plans (id, digest, plan, confirmed, created, scope) VALUES (?, ?, ?, 1, 1.0, ?)",
               (value["id"], "d" * 64, json.dumps(value), environment_store.scope(R)))
print("null")
"""

# One submission through the runner's own object: the record, or the error text.
SUBMIT = """
request = json.loads(sys.stdin.read())
try:
    out = scheduler_backend.submit(R, request["folder"], request["argv"], request["resources"], request["key"],
                                   request["cluster"])
except RuntimeError as error:
    out = {"error": str(error)}
print(json.dumps(out))
"""


class Cluster(ClusterTest):
    def folder(self, name):
        return os.path.join(self.server.home, name)

    def submit(self, name, argv, resources=RESOURCES, key=None, env=None):
        request = {"folder": self.folder(name), "argv": argv, "resources": resources, "key": key or server_key(),
                   "cluster": CLUSTER}
        return backend(self.server, SUBMIT, json.dumps(request).encode("utf-8"), env=env)

    def record(self, name):
        with open(os.path.join(self.folder(name), "scheduler.json"), encoding="utf-8") as handle:
            return json.load(handle)

    def call(self, what, record, env=None):
        """status or cancel of a record, through the runner's object."""
        code = "print(json.dumps(scheduler_backend.%s(R, json.loads(sys.stdin.read()))))\n" % what
        return backend(self.server, code, json.dumps(record).encode("utf-8"), env=env)

    def wrapped_sbatch(self, after):
        """A PATH whose sbatch runs the real one, then `after` (shell text) as the runner's next moment."""
        folder = os.path.join(self.server.root, "wrapped")
        os.makedirs(folder, 0o755, exist_ok=True)
        path = os.path.join(folder, "sbatch")
        with open(path, "w", encoding="utf-8") as handle:
            handle.write("#!/bin/sh\n%s\n" % after)
        os.chmod(path, 0o755)
        return {"PATH": folder + ":/usr/local/bin:/usr/bin:/bin"}

    # The cluster's signs decide: work goes through Slurm, and neither a saved
    # "standalone" nor a new attempt to save it lets it run on the login node.
    def test_cluster_decision(self):
        batch = {"mode": "auto", "state": "batch", "cluster": CLUSTER, "detail": "通过 Slurm 提交计算节点作业"}
        self.assertEqual(self.server.result("server_placement", {}), batch)
        user = {"source": "user", "text": "独立服务器"}
        self.assertEqual(self.server.ask("server_placement", {"mode": "standalone", "confirmation": user}),
                         {"error": STILL_CLUSTER})
        self.server.standalone()
        self.assertEqual(self.server.result("server_placement", {}), dict(batch, mode="standalone"))
        saved = self.server.result("server_placement", {"mode": "cluster", "confirmation": {"source": "user",
                                                                                             "text": "集群"}})
        self.assertEqual(saved, dict(batch, mode="cluster"))
        code = ("try:\n    scheduler_backend.require_compute(R)\n    print(json.dumps('here'))\n"
                "except RuntimeError as error:\n    print(json.dumps(str(error)))\n")
        self.assertEqual(backend(self.server, code), LOGIN_ONLY)

    # The same submission twice is one Slurm job; the job runs the arguments
    # with the server key of the submitting runner.
    def test_submit_is_idempotent(self):
        argv = ["/bin/sh", "-c", 'echo "$ZELQA_SERVER_KEY $SLURM_JOB_ID" > done.txt']
        first = self.submit("one", argv)
        second = self.submit("one", argv)
        self.assertEqual(first["state"], "SUBMITTED")
        self.assertTrue(first["jobId"].isdigit())
        self.assertEqual(second, first)
        self.assertEqual(self.record("one"), first)
        self.assertEqual(self.jobs_named("zelqa-" + first["digest"][:16]), [first["jobId"]])
        self.wait_for_state(first["jobId"], ("COMPLETED",))
        with open(os.path.join(self.folder("one"), "done.txt"), encoding="utf-8") as handle:
            self.assertEqual(handle.read().split(), [server_key(), first["jobId"]])
        # Other content in the same folder is a new attempt, never a change of the old one.
        self.assertEqual(self.submit("one", argv + ["x"]), {"error": OTHER_CONTENT})
        self.assertEqual(self.jobs_named("zelqa-" + first["digest"][:16]), [first["jobId"]])

    # A runner killed right after sbatch succeeded left its record without a
    # job id: the next submission finds the job by its name and submits
    # nothing; when sbatch never ran, the uncertain launch is not repeated.
    def test_lost_acknowledgement_is_recovered_not_resubmitted(self):
        cases = [
            ("lost", '/usr/bin/sbatch "$@" > /dev/null && kill -9 $PPID', 1),
            ("never", "kill -9 $PPID", 0),
        ]
        for name, after, jobs in cases:
            with self.subTest(name):
                argv = ["/bin/echo", name]
                request = {"folder": self.folder(name), "argv": argv, "resources": RESOURCES, "key": server_key(),
                           "cluster": CLUSTER}
                done = account_python(self.server, SUBMIT, json.dumps(request).encode("utf-8"),
                                      self.wrapped_sbatch(after))
                self.assertNotEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout, b"")
                record = self.record(name)
                self.assertEqual(record["state"], "SUBMITTING")
                self.assertNotIn("jobId", record)
                job_name = "zelqa-" + record["digest"][:16]
                self.assertEqual(len(self.jobs_named(job_name)), jobs)
                again = self.submit(name, argv)
                if jobs:
                    self.assertEqual(again["state"], "SUBMITTED")
                    self.assertEqual([again["jobId"]], self.jobs_named(job_name))
                    self.assertEqual(self.record(name), again)
                else:
                    self.assertEqual(again, {"error": UNCERTAIN})
                    self.assertEqual(self.jobs_named(job_name), [])

    # Resources, key and folder are checked before anything is written or submitted.
    def test_submission_arguments(self):
        before = self.slurm(["squeue", "--noheader", "--states=all", "--user=" + self.server.account.pw_name,
                             "--format=%i"]).split()
        os.symlink(self.server.root, self.folder("linked"))
        cases = [
            ("a", RESOURCES, "0123456789ABCDEF", "服务器标识无效"),
            ("b", RESOURCES, "0123", "服务器标识无效"),
            ("c", dict(RESOURCES, cpu=0), None, BAD_RESOURCES),
            ("d", dict(RESOURCES, cpu=4097), None, BAD_RESOURCES),
            ("e", dict(RESOURCES, memoryMb=127), None, BAD_RESOURCES),
            ("f", dict(RESOURCES, memoryMb=1048577), None, BAD_RESOURCES),
            ("g", dict(RESOURCES, timeoutSeconds=9), None, BAD_RESOURCES),
            ("h", dict(RESOURCES, timeoutSeconds=604801), None, BAD_RESOURCES),
            ("i", dict(RESOURCES, cpu=True), None, BAD_RESOURCES),
            ("linked", RESOURCES, None, "调度记录目录不能是链接"),
        ]
        self.assertEqual(self.submit("argv", ["/bin/true", "a\0b"]), {"error": "Invalid container argument list"})
        for name, resources, key, text in cases:
            with self.subTest(name):
                self.assertEqual(self.submit(name, ["/bin/true"], resources, key), {"error": text})
                self.assertFalse(os.path.exists(os.path.join(self.folder(name), "scheduler.json")))
        self.assertEqual(self.slurm(["squeue", "--noheader", "--states=all",
                                     "--user=" + self.server.account.pw_name, "--format=%i"]).split(), before)

    # A submission that Slurm refuses fails with Slurm's words and its record
    # is kept as uncertain; asking again finds the job that Slurm recorded as
    # failed under its name and submits nothing.
    def test_refused_submission_is_not_repeated(self):
        resources = dict(RESOURCES, memoryMb=1048576)
        answer = self.submit("refused", ["/bin/true"], resources)
        self.assertTrue(answer["error"].startswith("Slurm 作业提交失败："), answer)
        self.assertIn("Requested node configuration is not available", answer["error"])
        record = self.record("refused")
        self.assertEqual((record["state"], "jobId" in record), ("SUBMISSION_UNKNOWN", False))
        found = self.jobs_named("zelqa-" + record["digest"][:16])
        again = self.submit("refused", ["/bin/true"], resources)
        self.assertEqual(([again["jobId"]], again["state"]), (found, "SUBMITTED"))
        self.assertEqual(self.call("status", again)["state"], "FAILED")
        self.assertEqual(self.jobs_named("zelqa-" + record["digest"][:16]), found)

    # Status follows the job while it waits for the node, runs and completes;
    # a cancel reaches the running job.
    def test_status_and_cancel_follow_the_slurm_job(self):
        blocker = self.slurm(["sbatch", "--parsable", "--exclusive", "--mem=0", "--output=/dev/null",
                              "--chdir=/tmp", "--wrap", "sleep 600"]).strip().split(";")[0]
        self.addCleanup(self.slurm, ["scancel", blocker], False)
        self.wait_for_state(blocker, ("RUNNING",))
        go = os.path.join(self.server.home, "go")
        wait = ["/bin/sh", "-c", 'i=0; while [ ! -e "$1" ] && [ $i -lt 3000 ]; do sleep 0.1; i=$((i+1)); done',
                "job", go]
        record = self.submit("waits", wait)
        other = self.submit("cancelled", wait + ["other"])
        pending = self.wait_until(lambda: (lambda now: now if now["reason"] in ("Resources", "Priority") else None)(
            self.call("status", record)), "never waiting for the node")
        self.assertEqual((pending["state"], pending["jobId"]), ("PENDING", record["jobId"]))
        self.slurm(["scancel", blocker])
        self.wait_until(lambda: self.call("status", record)["state"] == "RUNNING", "never running")
        self.wait_until(lambda: self.call("status", other)["state"] == "RUNNING", "never running")
        self.assertEqual(self.call("cancel", other), {"jobId": other["jobId"], "state": "CANCELLING"})
        self.wait_until(lambda: self.call("status", other)["state"] == "CANCELLED", "never cancelled")
        self.assertEqual(self.call("status", record)["state"], "RUNNING")
        self.server.write(go, "")
        self.wait_until(lambda: self.call("status", record)["state"] == "COMPLETED", "never completed")
        # A job the controller no longer knows, with accounting off, is waited for, never submitted again.
        self.assertEqual(self.call("status", {"jobId": "999999"}),
                         {"state": "UNKNOWN", "reason": "等待调度记账，未重新提交", "jobId": "999999"})

    # Inside a real allocation the job is verified as this account's, running,
    # on this node; a job number of another account or of a finished job is
    # no allocation of this process, and outside one there is none.
    def test_allocation_inside_and_outside(self):
        code = ("try:\n    out = scheduler_backend.allocation()\n"
                "    scheduler_backend.require_compute(R)\n"
                "except RuntimeError as error:\n    out = 'error: ' + str(error)\n"
                "print(json.dumps(out))\n")
        inside = self.server.run(["srun", "--nodes=1", "--ntasks=1", "--mem=256", "--chdir=" + self.server.home,
                                  "/bin/sh", "-c", 'echo "$SLURM_JOB_ID"; exec "$@"', "srun", "/usr/bin/python3", "-B",
                                  "-c", "import sys; sys.path.insert(0, sys.argv[1])\nimport json, workflow_runner, "
                                  "scheduler_backend\nR = workflow_runner.R\n" + code, self.server.program])
        self.assertEqual(inside.returncode, 0, inside.stderr)
        job, answer = inside.stdout.decode().split("\n", 1)
        self.assertEqual(json.loads(answer), job)
        foreign = self.slurm(["sbatch", "--parsable", "--mem=128", "--output=/dev/null", "--chdir=/tmp", "--wrap",
                              "sleep 600"]).strip().split(";")[0]
        self.addCleanup(self.slurm, ["scancel", foreign], False)
        self.wait_for_state(foreign, ("RUNNING",))
        cases = [
            ({"SLURM_JOB_ID": foreign}, "error: 当前调度分配不属于此账号"),
            ({"SLURM_JOB_ID": job}, "error: 当前调度分配未运行"),
            ({}, "error: " + LOGIN_ONLY),
        ]
        for env, expected in cases:
            with self.subTest(env):
                self.assertEqual(backend(self.server, code, env=env), expected)

    # A task submitted on the login node runs its supervisor as a Slurm job
    # on the compute node and settles from there; the record names the job.
    def test_task_runs_through_slurm(self):
        job = "slurm-task"
        self.assertEqual(self.server.result("submit", task(job, ["/bin/sh", "-c", "hostname > out.txt"],
                                                           memoryMb=256, timeoutSeconds=60)), {"id": job})
        row = self.settled(job)
        self.assertEqual(row["state"], "succeeded", row)
        folder = self.server.task_folder(job)
        with open(os.path.join(folder, "scheduler.json"), encoding="utf-8") as handle:
            record = json.load(handle)
        self.assertEqual(record["state"], "SUBMITTED")
        self.wait_for_state(record["jobId"], ("COMPLETED",))
        with open(os.path.join(folder, "output", "out.txt"), encoding="utf-8") as handle:
            self.assertEqual(handle.read().strip(), self.facts["node"])
        # Asking again reconciles with the record and never submits a second job.
        self.server.result("jobs", {})
        self.assertEqual(self.jobs_named("zelqa-" + record["digest"][:16]), [record["jobId"]])

    # Cancelling a task that runs on the compute node ends its Slurm job, and
    # the task settles as cancelled: Slurm cancels the job and reports it, or
    # the task's supervisor sees the request first (on a busy machine it may
    # come before the cancel reaches Slurm) and ends the job itself.
    def test_task_cancel_reaches_the_slurm_job(self):
        job = "slurm-cancel"
        self.server.result("submit", task(job, ["sleep", "600"], memoryMb=256, timeoutSeconds=900))
        self.wait_until(lambda: self.job(job)["state"] == "running", "never running")
        with open(os.path.join(self.server.task_folder(job), "scheduler.json"), encoding="utf-8") as handle:
            record = json.load(handle)
        self.assertEqual(self.job_state(record["jobId"]), "RUNNING")
        self.assertEqual(self.server.result("cancel", {"id": job}), {"id": job})
        ended = self.wait_for_state(record["jobId"], ("CANCELLED", "COMPLETED", "FAILED"))
        row = self.settled(job)
        self.assertEqual(row["state"], "cancelled")
        if ended == "CANCELLED":
            self.assertIn(row["detail"], ("", "计算节点任务已结束，输出与已完成步骤保留：CANCELLED"))
        else:
            self.assertEqual(row["detail"], "", "the supervisor ended the job, so the cancel is its own")

    # A workflow task running through Slurm names its batch job where the
    # page follows the workflow's plans and in the server's task list; a
    # record that names no job of digits, one reached through a link, or
    # none at all names no job.
    def test_workflow_task_names_its_slurm_job(self):
        plan = "f" * 32
        job = "wf-" + plan
        self.server.result("submit", task(job, ["sleep", "600"], memoryMb=256, timeoutSeconds=900))
        backend(self.server, STORE_PLAN, json.dumps({"id": plan, "task": job, "workflow": "rnaseq",
                                                     "steps": ["rnaseq_qc"]}).encode("utf-8"))
        self.wait_until(lambda: self.job(job)["state"] == "running", "never running")
        path = os.path.join(self.server.task_folder(job), "scheduler.json")
        with open(path, encoding="utf-8") as handle:
            record = json.load(handle)
        self.assertEqual(self.job_state(record["jobId"]), "RUNNING")

        def named():
            [row] = [row for row in self.server.result("workflow_plans", {}) if row["plan"]["id"] == plan]
            [listed] = [each for each in self.server.result("jobs", {}) if each["id"] == job]
            return row["task"]["id"], row["task"]["state"], row["task"]["schedulerJobId"], listed["schedulerJobId"]

        self.assertEqual(named(), (job, "running", record["jobId"], record["jobId"]))
        cases = [
            ("a job id that is no digits",
             lambda: self.server.write(path, json.dumps(dict(record, jobId=record["jobId"] + ";1")))),
            ("a linked record", lambda: (os.rename(path, path + ".real"), os.symlink(path + ".real", path))),
            ("no record", lambda: os.unlink(path)),
        ]
        for name, change in cases:
            with self.subTest(name):
                os.rename(path, path + ".kept")
                shutil.copy2(path + ".kept", path)
                try:
                    change()
                    self.server.give(os.path.dirname(path))
                    self.assertEqual(named(), (job, "running", None, None))
                finally:
                    for leftover in (path, path + ".real"):
                        if os.path.lexists(leftover):
                            os.unlink(leftover)
                    os.rename(path + ".kept", path)
        self.assertEqual(named(), (job, "running", record["jobId"], record["jobId"]))


if __name__ == "__main__":
    unittest.main()
