"""Each RNA-seq step refuses a missing or malformed input before it runs a
tool: it exits with status 2 and one line "错误：…" that names the problem,
and leaves no result behind. The sample configuration is read the same from
YAML and from JSON."""

import gzip
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BUNDLE = os.environ.get("ZELQA_WORKFLOW_BUNDLE") or os.path.join(
    HERE, "..", "..", "..", "..", "src", "remote", "workflows", "bundle")
sys.path.insert(0, BUNDLE)

from gfa_core import rnaseq, sheets  # noqa: E402
from gfa_core.step_io import StepFailure  # noqa: E402

STEP_TIMEOUT = 300
SAMPLES = (("c1", "control"), ("c2", "control"), ("t1", "treated"), ("t2", "treated"))
GENOME = "ACGT" * 500


def fastq(prefix, count, mate, length=40):
    return "".join("@%s.%d/%d\n%s\n+\n%s\n" % (prefix, number, mate, GENOME[number:number + length],
                                              "I" * length) for number in range(count))


def sample_yaml(samples=SAMPLES, compare="  - [control, treated]\n", groups=None, **columns):
    """The configuration; `columns` gives further fields, field -> the samples' values in order."""
    lines = ["samples:"]
    for index, (name, group) in enumerate(samples):
        lines += ["  %s:" % name, "    r1: reads/%s_R1.fq" % name, "    r2: reads/%s_R2.fq.gz" % name,
                  "    group: %s" % group]
        lines += ["    %s: %s" % (field, values[index]) for field, values in columns.items()
                  if values[index] is not None]
    text = "\n".join(lines) + "\n"
    if groups:
        text += "groups:\n" + "".join("  %s: %s\n" % pair for pair in groups)
    return text + ("compare:\n" + compare if compare else "")


def count_table(rows=None, samples=SAMPLES):
    rows = rows or [["g%d" % gene] + [str(10 * gene + column) for column in range(len(samples))]
                    for gene in range(1, 7)]
    return "gene_id\t%s\n" % "\t".join(name for name, _ in samples) + "".join(
        "\t".join(row) + "\n" for row in rows)


DE_TABLE = ("gene_id\tbaseMean\tlog2FoldChange\tstat\tpvalue\tpadj\tregulation\n"
            + "".join("g%d\t100\t%s\t%s\t0.001\t0.01\t%s\n" % (gene, fold, fold, regulation)
                      for gene, fold, regulation in ((1, "2.0", "up"), (2, "-2.0", "down"),
                                                     (3, "0.1", ""), (4, "0.2", ""))))


def write(folder, name, text):
    path = os.path.join(folder, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    opener = gzip.open if name.endswith(".gz") else open
    with opener(path, "wt") as handle:
        handle.write(text)


def write_de_results(workspace):
    write(workspace, "rnaseq_de/de_summary.tsv",
          "comparison\tcontrol\ttreated\tgenes\ttested\tup\tdown\n"
          "treated_vs_control\tcontrol\ttreated\t4\t4\t1\t1\n")
    write(workspace, "rnaseq_de/de_treated_vs_control.tsv", DE_TABLE)


def with_de_results(input_dir, workspace):
    write_de_results(workspace)


def truncate_gzip(folder, name):
    path = os.path.join(folder, name)
    with open(path, "rb") as handle:
        data = handle.read()
    with open(path, "wb") as handle:
        handle.write(data[: len(data) // 2])


# (case, step, user arguments, change to the fixture (input, workspace),
#  text the refusal must contain)
CASES = [
    ("missing sample configuration", "rnaseq_qc", ["--sample-config", "absent.yaml"],
     None, "样本配置文件不存在：absent.yaml"),
    ("missing FASTQ", "rnaseq_qc", [], lambda i, w: os.remove(os.path.join(i, "reads/t2_R1.fq")),
     "样本 t2 的 R1 读段文件不存在：reads/t2_R1.fq"),
    ("empty FASTQ", "rnaseq_qc", [], lambda i, w: write(i, "reads/c1_R1.fq", ""),
     "样本 c1 的 R1 读段文件为空"),
    ("FASTQ cut inside a record", "rnaseq_qc", [],
     lambda i, w: write(i, "reads/c2_R1.fq", fastq("c2", 5, 1) + "@c2.5/1\nACGT\n"),
     "不完整：第 6 条读段被截断"),
    ("compressed FASTQ cut short", "rnaseq_qc", [],
     lambda i, w: truncate_gzip(i, "reads/t1_R2.fq.gz"), "无法读取或压缩文件不完整"),
    ("FASTQ that is FASTA", "rnaseq_qc", [], lambda i, w: write(i, "reads/c1_R1.fq", ">c1\nACGT\n"),
     "不是 FASTQ 格式"),
    ("FASTQ of three-line records", "rnaseq_qc", [],
     lambda i, w: write(i, "reads/c1_R1.fq", "@r1/1\nACGT\nIIII\n@r2/1\nACGT\nIIII\n"),
     "不是 FASTQ 格式（第 3 行应以 + 开头）"),
    ("FASTQ with letters that are no bases", "rnaseq_qc", [],
     lambda i, w: write(i, "reads/c1_R1.fq", "@r/1\nACXT\n+\nIIII\n"), "含有非 ACGTN 字符"),
    ("quality shorter than the sequence", "rnaseq_qc", [],
     lambda i, w: write(i, "reads/c1_R1.fq", "@r/1\nACGT\n+\nIII\n"), "质量值与序列长度不一致"),
    ("mates of different counts", "rnaseq_qc", [],
     lambda i, w: write(i, "reads/c1_R2.fq.gz", fastq("c1", 7, 2)), "R1 与 R2 读段数不同（8 与 7）"),
    ("one file as both mates", "rnaseq_qc", [],
     lambda i, w: write(i, "samples.yaml", sample_yaml().replace("reads/c2_R2.fq.gz", "reads/c2_R1.fq")),
     "样本 c2 的 R1 与 R2 是同一个文件"),
    ("compare naming an unknown group", "rnaseq_qc", [],
     lambda i, w: write(i, "samples.yaml", sample_yaml(compare="  - [control, heat]\n")),
     "compare 中的分组 heat 不是任何样本的分组"),
    ("groups naming an unknown sample", "rnaseq_qc", [],
     lambda i, w: write(i, "samples.yaml", sample_yaml(groups=[("x9", "control")])),
     "groups 中的样本 x9 不在 samples 中"),
    ("groups contradicting a sample's group", "rnaseq_qc", [],
     lambda i, w: write(i, "samples.yaml", sample_yaml(groups=[("c1", "treated")])),
     "样本 c1 的分组不一致"),
    ("sample name reaching out of its folder", "rnaseq_qc", [],
     lambda i, w: write(i, "samples.yaml", sample_yaml(samples=(("../c1", "control"),) + SAMPLES[1:])),
     "样本名 ../c1 只能包含"),
    ("configuration indented with tabs", "rnaseq_qc", [],
     lambda i, w: write(i, "samples.yaml", "samples:\n\tc1:\n"), "第 2 行无法解析"),
    ("configuration that is a list", "rnaseq_qc", [],
     lambda i, w: write(i, "samples.yaml", "- c1\n- c2\n"), "样本配置应为映射"),
    ("mixed single and paired samples", "rnaseq_qc", [],
     lambda i, w: write(i, "samples.yaml", sample_yaml().replace("    r2: reads/c1_R2.fq.gz\n", "")),
     "全部为双端"),
    ("GTF without exons", "rnaseq_align", ["--genome-fasta", "genome.fa", "--annotation-gtf", "genes.gtf"],
     lambda i, w: write(i, "genes.gtf", 'chr1\tsim\tgene\t1\t100\t.\t+\t.\tgene_id "g1";\n'),
     "中没有 exon 记录"),
    ("GTF with eight columns", "rnaseq_align", ["--genome-fasta", "genome.fa", "--annotation-gtf", "genes.gtf"],
     lambda i, w: write(i, "genes.gtf", 'chr1\tsim\texon\t1\t100\t.\t+\tgene_id "g1";\n'),
     "第 1 行不是 GTF 格式"),
    ("exon without gene_id", "rnaseq_align", ["--genome-fasta", "genome.fa", "--annotation-gtf", "genes.gtf"],
     lambda i, w: write(i, "genes.gtf", 'chr1\tsim\texon\t1\t100\t.\t+\t.\ttranscript_id "t1";\n'),
     "exon 缺少 gene_id"),
    ("genome that is not FASTA", "rnaseq_align", ["--genome-fasta", "genome.fa", "--annotation-gtf", "genes.gtf"],
     lambda i, w: write(i, "genome.fa", "ACGT\n"), "不是 FASTA 格式"),
    ("annotation of another genome", "rnaseq_align", ["--genome-fasta", "genome.fa", "--annotation-gtf", "genes.gtf"],
     lambda i, w: write(i, "genes.gtf", 'chrX\tsim\texon\t1\t100\t.\t+\t.\tgene_id "g1";\n'),
     "序列名与参考基因组均不一致"),
    ("missing genome argument", "rnaseq_align", ["--annotation-gtf", "genes.gtf"], None,
     "参数无效：缺少必填参数：--genome-fasta"),
    ("counting before aligning", "rnaseq_quant", ["--annotation-gtf", "genes.gtf"], None,
     "缺少前序步骤 rnaseq_align 的结果 c1.bam"),
    ("count table with a non-numeric cell", "rnaseq_de", ["--count-table", "counts.tsv"],
     lambda i, w: write(i, "counts.tsv", count_table([["g1", "1", "2", "x3", "4"]])),
     "计数表 counts.tsv 第 2 行第 4 列不是数字：x3"),
    ("count table with a negative count", "rnaseq_de", ["--count-table", "counts.tsv"],
     lambda i, w: write(i, "counts.tsv", count_table([["g1", "1", "-2", "3", "4"]])), "不是非负数"),
    ("fractional counts for DESeq2", "rnaseq_de", ["--count-table", "counts.tsv"],
     lambda i, w: write(i, "counts.tsv", count_table([["g1", "1", "2.5", "3", "4"]])),
     "第 2 行第 3 列不是整数计数：2.5。DESeq2 只接受整数读段计数：请将 method 改为 edgeR，或先把计数取整"),
    ("featureCounts' summary in place of its counts", "rnaseq_de", ["--count-table", "counts.tsv.summary"],
     lambda i, w: write(i, "counts.tsv.summary", "Status\tc1.bam\tc2.bam\tt1.bam\tt2.bam\n"
                        "Assigned\t90\t80\t70\t60\nUnassigned_NoFeatures\t9\t8\t7\t6\n"),
     "计数表 counts.tsv.summary 是 featureCounts 的汇总文件（.summary）"),
    ("a sample whose counts are all zero", "rnaseq_de", ["--count-table", "counts.tsv"],
     lambda i, w: write(i, "counts.tsv", count_table([["g%d" % gene, str(gene), str(gene + 3), str(2 * gene), "0"]
                                                     for gene in range(1, 7)])),
     "样本 t2 在计数表 counts.tsv 中参与检验的基因上计数全为 0"),
    ("counts the same in every sample", "rnaseq_de", ["--count-table", "counts.tsv", "--method", "edgeR"],
     lambda i, w: write(i, "counts.tsv", count_table([["g%d" % gene] + [str(5 * gene)] * 4 for gene in range(1, 7)])),
     "计数表 counts.tsv 的样本之间没有差异（各样本的计数相同或成比例）"),
    ("samples that are scaled copies", "rnaseq_de", ["--count-table", "counts.tsv"],
     lambda i, w: write(i, "counts.tsv", count_table([["g%d" % gene] + [str(gene * scale) for scale in (3, 5, 7, 11)]
                                                     for gene in range(1, 7)])),
     "样本之间没有差异"),
    ("every gene zero in some sample", "rnaseq_de", ["--count-table", "counts.tsv"],
     lambda i, w: write(i, "counts.tsv", count_table([["g%d" % gene] + ["0" if column == gene % 4 else str(9 * gene)
                                                                       for column in range(4)]
                                                     for gene in range(1, 7)])),
     "每个基因都至少在一个样本中计数为 0，DESeq2 无法估计大小因子"),
    ("batch that is the group", "rnaseq_de", ["--count-table", "counts.tsv"],
     lambda i, w: write(i, "samples.yaml", sample_yaml(batch=["b1", "b1", "b2", "b2"])),
     "设计 ~ batch + group 无法估计：分组可由 batch 推出"),
    ("subjects each in one group", "rnaseq_de", ["--count-table", "counts.tsv"],
     lambda i, w: write(i, "samples.yaml", sample_yaml(subject=["s1", "s2", "s3", "s4"])),
     "设计 ~ subject + group 无法估计：分组可由 subject 推出"),
    ("batch and pairing that say the same", "rnaseq_de", ["--count-table", "counts.tsv"],
     lambda i, w: write(i, "samples.yaml", sample_yaml(batch=[1, 2, 1, 2], pair=["p1", "p2", "p1", "p2"])),
     "设计 ~ batch + pair + group 无法估计：batch 与 pair 相互重叠"),
    ("a design with no residual degree of freedom", "rnaseq_de", ["--count-table", "counts.tsv"],
     lambda i, w: write(i, "samples.yaml", sample_yaml(batch=["b1", "b2", "b1", "b3"])),
     "设计 ~ batch + group 有 4 个参数，参与比较的样本只有 4 个"),
    ("batch given for some samples only", "rnaseq_de", ["--count-table", "counts.tsv"],
     lambda i, w: write(i, "samples.yaml", sample_yaml(batch=["b1", None, "b2", None])),
     "样本 c2, t2 缺少 batch：batch 须每个样本都填写，或都不填写"),
    ("two pairing columns", "rnaseq_de", ["--count-table", "counts.tsv"],
     lambda i, w: write(i, "samples.yaml", sample_yaml(subject=["s1", "s2", "s1", "s2"],
                                                       patient=["s1", "s2", "s1", "s2"])),
     "配对列只能使用 pair、subject、patient 中的一个，样本配置中同时有：subject、patient"),
    ("count table with a short row", "rnaseq_de", ["--count-table", "counts.tsv"],
     lambda i, w: write(i, "counts.tsv", count_table([["g1", "1", "2", "3"]])), "第 2 行有 4 列，表头有 5 列"),
    ("count table without a configured sample", "rnaseq_de", ["--count-table", "counts.tsv"],
     lambda i, w: write(i, "counts.tsv", count_table(samples=SAMPLES[:3])), "缺少样本配置中的样本：t2"),
    ("count table with a repeated gene", "rnaseq_de", ["--count-table", "counts.tsv"],
     lambda i, w: write(i, "counts.tsv", count_table([["g1", "1", "2", "3", "4"]] * 2)), "基因 g1 重复"),
    ("a group of one sample", "rnaseq_de", ["--count-table", "counts.tsv"],
     lambda i, w: write(i, "samples.yaml", sample_yaml(samples=SAMPLES[:3])), "分组 treated 只有 1 个样本"),
    ("no comparison", "rnaseq_de", ["--count-table", "counts.tsv"],
     lambda i, w: write(i, "samples.yaml", sample_yaml(compare="")), "样本配置缺少 compare"),
    ("unknown method", "rnaseq_de", ["--method", "limma"], None,
     "参数无效：参数 --method 的取值 'limma' 无效，可选：'DESeq2', 'edgeR'"),
    ("no processor", "rnaseq_sample_qc", ["--cpu", "0"], None, "参数无效：参数 --cpu：需要正整数：0"),
    ("a cut-off that is no number", "rnaseq_de", ["--padj-cutoff", "small"], None,
     "参数无效：参数 --padj-cutoff 需要数字：'small'"),
    ("an argument the step does not have", "rnaseq_quant", ["--annotation-gtf", "genes.gtf", "--aligner", "star"],
     None, "参数无效：无法识别的参数：--aligner star"),
    ("GO mapping missing", "rnaseq_go_enrich", ["--go-mapping", "go.tsv"],
     lambda i, w: os.remove(os.path.join(i, "go.tsv")), "GO 注释文件不存在：go.tsv"),
    ("GO mapping of one column", "rnaseq_go_enrich", ["--go-mapping", "go.tsv"],
     lambda i, w: write(i, "go.tsv", "g1\n"), "GO 注释文件 第 1 行应为"),
    ("GO mapping of other gene ids", "rnaseq_go_enrich", ["--go-mapping", "go.tsv"],
     lambda i, w: (write(i, "go.tsv", "AT1G01010\tGO:1\n"), write_de_results(w)), "没有交集"),
    ("GO enrichment before differential expression", "rnaseq_go_enrich", ["--go-mapping", "go.tsv"],
     None, "缺少前序步骤 rnaseq_de 的结果 de_summary.tsv"),
    ("pathway mapping missing", "rnaseq_kegg_enrich", ["--pathway-mapping", "absent.tsv"],
     with_de_results, "通路注释文件不存在：absent.tsv"),
    ("combined enrichment with no mapping", "rnaseq_enrich", [], with_de_results,
     "请至少提供一个注释文件：GO 注释文件、通路注释文件"),
    ("term sizes the wrong way round", "rnaseq_enrich", ["--go-mapping", "go.tsv", "--min-size", "9",
                                                         "--max-size", "3"], with_de_results,
     "min_size 应为正整数且不大于 max_size"),
    ("gene list outside the universe", "enrichment", ["--term-mapping", "go.tsv", "--gene-list", "list.txt"],
     lambda i, w: write(i, "list.txt", "zz1\nzz2\n"), "基因列表中的基因都不在背景基因中"),
    ("empty gene list", "enrichment", ["--term-mapping", "go.tsv", "--gene-list", "list.txt"],
     lambda i, w: write(i, "list.txt", "# nothing\n\n"), "基因列表 中没有基因"),
    ("universe without a gene list", "enrichment", ["--term-mapping", "go.tsv", "--universe", "go.tsv"],
     with_de_results, "背景基因列表只与基因列表一起使用"),
    ("gene sets of other gene ids", "rnaseq_fgsea", ["--gene-sets", "go.tsv"],
     lambda i, w: (write(i, "go.tsv", "AT1G01010\tGO:1\n"), write_de_results(w)), "没有交集"),
    ("co-expression of three samples", "rnaseq_wgcna", ["--count-table", "counts.tsv"],
     lambda i, w: write(i, "samples.yaml", sample_yaml(samples=SAMPLES[:3], compare="")),
     "WGCNA 至少需要 4 个样本，当前只有 3 个"),
    ("co-expression of fewer varying genes than a module", "rnaseq_wgcna", ["--count-table", "counts.tsv"],
     None, "在样本间有差异的基因只有 6 个，少于最小模块基因数 30"),
    ("principal components of counts that never vary", "rnaseq_sample_qc", ["--count-table", "counts.tsv"],
     lambda i, w: write(i, "counts.tsv", count_table([["g%d" % gene, "5", "5", "5", "5"] for gene in range(4)])),
     "无法计算主成分"),
    ("differential test of genes all below the minimum count", "rnaseq_de",
     ["--count-table", "counts.tsv", "--min-count", "1000"], None, "总计数不低于 1000 的基因不足 2 个"),
    ("gene length that is not positive", "expression", ["--count-table", "counts.tsv",
                                                        "--gene-lengths", "lengths.tsv"],
     lambda i, w: write(i, "lengths.tsv", "gene_id\tlength\ng1\t0\n"), "基因 g1 的长度应为正数"),
    ("candidates none of which are counted", "rnaseq_candidate_family",
     ["--count-table", "counts.tsv", "--gene-list", "list.txt"],
     lambda i, w: write(i, "list.txt", "zz1\n"), "候选基因列表中的基因都不在计数表中"),
    ("report of an empty run", "rnaseq_report", [], None, "还没有任何 RNA-seq 步骤的结果"),
]


def run_step(step, input_dir, workspace, arguments):
    return subprocess.run(
        [sys.executable, "-B", os.path.join(BUNDLE, "cli", "run_%s.py" % step),
         "--input-dir", input_dir, "--workspace", workspace, "--cpu", "2"] + arguments,
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=STEP_TIMEOUT, check=False)


class RnaseqInputsTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="rnaseq-inputs-")
        self.input = os.path.join(self.root, "input")
        self.workspace = os.path.join(self.root, "workspace")
        os.makedirs(self.workspace)
        for name, _ in SAMPLES:
            write(self.input, "reads/%s_R1.fq" % name, fastq(name, 8, 1))
            write(self.input, "reads/%s_R2.fq.gz" % name, fastq(name, 8, 2))
        write(self.input, "samples.yaml", sample_yaml())
        write(self.input, "genome.fa", ">chr1\n%s\n" % GENOME)
        write(self.input, "genes.gtf", 'chr1\tsim\texon\t1\t400\t.\t+\t.\tgene_id "g1"; transcript_id "t1";\n')
        write(self.input, "counts.tsv", count_table())
        write(self.input, "go.tsv", "g1\tGO:1\tone\ng2\tGO:1\tone\ng3\tGO:2\ttwo\n")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def test_each_step_refuses_a_missing_or_malformed_input(self):
        for case, step, arguments, change, expected in CASES:
            with self.subTest(case=case):
                self.tearDown()
                self.setUp()
                if change:
                    change(self.input, self.workspace)
                before = sorted(os.listdir(self.workspace))
                result = run_step(step, self.input, self.workspace, arguments)
                self.assertEqual(result.returncode, 2, result.stderr[-1500:])
                lines = result.stderr.strip().splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertTrue(lines[0].startswith("错误："), lines[0])
                self.assertIn(expected, lines[0])
                # Refused before anything was made.
                self.assertEqual(sorted(os.listdir(self.workspace)), before)

    def test_a_workspace_that_does_not_exist_is_refused(self):
        result = run_step("rnaseq_report", self.input, os.path.join(self.root, "absent"), [])
        self.assertEqual(result.returncode, 2)
        self.assertIn("工作目录不存在", result.stderr)


class SampleConfigurationTest(unittest.TestCase):
    TEMPLATE = os.path.join(HERE, "..", "..", "..", "..", "src", "remote", "workflows", "catalog", "rnaseq.json")

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="rnaseq-config-")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def sheet(self, text):
        with open(os.path.join(self.folder, "samples"), "w", encoding="utf-8") as handle:
            handle.write(text)
        return rnaseq.read_sample_sheet(self.folder, "samples")

    def test_the_catalogue_template_reads_the_same_as_its_json_form(self):
        with open(self.TEMPLATE, encoding="utf-8") as handle:
            template = json.load(handle)["inputTemplates"]["sample_configuration"]
        self.assertEqual(template["format"], "yaml")
        from_yaml = self.sheet(template["content"])
        document = {
            "samples": {name: {key: value for key, value in entry.items() if value is not None}
                        for name, entry in from_yaml.samples.items()},
            "groups": {name: entry["group"] for name, entry in from_yaml.samples.items()},
            "compare": [list(pair) for pair in from_yaml.comparisons]}
        from_json = self.sheet(json.dumps(document))
        self.assertEqual(from_yaml.samples, from_json.samples)
        self.assertEqual(from_yaml.comparisons, [("control", "treated")])
        self.assertEqual(from_json.comparisons, [("control", "treated")])
        self.assertEqual(from_yaml.groups, ["control", "treated"])
        self.assertTrue(from_yaml.paired)
        self.assertEqual(from_yaml.samples["ctrl_1"]["replicate"], "1")

    def test_yaml_forms_of_the_same_configuration(self):
        base = {"samples": {"a1": {"r1": "x.fq", "group": "wt"}, "b1": {"r1": "y.fq", "group": "mut"}}}
        cases = [
            ("block list of flow pairs", "samples:\n  a1:\n    r1: x.fq\n    group: wt\n"
             "  b1:\n    r1: 'y.fq'\n    group: \"mut\"\ncompare:\n  - [wt, mut]\n", [("wt", "mut")]),
            ("list at the key's indentation, comments", "# run 3\nsamples:\n  a1: # first\n    r1: x.fq\n"
             "    group: wt\n  b1:\n    r1: y.fq\n    group: mut\ncompare:\n- [wt, mut] # control first\n",
             [("wt", "mut")]),
            ("nested block pair", "samples:\n  a1:\n    r1: x.fq\n    group: wt\n  b1:\n    r1: y.fq\n"
             "    group: mut\ncompare:\n  -\n    - mut\n    - wt\n", [("mut", "wt")]),
            ("control from group_role", "samples:\n  a1:\n    r1: x.fq\n    group: wt\n    group_role: control\n"
             "  b1:\n    r1: y.fq\n    group: mut\n", [("wt", "mut")]),
            ("groups in their own mapping", "samples:\n  a1:\n    r1: x.fq\n  b1:\n    r1: y.fq\n"
             "groups:\n  a1: wt\n  b1: mut\ncompare: [[wt, mut]]\n", [("wt", "mut")]),
        ]
        for case, text, comparisons in cases:
            with self.subTest(case=case):
                sheet = self.sheet(text)
                self.assertEqual({name: (entry["r1"], entry["group"]) for name, entry in sheet.samples.items()},
                                 {name: (entry["r1"], entry["group"]) for name, entry in base["samples"].items()})
                self.assertEqual(sheet.comparisons, comparisons)
                self.assertFalse(sheet.paired)

    def test_malformed_yaml_is_refused_with_its_line(self):
        cases = [
            ("samples:\n  a1:\n    r1: x.fq\n   group: wt\n", "第 4 行无法解析：缩进不一致"),
            ("samples:\n  a1:\n    r1: x.fq\n    r1: y.fq\n", "第 4 行无法解析：键重复：r1"),
            ("samples:\n  a1:\n    r1: 'x.fq\n", "第 3 行无法解析：引号未闭合"),
            ("samples:\n  a1: &anchor\n", "第 2 行无法解析：不支持的写法 &"),
            ("samples:\n  a1:\n    r1: x.fq\n    group: wt\n    colour: red\n", "样本 a1 含有无法识别的项：colour"),
            ('{"samples": [1, 2', "样本配置不是有效的 JSON"),
            ('{"samples": {"a1": {"r1": "x"}, "a1": {"r1": "y"}}}', "样本配置中的键重复：a1"),
            ("samples:\n  a1:\n    r1: x.fq\n    group: [wt]\n", "样本 a1 的 group 应为文本"),
            ("compare: [[wt, mut]\n", "第 1 行无法解析：列表缺少 ]"),
            ("compare:\n  - control: wt\n", "第 2 行无法解析：不支持列表中的映射"),
            ("compare: [{a: 1}]\n", "第 1 行无法解析：不支持行内映射"),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                with self.assertRaisesRegex(StepFailure, expected):
                    self.sheet(text)


class SheetNamedFilesTest(unittest.TestCase):
    """A sample sheet names only files of the input folder: an absolute
    path, any "..", or a link resolving out of the folder is refused naming
    the sample and the file, by the steps and by the listing the plan reads
    alike; a link that stays inside is followed."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="rnaseq-sheet-")
        self.input = os.path.join(self.root, "input")
        self.outside = os.path.join(self.root, "private")
        write(self.input, "reads/a1_R1.fq", fastq("a1", 4, 1))
        write(self.input, "reads/a1_R2.fq", fastq("a1", 4, 2))
        write(self.outside, "secret.fq", fastq("s", 4, 1))
        os.symlink(os.path.join(self.outside, "secret.fq"), os.path.join(self.input, "reads", "out.fq"))
        os.symlink(self.outside, os.path.join(self.input, "elsewhere"))
        os.symlink("a1_R1.fq", os.path.join(self.input, "reads", "inside.fq"))

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def test_entries_out_of_the_input_folder_are_refused(self):
        secret = os.path.join(self.outside, "secret.fq")
        relative = "须为输入文件夹内的相对路径："
        linked = "经链接指向输入文件夹之外："
        # (r1, r2, the refusal, or None with the files listed)
        cases = [
            ("reads/a1_R1.fq", "reads/a1_R2.fq", None),
            ("./reads//a1_R1.fq", "reads/a1_R2.fq", None),
            ("reads/inside.fq", "reads/a1_R2.fq", None),
            (secret, "reads/a1_R2.fq", "样本 a1 的 R1 读段文件" + relative + secret),
            ("reads/a1_R1.fq", secret, "样本 a1 的 R2 读段文件" + relative + secret),
            (os.path.join(self.input, "reads/a1_R1.fq"), "reads/a1_R2.fq",
             "样本 a1 的 R1 读段文件" + relative + os.path.join(self.input, "reads/a1_R1.fq")),
            ("../private/secret.fq", "reads/a1_R2.fq", "样本 a1 的 R1 读段文件" + relative + "../private/secret.fq"),
            ("reads/../reads/a1_R1.fq", "reads/a1_R2.fq",
             "样本 a1 的 R1 读段文件" + relative + "reads/../reads/a1_R1.fq"),
            ("reads/a1_R1.fq", "reads/..", "样本 a1 的 R2 读段文件" + relative + "reads/.."),
            ("reads/out.fq", "reads/a1_R2.fq", "样本 a1 的 R1 读段文件" + linked + "reads/out.fq"),
            ("elsewhere/secret.fq", "reads/a1_R2.fq", "样本 a1 的 R1 读段文件" + linked + "elsewhere/secret.fq"),
            ("reads/absent.fq", "reads/a1_R2.fq", "样本 a1 的 R1 读段文件不存在：reads/absent.fq"),
        ]
        for r1, r2, refusal in cases:
            with self.subTest(r1=r1, r2=r2):
                write(self.input, "samples.yaml",
                      "samples:\n  a1:\n    r1: '%s'\n    r2: '%s'\n    group: wt\n" % (r1, r2))
                sheet = rnaseq.read_sample_sheet(self.input, "samples.yaml")
                if refusal is None:
                    self.assertEqual(rnaseq.sheet_files(self.input, "samples.yaml"),
                                     [("a1", "r1", os.path.normpath(r1)), ("a1", "r2", r2)])
                    r1_path, r2_path, pairs = rnaseq.sample_reads(self.input, sheet, "a1")
                    self.assertEqual((r1_path, r2_path, pairs), (os.path.join(self.input, r1),
                                                                 os.path.join(self.input, r2), 4))
                    continue
                for read in (lambda: rnaseq.sheet_files(self.input, "samples.yaml"),
                             lambda: rnaseq.sample_reads(self.input, sheet, "a1")):
                    with self.assertRaises(StepFailure) as refused:
                        read()
                    self.assertEqual(str(refused.exception), refusal)

    def test_a_sheet_mixing_single_and_paired_end_samples_is_refused_only_when_reads_are_read(self):
        write(self.input, "reads/b1_R1.fq", fastq("b1", 4, 1))
        write(self.input, "samples.yaml", "samples:\n  a1:\n    r1: reads/a1_R1.fq\n    r2: reads/a1_R2.fq\n"
              "    group: wt\n  b1:\n    r1: reads/b1_R1.fq\n    group: mut\n")
        # The plan lists the files; a step from a count table reads the sheet.
        self.assertEqual(sheets.answer(self.input, {"rnaseq_de": {"sample_config": "samples.yaml"}}),
                         {"files": [{"sheet": "samples.yaml", "sample": sample, "field": field, "path": path}
                                    for sample, field, path in (("a1", "r1", "reads/a1_R1.fq"),
                                                                ("a1", "r2", "reads/a1_R2.fq"),
                                                                ("b1", "r1", "reads/b1_R1.fq"))]})
        sheet = rnaseq.read_sample_sheet(self.input, "samples.yaml")
        self.assertEqual(sheet.groups, ["wt", "mut"])
        for read in (lambda: sheet.paired, lambda: rnaseq.sample_reads(self.input, sheet, "a1")):
            with self.assertRaises(StepFailure) as refused:
                read()
            self.assertEqual(str(refused.exception), "样本须全部为双端（r1 与 r2）或全部为单端（仅 r1）：b1 只有 r1")

    def test_a_step_refuses_a_sheet_naming_a_file_outside(self):
        write(self.input, "samples.yaml", "samples:\n  a1:\n    r1: ../private/secret.fq\n    group: wt\n"
              "  b1:\n    r1: reads/a1_R1.fq\n    group: mut\n")
        workspace = os.path.join(self.root, "workspace")
        os.makedirs(workspace)
        result = run_step("rnaseq_qc", self.input, workspace, [])
        self.assertEqual(result.returncode, 2, result.stderr[-1500:])
        self.assertEqual(result.stderr.strip(),
                         "错误：样本 a1 的 R1 读段文件须为输入文件夹内的相对路径：../private/secret.fq")
        self.assertEqual(os.listdir(workspace), [])


class GeneListTest(unittest.TestCase):
    """Gene lists and gene-to-term mappings keep ids as they are written."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="rnaseq-lists-")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def test_gene_list_reads_first_columns_and_skips_comment_lines(self):
        write(self.folder, "list.txt", "# family members\nchr1#g'1\tkinase\n\n  g2, extra\ng2\nA;B\n")
        self.assertEqual(rnaseq.read_gene_list(self.folder, "list.txt", "列表"), ["chr1#g'1", "g2", "A"])

    def test_mapping_groups_genes_by_term_with_the_first_name_given(self):
        write(self.folder, "map.tsv", "# gene\tterm\tname\ng1\tT1\ng2\tT1\tfirst\ng3\tT1\tsecond\n"
              "g#4\tT2\tother\n")
        self.assertEqual(rnaseq.read_term_mapping(self.folder, "map.tsv", "注释"),
                         {"T1": ("first", {"g1", "g2", "g3"}), "T2": ("other", {"g#4"})})


if __name__ == "__main__":
    unittest.main()
