# The workflow engine's checks of what a plan request asks for: the
# catalogue's argument types, choices, required and managed arguments, the
# configuration schema rules its stages use, the bounds on every value, and
# the members each action accepts, checked in the account before any plan;
# the actor each image registration is audited with; a step's
# readiness when its environment's check runs out of time; and the adapter's
# own run of a step in a task: sample sheets rewritten into the task's view,
# and a step that leaves out a result its contract promises.
import json
import os
import sqlite3
import unittest

from runner_support import SCOPE, StandaloneTest

CHECKS = r"""
import json, workflow_runner
import workflow_engine as engine
answers = []
for case in json.loads(sys.stdin.read()):
    try:
        workflow = engine.workflow_of(case["workflow"]) if "workflow" in case else None
        step = engine.steps_of(workflow).get(case.get("step")) if workflow else None
        call = case["call"]
        if call == "arguments":
            value = engine.check_arguments(step, case["given"])
        elif call == "config":
            value = engine.check_config(workflow, step, case["given"], case["selected"], case.get("settled"))
        elif call == "value":
            value = engine.check_value(case["given"])
        elif call == "members":
            value = engine.check_members(case["action"], case["given"])
        elif call == "choices":
            value = engine.check_choices(case["given"], engine.VALIDATE_RESOURCES)["steps"]
        else:
            value = engine.select_steps(workflow, case["given"])
        answers.append({"result": value})
    except Exception as error:
        answers.append({"error": str(error)})
sys.stdout.write(json.dumps(answers, ensure_ascii=False))
"""

COMMAND_TEXT = "参数不能包含命令片段或多行脚本"
RUNNING_KEY = "运行方式由一体化分析流程决定，不能替换程序或脚本"
REMOTE = "文件参数请使用服务器上的路径，不直接读取远程地址"


def deep(levels):
    value = "leaf"
    for _ in range(levels):
        value = [value]
    return value


class ValueChecks(StandaloneTest):
    def check(self, cases):
        answers = json.loads(self.server.script(CHECKS, json.dumps(cases).encode("utf-8")))
        self.assertEqual(len(answers), len(cases))
        for case, answer in zip(cases, answers):
            with self.subTest(case=json.dumps(case, ensure_ascii=False)[:160]):
                if "error" in case:
                    self.assertEqual(answer, {"error": case["error"]})
                else:
                    self.assertNotIn("error", answer)
                    for key, value in case["expect"].items():
                        self.assertEqual(answer["result"].get(key) if isinstance(answer["result"], dict)
                                         else answer["result"], value, key)
        return answers

    # Each argument type of the catalogue, its choices, its required and its managed
    # rules: the user's values of the right type pass with the declared defaults
    # filled in, and any other is refused naming the step and the argument.
    def test_command_line_arguments(self):
        de = {"workflow": "rnaseq", "step": "rnaseq_de", "call": "arguments"}
        align = dict(de, step="rnaseq_align")
        qc = dict(de, step="rnaseq_qc")
        cases = [
            dict(de, given={}, expect={"method": "DESeq2", "padj_cutoff": 0.05, "min_count": 10}),
            dict(de, given={"method": "edgeR", "padj_cutoff": 0.01, "log2fc_cutoff": 2, "min_count": 5},
                 expect={"method": "edgeR", "padj_cutoff": 0.01, "log2fc_cutoff": 2, "min_count": 5}),
            dict(de, given={"method": "limma"}, error="差异表达：参数取值不在可选范围内 method"),
            dict(de, given={"min_count": "5"}, error="差异表达：参数类型不正确 min_count"),
            dict(de, given={"min_count": 5.5}, error="差异表达：参数类型不正确 min_count"),
            dict(de, given={"min_count": True}, error="差异表达：参数类型不正确 min_count"),
            dict(de, given={"padj_cutoff": "0.1"}, error="差异表达：参数类型不正确 padj_cutoff"),
            dict(de, given={"method": 2}, error="差异表达：参数类型不正确 method"),
            dict(qc, given={"detect_adapter": False, "sample_config": "design/samples.yaml"},
                 expect={"detect_adapter": False, "sample_config": "design/samples.yaml"}),
            dict(qc, given={"detect_adapter": "no"}, error="读段质控：参数类型不正确 detect_adapter"),
            dict(de, given={"workspace": "/tmp"}, error="差异表达：由流程自动填写的参数不能修改 workspace"),
            dict(de, given={"cpu": 4}, error="差异表达：由流程自动填写的参数不能修改 cpu"),
            dict(de, given={"threads": 4}, error="差异表达：未声明的参数 threads"),
            dict(align, given={"annotation_gtf": "genes.gtf"}, error="序列比对：缺少必填参数 genome_fasta"),
            dict(align, given={"genome_fasta": "", "annotation_gtf": "genes.gtf"},
                 error="序列比对：缺少必填参数 genome_fasta"),
            dict(align, given={"genome_fasta": "genome.fa", "annotation_gtf": "genes.gtf"},
                 expect={"genome_fasta": "genome.fa", "max_intron_length": 0}),
            # The step's parameterDefaults replace the arguments' own defaults.
            {"workflow": "gene_family", "step": "identify", "call": "arguments", "given": {},
             "expect": {"dom_i_evalue_max": 0.001, "hmm_cov_min": 0.3, "blast_evalue": 1e-07,
                        "blast_identity_min": 30.0, "retention_days": 7, "merge_mode": "hmm_plus_blast",
                        "countdown_action": "continue", "family_name": ""}},
            {"workflow": "gene_family", "step": "identify", "call": "arguments", "given": {"blast_program": "blastx"},
             "error": "家族成员鉴定：参数取值不在可选范围内 blast_program"},
        ]
        self.check(cases)

    # The schema rules the catalogue's stages use: a closed schema, the declared
    # type, enum, minimum and maximum, pattern, required keys and the contract's
    # required settings; "@auto" is filled from the selected step's result or
    # its setting, or the fallback when that step is not selected.
    def test_configuration_schema_rules(self):
        count = {"workflow": "atacseq", "step": "atacseq_count", "call": "config",
                 "selected": ["atacseq_upstream", "atacseq_regions", "atacseq_count"]}
        alone = dict(count, selected=["atacseq_count"])
        qc = {"workflow": "singlecell", "step": "singlecell_qc", "call": "config",
              "selected": ["singlecell_prepare", "singlecell_qc"]}
        upstream = {"workflow": "singlecell", "step": "singlecell_upstream", "call": "config",
                    "selected": ["singlecell_upstream"]}
        cases = [
            dict(count, given={}, settled={"atacseq_upstream": {"input": "@input:design.csv"}},
                 expect={"peaks": "@output:atacseq_regions/regions.bed", "samples": "@input:design.csv",
                         "upstream_results": "@output:atacseq_upstream", "strandedness": 0, "paired_end": True}),
            dict(count, given={"strandedness": 2, "bam_pattern": "*.bam"},
                 settled={"atacseq_upstream": {"input": "@input:other.csv"}},
                 expect={"strandedness": 2, "bam_pattern": "*.bam", "samples": "@input:other.csv"}),
            # The supplying step selected without the setting meant: the fallback, and the
            # required setting is still missing.
            dict(count, given={}, settled={"atacseq_upstream": {}}, error="区域计数：缺少必填配置 samples"),
            dict(count, given={"strandedness": 3}, error="区域计数：配置项取值不在可选范围内 strandedness"),
            dict(count, given={"strandedness": "1"}, error="区域计数：配置项类型不正确 strandedness"),
            dict(count, given={"paired_end": 1}, error="区域计数：配置项类型不正确 paired_end"),
            dict(count, given={"extra_key": 1}, error="区域计数：未声明的配置项 extra_key"),
            # Without the steps that supply them the required settings stay empty.
            dict(alone, given={}, error="区域计数：缺少必填配置 peaks"),
            dict(alone, given={"peaks": "@input:peaks.bed"}, error="区域计数：缺少必填配置 samples"),
            dict(alone, given={"peaks": "@input:peaks.bed", "samples": "@input:samples.csv"},
                 expect={"peaks": "@input:peaks.bed", "upstream_results": ""}),
            dict(qc, given={"min_genes": 100, "max_mito_percent": 12.5},
                 expect={"min_genes": 100, "max_mito_percent": 12.5,
                         "adata": "@output:singlecell_prepare/adata.h5ad"}),
            dict(qc, given={}, selected=["singlecell_qc"], error="细胞质控：缺少必填配置 adata"),
            dict(qc, given={"min_genes": -1}, error="细胞质控：配置项超出允许范围 min_genes"),
            dict(qc, given={"max_mito_percent": 101}, error="细胞质控：配置项超出允许范围 max_mito_percent"),
            dict(upstream, given={"input": "@input:samples.csv"},
                 expect={"input": "@input:samples.csv", "outdir": "@output:singlecell_upstream"}),
            dict(upstream, given={"input": "@input:samples.csv", "outdir": "@input:elsewhere"},
                 error="测序数据上游处理：由流程自动填写的配置不能修改 outdir"),
            dict(upstream, given={"input": "@input:samples.tsv"},
                 error="测序数据上游处理：配置项格式不正确 input"),
            dict(upstream, given={"input": "@input:samples.csv", "aligner": "bowtie"},
                 error="测序数据上游处理：配置项取值不在可选范围内 aligner"),
            dict(upstream, given={"input": "@input:samples.csv", "custom_config_base": "@input:x"},
                 error=RUNNING_KEY),
            {"workflow": "rnaseq", "step": "rnaseq_de", "call": "config", "selected": ["rnaseq_de"],
             "given": {"method": "edgeR"}, "error": "差异表达：此步骤没有配置项"},
        ]
        self.check(cases)

    # Every value is bounded and inert: no command fragments, lines, remote
    # addresses, paths out of the input folder, keys that choose a program,
    # deeper nesting, longer lists or texts than allowed.
    def test_value_bounds_and_fragments(self):
        value = {"call": "value"}
        cases = [dict(value, given=text, error=COMMAND_TEXT)
                 for text in ("a;b", "x && y", "a|b", "out>file", "in<file", "`id`", "$(id)", "two\nlines",
                              "cr\rhere", "nul\0")]
        cases += [
            dict(value, given="https://example.org/data.csv", error=REMOTE),
            dict(value, given="@input:../secret", error="文件参数须指向已登记输入文件夹内的相对路径：@input:../secret"),
            dict(value, given="@output:/etc/passwd",
                 error="文件参数须指向已登记输入文件夹内的相对路径：@output:/etc/passwd"),
            dict(value, given="@input:reads/a.fastq.gz", expect={}),
            dict(value, given={"nested": {"script": "run.sh"}}, error=RUNNING_KEY),
            dict(value, given={"rscript": "R"}, error=RUNNING_KEY),
            dict(value, given={"multiqc_config": "a.yaml"}, error=RUNNING_KEY),
            dict(value, given={"profile": "docker"}, error=RUNNING_KEY),
            dict(value, given={"config_profile_name": "x"}, error=RUNNING_KEY),
            # The metagenome preparation's taxonomic profiles are data.
            dict(value, given={"profiles": "@input:abundance.tsv"}, expect={}),
            dict(value, given={"sample_sheet": "a.csv", "threshold": 0.5}, expect={}),
            dict(value, given=deep(16), expect={}),
            dict(value, given=deep(17), error="参数层级过深"),
            dict(value, given=list(range(5000)), expect={}),
            dict(value, given=list(range(5001)), error="参数列表过长"),
            dict(value, given="x" * 16384, expect={}),
            dict(value, given="x" * 16385, error="参数文本过长"),
        ]
        answers = self.check([case for case in cases])
        self.assertEqual(len(answers), len(cases))

    # A value that fails several checks is refused by the first of them in the
    # order they are made (depth, list length, text length, command fragments,
    # keys that choose a program, paths out of their folder, remote addresses),
    # wherever in the value each failure lies, across a request's parameters
    # and settings together; a parameter's own key is the catalogue's to judge.
    def test_the_first_failing_check_in_order_is_reported(self):
        value = {"call": "value"}
        outside = "文件参数须指向已登记输入文件夹内的相对路径："
        choices = {"call": "choices", "given": {"workflow": "rnaseq", "steps": ["rnaseq_de"]}}

        def request(parameters, configs):
            return dict(choices, given=dict(choices["given"], parameters={"rnaseq_de": parameters},
                                            configs={"rnaseq_de": configs}))

        cases = [
            dict(value, given=["a;b", deep(17)], error="参数层级过深"),
            dict(value, given={"script": [deep(16)]}, error="参数层级过深"),
            dict(value, given=["a;b", list(range(5001))], error="参数列表过长"),
            dict(value, given=["@input:../a", "x" * 16385], error="参数文本过长"),
            dict(value, given={"script": "a;b"}, error=COMMAND_TEXT),
            dict(value, given={"x": "@input:../a", "script": "b"}, error=RUNNING_KEY),
            dict(value, given="@input:../a://b", error=outside + "@input:../a://b"),
            dict(value, given=["https://example.org/a", "@output:/etc"], error=outside + "@output:/etc"),
            dict(request({"method": "@input:../x"}, {"custom_config": "a"}), error=RUNNING_KEY),
            dict(request({"method": "https://example.org/a"}, {"label": "a;b"}), error=COMMAND_TEXT),
            dict(request({"method": "a;b"}, {"deep": deep(15)}), error="参数层级过深"),
            dict(request({"script": "DESeq2"}, {}), error="差异表达：未声明的参数 script"),
            dict(request({"method": "edgeR"}, {}), expect={}),
        ]
        answers = self.check(cases)
        self.assertEqual(answers[-1]["result"], ["rnaseq_de"])

    # Each action names the members it accepts; the selection is 1 to 100
    # distinct steps of the workflow, each with code, put in run order.
    def test_members_and_steps(self):
        members = {"call": "members"}
        steps = {"call": "steps", "workflow": "rnaseq"}
        cases = [
            dict(members, action="workflow_confirm", given={"id": "x", "digest": "y", "intent": {}},
                 expect={"id": "x"}),
            dict(members, action="workflow_confirm", given={"id": "x", "force": True, "actor": "user"},
                 error="无法识别参数：actor, force；允许参数：digest, id, intent"),
            dict(members, action="workflow_result", given=[], error="参数须为对象"),
            dict(members, action="workflow_plans", given={"limit": 3}, error="无法识别参数：limit；允许参数："),
            dict(steps, given=None, expect={}),
            dict(steps, given=["rnaseq_de", "rnaseq_qc", "rnaseq_quant"], expect={}),
            dict(steps, given=[], error="请选择 1 至 100 个不重复的流程步骤"),
            dict(steps, given=["rnaseq_qc", "rnaseq_qc"], error="请选择 1 至 100 个不重复的流程步骤"),
            dict(steps, given=["rnaseq_qc", "identify"], error="步骤不存在：identify"),
            {"call": "steps", "workflow": "gene_family", "given": ["synteny_plot_revise"],
             "error": "修改共线性图缺少源码，无法运行"},
            # steps whose published tools this system does not have: shown, never run
            {"call": "steps", "workflow": "spatial", "given": ["spatial_prepare", "spatial_segment"],
             "error": "细胞分割与聚合缺少源码，无法运行"},
            {"call": "steps", "workflow": "spatial", "given": ["spatial_export"], "error": "导出浏览文件缺少源码，无法运行"},
            {"call": "steps", "workflow": "RNASEQ", "given": None, "error": "流程不存在"},
        ]
        answers = self.check(cases)
        self.assertEqual(answers[4]["result"], ["rnaseq_qc", "rnaseq_align", "rnaseq_quant", "rnaseq_sample_qc",
                                                "rnaseq_de", "rnaseq_go_enrich", "rnaseq_kegg_enrich"])
        self.assertEqual(answers[5]["result"], ["rnaseq_qc", "rnaseq_quant", "rnaseq_de"])


# The adapter run in the account on a one-step bundle whose step records the
# sheet it was handed and makes the files it is told to make. The plan's input
# folder is the server's; the adapter is handed another view of it, as a
# container mounts it, and a reference file at its task target.
CONFIGURED_LINE = r"""
import json, tempfile, workflow_adapter
top = tempfile.mkdtemp()
plan = {"prefix": "zelqa", "resources": {"cpu": 2}, "parameters": {}, "configs": {"regions": {"min_samples": 3}}}
steps = ({"id": "regions", "configured": True, "arguments": []},
         {"id": "cli", "configured": False,
          "arguments": [{"key": "workspace", "flags": ["--workspace"], "managed": True}]})
lines = [workflow_adapter.arguments(step, plan, "/in", top, {}, "wf-1") for step in steps]
with open(top + "/.zelqa/configs/regions.json") as handle:
    settings = json.load(handle)
print(json.dumps({"top": top, "lines": lines, "settings": settings}))
"""

ADAPTER_RUNS = r"""
import hashlib, json, os, shutil, subprocess, tempfile, zipfile
import workflow_adapter
STEP = '''
import json, os, sys
args = dict(zip(sys.argv[1::2], sys.argv[2::2]))
folder = os.path.join(args["--workspace"], "stage")
os.makedirs(folder, exist_ok=True)
path = os.path.join(args["--input-dir"], args["--sheet"])
with open(os.path.join(folder, "sheet-seen.txt"), "w") as out, open(path) as sheet:
    out.write(args["--sheet"] + "\\n" + sheet.read())
for name in json.loads(args["--make"]):
    if name.startswith("link:"):
        os.symlink("/etc/hostname", os.path.join(folder, name[5:]))
    else:
        with open(os.path.join(folder, name), "w") as out:
            out.write(name)
'''
answers = []
for case in json.loads(sys.stdin.read()):
    top = tempfile.mkdtemp()
    source = os.path.join(top, "server", "data")
    view = os.path.join(top, "task-view") if case["view"] else source
    refs = os.path.join(top, "server", "refs")
    workspace = os.path.join(top, "output")
    for folder in (os.path.join(source, "design"), refs, workspace):
        os.makedirs(folder)
    sheet = case["sheet"].replace("SOURCE", source).replace("REFS", refs)
    with open(os.path.join(source, "design", "samples.csv"), "w") as handle:
        handle.write(sheet)
    with open(os.path.join(refs, "genome.fa"), "w") as handle:
        handle.write(">x\nACGT\n")
    if case["view"]:
        shutil.copytree(source, view)
    bundle = os.path.join(top, "kernel.zip")
    with zipfile.ZipFile(bundle, "w") as archive:
        archive.writestr("stage.py", STEP)
    with open(bundle, "rb") as handle:
        digest = hashlib.sha256(handle.read()).hexdigest()
    arguments = [{"key": "workspace", "flags": ["--workspace"], "managed": True},
                 {"key": "input_dir", "flags": ["--input-dir"], "managed": True},
                 {"key": "sheet", "flags": ["--sheet"]}, {"key": "make", "flags": ["--make"]}]
    target = "/input/refs/" + "a" * 20 + "/genome.fa"
    plan = {"id": "p", "task": "wf-p", "workflow": "w", "prefix": "zelqa", "bundleDigest": digest,
            "resources": {"cpu": 1}, "steps": ["stage"], "input": {"path": "", "folder": source},
            "externalFiles": [{"path": os.path.join(refs, "genome.fa"), "target": target}],
            "parameters": {"stage": {"sheet": case["given"], "make": json.dumps(case["make"])}}, "configs": {},
            "stepObjects": [{"id": "stage", "name": "Stage", "entry": "stage.py", "arguments": arguments,
                             "requiredOutputs": case["promised"]}]}
    with open(os.path.join(top, "plan.json"), "w") as handle:
        json.dump(plan, handle)
    reference_view = os.path.join(top, "task-refs-genome.fa") if case["view"] else os.path.join(refs, "genome.fa")
    done = subprocess.run([sys.executable, "-B", workflow_adapter.__file__, os.path.join(top, "plan.json"), view,
                           reference_view, "stage"], cwd=workspace, capture_output=True)

    def read(*parts):
        try:
            with open(os.path.join(workspace, *parts)) as handle:
                return handle.read()
        except OSError:
            return None

    seen = read("stage", "sheet-seen.txt")
    with open(os.path.join(source, "design", "samples.csv")) as handle:
        original = handle.read()
    result = json.loads(read("workflow-result.json") or "null")
    answers.append({"code": done.returncode, "seen": seen and seen.replace(top, "TOP"),
                    "original": original == sheet,
                    "progress": json.loads(read("workflow-progress.json"))["steps"]["stage"]["state"],
                    "state": result["state"], "error": result.get("error"), "failedStep": result.get("failedStep"),
                    "files": sorted(item["path"] for item in result["files"])})
    shutil.rmtree(top)
sys.stdout.write(json.dumps(answers, ensure_ascii=False))
"""


class AdapterRuns(StandaloneTest):
    # A sheet that names the server's input folder or a reference file reaches
    # the step as a copy in the task's view (the user's file untouched); a
    # sheet in the same view, or naming nothing of the server, is handed on as
    # it is. A step that exits well but lacks a promised result (or has a link
    # in its place) ends its stage as an invalid result, recorded for the step.
    def test_sheets_in_the_task_view_and_promised_results(self):
        sheet = "sample,r1,reference\na,SOURCE/reads/a.fq,REFS/genome.fa\nb,reads/b.fq,\n"
        base = {"view": True, "sheet": sheet, "given": "design/samples.csv", "make": ["a.tsv", "b.tsv"],
                "promised": ["a.tsv", "b.tsv"]}
        rewritten = "sample,r1,reference\na,TOP/task-view/reads/a.fq,TOP/task-refs-genome.fa\nb,reads/b.fq,\n"
        done = {"code": 0, "progress": "done", "state": "complete", "error": None, "failedStep": None,
                "original": True}
        made = ["stage/a.tsv", "stage/b.tsv", "stage/sheet-seen.txt"]
        invalid = {"code": 1, "progress": "invalid", "state": "invalid_result", "failedStep": "stage", "files": [],
                   "error": "Stage 已结束，但缺少约定的结果文件：b.tsv", "original": True}
        # (case, what the run records, the sheet's path and text as the step saw them; None: the rewritten copy)
        cases = [
            (base, dict(done, files=made), None),
            (dict(base, given="@input:design/samples.csv"), dict(done, files=made), None),
            (dict(base, view=False), dict(done, files=made),
             "design/samples.csv\n" + sheet.replace("SOURCE", "TOP/server/data")
             .replace("REFS", "TOP/server/refs")),
            (dict(base, sheet="sample,r1\nb,reads/b.fq\n"), dict(done, files=made),
             "design/samples.csv\nsample,r1\nb,reads/b.fq\n"),
            (dict(base, make=["a.tsv"]), invalid, None),
            (dict(base, make=["a.tsv", "link:b.tsv"]), invalid, None),
            (dict(base, make=[], promised=[]), dict(done, files=["stage/sheet-seen.txt"]), None),
        ]
        answers = json.loads(self.server.script(ADAPTER_RUNS, json.dumps([case for case, _, _ in cases]).encode()))
        self.assertEqual(len(answers), len(cases))
        for (case, expect, seen), answer in zip(cases, answers):
            with self.subTest(case=case):
                shown = answer.pop("seen")
                if seen is None:
                    self.assertRegex(shown, r"^TOP/output/\.zelqa/sheets/stage/[0-9a-f]{12}-samples\.csv\n")
                    seen = shown.split("\n", 1)[0] + "\n" + rewritten
                self.assertEqual(shown, seen)
                self.assertEqual(answer, expect)

    # A stage driven by its configuration declares no arguments: the adapter
    # tells it its stage, input, workspace, settings file (holding the plan's
    # settings), prefix and job; a step with declared arguments gets those only.
    def test_a_configured_stage_is_told_where_its_settings_are(self):
        answer = json.loads(self.server.script(CONFIGURED_LINE, b""))
        top = answer["top"]
        settings = top + "/.zelqa/configs/regions.json"
        self.assertEqual(answer["lines"], [
            ["--stage", "regions", "--input-dir", "/in", "--workspace", top, "--config-file", settings,
             "--prefix", "zelqa", "--job-id", "wf-1"],
            ["--workspace", top]])
        self.assertEqual(answer["settings"], {"min_samples": 3})


class Actors(StandaloneTest):
    # Each audited decision names who made it: a container image already on
    # the server that the agent registers for a workflow is recorded as the
    # agent's registration, never as the user's approval; the user's own
    # approval as the user's; an image approved before is approved no more.
    def test_the_audit_names_the_actor_of_each_image_registration(self):
        images = ["localhost/zq-%s@sha256:%s" % (name, digit * 64) for name, digit in (("a", "1"), ("b", "2"))]
        self.server.with_podman(images)
        self.server.with_workflow_bundle()
        self.server.give()
        # (actor, image, the audit rows it adds as (action, actor, image))
        rows = [
            ("agent", images[0], [("workflow.image_registered_by_agent", "agent", images[0]),
                                  ("workflow.environment_ready", "agent", images[0])]),
            ("user", images[1], [("workflow.image_approved_by_user", "user", images[1]),
                                 ("workflow.environment_ready", "user", images[1])]),
            ("agent", images[1], [("workflow.environment_ready", "agent", images[1])]),
            ("user", images[0], [("workflow.environment_ready", "user", images[0])]),
        ]
        seen = 0
        for actor, image, audited in rows:
            with self.subTest(actor=actor, image=image):
                answer = self.server.result("workflow_environment", {"workflow": "rnaseq", "image": image},
                                            actor=actor)
                self.assertTrue(answer["ready"])
                added = list(reversed(self.server.result("audit")))[seen:]
                seen += len(added)
                self.assertEqual([(row["action"], row["actor"], row["detail"]["image"]) for row in added], audited)
        self.assertEqual(self.server.result("status")["images"], images)


# A step's readiness asked through the runner's entry, with the probe's limits
# of the case: the step's answer.
READINESS = r"""
import json, environment_probe, workflow_runner
case = json.loads(sys.stdin.read())
for name, seconds in case["limits"].items():
    setattr(environment_probe, name, seconds)
answer = workflow_runner.dispatch({"action": "workflow_readiness", "accountRef": case["account"],
                                   "body": {"workflow": "rnaseq", "steps": ["rnaseq_de"]}})
sys.stdout.write(json.dumps(answer["steps"][0], ensure_ascii=False))
"""
PYTHON = 'exec /usr/bin/python3 "$@"'
# Stand-ins for R, given "--vanilla -e CODE --args PACKAGE...".
R_HAS_BOTH = 'shift 4; for name in "$@"; do echo "$name TRUE"; done'
R_LACKS_EDGER = 'shift 4; echo "$1 TRUE"; echo "$2 FALSE"'
HANGS = "exec sleep 3600"


class ProbeTimeOuts(StandaloneTest):
    def setUp(self):
        super().setUp()
        self.image, self.environment = self.server.conda_environment({"python3": PYTHON, "Rscript": R_HAS_BOTH})
        self.server.result("configure", {"images": [self.image]})
        self.server.with_workflow_bundle()
        self.server.result("workflow_environment", {"workflow": "rnaseq", "image": self.image})

    def cached(self):
        with sqlite3.connect(os.path.join(self.server.runner_root(), "state.sqlite")) as connection:
            return connection.execute("SELECT state, detail, probe FROM workflow_probe_cache WHERE workflow = "
                                      "'rnaseq' AND step = 'rnaseq_de'").fetchone()

    # A check that runs out of time, R's or the whole probe's (each limit the
    # probe's own, shortened here for a stand-in that never answers), is a
    # time-out, neither missing nor ready, and is kept as such with no package
    # marked missing; a package R says it lacks is still missing.
    def test_a_time_out_is_no_missing_package(self):
        # (R, the probe's python, limits, state, detail, what R was found to have)
        rows = [
            (R_HAS_BOTH, PYTHON, {}, "ready", "", {"DESeq2": True, "edgeR": True}),
            (R_LACKS_EDGER, PYTHON, {}, "missing_environment", "缺少：R 包 edgeR", {"DESeq2": True, "edgeR": False}),
            (HANGS, PYTHON, {"R_SECONDS": 1}, "timed_out",
             "检查超时：R 1 秒内未答复这些 R 包是否可用，不代表缺少：DESeq2、edgeR；请在服务器空闲时重新检查",
             {"DESeq2": None, "edgeR": None}),
            (R_HAS_BOTH, HANGS, {"PROBE_SECONDS": 1}, "timed_out",
             "检查超时：环境检查 1 秒内未完成，不代表缺少软件；请在服务器空闲时重新检查", None),
        ]
        for rscript, python, limits, state, detail, r_found in rows:
            with self.subTest(state=state, limits=limits, rscript=rscript):
                for name, text in (("Rscript", rscript), ("python3", python)):
                    with open(os.path.join(self.environment, "opt", "conda", "bin", name), "w") as handle:
                        handle.write("#!/bin/sh\n" + text + "\n")
                case = {"account": SCOPE, "limits": limits}
                answer = json.loads(self.server.script(READINESS, json.dumps(case).encode("utf-8")))
                self.assertEqual((answer["state"], answer["detail"]), (state, detail))
                cached_state, cached_detail, probe = self.cached()
                self.assertEqual((cached_state, cached_detail), (state, detail))
                self.assertEqual(None if json.loads(probe) is None else json.loads(probe)["r"], r_found)


# The engine's reading of a finished or stopped workflow task's record, on a
# task folder and plan table of its own.
FINAL_STATES = r"""
import hashlib, json, os, shutil, sqlite3, tempfile
import workflow_engine as engine


class Tasks:
    def __init__(self, folder):
        self.folder = folder
        self.db = sqlite3.connect(os.path.join(folder, "state.sqlite"))
        self.db.row_factory = sqlite3.Row

    def jobdir(self, job):
        return self.folder

    def database(self):
        return self.db


answers = []
for case in json.loads(sys.stdin.read()):
    top = tempfile.mkdtemp()
    tasks = Tasks(top)
    output = os.path.join(top, "output")
    os.makedirs(os.path.join(output, "first"))
    os.makedirs(os.path.join(output, "second"))
    files = []
    for name in case["made"]:
        path = os.path.join(output, name)
        if name.endswith(".link"):
            os.symlink("/etc/hostname", path[:-len(".link")])
            continue
        with open(path, "w") as handle:
            handle.write(name)
        with open(path, "rb") as handle:
            files.append({"path": name, "size": os.path.getsize(path),
                          "sha256": hashlib.sha256(handle.read()).hexdigest()})
    plan_id = "0" * 32
    job = "wf-" + plan_id
    plan = {"task": job, "stepObjects": [{"id": "first", "requiredOutputs": ["a.tsv"]},
                                         {"id": "second", "requiredOutputs": []}]}
    engine.ensure_table(tasks).execute("INSERT INTO workflow_plans (id, digest, plan) VALUES (?, '', ?)",
                                       (plan_id, json.dumps(plan)))
    if case["record"] is not None:
        with open(os.path.join(output, "workflow-result.json"), "w") as handle:
            json.dump(dict(case["record"], task=job, files=files), handle)
    if case["call"] == "final":
        answers.append(list(engine.final_state(tasks, job, {})))
    else:
        answers.append(list(engine.stage_failed(tasks, job, {}, case["call"], "exit=1")))
    shutil.rmtree(top)
sys.stdout.write(json.dumps(answers, ensure_ascii=False))
"""


class FinalStates(StandaloneTest):
    # A run that ended well is complete or partial only while every result its
    # finished steps promised is still there; a stage that ended badly takes
    # the adapter's account of that very step, else keeps the runner's own.
    def test_final_states_from_the_record(self):
        ran = "所选步骤已执行，结果与日志已保存"
        both = {"state": "complete", "completed": ["first", "second"]}
        cases = [
            ({"call": "final", "record": both, "made": ["first/a.tsv", "second/b.tsv"]}, ["complete", ran]),
            ({"call": "final", "record": both, "made": ["second/b.tsv"]},
             ["invalid_result", "步骤已结束，但缺少约定的结果文件：first/a.tsv"]),
            ({"call": "final", "record": both, "made": ["first/a.tsv.link"]},
             ["invalid_result", "步骤已结束，但缺少约定的结果文件：first/a.tsv"]),
            ({"call": "final", "record": {"state": "partial", "completed": ["second"]}, "made": []},
             ["partial", ran]),
            ({"call": "final", "record": {"state": "failed", "error": "x" * 1200}, "made": []}, ["failed", "x" * 1000]),
            ({"call": "final", "record": None, "made": []}, ["failed", "执行未完成，查看日志了解原因"]),
            ({"call": "second", "record": {"state": "invalid_result", "failedStep": "second", "error": "缺少 b"},
              "made": []}, ["invalid_result", "缺少 b"]),
            ({"call": "second", "record": {"state": "failed", "failedStep": "second", "error": "错误：坏"},
              "made": []}, ["failed", "错误：坏"]),
            ({"call": "second", "record": {"state": "invalid_result", "failedStep": "first", "error": "缺少 a"},
              "made": []}, ["failed", "exit=1"]),
            ({"call": "second", "record": None, "made": []}, ["failed", "exit=1"]),
        ]
        answers = json.loads(self.server.script(FINAL_STATES, json.dumps([case for case, _ in cases]).encode()))
        self.assertEqual(len(answers), len(cases))
        for (case, expect), answer in zip(cases, answers):
            with self.subTest(case=case):
                self.assertEqual(answer, expect)


if __name__ == "__main__":
    unittest.main()
