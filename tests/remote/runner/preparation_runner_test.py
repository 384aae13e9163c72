# Environment preparation on the one-machine Slurm cluster: a preparation
# runs as a batch job on the compute node, its status follows that job, a
# cancel reaches it, and a job that ends under an active preparation ends the
# preparation with Slurm's word for it.
import json
import os
import signal
import unittest

from cluster_support import CLUSTER, ClusterTest
from runner_support import tagged

ACTIVE = ("queued", "running", "cancelling", "reconciling")
STOPPED = "计算节点环境准备已停止，原有环境保留："


class Preparation(ClusterTest):
    def setUp(self):
        super().setUp()
        self.server.with_micromamba_archive()
        self.gate = os.path.join(self.server.home, "gate")
        self.server.extra = dict(self.server.extra, ZQ_MICROMAMBA_GATE=self.gate)

    def prepare(self, steps=("rnaseq_qc",)):
        return self.server.result("workflow_prepare", {"workflow": "rnaseq", "steps": list(steps)})

    def status(self, task_id):
        return self.server.result("workflow_prepare_status", {"id": task_id})

    def settled_task(self, task_id):
        return self.wait_until(lambda: (lambda row: row if row["state"] not in ACTIVE else None)(
            self.status(task_id)), "preparation never ended")

    def record(self, task_id):
        """The preparation's Slurm record once it names the job."""
        path = os.path.join(self.server.runner_root(), "workflow-environments", task_id, "scheduler.json")

        def submitted():
            try:
                with open(path, encoding="utf-8") as handle:
                    record = json.load(handle)
            except (OSError, ValueError):
                return None
            return record if record.get("jobId") else None
        return self.wait_until(submitted, "the preparation was never submitted")

    def block_node(self):
        """A job of another account that holds the whole node until the test releases it."""
        job = self.slurm(["sbatch", "--parsable", "--exclusive", "--mem=0", "--output=/dev/null", "--chdir=/tmp",
                          "--wrap", "sleep 600"]).strip().split(";")[0]
        self.addCleanup(self.slurm, ["scancel", job], False)
        self.wait_for_state(job, ("RUNNING",))
        return job

    def environment_folders(self):
        folder = os.path.join(self.server.runner_root(), "conda-environments")
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def building(self, task_id):
        self.wait_until(lambda: self.server.query(
            "SELECT id FROM environment_builds WHERE owner_task = ? AND state = 'building'", [task_id]),
            "the build never started")

    # On a login node the preparation is one batch job of 2 processors and 4096 MB; its status names the
    # job as Slurm reports it, and the environment it builds on the compute node is published.
    def test_preparation_runs_as_a_slurm_job(self):
        started = self.prepare()
        record = self.record(started["id"])
        self.assertEqual(self.status(started["id"])["scheduler"]["jobId"], record["jobId"])
        done = self.settled_task(started["id"])
        self.assertEqual(done["state"], "complete", done)
        self.assertEqual((done["scheduler"]["cluster"], done["scheduler"]["jobId"]), (CLUSTER, record["jobId"]))
        self.wait_for_state(record["jobId"], ("COMPLETED",))
        shown = self.slurm(["squeue", "--noheader", "--states=all", "--jobs=" + record["jobId"],
                            "--format=%C|%m"]).strip()
        self.assertEqual(shown, "2|4G")
        image = self.server.result("status")["workflowImages"]["rnaseq"]
        self.assertEqual(self.environment_folders(), [image[6:]])
        # Asking again reads the record; nothing is submitted twice.
        self.assertEqual(self.status(started["id"])["state"], "complete")
        self.assertEqual(self.jobs_named("zelqa-" + record["digest"][:16]), [record["jobId"]])

    # A preparation whose job still waits for the node: the status says so, a cancel takes the job out of
    # the queue, and the preparation ends cancelled with Slurm's state; nothing was built.
    def test_cancel_reaches_the_waiting_job(self):
        self.block_node()
        started = self.prepare()
        record = self.record(started["id"])
        waiting = self.wait_until(lambda: (lambda now: now if now["scheduler"]["state"] == "PENDING" else None)(
            self.status(started["id"])), "the preparation never waited for the node")
        self.assertEqual(waiting["state"], "queued")
        self.assertEqual(self.server.result("workflow_prepare_cancel", {"id": started["id"]}, actor="agent"),
                         {"accepted": True, "state": "cancelling", "id": started["id"], "stopped": False})
        self.wait_for_state(record["jobId"], ("CANCELLED",))
        done = self.settled_task(started["id"])
        self.assertEqual((done["state"], done["detail"]), ("cancelled", STOPPED + "CANCELLED"))
        self.assertTrue(done["cancelRequested"])
        self.assertEqual(self.server.result("workflow_prepare_cancel", {"id": started["id"]}),
                         {"accepted": False, "state": "cancelled", "id": started["id"]})
        self.assertEqual(self.environment_folders(), [])

    # A job that ends under a running preparation ends the preparation and its build with Slurm's word:
    # the administrator's scancel, or a supervisor that died and took the job with it. Nothing is
    # published, even by an installer that outlived its job and finishes later.
    def test_job_ended_under_a_running_preparation(self):
        def scancel(task_id, record):
            self.slurm(["scancel", record["jobId"]])

        def kill_supervisor(task_id, record):
            process = json.loads(self.server.query(
                "SELECT process FROM environment_task_control WHERE task_id = ?", [task_id])[0][0])
            os.kill(process["pid"], signal.SIGKILL)

        cases = [
            ("scancel", scancel, "cancelled", "CANCELLED"),
            ("supervisor killed", kill_supervisor, "failed", "FAILED"),
        ]
        for name, end, state, slurm_state in cases:
            with self.subTest(name):
                self.server.write(self.gate, "")
                started = self.prepare()
                record = self.record(started["id"])
                self.building(started["id"])
                token = self.server.query("SELECT owner FROM environment_task_control WHERE task_id = ?",
                                          [started["id"]])[0][0]
                self.wait_until(lambda: tagged(token), "the installer never started")
                end(started["id"], record)
                self.wait_for_state(record["jobId"], (slurm_state,))
                done = self.settled_task(started["id"])
                self.assertEqual((done["state"], done["detail"]), (state, STOPPED + slurm_state))
                self.assertFalse(done["cancelRequested"])
                self.assertEqual(self.server.query("SELECT state FROM environment_builds WHERE owner_task = ?",
                                                   [started["id"]]), [[state]])
                os.unlink(self.gate)
                self.wait_until(lambda: not tagged(token), "the preparation's processes never ended")
                self.assertEqual(self.status(started["id"])["state"], state)
                self.assertEqual(self.server.result("status")["images"], [])
                self.assertEqual(self.server.result("status")["workflowImages"], {})

if __name__ == "__main__":
    unittest.main()
