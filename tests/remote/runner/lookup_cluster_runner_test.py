# The status program's view of a task that the runner submitted to the real
# one-machine Slurm cluster of the CTest fixture: the queue confirms a waiting
# task as live; a job that Slurm ended while the runner still records the
# task as queued is reported as unknown with Slurm's state, unless the runner
# has settled it meanwhile. Accounting comes from the sacct stand-in
# (peers/sacct), since the fixture keeps no accounting database.
import json
import os
import shlex
import shutil
import unittest

from cluster_support import ClusterTest
from lookup_support import CONTEXT, job_request, lookup
from runner_support import PEERS, task

JOB = "slurm-lookup"
ENDED = "Slurm 已报告 CANCELLED，原任务尚未登记终态；请核对原输出与日志，不要重新提交。"
SLURM_ENDED = "计算节点任务已结束，输出与已完成步骤保留："


class LookupOnCluster(ClusterTest):
    def setUp(self):
        super().setUp()
        self.bin = os.path.join(self.server.root, "slurm-bin")
        os.mkdir(self.bin, 0o755)
        shutil.copy(os.path.join(PEERS, "sacct"), os.path.join(self.bin, "sacct"))
        os.chmod(os.path.join(self.bin, "sacct"), 0o755)
        self.calls = os.path.join(self.server.root, "sacct-calls")
        self.server.write(self.calls, "")
        self.server.give(self.calls)

    def ask(self, with_accounting=True, first=None):
        env = {}
        if with_accounting:
            env = {"PATH": self.bin + ":/usr/local/bin:/usr/bin:/bin", "ZQ_SACCT_CALLS": self.calls}
            if first is not None:
                env["ZQ_SACCT_FIRST"] = first
        return lookup(self.server, job_request(JOB), env=env)

    def sacct_calls(self):
        with open(self.calls, encoding="utf-8") as handle:
            return handle.read().splitlines()

    def task_folder(self):
        path = self.server.query("SELECT path FROM job_locations WHERE job_id = ?", [JOB])[0][0]
        return os.path.join(self.server.workspace(), path)

    def swapped(self, name, change):
        """Runs the lookup with the task's record `name` changed by `change(path)`; then puts it back."""
        path = os.path.join(self.task_folder(), name)
        keep = path + ".kept"
        shutil.copy2(path, keep)
        try:
            change(path)
            self.server.give(self.task_folder())
            return self.ask()
        finally:
            if os.path.lexists(path):
                os.unlink(path)
            os.rename(keep, path)
            self.server.give(self.task_folder())

    # A queued task whose job waits in the queue is live and says it waits for
    # a compute node; records that do not name this account's job of this task
    # (another context, another job, a link, an oversized file) are not asked
    # about; once Slurm cancels the job behind the runner's back the task is
    # unknown with Slurm's word, and once the runner has settled it the
    # recorded state stands.
    def test_scheduler_view_of_a_submitted_task(self):
        blocker = self.slurm(["sbatch", "--parsable", "--exclusive", "--mem=0", "--output=/dev/null",
                              "--chdir=/tmp", "--wrap", "sleep 600"]).strip().split(";")[0]
        self.addCleanup(self.slurm, ["scancel", blocker], False)
        self.wait_for_state(blocker, ("RUNNING",))
        self.assertEqual(self.server.result("submit", task(JOB, ["true"], context=CONTEXT, memoryMb=256,
                                                           timeoutSeconds=60)), {"id": JOB})
        with open(os.path.join(self.task_folder(), "scheduler.json"), encoding="utf-8") as handle:
            record = json.load(handle)
        self.wait_for_state(record["jobId"], ("PENDING",))

        waiting = self.ask()
        self.assertEqual({key: waiting.get(key) for key in ("state", "detail", "liveVerified", "schedulerState")},
                         {"state": "queued", "detail": "等待调度器分配计算节点", "liveVerified": True,
                          "schedulerState": "PENDING"})
        self.assertEqual(self.sacct_calls(), [], "the queue answered; accounting is not asked")

        unconfirmed = {"state": "queued", "liveVerified": False, "schedulerState": None}
        other_job = dict(record, jobId=blocker)
        cases = [
            ("task.json of another conversation", "task.json",
             lambda path: self.server.write(path, json.dumps({"id": JOB, "context": dict(CONTEXT, sessionId="x")}))),
            ("task.json of another task", "task.json",
             lambda path: self.server.write(path, json.dumps({"id": "other", "context": CONTEXT}))),
            ("a job of another account", "scheduler.json", lambda path: self.server.write(path, json.dumps(other_job))),
            ("a job id that is no digits", "scheduler.json",
             lambda path: self.server.write(path, json.dumps(dict(record, jobId=record["jobId"] + ";1")))),
            ("a linked record", "scheduler.json", lambda path: (os.rename(path, path + ".real"),
                                                               os.symlink(path + ".real", path))),
            ("a record over 8 KiB", "scheduler.json",
             lambda path: self.server.write(path, json.dumps(record) + " " * 8192)),
        ]
        for name, record_name, change in cases:
            with self.subTest(name):
                answer = self.swapped(record_name, change)
                self.assertEqual({key: answer.get(key) for key in unconfirmed}, unconfirmed)
                real = os.path.join(self.task_folder(), record_name + ".real")
                if os.path.lexists(real):
                    os.unlink(real)
        self.assertTrue(self.ask()["liveVerified"], "the records put back are not confirmed again")

        self.slurm(["scancel", record["jobId"]])
        self.wait_for_state(record["jobId"], ("CANCELLED",))
        ended = self.ask()
        self.assertEqual({key: ended.get(key) for key in ("state", "detail", "liveVerified", "schedulerState")},
                         {"state": "unknown", "detail": ENDED, "liveVerified": False, "schedulerState": "CANCELLED"})
        self.assertEqual(self.sacct_calls()[-1:],
                         ["-nP -j %s --format=JobIDRaw,UID,JobName%%64,State" % record["jobId"]])
        # Where accounting is off, an ended job is not seen at all.
        self.assertEqual({key: self.ask(with_accounting=False).get(key) for key in unconfirmed}, unconfirmed)

        # The runner settles the task between the program's two reads: the
        # settled state replaces Slurm's word (the program holds no lock that
        # would keep the runner from writing). The settle writes the row the
        # runner writes for a cancelled batch job (its own settling is tested
        # on the cluster in cluster_runner_test): a whole runner start inside
        # the sacct call would overrun the status program's 3 s bound on a
        # scheduler call on a busy machine, and the program would then see
        # no answer at all.
        store = self.server.script("import os, task_controller\n"
                                   "sys.stdout.write(os.path.join(task_controller.root(), 'state.sqlite'))")
        settle = ("/usr/bin/python3 -B -c 'import sqlite3, sys; db = sqlite3.connect(sys.argv[1]); "
                  "db.execute(\"UPDATE jobs SET state = ?, detail = ? WHERE id = ?\", sys.argv[2:]); db.commit()' "
                  "%s cancelled %s %s" % (shlex.quote(store.decode("utf-8")),
                                          shlex.quote(SLURM_ENDED + "CANCELLED"), JOB))
        settled = self.ask(first=settle)
        self.assertEqual((settled["state"], settled.get("schedulerState")), ("cancelled", "CANCELLED"))
        calls = len(self.sacct_calls())
        self.assertEqual(self.ask()["state"], "cancelled")
        self.assertEqual(len(self.sacct_calls()), calls, "a settled task is not asked about")


if __name__ == "__main__":
    unittest.main()
