# Compute-node preparation on the one-machine Slurm cluster: deferred plans
# and resumes under stable operation ids, one batch job each, the worker on
# the compute node, and the pending list.
import json
import os
import uuid

import fcntl
import time

from cluster_support import ClusterTest, account_python, backend, install_engine
from runner_support import SCOPE

INTENT = {"source": "user", "executionRequested": True, "text": "用这些样本开始分析"}
BODY = {"workflow": "rna_seq", "context": {"projectId": "p1", "sessionId": "s1"}}
COMPUTE_ONLY = "流程预处理必须在计算节点运行"
STOPPED = "输入准备已停止，日志与原文件保留："
UNSUBMITTED = "流程准备请求在提交到调度系统前中断，未提交任何作业；请重新生成计划"
UNCERTAIN = "调度提交状态待核实，已保留提交标识，未重复启动"
# Runner code that makes `sbatch` do what the placeholder says, the other Slurm commands left as they are.
SBATCH = ("scheduler_backend._call = (lambda call: lambda argv, *rest: %s if argv[0] == 'sbatch' else "
          "call(argv, *rest))(scheduler_backend._call)\n")


class Preflight(ClusterTest):
    def setUp(self):
        super().setUp()
        install_engine(self.server)

    def defer(self, intent=INTENT, body=BODY):
        return self.server.ask("workflow_deferred_plan", {"body": body, "intent": intent, "actor": "agent"})

    def folder(self, operation):
        return os.path.join(self.server.runner_root(), "workflow-preflight", operation)

    def read(self, operation, name):
        with open(os.path.join(self.folder(operation), name), encoding="utf-8") as handle:
            return json.load(handle)

    def engine_calls(self):
        try:
            with open(os.path.join(self.server.runner_root(), "engine-calls.jsonl"), encoding="utf-8") as handle:
                return [json.loads(line) for line in handle]
        except FileNotFoundError:
            return []

    def finished(self, operation):
        return self.wait_until(lambda: self.read(operation, "state.json")["state"] != "preparing" and
                               self.read(operation, "state.json"), "preparation %s never finished" % operation)

    def block_node(self):
        """A job of another account that holds the whole node until the test releases it."""
        job = self.slurm(["sbatch", "--parsable", "--exclusive", "--mem=0", "--output=/dev/null", "--chdir=/tmp",
                          "--wrap", "sleep 600"]).strip().split(";")[0]
        self.addCleanup(self.slurm, ["scancel", job], False)
        self.wait_for_state(job, ("RUNNING",))
        return job

    def pending(self):
        return backend(self.server, "print(json.dumps(workflow_preflight.pending(R), ensure_ascii=False))\n")

    # The same user message asked twice, by two runner processes, is one
    # operation with a version-5 id and one batch job; the compute node makes
    # the plan once, confirms it as the user, and a later ask gets the result.
    def test_same_message_one_operation_one_job(self):
        # The node is held until both asks are in, so the second finds the
        # first still preparing however slowly it comes on a busy machine.
        self.block_node()
        first = self.defer()["result"]
        second = self.defer()["result"]
        self.assertEqual(second, first)
        self.assertEqual(uuid.UUID(first["operationId"]).version, 5)
        self.assertEqual((first["state"], first["confirmed"], first["context"]), ("preparing", False, BODY["context"]))
        record = self.read(first["operationId"], "scheduler.json")
        self.assertEqual(record["jobId"], first["schedulerJobId"])
        self.assertEqual(self.jobs_named("zelqa-" + record["digest"][:16]), [record["jobId"]])
        other = self.defer(dict(INTENT, text="换一组样本"))["result"]
        self.assertEqual(uuid.UUID(other["operationId"]).version, 5)
        self.assertNotEqual(other["operationId"], first["operationId"])
        randoms = [self.defer(None)["result"]["operationId"] for _ in range(2)]
        self.assertNotEqual(randoms[0], randoms[1])
        self.assertEqual([uuid.UUID(value).version for value in randoms], [4, 4])

        self.slurm(["scancel", "--user=root"])
        self.assertEqual(self.finished(first["operationId"])["state"], "complete")
        result = self.read(first["operationId"], "result.json")
        self.assertEqual((result["confirmed"], result["state"], result["workflow"]), (True, "queued", "rna_seq"))
        self.assertEqual(result["task"], {"id": "task-" + result["id"], "intent": INTENT})
        self.assertEqual(self.defer()["result"], result)
        placement = self.read(first["operationId"], "placement.json")
        self.assertEqual((placement["jobId"], placement["phase"], placement["hostname"]),
                         (record["jobId"], "input-validation-and-plan", self.facts["node"]))
        self.wait_until(lambda: all(self.read(operation, "state.json")["state"] == "complete"
                                    for operation in [other["operationId"]] + randoms), "others never finished")
        plans = [call for call in self.engine_calls() if call["action"] == "workflow_plan"]
        self.assertEqual(len(plans), 4)
        self.assertTrue(all(call["inAllocation"] and call["actor"] == "agent" and call["account"] == SCOPE
                            for call in plans), plans)
        confirms = [call for call in self.engine_calls() if call["action"] == "workflow_confirm"]
        self.assertEqual([(call["actor"], call["inAllocation"]) for call in confirms], [("user", True)] * 2)
        self.assertEqual(self.pending(), [])

    # A worker started outside an allocation fails the operation, which is
    # never restarted under its id; a worker that finds a stored plan uses
    # it and makes no second one.
    def test_worker_on_the_compute_node_only_and_one_plan(self):
        self.block_node()
        failed = self.defer()["result"]["operationId"]
        done = self.server.run(["/usr/bin/python3", "-B", self.server.runner, "--workflow-preflight", failed],
                               env={"ZELQA_ACCOUNT_REF": SCOPE})
        self.assertEqual((done.returncode, done.stderr.decode("utf-8").strip()), (1, COMPUTE_ONLY))
        state = self.read(failed, "state.json")
        self.assertEqual((state["state"], state["detail"]), ("preparation_failed", COMPUTE_ONLY))
        self.assertEqual(self.defer(), {"error": COMPUTE_ONLY})

        stored = {"id": "plan-stored", "digest": "d" * 64, "workflow": "rna_seq", "steps": ["qc"], "confirmed": False}
        operation = self.defer(dict(INTENT, text="另一个请求"))["result"]["operationId"]
        self.server.write(os.path.join(self.folder(operation), "plan.json"), json.dumps(stored))
        self.slurm(["scancel", "--user=root"])
        self.assertEqual(self.finished(operation)["state"], "complete")
        result = self.read(operation, "result.json")
        self.assertEqual(result, dict(stored, confirmed=True, state="queued",
                                      task={"id": "task-plan-stored", "intent": dict(INTENT, text="另一个请求")}))
        self.assertEqual([call["action"] for call in self.engine_calls()], ["workflow_confirm"])

    # Unfinished preparations are listed newest first as plan rows; one whose
    # batch job ended without finishing is reported failed with Slurm's state.
    def test_pending_rows_and_stopped_jobs(self):
        self.block_node()
        older = self.defer()["result"]
        newer = self.defer(body={"workflow": "chip_seq", "steps": ["peaks"], "prefix": "mine"})["result"]
        rows = self.pending()
        self.assertEqual([row["plan"]["id"] for row in rows], [newer["operationId"], older["operationId"]])
        self.assertEqual(rows[0]["plan"], {"workflow": "chip_seq", "steps": ["peaks"], "prefix": "mine", "name": None,
                                           "id": newer["operationId"]})
        self.assertEqual(rows[1]["plan"], dict(BODY, steps=["qc", "align"], prefix="zelqa", name=None,
                                               id=older["operationId"]))
        self.assertEqual([(row["state"], row["digest"], row["confirmed"]) for row in rows],
                         [("preparing", "", False)] * 2)
        # Each names its batch job as Slurm holds it: waiting for the node.
        self.assertEqual([(row["schedulerJobId"], row["schedulerState"]) for row in rows],
                         [(newer["schedulerJobId"], "PENDING"), (older["schedulerJobId"], "PENDING")])
        self.slurm(["scancel", older["schedulerJobId"]])
        self.wait_for_state(older["schedulerJobId"], ("CANCELLED",))
        rows = self.pending()
        self.assertEqual([(row["plan"]["id"], row["state"]) for row in rows],
                         [(newer["operationId"], "preparing"), (older["operationId"], "preparation_failed")])
        # A failed preparation has no batch job left to follow.
        self.assertEqual([(row["schedulerJobId"], row["schedulerState"]) for row in rows],
                         [(newer["schedulerJobId"], "PENDING"), (None, None)])
        self.assertEqual(rows[1]["detail"], STOPPED + "CANCELLED")
        # Another desktop account on the same server account sees none of them.
        self.assertEqual(self.server.result("workflow_pending", {}, account="cd" * 32), [])
        self.assertEqual(self.read(older["operationId"], "state.json")["detail"], STOPPED + "CANCELLED")

    def cut_start(self, cut, body=BODY):
        """The start of `body` run with `cut` applied first: the finished process and the operation it made."""
        top = os.path.join(self.server.runner_root(), "workflow-preflight")
        before = set(os.listdir(top)) if os.path.isdir(top) else set()
        request = json.dumps({"body": body, "intent": INTENT, "actor": "agent"}).encode("utf-8")
        done = account_python(self.server, cut + "workflow_preflight.start(R, json.load(sys.stdin))\n", request)
        [operation] = set(os.listdir(top)) - before
        return done, operation

    def aged(self, operation, seconds):
        """The operation's state and scheduler record as if written `seconds` ago."""
        for name in ("state.json", "scheduler.json"):
            if os.path.exists(os.path.join(self.folder(operation), name)):
                self.server.write(os.path.join(self.folder(operation), name),
                                  json.dumps(dict(self.read(operation, name), created=time.time() - seconds)))

    # A start cut off after it wrote its "preparing" state and before Slurm
    # had its batch job (before the job's record, while `sbatch` ran, or
    # refused by `sbatch`) is settled by the pending list once no start can
    # still be working on it (older than a start's slack, its lock free): it
    # fails saying nothing was submitted, and the same user message then
    # prepares under the next id of its name, the same in every process.
    def test_start_cut_before_submission(self):
        self.block_node()
        cuts = [("before the job's record", "workflow_preflight._submit = lambda *args: os._exit(9)\n", 9, None),
                ("while sbatch runs", SBATCH % "os._exit(9)", 9, "SUBMITTING"),
                ("refused by sbatch", SBATCH % "(1, '', 'refused')", 1, "SUBMISSION_UNKNOWN")]
        for number, (cut_at, cut, code, record) in enumerate(cuts):
            with self.subTest(cut_at):
                body = dict(BODY, context={"projectId": "p1", "sessionId": "cut-%d" % number})
                done, operation = self.cut_start(cut, body)
                self.assertEqual(done.returncode, code, done.stderr)
                if record is None:
                    self.assertFalse(os.path.exists(os.path.join(self.folder(operation), "scheduler.json")))
                else:
                    self.assertEqual(self.read(operation, "scheduler.json")["state"], record)
                    self.assertNotIn("jobId", self.read(operation, "scheduler.json"))

                def rows():
                    return [(row["state"], row["detail"], row.get("unsubmitted"))
                            for row in self.pending() if row["plan"]["id"] == operation]

                # Within the slack, or while a start holds the lock, it is still preparing.
                self.aged(operation, 5)
                self.assertEqual(rows(), [("preparing", "", None)])
                self.aged(operation, 120)
                with open(os.path.join(self.folder(operation), "initialize.lock"), "a") as lock:
                    fcntl.flock(lock, fcntl.LOCK_EX)
                    self.assertEqual(rows(), [("preparing", "", None)])
                self.assertEqual(rows(), [("preparation_failed", UNSUBMITTED, True)])
                self.assertEqual(self.read(operation, "state.json")["state"], "preparation_failed")
                again = self.server.result("workflow_deferred_plan", {"body": body, "intent": INTENT, "actor": "agent"})
                self.assertNotEqual(again["operationId"], operation)
                self.assertEqual(self.read(again["operationId"], "request.json"), self.read(operation, "request.json"))

        # Cut off while sbatch ran, the same message is told the submission is
        # uncertain within the slack, and after it goes on under the next id
        # of its name by itself.
        done, operation = self.cut_start(SBATCH % "os._exit(9)")
        self.assertEqual(done.returncode, 9, done.stderr)
        self.assertEqual(self.defer(), {"error": UNCERTAIN})
        self.aged(operation, 120)
        again = self.defer()["result"]
        self.assertNotEqual(again["operationId"], operation)
        self.assertEqual(self.read(again["operationId"], "request.json"), self.read(operation, "request.json"))
        self.assertEqual((again["state"], uuid.UUID(again["operationId"]).version), ("preparing", 5))
        self.assertEqual(self.defer()["result"]["operationId"], again["operationId"])
        record = self.read(again["operationId"], "scheduler.json")
        self.assertEqual(self.jobs_named("zelqa-" + record["digest"][:16]), [again["schedulerJobId"]])
        # A preparation that failed for another reason is told again, not made again.
        state = self.read(again["operationId"], "state.json")
        self.slurm(["scancel", again["schedulerJobId"]])
        self.wait_for_state(again["schedulerJobId"], ("CANCELLED",))
        self.server.write(os.path.join(self.folder(again["operationId"]), "state.json"),
                          json.dumps(dict(state, state="preparation_failed", detail="x")))
        self.assertEqual(self.defer(), {"error": "x"})

    # The resume of a stopped task on the login node is prepared by a batch
    # job under a stable id; the compute node resumes it as the user; a
    # failed operation gives way to a fresh id, the same in every process.
    def test_resume_prepared_on_the_compute_node(self):
        code = ("import environment_store\n"
                "db = R.database()\n"
                "state = sys.stdin.read()\n"
                "with db:\n"
                "    db.execute(\"INSERT OR REPLACE INTO jobs (id, spec, state, created, updated, detail) "
                "VALUES ('t1', '{}', ?, 1, 1, '')\", (state,))\n"
                "    if not db.execute(\"SELECT 1 FROM environment_execution_bindings \"\n"
                "                      \"WHERE job_id = 't1'\").fetchone():\n"
                "        environment_store.bind(R, db, 't1', {})\n"
                "print('null')\n")
        backend(self.server, code, b"failed")
        # The task is this account's alone.
        self.assertEqual(self.server.ask("workflow_resume", {"id": "t1", "digest": "e" * 64}, account="cd" * 32),
                         {"error": "Unknown task"})
        body = {"id": "t1", "digest": "e" * 64}
        first = self.server.result("workflow_resume", body)
        self.assertEqual(self.server.result("workflow_resume", body), first)
        self.assertEqual((first["id"], first["state"], uuid.UUID(first["operationId"]).version),
                         ("t1", "preparing", 5))
        self.assertEqual(self.read(first["operationId"], "request.json"), {"resume": body, "accountRef": SCOPE})
        self.assertEqual(self.finished(first["operationId"])["state"], "complete")
        self.assertEqual(self.read(first["operationId"], "result.json"),
                         {"id": "t1", "state": "queued", "resumedBy": "user"})
        self.assertEqual([(call["action"], call["inAllocation"]) for call in self.engine_calls()],
                         [("workflow_resume", True)])

        state = self.read(first["operationId"], "state.json")
        self.server.write(os.path.join(self.folder(first["operationId"]), "state.json"),
                          json.dumps(dict(state, state="preparation_failed", detail="x")))
        fresh = self.server.result("workflow_resume", body)
        self.assertNotEqual(fresh["operationId"], first["operationId"])
        self.assertEqual(uuid.UUID(fresh["operationId"]).version, 5)
        self.assertEqual(self.server.result("workflow_resume", body)["operationId"], fresh["operationId"])

        backend(self.server, code, b"running")
        self.assertEqual(self.server.ask("workflow_resume", body), {"error": "只有已停止的任务可以续跑"})


if __name__ == "__main__":
    import unittest
    unittest.main()
