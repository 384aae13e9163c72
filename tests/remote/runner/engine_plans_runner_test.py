# Workflow plans on a server: the RNA-seq default steps planned on the
# simulated experiment, the plan's digest and what confirmation refuses (the
# agent, a changed input, parameter, snapshot or environment), and the
# confirmed plan run by the runner with the real tools, its supervisor killed
# in the middle, resumed without repeating finished steps, to results whose
# files are listed with verified checksums.
import hashlib
import json
import os
import shutil
import signal
import sqlite3
import stat
import subprocess
import sys
import tempfile
import unittest

from runner_support import HANG_SECONDS, StandaloneTest, fixture_user, supervisor_of

HERE = os.path.dirname(os.path.abspath(__file__))
DATA_MAKER = os.path.join(HERE, "..", "workflows", "rnaseq", "make_rnaseq_data.py")
DEFAULT_STEPS = ["rnaseq_qc", "rnaseq_align", "rnaseq_quant", "rnaseq_sample_qc", "rnaseq_de", "rnaseq_go_enrich",
                 "rnaseq_kegg_enrich"]
PARAMETERS = {"rnaseq_align": {"genome_fasta": "genome.fa", "annotation_gtf": "genes.gtf"},
              "rnaseq_quant": {"annotation_gtf": "genes.gtf"}, "rnaseq_go_enrich": {"go_mapping": "go.tsv"},
              "rnaseq_kegg_enrich": {"pathway_mapping": "pathways.tsv"}}
TOOLS = ("python3", "fastp", "hisat2", "hisat2-build", "samtools", "featureCounts", "Rscript")
INTENT = {"source": "user", "executionRequested": True}
PLAN_BY_USER = "模型只能提出计划，不能自行确认运行"
RESUME_BY_USER = "续跑需要用户在分析页面确认"
DIGEST_MISMATCH = "计划版本不匹配，请刷新后重新确认"
INPUT_CHANGED = "输入文件发生变化，请重新生成计划"
SNAPSHOT_CHANGED = "计划快照已变化，请重新生成计划"
BINDING_CHANGED = "运行环境已变化，请重新生成计划"
NO_INTENT = "缺少真实用户任务指令"
COMMAND_TEXT = "参数不能包含命令片段或多行脚本"
NO_ENVIRONMENT = "先选择并检查此流程的运行环境"
NOT_FINISHED = "任务尚未结束，请先查看进度或日志"
RESULT_CHANGED = "结果文件发生变化，不能使用旧结果摘要"
BAD_PREFIX = "结果前缀应为 1 至 80 个字符：字母或数字开头，其后为字母、数字、“.”、“_”或“-”"
# The plans check which files the steps leave, never the numbers in them
# (the workflow's own tests do, on the full experiment): a tenth of its reads
# runs every step.
PAIRS_PER_SAMPLE = 6000
_data = []


def experiment():
    """The simulated experiment, made once for the module."""
    if not _data:
        folder = tempfile.mkdtemp(prefix="engine-rnaseq-")
        subprocess.run([sys.executable, "-B", DATA_MAKER, os.path.join(folder, "rnaseq"),
                        "--pairs", str(PAIRS_PER_SAMPLE)], check=True, timeout=HANG_SECONDS)
        _data.append(folder)
    return os.path.join(_data[0], "rnaseq")


def tearDownModule():
    for folder in _data:
        shutil.rmtree(folder, ignore_errors=True)


# R's answer whether its packages load costs it about twenty seconds of
# processor time for DESeq2 and edgeR, and every test registers an
# environment, which asks it. The environments' Rscript answers that one
# question from what this machine's R answered before, kept per account in a
# folder named by R's libraries and their times, so that an installed or
# removed package asks R again; every other use of Rscript is R itself.
R_PROBE = r"""
if [ "$#" -ge 4 ] && [ "$1" = --vanilla ] && [ "$2" = -e ] && [ "$4" = --args ] &&
   [ -n "$ZQ_R_ANSWERS" ] && [ -d "$ZQ_R_ANSWERS" ] && [ ! -L "$ZQ_R_ANSWERS" ]; then
  case "$3" in
    *requireNamespace*)
      answer="$ZQ_R_ANSWERS/$(printf '%s\0' "$@" | sha256sum | cut -c1-64)"
      if [ ! -f "$answer" ]; then
        /usr/bin/Rscript "$@" > "$answer.$$" || { rm -f "$answer.$$"; exec /usr/bin/Rscript "$@"; }
        mv -f "$answer.$$" "$answer"
      fi
      exec cat "$answer";;
  esac
fi
exec /usr/bin/Rscript "$@"
"""
_answers = []


def r_answers():
    """The account's folder of R's package answers for this machine's R, or "" when it is not the account's
    alone (then every probe asks R)."""
    if not _answers:
        account, _ = fixture_user()
        try:
            libraries = subprocess.run(["/usr/bin/Rscript", "--vanilla", "-e", "cat(.libPaths(), sep='\\n')"],
                                       capture_output=True, check=True, timeout=HANG_SECONDS).stdout.decode().split()
            state = [(path, os.stat(path).st_mtime_ns) for path in libraries + ["/usr/bin/Rscript"]]
        except (OSError, subprocess.SubprocessError):
            # Without R the probe finds R's packages missing; there is nothing to keep.
            _answers.append("")
            return ""
        key = hashlib.sha256(json.dumps(state).encode("utf-8")).hexdigest()[:20]
        folder = os.path.join(tempfile.gettempdir(), "zelqa-r-answers-%d-%s" % (account.pw_uid, key))
        try:
            os.mkdir(folder, 0o700)
            os.chown(folder, account.pw_uid, account.pw_gid)
        except FileExistsError:
            pass
        # A folder another account made or linked first is never used.
        found = os.lstat(folder)
        kept = stat.S_ISDIR(found.st_mode) and found.st_uid == account.pw_uid and found.st_mode & 0o077 == 0
        _answers.append(folder if kept else "")
    return _answers[0]


def tool_wrappers():
    """The environment's programs: this machine's tools, Rscript answering the package probe once, fastp
    without its duplication estimate (about eight processor seconds a sample whatever the reads, and no plan
    here reads it)."""
    wrappers = {tool: 'exec /usr/bin/%s "$@"' % tool for tool in TOOLS}
    wrappers["fastp"] = 'exec /usr/bin/fastp --dont_eval_duplication "$@"'
    wrappers["Rscript"] = "ZQ_R_ANSWERS=%s\n%s" % (r_answers(), R_PROBE)
    return wrappers


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def sha256_file(path):
    with open(path, "rb") as handle:
        return hashlib.sha256(handle.read()).hexdigest()


# A plan is refused, and a step's readiness is a time-out, while the
# environment check timed out (R loading DESeq2 and edgeR takes about twenty
# seconds of processor time, and the whole suite can slow it past the check's
# own limit); the user is told to check again when the server is less busy,
# and so the test asks again, a few times.
PROBE_TIMED_OUT = "检查超时"
ASKS_WHILE_CHECKS_TIME_OUT = 3
RESOURCES = {"cpu": 2, "memoryMb": 8192, "timeoutSeconds": 3600}
# The whole RNA-seq road with the real tools, R's differential expression on
# as many processors as the defaults give, on a machine busy with other
# suites: only a hung tool takes this long.
ROAD_SECONDS = 1200
# Each look at the tasks starts the runner, and a supervisor for every live
# task, for most of a processor second: the road's end, minutes away, is
# looked for every few seconds.
ROAD_PAUSE = 5.0


def machine_memory():
    with open("/proc/meminfo") as handle:
        return int(handle.readline().split()[1]) // 1024


class EnginePlans(StandaloneTest):
    def setUp(self):
        super().setUp()
        ask = self.server.ask

        def asked_again_after_a_time_out(*arguments, **named):
            for _ in range(ASKS_WHILE_CHECKS_TIME_OUT):
                answer = ask(*arguments, **named)
                result = answer.get("result")
                steps = result.get("steps") if isinstance(result, dict) else None
                timed_out = any(isinstance(step, dict) and step.get("state") == "timed_out"
                                for step in steps or [])
                if PROBE_TIMED_OUT not in str(answer.get("error", "")) and not timed_out:
                    break
            return answer

        self.server.ask = asked_again_after_a_time_out
        self.input = os.path.join(self.server.home, "data", "rnaseq")
        shutil.copytree(experiment(), self.input)
        self.server.give()
        self.image, self.environment = self.server.conda_environment(tool_wrappers())
        self.server.result("configure", {"sources": {"rnaseq": self.input}, "images": [self.image]})
        self.server.with_workflow_bundle()

    def body(self, **changes):
        body = dict({"workflow": "rnaseq", "source": "rnaseq", "input": ".", "parameters": PARAMETERS}, **RESOURCES)
        body.update(changes)
        return body

    def register(self):
        answer = self.server.result("workflow_environment", {"workflow": "rnaseq", "image": self.image})
        self.assertTrue(answer["ready"])

    def plan_rows(self):
        return [(row["plan"]["id"], row["digest"], row["confirmed"])
                for row in self.server.result("workflow_plans", {})]

    def jobs_count(self):
        return len(self.server.result("jobs", {}))

    # The plan of the default steps names the workflow's code, the environment,
    # every input file and the parameters; its digest is the digest of exactly
    # that record, which the snapshot holds too. Confirmation is the user's
    # alone and refuses any plan whose inputs, record, snapshot or environment
    # are no longer what the plan named; a command fragment is refused before
    # any plan is made.
    def test_plan_digest_and_what_confirmation_refuses(self):
        self.assertEqual(self.server.ask("workflow_plan", self.body()), {"error": NO_ENVIRONMENT})
        self.register()
        installed = sorted(os.listdir(os.path.join(self.environment, "opt", "conda", "conda-meta")))
        readiness = self.server.result("workflow_readiness", {"workflow": "rnaseq", "steps": DEFAULT_STEPS})
        self.assertEqual([(step["step"], step["state"]) for step in readiness["steps"]],
                         [(step, "ready") for step in DEFAULT_STEPS])
        # The probes' answers are kept with the environment's identity; nothing was installed.
        database = os.path.join(self.server.runner_root(), "state.sqlite")
        with sqlite3.connect(database) as connection:
            cached = connection.execute("SELECT step, image, state, identity, probe FROM workflow_probe_cache "
                                        "WHERE workflow = 'rnaseq' ORDER BY step").fetchall()
        self.assertEqual([row[:3] for row in cached], [(step, self.image, "ready") for step in sorted(DEFAULT_STEPS)])
        self.assertTrue(all(json.loads(row[4])["tools"]["fastp"] for row in cached if row[0] == "rnaseq_qc"))
        self.assertEqual(sorted(os.listdir(os.path.join(self.environment, "opt", "conda", "conda-meta"))), installed)
        refused = self.server.ask("workflow_plan", self.body(parameters=dict(PARAMETERS,
                                                                            rnaseq_de={"method": "DESeq2;rm"})))
        self.assertEqual(refused, {"error": COMMAND_TEXT})
        self.assertEqual(self.plan_rows(), [])

        answer = self.server.result("workflow_plan", self.body(), actor="agent")
        plan, digest = answer["plan"], answer["digest"]
        self.assertEqual((answer["confirmed"], answer["state"]), (False, "awaiting_confirmation"))
        self.assertEqual(digest, hashlib.sha256(canonical(plan)).hexdigest())
        self.assertEqual(plan["steps"], DEFAULT_STEPS)
        self.assertEqual(plan["parameterOrigin"], "model_proposal")
        self.assertEqual(plan["parameters"]["rnaseq_de"]["method"], "DESeq2")
        self.assertEqual(plan["environments"], {step: self.image for step in DEFAULT_STEPS})
        self.assertEqual({json.loads(row[3]) == plan["bindings"][self.image] for row in cached}, {True})
        signatures = {item["path"]: item["sha256"] for item in plan["input"]["files"]}
        self.assertEqual(signatures["samples.yaml"], sha256_file(os.path.join(self.input, "samples.yaml")))
        self.assertEqual(len(signatures), sum(len(files) for _, _, files in os.walk(self.input)))
        snapshot = self.server.result("status", {})["sources"][plan["snapshot"]["source"]]
        self.assertEqual(sha256_file(os.path.join(snapshot, "plan.json")), digest)
        listed = self.server.result("workflow_plans", {})
        self.assertEqual([(row["plan"]["id"], row["digest"], row["confirmed"]) for row in listed],
                         [(answer["id"], digest, False)])

        confirm = {"id": answer["id"], "digest": digest, "intent": INTENT}
        for body, actor, error in (
                (confirm, "agent", PLAN_BY_USER),
                (dict(confirm, digest="0" * 64), None, DIGEST_MISMATCH),
                (dict(confirm, intent={"source": "agent", "executionRequested": True}), None, NO_INTENT),
                (dict(confirm, intent=None), None, NO_INTENT)):
            with self.subTest(actor=actor, body=body):
                self.assertEqual(self.server.ask("workflow_confirm", body, actor=actor), {"error": error})
        self.assertEqual(self.jobs_count(), 0)

        # An input file with one byte rewritten, its size and modification time as the plan recorded them:
        # only its digest tells.
        sheet = os.path.join(self.input, "samples.yaml")
        before = os.stat(sheet)
        with open(sheet, "r+b") as handle:
            first = handle.read(1)
            handle.seek(0)
            handle.write(b"#" if first != b"#" else b" ")
        os.utime(sheet, ns=(before.st_atime_ns, before.st_mtime_ns))
        recorded = next(item for item in plan["input"]["files"] if item["path"] == "samples.yaml")
        self.assertEqual((os.stat(sheet).st_size, os.stat(sheet).st_mtime_ns), (recorded["size"], recorded["mtimeNs"]))
        self.assertEqual(self.server.ask("workflow_confirm", confirm), {"error": INPUT_CHANGED})
        self.assertEqual(self.jobs_count(), 0)
        # The sheet is read again by the next plan: it gets its first byte back.
        with open(sheet, "r+b") as handle:
            handle.write(first)

        # A changed input file.
        with open(os.path.join(self.input, "genes.gtf"), "a", encoding="utf-8") as handle:
            handle.write("# changed after planning\n")
        self.assertEqual(self.server.ask("workflow_confirm", confirm), {"error": INPUT_CHANGED})

        # A new plan after the change; its stored parameters changed behind it.
        second = self.server.result("workflow_plan", self.body())
        self.assertNotEqual(second["digest"], digest)
        self.assertEqual(second["plan"]["parameterOrigin"], "user")
        stored = dict(second["plan"], parameters=dict(second["plan"]["parameters"],
                                                     rnaseq_de=dict(second["plan"]["parameters"]["rnaseq_de"],
                                                                    method="edgeR")))
        with sqlite3.connect(database) as connection:
            connection.execute("UPDATE workflow_plans SET plan = ? WHERE id = ?",
                               (canonical(stored).decode("utf-8"), second["id"]))
        confirm_second = {"id": second["id"], "digest": second["digest"], "intent": INTENT}
        self.assertEqual(self.server.ask("workflow_confirm", confirm_second), {"error": DIGEST_MISMATCH})

        # A changed snapshot, and a changed environment.
        third = self.server.result("workflow_plan", self.body())
        confirm_third = {"id": third["id"], "digest": third["digest"], "intent": INTENT}
        third_snapshot = self.server.result("status", {})["sources"][third["plan"]["snapshot"]["source"]]
        adapter = os.path.join(third_snapshot, "adapter.py")
        with open(adapter, "rb") as handle:
            original = handle.read()
        with open(adapter, "ab") as handle:
            handle.write(b"\n# changed\n")
        self.assertEqual(self.server.ask("workflow_confirm", confirm_third), {"error": SNAPSHOT_CHANGED})
        with open(adapter, "wb") as handle:
            handle.write(original)
        with open(os.path.join(self.environment, "opt", "conda", "conda-meta", "extra-1.0-0.json"), "w") as handle:
            handle.write("{}")
        self.assertEqual(self.server.ask("workflow_confirm", confirm_third), {"error": BINDING_CHANGED})
        self.assertEqual(self.jobs_count(), 0)
        self.assertEqual([row[2] for row in self.plan_rows()], [False, False, False])

    # The input folder is read beneath its registered source and never through
    # a link; validation answers the steps in run order; the bundle must be the
    # catalogue's; a reference file outside the input folder is part of the
    # plan, and a change of it is caught at confirmation.
    def test_inputs_validation_bundle_and_reference_files(self):
        inspected = self.server.result("workflow_inspect", {"source": "rnaseq", "input": "."})
        first_lines = {item["path"]: item.get("firstLine") for item in inspected["files"]}
        with open(os.path.join(self.input, "go.tsv"), encoding="utf-8") as handle:
            self.assertEqual(first_lines["go.tsv"], handle.readline().rstrip("\n"))
        self.assertIsNone(first_lines["genome.fa"])
        self.assertTrue(inspected["readOnly"])
        os.symlink("/etc", os.path.join(self.server.home, "data", "linked"))
        for body, error in (({"source": "rnaseq", "input": "../"}, "输入文件夹不存在或不可读取"),
                            ({"source": "rnaseq", "input": "../linked"}, "输入文件夹不存在或不可读取"),
                            ({"source": "elsewhere", "input": "."}, "输入来源尚未登记：elsewhere"),
                            ({"source": "rnaseq", "input": ".", "path": "/"},
                             "无法识别参数：path；允许参数：input, source")):
            with self.subTest(body=body):
                self.assertEqual(self.server.ask("workflow_inspect", body), {"error": error})

        self.assertEqual(self.server.ask("workflow_validate", self.body(steps=["rnaseq_de", "rnaseq_qc"])),
                         {"error": "参数所属的步骤未被选择：rnaseq_align"})
        valid = self.server.result("workflow_validate", self.body(steps=["rnaseq_de", "rnaseq_qc"], parameters={}))
        self.assertEqual(valid, {"valid": True, "fileCount": len(inspected["files"]),
                                 "steps": ["rnaseq_qc", "rnaseq_de"]})
        for changes, error in (({"prefix": "bad prefix"}, BAD_PREFIX),
                               ({"cpu": 0}, "计算资源参数无效：cpu"),
                               ({"memoryMb": 64}, "计算资源参数无效：memoryMb"),
                               ({"timeoutSeconds": 604801}, "计算资源参数无效：timeoutSeconds")):
            with self.subTest(changes=changes):
                self.assertEqual(self.server.ask("workflow_validate", self.body(**changes)), {"error": error})
        os.symlink(os.path.join(self.input, "go.tsv"), os.path.join(self.input, "go-link.tsv"))
        self.assertEqual(self.server.ask("workflow_validate", self.body()), {"error": "输入路径不能经过符号链接"})
        os.unlink(os.path.join(self.input, "go-link.tsv"))

        # Without a source, an absolute input is the data folder itself: read as it is, never through a link,
        # and registered as a source of its own only once a plan is made of it.
        sources = self.server.result("status", {})["sources"]
        by_path = {"workflow": "rnaseq", "input": self.input + "/", "steps": ["rnaseq_qc"]}
        self.assertEqual(self.server.result("workflow_validate", by_path)["fileCount"], len(inspected["files"]))
        self.assertEqual(self.server.result("workflow_inspect", {"input": self.input})["files"], inspected["files"])
        for given, error in ((os.path.join(self.server.home, "data", "linked"), "输入路径不能经过符号链接"),
                             (self.input + "/../rnaseq", "输入文件夹不存在或不可读取"),
                             (os.path.join(self.server.home, "absent"), "输入文件夹不存在或不可读取"),
                             ("data/rnaseq", "输入来源尚未登记：None")):
            with self.subTest(input=given):
                self.assertEqual(self.server.ask("workflow_validate", dict(by_path, input=given)), {"error": error})
        self.assertEqual(self.server.result("status", {})["sources"], sources)

        self.register()
        planned = self.server.result("workflow_plan", by_path)["plan"]["input"]
        name = "path_" + hashlib.sha256(self.input.encode("utf-8")).hexdigest()[:20]
        self.assertEqual((planned["source"], planned["path"], planned["folder"]), (name, "", self.input))
        self.assertEqual(self.server.result("status", {})["sources"][name], self.input)
        bundle = self.server.result("workflow_bundle_status", {})
        self.assertTrue(bundle["ready"])
        with open(bundle["path"], "rb") as handle:
            original = handle.read()
        with open(bundle["path"], "ab") as handle:
            handle.write(b"x")
        self.assertFalse(self.server.result("workflow_bundle_status", {})["ready"])
        self.assertEqual(self.server.ask("workflow_plan", self.body()),
                         {"error": "流程源码尚未准备完成，请重新检查运行环境"})
        with open(bundle["path"], "wb") as handle:
            handle.write(original)

        reference = os.path.join(self.server.home, "refs", "genome.fa")
        os.makedirs(os.path.dirname(reference))
        shutil.copy(os.path.join(self.input, "genome.fa"), reference)
        self.server.give()
        parameters = dict(PARAMETERS, rnaseq_align={"genome_fasta": reference, "annotation_gtf": "genes.gtf"})
        answer = self.server.result("workflow_plan", self.body(parameters=parameters))
        [external] = answer["plan"]["externalFiles"]
        self.assertEqual((external["path"], external["sha256"]), (reference, sha256_file(reference)))
        self.assertRegex(external["target"], r"^/input/refs/[0-9a-f]{20}/genome\.fa$")
        with open(reference, "a", encoding="utf-8") as handle:
            handle.write(">extra\nACGT\n")
        self.assertEqual(self.server.ask("workflow_confirm", {"id": answer["id"], "digest": answer["digest"],
                                                               "intent": INTENT}),
                         {"error": "外部参考文件发生变化，请重新生成计划"})

    # The files the sample sheet names are inputs of the plan, listed with the
    # sample and field that name them and their digests; a sheet naming a
    # file out of the input folder (absolute, through "..") or a missing one
    # is refused before any plan, with the step's own text; a named file
    # changed after planning, even under its size and time, is refused at
    # confirmation.
    def test_sample_sheet_files_are_inputs_of_the_plan(self):
        self.register()
        body = self.body(steps=["rnaseq_qc"], parameters={})
        sheet = os.path.join(self.input, "samples.yaml")
        with open(sheet, encoding="utf-8") as handle:
            original = handle.read()
        secret = os.path.join(self.server.home, "private", "secret.fastq.gz")
        os.makedirs(os.path.dirname(secret))
        shutil.copy(os.path.join(self.input, "reads", "ctrl_1_R1.fastq.gz"), secret)
        self.server.give()
        relative = "须为输入文件夹内的相对路径："
        for named, instead, error in (
                ("reads/ctrl_1_R1.fastq.gz", secret, "样本 ctrl_1 的 R1 读段文件" + relative + secret),
                ("reads/ctrl_1_R2.fastq.gz", "../../private/secret.fastq.gz",
                 "样本 ctrl_1 的 R2 读段文件" + relative + "../../private/secret.fastq.gz"),
                ("reads/trt_1_R1.fastq.gz", "reads/../reads/trt_1_R1.fastq.gz",
                 "样本 trt_1 的 R1 读段文件" + relative + "reads/../reads/trt_1_R1.fastq.gz"),
                ("reads/trt_1_R2.fastq.gz", "reads/absent.fastq.gz",
                 "样本 trt_1 的 R2 读段文件不存在：reads/absent.fastq.gz")):
            with self.subTest(instead=instead):
                with open(sheet, "w", encoding="utf-8") as handle:
                    handle.write(original.replace(named, instead))
                self.assertEqual(self.server.ask("workflow_plan", body), {"error": error})
        self.assertEqual(self.plan_rows(), [])
        with open(sheet, "w", encoding="utf-8") as handle:
            handle.write(original)

        answer = self.server.result("workflow_plan", body)
        named = answer["plan"]["input"]["sheetFiles"]
        reads = sorted(os.listdir(os.path.join(self.input, "reads")))
        self.assertEqual(sorted(item["path"] for item in named), ["reads/" + name for name in reads])
        for item in named:
            with self.subTest(path=item["path"]):
                self.assertEqual(item["sheet"], "samples.yaml")
                self.assertEqual("reads/%s_%s.fastq.gz" % (item["sample"], item["field"].upper()), item["path"])
                self.assertEqual(item["sha256"], sha256_file(os.path.join(self.input, item["path"])))

        read = os.path.join(self.input, "reads", "trt_2_R2.fastq.gz")
        before = os.stat(read)
        with open(read, "r+b") as handle:
            last = handle.seek(-1, os.SEEK_END)
            byte = handle.read(1)
            handle.seek(last)
            handle.write(bytes([byte[0] ^ 1]))
        os.utime(read, ns=(before.st_atime_ns, before.st_mtime_ns))
        self.assertEqual(self.server.ask("workflow_confirm", {"id": answer["id"], "digest": answer["digest"],
                                                               "intent": INTENT}), {"error": INPUT_CHANGED})
        self.assertEqual(self.jobs_count(), 0)

    # An environment is registered only when the user approved and prepared it;
    # a step given its own environment after planning asks for a new plan.
    def test_environment_registration_and_a_changed_step_environment(self):
        for image, error in (("host:direct", "正式分析必须使用已登记的固定流程环境"),
                             ("conda:" + "e" * 64, "请选择已配置的 Conda 环境"),
                             ("latest", "请选择已配置的 Conda 环境"),
                             ("localhost/tools@sha256:" + "1" * 64, "此镜像尚未安装到当前账号，请先配置环境")):
            with self.subTest(image=image):
                self.assertEqual(self.server.ask("workflow_environment", {"workflow": "rnaseq", "image": image}),
                                 {"error": error})
        self.register()
        answer = self.server.result("workflow_plan", self.body(steps=["rnaseq_qc", "rnaseq_de"], parameters={}))
        other, _ = self.server.conda_environment(tool_wrappers())
        # The settings are saved whole: the plan's snapshot stays a registered source.
        sources = self.server.result("status", {})["sources"]
        self.server.result("configure", {"sources": sources, "images": [self.image, other]})
        registered = self.server.result("workflow_environment", {"workflow": "rnaseq", "image": other,
                                                                 "step": "rnaseq_de"})
        self.assertEqual(list(registered["versions"]), [other])
        self.assertEqual(self.server.ask("workflow_confirm", {"id": answer["id"], "digest": answer["digest"],
                                                               "intent": INTENT}),
                         {"error": "步骤环境已变化，请重新生成计划"})
        again = self.server.result("workflow_plan", self.body(steps=["rnaseq_qc", "rnaseq_de"], parameters={}))
        self.assertEqual(again["plan"]["environments"], {"rnaseq_qc": self.image, "rnaseq_de": other})

    def state_of(self, job):
        row = self.job(job)
        return row["state"] if row else None

    def checkpoint_steps(self, folder):
        try:
            with open(os.path.join(folder, "checkpoint.json"), encoding="utf-8") as handle:
                return json.load(handle)["completed"]
        except (OSError, ValueError, KeyError):
            return []

    # The plan of a user who left every resource at its default asks what
    # this machine admits, and its confirmation runs as one task, a stage per
    # step. Its supervisor is killed while a later step runs; the task is
    # found interrupted, and the user's resume continues after the steps it
    # had finished, never running them again, to a complete result whose
    # files are listed with their sizes and digests, reports first, and
    # refused once one of them changes.
    def test_confirmed_plan_runs_resumes_and_lists_verified_results(self):
        self.register()
        answer = self.server.result("workflow_plan", {key: value for key, value in self.body().items()
                                                      if key not in RESOURCES})
        resources = answer["plan"]["resources"]
        self.assertEqual((resources["cpu"], resources["timeoutSeconds"]), (min(20, os.cpu_count() or 1), 86400))
        self.assertLess(resources["memoryMb"], machine_memory())
        confirm = {"id": answer["id"], "digest": answer["digest"], "intent": INTENT}
        task = self.server.result("workflow_confirm", confirm)
        job = answer["plan"]["task"]
        self.assertEqual((task["id"], task["state"]), (job, "queued"))
        folder = self.server.task_folder(job)
        with open(os.path.join(folder, "task-intent.json"), encoding="utf-8") as handle:
            self.assertEqual(json.load(handle), INTENT)
        self.assertEqual(self.server.result("workflow_confirm", confirm)["reused"], True)

        self.wait_until(lambda: self.checkpoint_steps(folder) or self.state_of(job) not in ("queued", "running"),
                        "the first step never finished", ROAD_SECONDS)
        self.assertEqual(self.server.ask("workflow_result", {"id": job}), {"error": NOT_FINISHED})
        os.kill(supervisor_of(job), signal.SIGKILL)
        finished = self.checkpoint_steps(folder)
        self.assertTrue(finished, self.log_text(job)[-2000:])
        self.assertEqual(finished, DEFAULT_STEPS[:len(finished)])
        # The next look at the tasks finds the supervisor gone and stops what it had started.
        self.wait_until(lambda: self.state_of(job) == "interrupted", "the task was never found interrupted")
        with open(os.path.join(folder, "process.json"), encoding="utf-8") as handle:
            step_process = json.load(handle)["pid"]
        # Stopped and reaped: the runner counts a process as running while its entry exists.
        self.wait_until(lambda: not os.path.exists("/proc/%d" % step_process),
                        "the cut-off step's process was never stopped")

        resume = {"id": job, "digest": answer["digest"]}
        self.assertEqual(self.server.ask("workflow_resume", resume, actor="agent"), {"error": RESUME_BY_USER})
        self.assertEqual(self.server.ask("workflow_resume", dict(resume, digest="0" * 64)),
                         {"error": DIGEST_MISMATCH})
        resumed = self.server.result("workflow_resume", resume)
        self.assertEqual(resumed["state"], "queued")
        self.assertEqual(resumed["completed"], finished)
        settled = self.settled(job, limit=ROAD_SECONDS, longest_pause=ROAD_PAUSE)
        log = self.log_text(job)
        self.assertEqual((settled["state"], settled["detail"]), ("complete", "所选步骤已执行，结果与日志已保存"), log[-3000:])
        # Finished steps ran once; the step that was cut off ran again, every later one once.
        runs = [log.count("[STEP] %s\n" % step) for step in DEFAULT_STEPS]
        self.assertEqual(runs[:len(finished)], [1] * len(finished), log[-3000:])
        self.assertIn(runs[len(finished)], (1, 2))
        self.assertEqual(runs[len(finished) + 1:], [1] * (len(DEFAULT_STEPS) - len(finished) - 1))

        result = self.server.result("workflow_result", {"id": job})
        output = os.path.join(folder, "output")
        self.assertEqual((result["state"], result["resultState"]), ("complete", "complete"))
        self.assertEqual(result["steps"], DEFAULT_STEPS)
        self.assertEqual(result["parameters"]["rnaseq_align"]["genome_fasta"], "genome.fa")
        paths = [item["path"] for item in result["files"]]
        self.assertEqual(result["total"], len(paths))
        for step, name in (("rnaseq_quant", "counts.tsv"), ("rnaseq_de", "de_treated_vs_control.tsv"),
                           ("rnaseq_go_enrich", "enrichment.tsv"), ("rnaseq_qc", "report.md")):
            self.assertIn("%s/%s" % (step, name), paths)
        for item in result["files"]:
            path = os.path.join(output, item["path"])
            self.assertEqual((item["size"], item["sha256"]), (os.path.getsize(path), sha256_file(path)), item)
        kinds = [item["kind"] for item in result["files"]]
        self.assertEqual(kinds, sorted(kinds, key=lambda kind: {"report": 0, "result": 1}.get(kind, 2)))
        self.assertFalse(any(path.startswith(".zelqa/") for path in paths))
        preview = self.server.result("workflow_result", {"id": job, "file": "rnaseq_de/de_summary.tsv"})["preview"]
        with open(os.path.join(output, "rnaseq_de", "de_summary.tsv"), encoding="utf-8") as handle:
            self.assertEqual(preview["text"], handle.read())
        progress = [row for row in self.server.result("workflow_plans", {}) if row["plan"]["id"] == answer["id"]]
        self.assertEqual(progress[0]["task"]["state"], "complete")
        self.assertEqual(sorted(progress[0]["task"]["progress"]), sorted(DEFAULT_STEPS))

        with open(os.path.join(output, "rnaseq_quant", "counts.tsv"), "a", encoding="utf-8") as handle:
            handle.write("extra\t0\n")
        self.assertEqual(self.server.ask("workflow_result", {"id": job}), {"error": RESULT_CHANGED})

    def promise(self, step, outputs):
        """The catalogue as the runner holds it, with `step` promising `outputs` in its contract."""
        with open(os.path.join(self.server.program, "workflow_engine.py"), "a", encoding="utf-8") as handle:
            handle.write("\nfor _step in [node for flow in CATALOG['workflows'] for node in flow['nodes']]:\n"
                         "    if _step['id'] == %r:\n"
                         "        _step['contract'] = {'required_outputs': %r}\n" % (step, outputs))

    def run_plan(self, **changes):
        answer = self.server.result("workflow_plan", self.body(cpu=1, **changes))
        self.server.result("workflow_confirm", {"id": answer["id"], "digest": answer["digest"], "intent": INTENT})
        return answer["id"], answer["plan"]["task"]

    def progress_of(self, plan):
        [row] = [row for row in self.server.result("workflow_plans", {}) if row["plan"]["id"] == plan]
        return {step: entry["state"] for step, entry in row["task"]["progress"].items()}

    # A step that ends well but leaves out a result its contract promises ends
    # the task as an invalid result, before any later step runs and without
    # counting as finished. A step that fails after an earlier one finished
    # fails the task with its own error, the earlier step kept as finished.
    # Neither is a result to read: the result page says so and lists nothing.
    def test_a_missing_promised_result_and_a_failure_after_a_finished_step(self):
        self.promise("rnaseq_align", ["promised.tsv"])
        self.register()
        invalid_plan, invalid = self.run_plan(steps=["rnaseq_align", "rnaseq_quant"],
                                              parameters={step: PARAMETERS[step]
                                                          for step in ("rnaseq_align", "rnaseq_quant")})
        failing_plan, failing = self.run_plan(steps=["rnaseq_qc", "rnaseq_de"], parameters={})

        settled = self.settled(invalid)
        log = self.log_text(invalid)
        self.assertEqual((settled["state"], settled["detail"]),
                         ("invalid_result", "序列比对 已结束，但缺少约定的结果文件：promised.tsv"), log[-3000:])
        self.assertNotIn("[STEP] rnaseq_quant", log)
        self.assertEqual(self.checkpoint_steps(self.server.task_folder(invalid)), [])
        self.assertEqual(self.progress_of(invalid_plan), {"rnaseq_align": "invalid"})

        settled = self.settled(failing)
        log = self.log_text(failing)
        self.assertEqual(settled["state"], "failed", log[-3000:])
        self.assertRegex(settled["detail"], r"^差异表达 未完成（退出码 2）：.*错误：", log[-3000:])
        self.assertEqual(self.checkpoint_steps(self.server.task_folder(failing)), ["rnaseq_qc"])
        self.assertEqual(self.progress_of(failing_plan), {"rnaseq_qc": "done", "rnaseq_de": "failed"})

        for job, state in ((invalid, "invalid_result"), (failing, "failed")):
            with self.subTest(job=job):
                result = self.server.result("workflow_result", {"id": job})
                self.assertEqual((result["state"], result["resultState"], result["files"], result["total"]),
                                 (state, state, [], 0))
        # A stopped task with no record at all lists nothing rather than failing.
        os.unlink(os.path.join(self.server.task_folder(failing), "output", "workflow-result.json"))
        result = self.server.result("workflow_result", {"id": failing})
        self.assertEqual((result["state"], result["resultState"], result["files"]), ("failed", None, []))


if __name__ == "__main__":
    unittest.main()
