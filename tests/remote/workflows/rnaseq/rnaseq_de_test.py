"""The differential-expression step on real counts (real/README.md) gives
what DESeq2 and edgeR called directly give (reference_de.R): the same genes
tested, the same genes called up and down, log2 fold changes and mean
expression within 1e-6 (relative), adjusted p-values within 1e-6 (relative,
untested genes NA in both). The cases: both methods on the design
~ batch + group with the batch the sheet gives; a fold-change threshold
tested (DESeq2 lfcThreshold, edgeR glmTreat) with DESeq2's independent
filtering at the user's cut-off; featureCounts' raw output and a table with
HTSeq's summary rows, read with a sheet that mixes single- and paired-end
samples. DESeq2 fitted in worker processes gives the serial fit's bytes.
The count-table reader, the design and the choice of workers are checked
without R.

The steps run on one processor, as small tables do anyway."""

import csv
import importlib.util
import math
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

from gfa_core import rnaseq  # noqa: E402
from gfa_core.step_io import StepFailure  # noqa: E402

REAL = os.path.join(HERE, "real")
# Generous: only a hung R reaches it.
STEP_TIMEOUT = 900
TOLERANCE = 1e-6


def step_module():
    spec = importlib.util.spec_from_file_location("run_rnaseq_de", os.path.join(BUNDLE, "cli", "run_rnaseq_de.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def write(folder, name, text):
    path = os.path.join(folder, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(text)
    return path


def table(path):
    with open(path, encoding="utf-8", newline="") as handle:
        return list(csv.DictReader(handle, delimiter="\t"))


def read_fixture(name):
    with open(os.path.join(REAL, name), encoding="utf-8") as handle:
        rows = [line.rstrip("\n").split("\t") for line in handle]
    return rows[0][1:], rows[1:]


# The experiments: sample -> (group, batch or None); the comparison.
MARIONI = {name: (name[4:], name[:2]) for name in read_fixture("marioni_counts.tsv")[0]}
SULTAN = {"SRX008333": ("ramos", None), "SRX008334": ("ramos", None),
          "SRX008331": ("hek", None), "SRX008332": ("hek", None)}
EXPERIMENTS = {"marioni": (MARIONI, ("Kidney", "Liver")), "sultan": (SULTAN, ("hek", "ramos"))}


def sheet_text(samples, pair, mixed=False):
    lines = ["samples:"]
    for index, (name, (group, batch)) in enumerate(samples.items()):
        lines += ["  %s:" % name, "    group: %s" % group]
        if mixed:
            # Reads the count-table road never opens: one sample single-end.
            lines += ["    r1: reads/%s_R1.fq.gz" % name] + (["    r2: reads/%s_R2.fq.gz" % name] if index else [])
        if batch:
            lines.append("    batch: %s" % batch)
    return "\n".join(lines) + "\ncompare:\n  - [%s, %s]\n" % pair


def plain_table(fixture):
    samples, rows = read_fixture(fixture)
    return "gene_id\t%s\n" % "\t".join(samples) + "".join("\t".join(row) + "\n" for row in rows)


def featurecounts_table(fixture):
    samples, rows = read_fixture(fixture)
    return ('# Program:featureCounts v2.0.3; Command:"featureCounts" "-a" "genes.gtf" "-o" "counts.txt"\n'
            "Geneid\tChr\tStart\tEnd\tStrand\tLength\t%s\n" % "\t".join("aligned/%s.bam" % name for name in samples)
            + "".join("%s\tchr1;chr1\t%d;%d\t%d;%d\t+;+\t%d\t%s\n"
                      % (row[0], 100 * n, 100 * n + 60, 100 * n + 40, 100 * n + 90, 70, "\t".join(row[1:]))
                      for n, row in enumerate(rows, 1)))


def htseq_table(fixture):
    text = plain_table(fixture)
    width = len(read_fixture(fixture)[0])
    return text + "".join("%s\t%s\n" % (name, "\t".join(["90000"] * width))
                          for name in ("__no_feature", "__ambiguous", "__too_low_aQual", "__not_aligned",
                                       "__alignment_not_unique"))


# (case, experiment, count table, its form, method, arguments, mixed sheet,
#  alpha and threshold of the direct call, texts the report must hold)
CASES = [
    ("DESeq2 on batch and group", "marioni", "marioni_counts.tsv", plain_table, "DESeq2", [], False, "0.05", "0",
     ["设计公式 ~ batch + group", "原假设为 log2FC = 0", "独立过滤按校正 p 值阈值 0.05"]),
    ("edgeR on batch and group", "marioni", "marioni_counts.tsv", plain_table, "edgeR", [], False, "0.05", "0",
     ["设计公式 ~ batch + group", "normalized_cpm.tsv（TMM 标准化后的 CPM"]),
    ("DESeq2 testing a threshold, featureCounts' table", "sultan", "sultan_counts.tsv", featurecounts_table,
     "DESeq2", ["--log2fc-cutoff", "1", "--padj-cutoff", "0.01"], False, "0.01", "1",
     ["Wald 检验（lfcThreshold）", "原假设为 |log2FC| ≤ 1", "独立过滤按校正 p 值阈值 0.01",
      "featureCounts 的原始输出：注释列 Chr、Start、End、Strand、Length 不是样本",
      "aligned/SRX008333.bam → SRX008333"]),
    ("edgeR testing a threshold, HTSeq's rows, mixed reads", "sultan", "sultan_counts.tsv", htseq_table, "edgeR",
     ["--log2fc-cutoff", "1"], True, "0.05", "1",
     ["TREAT 检验（glmTreat）", "原假设为 |log2FC| ≤ 1",
      "HTSeq 汇总行 __no_feature、__ambiguous、__too_low_aQual、__not_aligned、__alignment_not_unique"]),
    # On these counts the genes independent filtering keeps differ at 0.01,
    # 0.05 and 0.1, so a cut-off not passed on, or DESeq2's own default, shows.
    ("DESeq2 filtering at the user's cut-off", "sultan", "sultan_counts.tsv", plain_table, "DESeq2",
     ["--padj-cutoff", "0.01"], False, "0.01", "0", ["独立过滤按校正 p 值阈值 0.01"]),
]


def run_step(input_dir, workspace, arguments):
    return subprocess.run(
        [sys.executable, "-B", os.path.join(BUNDLE, "cli", "run_rnaseq_de.py"), "--input-dir", input_dir,
         "--workspace", workspace, "--cpu", "1", "--count-table", "counts.tsv"] + arguments,
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=STEP_TIMEOUT, check=False)


def close(a, b):
    if a == "NA" or b == "NA":
        return a == b
    return math.isclose(float(a), float(b), rel_tol=TOLERANCE, abs_tol=1e-12)


class RealCountsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="rnaseq-de-")
        cls.runs, references = {}, []
        for number, (case, experiment, fixture, form, method, arguments, mixed, alpha, lfc, _) in enumerate(CASES):
            samples, pair = EXPERIMENTS[experiment]
            folder = os.path.join(cls.root, str(number))
            input_dir, workspace = os.path.join(folder, "input"), os.path.join(folder, "workspace")
            os.makedirs(workspace)
            write(input_dir, "samples.yaml", sheet_text(samples, pair, mixed))
            write(input_dir, "counts.tsv", form(fixture))
            cls.runs[case] = (run_step(input_dir, workspace, ["--method", method] + arguments),
                              os.path.join(workspace, "rnaseq_de"), "de_%s_vs_%s.tsv" % (pair[1], pair[0]))
            design = write(folder, "design.tsv", "sample\tgroup%s\n" % ("\tbatch" if experiment == "marioni" else "")
                           + "".join("%s\t%s\n" % (name, "\t".join(value for value in entry if value))
                                     for name, entry in samples.items()))
            references.append([case, os.path.join(REAL, fixture), design, method, pair[0], pair[1], alpha, lfc,
                               os.path.join(folder, "reference.tsv")])
        listing = write(cls.root, "cases.tsv", "case\tcounts\tsamples\tmethod\tcontrol\ttreated\talpha\tlfc\toutput\n"
                        + "".join("\t".join(row) + "\n" for row in references))
        cls.reference = subprocess.run(["Rscript", "--vanilla", os.path.join(HERE, "reference_de.R"), listing],
                                       stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                       timeout=STEP_TIMEOUT, check=False)
        cls.references = {row[0]: row[-1] for row in references}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_the_step_gives_what_the_packages_give_directly(self):
        self.assertEqual(self.reference.returncode, 0, self.reference.stderr[-2000:])
        for case, _, _, _, method, arguments, _, alpha, lfc, report in CASES:
            with self.subTest(case=case):
                result, folder, name = self.runs[case]
                self.assertEqual(result.returncode, 0, result.stderr[-2000:])
                mean = {"DESeq2": "baseMean", "edgeR": "logCPM"}[method]
                rows = table(os.path.join(folder, name))
                self.assertEqual(list(rows[0]), ["gene_id", mean, "log2FoldChange", "stat", "pvalue", "padj",
                                                 "regulation"])
                tested = {row["gene_id"]: row for row in rows if row["padj"] != "NA" or method == "DESeq2"}
                expected = {row["gene_id"]: row for row in table(self.references[case])}
                self.assertEqual(sorted(tested), sorted(expected))
                for gene, row in expected.items():
                    for ours, theirs in ((mean, "mean"), ("log2FoldChange", "log2FoldChange"), ("padj", "padj")):
                        self.assertTrue(close(tested[gene][ours], row[theirs]), (gene, ours, tested[gene], row))
                threshold, calls = float(lfc), 0
                for direction, sign in (("up", 1), ("down", -1)):
                    called = {gene for gene, row in tested.items() if row["regulation"] == direction}
                    significant = {gene for gene, row in expected.items() if row["padj"] != "NA"
                                   and float(row["padj"]) < float(alpha)
                                   and sign * float(row["log2FoldChange"]) >= threshold}
                    self.assertEqual(called, significant, direction)
                    calls += len(called)
                # Real differences, so that the sets compared say something.
                self.assertGreater(calls, 10)
                normalised = {"DESeq2": "normalized_counts.tsv", "edgeR": "normalized_cpm.tsv"}
                for kind, file_name in normalised.items():
                    self.assertEqual(os.path.isfile(os.path.join(folder, file_name)), kind == method, file_name)
                with open(os.path.join(folder, "report.md"), encoding="utf-8") as handle:
                    text = handle.read()
                for words in report:
                    self.assertIn(words, text)
                # No summary row or annotation column was taken for a gene or a sample.
                self.assertFalse([row["gene_id"] for row in rows if row["gene_id"].startswith("__")])

    def test_deseq2_in_worker_processes_gives_the_serial_bytes(self):
        result, folder, name = self.runs["DESeq2 on batch and group"]
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        parallel = os.path.join(self.root, "parallel")
        os.makedirs(parallel)
        run = subprocess.run(
            ["Rscript", "--vanilla", os.path.join(BUNDLE, "scripts", "rnaseq_de.R")]
            + [os.path.join(folder, part) for part in ("counts_used.tsv", "samples.tsv", "comparisons.tsv")]
            + ["DESeq2", parallel, "2", "10", "0.05", "0.0"],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=STEP_TIMEOUT, check=False)
        self.assertEqual(run.returncode, 0, run.stderr[-2000:])
        with open(os.path.join(folder, name), encoding="utf-8") as handle:
            serial = ["\t".join(line.rstrip("\n").split("\t")[:6]) + "\n" for line in handle]
        with open(os.path.join(parallel, "de_raw_1.tsv"), encoding="utf-8") as handle:
            self.assertEqual(handle.readlines(), serial)
        for file_name in ("normalized_counts.tsv",):
            with open(os.path.join(folder, file_name), "rb") as one, \
                    open(os.path.join(parallel, file_name), "rb") as other:
                self.assertEqual(one.read(), other.read())


class WithoutRTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="rnaseq-de-unit-")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def test_ordinary_tables_fit_in_one_process_whatever_the_processors(self):
        fitting_workers = step_module().fitting_workers
        # (processors, genes, samples, worker processes)
        cases = [(8, 20000, 12, 1), (4, 60000, 24, 1), (2, 300, 10, 1), (1, 100000, 500, 1),
                 (4, 100000, 500, 4), (6, 200000, 100, 6)]
        for cpu, genes, samples, workers in cases:
            with self.subTest(cpu=cpu, genes=genes, samples=samples):
                self.assertEqual(fitting_workers(cpu, genes, samples), workers)

    def test_counters_rows_and_columns_are_set_aside(self):
        header = "Geneid\tChr\tStart\tEnd\tStrand\tLength\tout/a1.bam\tout/b1.bam\n"
        # (case, file name, text, samples, counts, texts of the notes)
        cases = [
            ("HTSeq's summary rows", "counts.tsv",
             "gene\ta1\tb1\ng1\t5\t6\ng2\t7\t8\n__no_feature\t900\t800\n__ambiguous\t9\t9\n"
             "__alignment_not_unique\t50\t40\n",
             ["a1", "b1"], {"g1": [5.0, 6.0], "g2": [7.0, 8.0]},
             ["HTSeq 汇总行 __no_feature、__ambiguous、__alignment_not_unique"]),
            ("featureCounts' raw output", "counts.txt",
             "# Program:featureCounts v2.0.3; Command:\"featureCounts\" \"-T\" \"2\"\n" + header
             + "g1\tchr1;chr1\t1;50\t20;90\t+;+\t61\t5\t6\ng2\tchr2\t7\t80\t-\t74\t7\t8\n",
             ["a1", "b1"], {"g1": [5.0, 6.0], "g2": [7.0, 8.0]},
             ["注释列 Chr、Start、End、Strand、Length 不是样本", "out/a1.bam → a1；out/b1.bam → b1"]),
            ("an ordinary table", "counts.csv", "gene_id,a1,b1\ng1,5,6\n__g2,7,8\n",
             ["a1", "b1"], {"g1": [5.0, 6.0], "__g2": [7.0, 8.0]}, []),
        ]
        for case, name, text, samples, counts, notes in cases:
            with self.subTest(case=case):
                counted = rnaseq.read_count_table(write(self.folder, name, text), "计数表", integers=True)
                self.assertEqual((counted.samples, counted.counts), (samples, counts))
                if not notes:
                    self.assertEqual(counted.notes, [])
                for note in notes:
                    self.assertTrue(any(note in line for line in counted.notes), (note, counted.notes))
        summary = write(self.folder, "counts.txt.summary",
                        "Status\tout/a1.bam\tout/b1.bam\nAssigned\t90\t80\nUnassigned_Unmapped\t1\t2\n")
        with self.assertRaisesRegex(StepFailure, r"是 featureCounts 的汇总文件（\.summary）"):
            rnaseq.read_count_table(summary, "计数表")

    def test_the_design_takes_the_sheets_batch_or_pairing(self):
        design_of = step_module().design_of
        samples = [("c1", "wt"), ("c2", "wt"), ("t1", "mut"), ("t2", "mut")]
        # (case, field -> the samples' values, formula, adjusted for, a note's text)
        cases = [
            ("group alone", {}, "~ group", [], None),
            ("batch", {"batch": ["b1", "b2", "b1", "b2"]}, "~ batch + group", ["batch"], None),
            ("pairs under the name subject", {"subject": ["s1", "s2", "s1", "s2"]}, "~ subject + group",
             ["subject"], None),
            ("pairs under the name patient", {"patient": [1, 2, 2, 1]}, "~ patient + group", ["patient"], None),
            ("one batch for all", {"batch": ["b1"] * 4}, "~ group", [], "batch 在参与比较的样本中只有一个取值"),
        ]
        for case, columns, formula, factors, note in cases:
            with self.subTest(case=case):
                text = "samples:\n" + "".join(
                    "  %s:\n    group: %s\n" % sample + "".join("    %s: %s\n" % (field, values[index])
                                                            for field, values in columns.items())
                    for index, sample in enumerate(samples)) + "compare:\n  - [wt, mut]\n"
                write(self.folder, "samples.yaml", text)
                sheet = rnaseq.read_sample_sheet(self.folder, "samples.yaml")
                self.assertEqual(design_of(sheet, sheet.names)[:2], (factors, formula))
                notes = design_of(sheet, sheet.names)[2]
                self.assertEqual(bool(notes), bool(note))
                if note:
                    self.assertIn(note, notes[0])

    def test_a_condition_r_reports_is_worded_by_the_step(self):
        script = write(self.folder, "fails.R", 'cat("step-failure: no_variation\\n", file = stderr())\n'
                                              'quit(save = "no", status = 3)\n')
        original = rnaseq.script_path
        rnaseq.script_path = lambda name: script
        try:
            for failures, expected in (({"no_variation": "样本之间几乎没有差异"}, "^样本之间几乎没有差异$"),
                                       ({}, "^Rscript 运行失败（退出码 3）：step-failure: no_variation$")):
                with self.subTest(failures=failures):
                    with self.assertRaisesRegex(StepFailure, expected):
                        rnaseq.run_r("fails.R", [], os.path.join(self.folder, "log"), failures=failures)
        finally:
            rnaseq.script_path = original


if __name__ == "__main__":
    unittest.main()
