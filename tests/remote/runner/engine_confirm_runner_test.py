# Confirmation of a plan over many samples without reading them again: a
# file still the very one the plan hashed keeps its digest, any other is
# read again, so a byte rewritten with its modification time put back, or a
# file swapped for another of the same size and times, is still refused; a
# plan stored before files had identities reads every file. A folder whose
# names, sizes or times differ is refused unread. The files a confirmation
# opens are seen by an audit hook in the runner's process. A plan whose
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


# The chromatin, methylation and single-cell upstream steps' environment: this machine's tools under the
# names the steps ask for.
CHROMATIN_TOOLS = dict({tool: 'exec /usr/bin/%s "$@"' % tool for tool in (
    "bamCoverage", "bedtools", "bowtie2", "bowtie2-build", "bowtie2-inspect", "fastp", "macs2", "python3",
    "samtools", "STAR", "kallisto", "bustools")}, picard='exec /usr/bin/PicardCommandLine "$@"')
# Each assay's sample sheet in its own format, with the read files it names: (library, column, path).
UPSTREAM_SHEETS = {
    "atacseq": ("sample,fastq_1,fastq_2,replicate\n"
                "open,reads/open_1.fastq,reads/open_2.fastq,1\n"
                "shut,reads/shut_a_1.fastq,reads/shut_a_2.fastq,1\n"
                "shut,reads/shut_b_1.fastq,reads/shut_b_2.fastq,1\n",
                [("open_REP1", "fastq_1", "reads/open_1.fastq"), ("open_REP1", "fastq_2", "reads/open_2.fastq"),
                 ("shut_REP1", "fastq_1", "reads/shut_a_1.fastq"), ("shut_REP1", "fastq_2", "reads/shut_a_2.fastq"),
                 ("shut_REP1", "fastq_1", "reads/shut_b_1.fastq"), ("shut_REP1", "fastq_2", "reads/shut_b_2.fastq")]),
    "chipseq": ("sample,fastq_1,fastq_2,replicate,antibody,control,control_replicate\n"
                "mark,reads/mark_1.fastq,reads/mark_2.fastq,1,H3K4me3,whole,1\n"
                "whole,reads/whole_1.fastq,reads/whole_2.fastq,1,,,\n",
                [("mark_REP1", "fastq_1", "reads/mark_1.fastq"), ("mark_REP1", "fastq_2", "reads/mark_2.fastq"),
                 ("whole_REP1", "fastq_1", "reads/whole_1.fastq"), ("whole_REP1", "fastq_2", "reads/whole_2.fastq")]),
    "cutandrun": ("group,replicate,fastq_1,fastq_2,control\n"
                  "target,1,reads/target_1.fastq,reads/target_2.fastq,igg\n"
                  "igg,1,reads/igg_1.fastq,reads/igg_2.fastq,\n",
                  [("target_REP1", "fastq_1", "reads/target_1.fastq"),
                   ("target_REP1", "fastq_2", "reads/target_2.fastq"),
                   ("igg_REP1", "fastq_1", "reads/igg_1.fastq"), ("igg_REP1", "fastq_2", "reads/igg_2.fastq")]),
    "methylseq": ("sample,fastq_1,fastq_2\n"
                  "liver,reads/liver_a_1.fastq,reads/liver_a_2.fastq\n"
                  "liver,reads/liver_b_1.fastq,reads/liver_b_2.fastq\n"
                  "brain,reads/brain_1.fastq,reads/brain_2.fastq\n",
                  [("liver", "fastq_1", "reads/liver_a_1.fastq"), ("liver", "fastq_2", "reads/liver_a_2.fastq"),
                   ("liver", "fastq_1", "reads/liver_b_1.fastq"), ("liver", "fastq_2", "reads/liver_b_2.fastq"),
                   ("brain", "fastq_1", "reads/brain_1.fastq"), ("brain", "fastq_2", "reads/brain_2.fastq")]),
    "singlecell": ("sample,fastq_1,fastq_2,expected_cells\n"
                   "pbmc,reads/pbmc_a_R1.fastq,reads/pbmc_a_R2.fastq,500\n"
                   "pbmc,reads/pbmc_b_R1.fastq,reads/pbmc_b_R2.fastq,500\n",
                   [("pbmc", "fastq_1", "reads/pbmc_a_R1.fastq"), ("pbmc", "fastq_2", "reads/pbmc_a_R2.fastq"),
                    ("pbmc", "fastq_1", "reads/pbmc_b_R1.fastq"), ("pbmc", "fastq_2", "reads/pbmc_b_R2.fastq")]),
}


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


def add_a_file(path):
    """A file more beside it, as when another sample's reads are copied in after planning."""
    with open(path + ".more", "wb") as handle:
        handle.write(os.urandom(64))
    return lambda: os.unlink(path + ".more")


def grow_by_a_byte(path):
    """One byte appended, the modification time put back: only the size tells."""
    before = os.stat(path)
    with open(path, "ab") as handle:
        handle.write(b"\0")
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))

    def undo():
        os.truncate(path, before.st_size)
        os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
    return undo


def touch(path):
    """The modification time moved on, the content as it was."""
    before = os.stat(path)
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns + 10 ** 9))
    return lambda: os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))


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

    # A folder whose file names, sizes or modification times differ from
    # the plan's is refused before any input is read, however large the
    # inputs: a file added, one grown under its old time, one touched.
    # Each change undone, the plan confirms again.
    def test_a_folder_that_differs_by_names_sizes_or_times_is_refused_unread(self):
        folder = self.experiment("differs", 6, READ_BYTES)
        time.sleep(SETTLE_SECONDS)
        plan = self.server.result("workflow_plan", self.body("differs"))
        for change in (add_a_file, grow_by_a_byte, touch):
            with self.subTest(change=change.__name__):
                undo = change(os.path.join(folder, "reads", "s003_R2.fastq.gz"))
                try:
                    self.assertEqual(self.confirm(plan, folder), ({"error": INPUT_CHANGED}, []))
                finally:
                    undo()
                self.assertEqual(self.confirm(plan, folder)[0]["result"]["state"], "queued")

    def upstream_experiment(self, assay, image):
        """The assay's sample sheet "design.csv", the paired read files it names and a genome, as its source."""
        folder = os.path.join(self.server.home, "data", assay)
        os.makedirs(os.path.join(folder, "reads"))
        text, named = UPSTREAM_SHEETS[assay]
        with open(os.path.join(folder, "design.csv"), "w", encoding="utf-8") as handle:
            handle.write(text)
        with open(os.path.join(folder, "genome.fa"), "w", encoding="ascii") as handle:
            handle.write(">chr1\nACGTACGTACGTACGTACGT\n")
        for library, column, path in named:
            with open(os.path.join(folder, path), "w", encoding="ascii") as handle:
                handle.write("@%s.1/%s\nACGTACGTAC\n+\nIIIIIIIIII\n" % (library, column[-1]))
        self.server.give(os.path.join(self.server.home, "data"))
        sources = self.server.result("status", {}).get("sources") or {}
        self.server.result("configure", {"sources": dict(sources, **{assay: folder}), "images": [image]})
        self.assertTrue(self.server.result("workflow_environment", {"workflow": assay, "image": image})["ready"])
        return folder

    # The sample sheet a chromatin, methylation or single-cell upstream
    # step's settings name, in each assay's format, is read at planning with
    # the pipeline's own reader: the read files it names are inputs of the plan, with the
    # library and column that name them and their digests, and one rewritten
    # after planning under its size and time is refused at confirmation; a
    # sheet naming a read file missing or out of the input folder is refused
    # before any plan, in the step's words.
    def test_upstream_sheet_files_are_inputs_of_the_plan(self):
        image, _ = self.server.conda_environment(CHROMATIN_TOOLS)
        relative = "须为输入文件夹内的相对路径："
        for assay in UPSTREAM_SHEETS:
            with self.subTest(assay=assay):
                folder = self.upstream_experiment(assay, image)
                step = assay + "_upstream"
                body = {"workflow": assay, "source": assay, "input": ".", "steps": [step],
                        "configs": {step: {"input": "design.csv", "fasta": "genome.fa"}}, "cpu": 1, "memoryMb": 1024,
                        "timeoutSeconds": 3600}
                sheet = os.path.join(folder, "design.csv")
                with open(sheet, encoding="utf-8") as handle:
                    original = handle.read()
                library, column, path = UPSTREAM_SHEETS[assay][1][1]
                what = "样本 %s 的 %s 读段文件" % (library, column)
                outside = os.path.join(self.server.home, "private.fastq")
                for instead, error in (("reads/absent.fastq", what + "不存在：reads/absent.fastq"),
                                       ("../" + path, what + relative + "../" + path),
                                       (outside, what + relative + outside)):
                    with self.subTest(instead=instead):
                        with open(sheet, "w", encoding="utf-8") as handle:
                            handle.write(original.replace(path, instead))
                        self.assertEqual(self.server.ask("workflow_plan", body), {"error": error})
                self.assertEqual([row for row in self.server.result("workflow_plans", {})
                                  if row["plan"]["workflow"] == assay], [])
                with open(sheet, "w", encoding="utf-8") as handle:
                    handle.write(original)

                plan = self.server.result("workflow_plan", body)
                named = plan["plan"]["input"]["sheetFiles"]
                self.assertEqual([(item["sample"], item["field"], item["path"]) for item in named],
                                 UPSTREAM_SHEETS[assay][1])
                for item in named:
                    self.assertEqual(item["sheet"], "design.csv")
                    with open(os.path.join(folder, item["path"]), "rb") as handle:
                        self.assertEqual(item["sha256"], hashlib.sha256(handle.read()).hexdigest())

                read = os.path.join(folder, path)
                with open(read, "rb") as handle:
                    kept = handle.read()
                before = os.stat(read)
                rewrite_a_byte(read)
                after = os.stat(read)
                self.assertEqual((after.st_size, after.st_mtime_ns), (before.st_size, before.st_mtime_ns))
                self.assertNotEqual(after.st_ctime_ns, before.st_ctime_ns)
                self.assertEqual(self.confirm(plan, folder)[0], {"error": INPUT_CHANGED})
                with open(read, "r+b") as handle:
                    handle.write(kept)
                os.utime(read, ns=(before.st_atime_ns, before.st_mtime_ns))
                self.assertEqual(self.confirm(plan, folder)[0]["result"]["state"], "queued")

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
