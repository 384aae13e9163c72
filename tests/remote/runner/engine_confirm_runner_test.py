# Confirmation of a plan over many samples without reading them again: a
# file still the very one the plan hashed keeps its digest, any other is
# read again, so a byte rewritten with its modification time put back, or a
# file swapped for another of the same size and times, is still refused; a
# plan stored before files had identities reads every file. The files a
# confirmation opens are seen by an audit hook in the runner's process. A plan whose
# inputs take long to read is made on a plain server by a worker of its own,
# which the page follows to the plan, and whose end before the plan is
# reported.
import hashlib
import json
import os
import signal
import sqlite3
import time

from runner_support import StandaloneTest

INTENT = {"source": "user", "executionRequested": True}
INPUT_CHANGED = "输入文件发生变化，请重新生成计划"
WORKER_STOPPED = "输入准备已停止，日志与原文件保留：准备进程已结束"
QC = "rnaseq_qc"
TOOLS = {"fastp": 'exec /usr/bin/fastp "$@"', "python3": 'exec /usr/bin/python3 "$@"'}
IDENTITY_KEYS = ("inode", "device", "ctimeNs")
# The engine keeps a file's identity once its change time is two seconds behind; one changed more recently is
# read again by any confirmation.
SETTLE_SECONDS = 2.5
SAMPLES = 100
READ_BYTES = 4096
# Above what a plain server's plan request reads itself (2 GiB), in sparse files.
LONG_READ_BYTES = 600 * 1000 * 1000


# One request through the runner's entry, as its main answers it, with the paths of the files it opened.
AUDITED = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
opened = []
sys.addaudithook(lambda event, args: opened.append(args[0]) if event == "open" and isinstance(args[0], str) else None)
import workflow_runner
try:
    answer = {"result": workflow_runner.dispatch(json.loads(sys.stdin.read()))}
except Exception as error:
    answer = {"error": str(error)}
sys.stdout.write(json.dumps({"answer": answer, "opened": opened}))
"""


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def sheet(samples):
    lines = ["samples:"]
    for number in range(1, samples + 1):
        group = "control" if number % 2 else "treated"
        lines += ["  s%03d:" % number, "    r1: reads/s%03d_R1.fastq.gz" % number,
                  "    r2: reads/s%03d_R2.fastq.gz" % number, "    group: %s" % group, "    condition: %s" % group,
                  "    group_role: %s" % ("control" if group == "control" else "treatment"),
                  "    replicate: %d" % ((number + 1) // 2)]
    lines += ["groups:"] + ["  s%03d: %s" % (number, "control" if number % 2 else "treated")
                            for number in range(1, samples + 1)]
    return "\n".join(lines + ["compare:", "  - [control, treated]"]) + "\n"


def rewrite_a_byte(path):
    """One byte changed in place, the modification time put back: size and time as they were."""
    before = os.stat(path)
    with open(path, "r+b") as handle:
        first = handle.read(1)
        handle.seek(0)
        handle.write(bytes([first[0] ^ 1]))
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))


def swap_for_another(path):
    """Another file of the same size and times moved into its place."""
    before = os.stat(path)
    other = path + ".other"
    with open(other, "wb") as handle:
        handle.write(os.urandom(before.st_size))
    os.chown(other, before.st_uid, before.st_gid)
    os.utime(other, ns=(before.st_atime_ns, before.st_mtime_ns))
    os.rename(other, path)


class EngineConfirm(StandaloneTest):
    def setUp(self):
        super().setUp()
        # The confirmed task waits for memory the machine never has, and so never reads its inputs.
        self.server.with_memory(16384, 256)
        self.image, _ = self.server.conda_environment(TOOLS)
        self.server.with_workflow_bundle()
        self.database = os.path.join(self.server.runner_root(), "state.sqlite")

    def experiment(self, name, samples, size, sparse=False):
        folder = os.path.join(self.server.home, "data", name)
        os.makedirs(os.path.join(folder, "reads"))
        with open(os.path.join(folder, "samples.yaml"), "w", encoding="utf-8") as handle:
            handle.write(sheet(samples))
        for number in range(1, samples + 1):
            for end in ("R1", "R2"):
                with open(os.path.join(folder, "reads", "s%03d_%s.fastq.gz" % (number, end)), "wb") as handle:
                    if sparse:
                        handle.truncate(size)
                    else:
                        handle.write(os.urandom(size))
        self.server.give(os.path.join(self.server.home, "data"))
        sources = self.server.result("status", {}).get("sources") or {}
        self.server.result("configure", {"sources": dict(sources, **{name: folder}), "images": [self.image]})
        self.server.result("workflow_environment", {"workflow": "rnaseq", "image": self.image})
        return folder

    def body(self, source):
        return {"workflow": "rnaseq", "source": source, "input": ".", "steps": [QC], "cpu": 1, "memoryMb": 1024,
                "timeoutSeconds": 3600}

    def confirm(self, plan, folder):
        """The confirmation's answer and the input files it read, by their paths in the folder."""
        request = {"action": "workflow_confirm", "accountRef": "ab" * 32,
                   "body": {"id": plan["id"], "digest": plan["digest"], "intent": INTENT}}
        done = self.server.run(["/usr/bin/python3", "-B", "-c", AUDITED, self.server.program],
                               input=json.dumps(request).encode("utf-8"))
        self.assertEqual(done.returncode, 0, done.stderr.decode("utf-8", "replace"))
        seen = json.loads(done.stdout.decode("utf-8"))
        read = {os.path.relpath(path, folder) for path in seen["opened"] if path.startswith(folder + os.sep)}
        return seen["answer"], sorted(read)

    def stored_without_identities(self, plan):
        """The plan as a runner stored it before files had identities: the same plan, its digest and its
        snapshot's record of it."""
        value = json.loads(json.dumps(plan["plan"]))
        for item in value["input"]["files"] + value["input"]["sheetFiles"] + value["externalFiles"]:
            for key in IDENTITY_KEYS:
                item.pop(key, None)
        text = canonical(value)
        digest = hashlib.sha256(text).hexdigest()
        with sqlite3.connect(self.database) as connection:
            connection.execute("UPDATE workflow_plans SET plan = ?, digest = ? WHERE id = ?",
                               (text.decode("utf-8"), digest, plan["id"]))
        snapshot = self.server.result("status", {})["sources"][value["snapshot"]["source"]]
        with open(os.path.join(snapshot, "plan.json"), "r+b") as handle:
            handle.truncate(0)
            handle.write(text)
        return {"id": plan["id"], "digest": digest, "plan": value}

    # Each kind of plan against the same changes: while every file is the one
    # hashed, a plan with identities confirms without reading any, and one
    # stored without identities reads them all; a byte rewritten under the
    # old time, or a file swapped for another of the same size and times, is
    # refused by both; put back, it confirms again, the plan with identities
    # reading only the files changed since it was made.
    def test_confirmation_reads_again_only_files_no_longer_the_ones_hashed(self):
        folder = self.experiment("many", SAMPLES, READ_BYTES)
        every = sorted(os.path.relpath(os.path.join(where, name), folder)
                       for where, _, names in os.walk(folder) for name in names)
        for kind in ("with identities", "stored without identities"):
            with self.subTest(kind=kind):
                # The files the last round changed and put back have settled.
                time.sleep(SETTLE_SECONDS)
                plan = self.server.result("workflow_plan", self.body("many"))
                files = plan["plan"]["input"]["files"]
                self.assertEqual([item["path"] for item in files], every)
                self.assertTrue(all(all(key in item for key in IDENTITY_KEYS) for item in files))
                if kind != "with identities":
                    plan = self.stored_without_identities(plan)
                answer, read = self.confirm(plan, folder)
                self.assertEqual(answer["result"]["state"], "queued")
                self.assertEqual(read, [] if kind == "with identities" else every)
                changed = []
                for change, inner in ((rewrite_a_byte, "reads/s008_R1.fastq.gz"),
                                      (swap_for_another, "reads/s100_R2.fastq.gz")):
                    with self.subTest(change=change.__name__):
                        path = os.path.join(folder, inner)
                        with open(path, "rb") as handle:
                            original = handle.read()
                        before = os.stat(path)
                        change(path)
                        changed.append(inner)
                        after = os.stat(path)
                        self.assertEqual((after.st_size, after.st_mtime_ns), (before.st_size, before.st_mtime_ns))
                        self.assertEqual(self.confirm(plan, folder)[0], {"error": INPUT_CHANGED})
                        with open(path, "r+b") as handle:
                            handle.write(original)
                        os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
                        answer, read = self.confirm(plan, folder)
                        self.assertEqual(answer["result"]["state"], "queued")
                        self.assertEqual(read, sorted(changed) if kind == "with identities" else every)

    def preflight(self, operation, name):
        path = os.path.join(self.server.runner_root(), "workflow-preflight", operation, name)
        with open(path, encoding="utf-8") as handle:
            return json.load(handle)

    def pending(self, operation):
        return [row for row in self.server.result("workflow_plans", {})
                if row["digest"] == "" and row["plan"]["id"] == operation]

    # The plan request answers at once with the operation that reads the
    # inputs; the page finds the plan among the stored ones when it is made,
    # the whole of the inputs read. A worker that ends before the plan is
    # reported failed, not preparing for ever.
    def test_a_long_plan_is_made_by_a_worker_of_its_own(self):
        folder = self.experiment("long", 2, LONG_READ_BYTES, sparse=True)
        total = sum(os.path.getsize(os.path.join(where, name))
                    for where, _, names in os.walk(folder) for name in names)
        request = {"body": self.body("long"), "intent": None, "actor": "user"}
        answer = self.server.result("workflow_deferred_plan", request)
        self.assertEqual((answer["state"], answer["confirmed"], answer["schedulerJobId"], "plan" in answer),
                         ("preparing", False, None, False))
        operation = answer["operationId"]
        made = self.wait_until(lambda: not self.pending(operation) and [
            row for row in self.server.result("workflow_plans", {})
            if row["digest"] and row["plan"]["input"]["source"] == "long"], "the plan was never made")
        self.assertEqual(len(made), 1)
        state = self.preflight(operation, "state.json")
        self.assertEqual((state["state"], state["readBytes"], state["totalBytes"]), ("complete", total, total))
        self.assertEqual(self.preflight(operation, "result.json")["digest"], made[0]["digest"])

        # Inputs that take far longer to read than the kill takes to come,
        # however fast the machine: the worker is still reading when killed.
        self.experiment("stopped", 2, 50 * LONG_READ_BYTES, sparse=True)
        stopped = self.server.result("workflow_deferred_plan",
                                     dict(request, body=self.body("stopped")))["operationId"]
        os.kill(self.preflight(stopped, "worker.json")["pid"], signal.SIGKILL)
        row = self.wait_until(lambda: [row for row in self.pending(stopped)
                                       if row.get("state") == "preparation_failed"], "the end was never seen")[0]
        self.assertEqual(row["detail"], WORKER_STOPPED)
