# The workflow engine's checks of what a plan request asks for: the
# catalogue's argument types, choices, required and managed arguments, the
# configuration schema rules its stages use, the bounds on every value, and
# the members each action accepts, checked in the account before any plan.
import json
import unittest

from runner_support import StandaloneTest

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
                 expect={"genome_fasta": "genome.fa", "max_intron_length": 50000}),
            # The step's parameterDefaults replace the arguments' own defaults.
            {"workflow": "gene_family", "step": "identify", "call": "arguments", "given": {},
             "expect": {"dom_i_evalue_max": 0.001, "hmm_cov_min": 0.3, "blast_evalue": 1e-07,
                        "blast_identity_min": 30.0, "retention_days": 7, "merge_mode": "intersection",
                        "countdown_action": "continue", "family_name": "SBP"}},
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
            {"call": "steps", "workflow": "RNASEQ", "given": None, "error": "流程不存在"},
        ]
        answers = self.check(cases)
        self.assertEqual(answers[4]["result"], ["rnaseq_qc", "rnaseq_align", "rnaseq_quant", "rnaseq_sample_qc",
                                                "rnaseq_de", "rnaseq_go_enrich", "rnaseq_kegg_enrich"])
        self.assertEqual(answers[5]["result"], ["rnaseq_qc", "rnaseq_quant", "rnaseq_de"])


if __name__ == "__main__":
    unittest.main()
