"""The RNA-seq steps run in the workflow's order with the real tools (fastp,
HISAT2, samtools, featureCounts, R with DESeq2, edgeR, limma and WGCNA) on a
simulated experiment, and find what was planted in it: the differentially
expressed genes with their fold changes, the enriched GO term and pathway,
and the co-expressed modules.

Tolerance for the planted genes (24 of 200, |log2FC| 1.5 to 3, three
replicates a group): at least 90% called with padj < 0.05 and the right
sign, at most 2 other genes called, and at least 90% of the planted genes'
estimated log2 fold changes within 0.5 of the truth.
"""

import csv
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
BUNDLE = os.environ.get("ZELQA_WORKFLOW_BUNDLE") or os.path.join(
    HERE, "..", "..", "..", "..", "src", "remote", "workflows", "bundle")
# Generous: only a hung tool reaches it.
STEP_TIMEOUT = 600
CPU = "2"


# fastp's duplication estimate costs about eight processor seconds a run
# whatever the reads, and nothing here reads it: the steps find a fastp that
# leaves it out, first on their PATH.
FASTP = """#!/bin/sh
exec %s --dont_eval_duplication "$@"
"""
_tools = []


def tools_path():
    path = os.environ.get("PATH", "")
    if not _tools:
        folder = tempfile.mkdtemp(prefix="rnaseq-tools-")
        _tools.append(folder)
        # Without fastp the step says so itself.
        if shutil.which("fastp"):
            fastp = os.path.join(folder, "fastp")
            with open(fastp, "w", encoding="utf-8") as handle:
                handle.write(FASTP % shutil.which("fastp"))
            os.chmod(fastp, 0o755)
    return _tools[0] + os.pathsep + path


def tearDownModule():
    for folder in _tools:
        shutil.rmtree(folder, ignore_errors=True)


def run_step(step, input_dir, workspace, *arguments, cpu=CPU):
    return subprocess.run(
        [sys.executable, "-B", os.path.join(BUNDLE, "cli", "run_%s.py" % step),
         "--input-dir", input_dir, "--workspace", workspace, "--prefix", "sim", "--job-id", "t1",
         "--cpu", cpu] + list(arguments),
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=STEP_TIMEOUT, check=False,
        env=dict(os.environ, PATH=tools_path()))


def hisat2_intron_limit(bam):
    """The --max-intronlen of the HISAT2 run that wrote the BAM, from its
    header's @PG line (None when the run left HISAT2's own)."""
    header = subprocess.run(["samtools", "view", "-H", bam], capture_output=True, text=True, check=True).stdout
    line = next(line for line in header.splitlines() if line.startswith("@PG") and "ID:hisat2" in line)
    words = line.split()
    return int(words[words.index("--max-intronlen") + 1]) if "--max-intronlen" in words else None


def table(path):
    with open(path, encoding="utf-8", newline="") as handle:
        return list(csv.DictReader(handle, delimiter="\t"))


# The default steps in the workflow's order, then the others, with the
# user's arguments each needs on the simulated data.
DEFAULT_STEPS = [
    ("rnaseq_qc", []),
    ("rnaseq_align", ["--genome-fasta", "genome.fa", "--annotation-gtf", "genes.gtf"]),
    ("rnaseq_quant", ["--annotation-gtf", "genes.gtf"]),
    ("rnaseq_sample_qc", []),
    ("rnaseq_de", []),
    ("rnaseq_go_enrich", ["--go-mapping", "go.tsv"]),
    ("rnaseq_kegg_enrich", ["--pathway-mapping", "pathways.tsv"]),
]
OTHER_STEPS = [
    ("rnaseq_wgcna", ["--min-module-size", "10"]),
    ("expression", []),
    ("rnaseq_fgsea", ["--gene-sets", "go.tsv"]),
    ("rnaseq_candidate_family", ["--gene-list", "family.txt"]),
    ("rnaseq_enrich", ["--go-mapping", "go.tsv", "--pathway-mapping", "pathways.tsv"]),
    ("enrichment", ["--term-mapping", "pathways.tsv", "--gene-list", "family.txt"]),
    ("rnaseq_report", []),
]
# What each step must leave in its folder (besides report.md).
OUTPUTS = {
    "rnaseq_qc": ["qc_summary.tsv", "clean/ctrl_1_R1.fastq.gz", "clean/trt_3_R2.fastq.gz",
                  "ctrl_1.fastp.html", "ctrl_1.fastp.json"],
    "rnaseq_align": ["align_summary.tsv", "ctrl_1.bam", "ctrl_1.bam.bai", "trt_3.bam.bai"],
    "rnaseq_quant": ["counts.tsv", "gene_lengths.tsv", "quant_summary.tsv"],
    "rnaseq_sample_qc": ["pca.tsv", "pca_variance.tsv", "sample_correlation.tsv", "pca.svg",
                         "correlation_heatmap.svg"],
    "rnaseq_de": ["de_treated_vs_control.tsv", "de_summary.tsv", "normalized_counts.tsv",
                  "volcano_treated_vs_control.svg"],
    "rnaseq_go_enrich": ["enrichment.tsv"],
    "rnaseq_kegg_enrich": ["enrichment.tsv"],
    "rnaseq_wgcna": ["modules.tsv", "eigengenes.tsv", "module_trait.tsv", "soft_threshold.tsv",
                     "module_dendrogram.svg"],
    "expression": ["expression_cpm.tsv", "expression_tpm.tsv"],
    "rnaseq_fgsea": ["gsea.tsv"],
    "rnaseq_candidate_family": ["candidate_expression.tsv", "candidate_heatmap.svg"],
    "rnaseq_enrich": ["enrichment.tsv"],
    "enrichment": ["enrichment.tsv"],
    "rnaseq_report": ["summary.json"],
}


class RnaseqPipelineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="rnaseq-pipeline-")
        cls.input = os.path.join(cls.root, "input")
        cls.workspace = os.path.join(cls.root, "workspace")
        os.makedirs(cls.workspace)
        subprocess.run([sys.executable, "-B", os.path.join(HERE, "make_rnaseq_data.py"), cls.input],
                       check=True, timeout=STEP_TIMEOUT)
        with open(os.path.join(cls.input, "truth.json"), encoding="utf-8") as handle:
            cls.truth = json.load(handle)
        planted_up = sorted(gene for gene, fold in cls.truth["planted"].items() if fold > 0)
        cls.family = planted_up[:3] + [cls.truth["genes"][0], "not_a_gene"]
        with open(os.path.join(cls.input, "family.txt"), "w", encoding="utf-8") as handle:
            handle.write("# candidate family\n" + "\n".join(cls.family) + "\n")
        cls.results = {}
        for step, arguments in DEFAULT_STEPS + OTHER_STEPS:
            cls.results[step] = run_step(step, cls.input, cls.workspace, *arguments)
            if cls.results[step].returncode != 0:
                break

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def folder(self, step):
        return os.path.join(self.workspace, step)

    def assertPlantedGenesFound(self, rows):
        planted = self.truth["planted"]
        by_gene = {row["gene_id"]: row for row in rows}
        found = [gene for gene, fold in planted.items()
                 if by_gene[gene]["padj"] != "NA" and float(by_gene[gene]["padj"]) < 0.05
                 and by_gene[gene]["regulation"] == ("up" if fold > 0 else "down")]
        others = [row["gene_id"] for row in rows if row["regulation"] and row["gene_id"] not in planted]
        close = [gene for gene, fold in planted.items()
                 if abs(float(by_gene[gene]["log2FoldChange"]) - fold) <= 0.5]
        self.assertGreaterEqual(len(found), 0.9 * len(planted), sorted(set(planted) - set(found)))
        self.assertLessEqual(len(others), 2, others)
        self.assertGreaterEqual(len(close), 0.9 * len(planted))

    def test_every_step_succeeds_and_writes_its_outputs_and_report(self):
        for step, _ in DEFAULT_STEPS + OTHER_STEPS:
            with self.subTest(step=step):
                result = self.results.get(step)
                self.assertIsNotNone(result, "an earlier step failed")
                self.assertEqual(result.returncode, 0, result.stderr[-2000:])
                for name in OUTPUTS[step] + ["report.md"]:
                    path = os.path.join(self.folder(step), name)
                    self.assertTrue(os.path.isfile(path) and os.path.getsize(path) > 0, name)
                for name in OUTPUTS[step]:
                    if name.endswith(".svg"):
                        root = ElementTree.parse(os.path.join(self.folder(step), name)).getroot()
                        self.assertEqual(root.tag, "{http://www.w3.org/2000/svg}svg", name)

    def test_reads_are_cleaned_aligned_and_counted(self):
        pairs = {entry["sample"]: entry["pairs"] for entry in self.truth["samples"]}
        for row in table(os.path.join(self.folder("rnaseq_qc"), "qc_summary.tsv")):
            self.assertEqual(int(row["reads_before"]), 2 * pairs[row["sample"]])
            self.assertGreater(int(row["reads_after"]), 0.98 * int(row["reads_before"]))
        for row in table(os.path.join(self.folder("rnaseq_align"), "align_summary.tsv")):
            self.assertEqual(row["reads_used"], "clean")
            self.assertGreater(float(row["overall_alignment_rate"]), 95.0, row)
        counts = table(os.path.join(self.folder("rnaseq_quant"), "counts.tsv"))
        self.assertEqual(sorted(row["gene_id"] for row in counts), sorted(self.truth["genes"]))
        for sample, simulated in pairs.items():
            assigned = sum(int(row[sample]) for row in counts)
            self.assertGreater(assigned, 0.95 * simulated, sample)
            self.assertLessEqual(assigned, simulated, sample)

    def test_single_end_samples_are_cleaned_aligned_and_counted(self):
        workspace = os.path.join(self.root, "single-end")
        os.makedirs(workspace)
        names = ["ctrl_1", "trt_1"]
        with open(os.path.join(self.input, "single.yaml"), "w", encoding="utf-8") as handle:
            handle.write("samples:\n" + "".join(
                "  %s:\n    r1: reads/%s_R1.fastq.gz\n    group: g%d\n" % (name, name, number)
                for number, name in enumerate(names)))
        for step, arguments in DEFAULT_STEPS[:3]:
            # The user's own intron limit reaches HISAT2 as given.
            own = ["--max-intron-length", "1000"] if step == "rnaseq_align" else []
            result = run_step(step, self.input, workspace, "--sample-config", "single.yaml", *(arguments + own))
            self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        self.assertEqual(hisat2_intron_limit(os.path.join(workspace, "rnaseq_align", "ctrl_1.bam")), 1000)
        self.assertFalse(os.path.exists(os.path.join(workspace, "rnaseq_qc", "clean", "ctrl_1_R2.fastq.gz")))
        for row in table(os.path.join(workspace, "rnaseq_align", "align_summary.tsv")):
            self.assertGreater(float(row["overall_alignment_rate"]), 95.0, row)
        pairs = {entry["sample"]: entry["pairs"] for entry in self.truth["samples"]}
        counts = table(os.path.join(workspace, "rnaseq_quant", "counts.tsv"))
        for name in names:
            # One read of each pair now: counted as reads.
            self.assertGreater(sum(int(row[name]) for row in counts), 0.95 * pairs[name])

    # Left to the step, HISAT2's intron limit is the annotation's longest
    # intron and half again, not the tool's 500 kb that lets reads splice
    # across this compact genome's genes; the report says where it came from.
    def test_the_intron_limit_follows_the_annotation(self):
        exons = {}
        with open(os.path.join(self.input, "genes.gtf"), encoding="utf-8") as handle:
            for line in handle:
                fields = line.split("\t")
                if len(fields) == 9 and fields[2] == "exon":
                    transcript = fields[8].split('transcript_id "')[1].split('"')[0]
                    exons.setdefault(transcript, []).append((int(fields[3]), int(fields[4])))
        longest = max(b[0] - a[1] - 1 for spans in exons.values()
                      for a, b in zip(sorted(spans), sorted(spans)[1:]))
        self.assertEqual(hisat2_intron_limit(os.path.join(self.folder("rnaseq_align"), "ctrl_1.bam")),
                         (3 * longest + 1) // 2)
        with open(os.path.join(self.folder("rnaseq_align"), "report.md"), encoding="utf-8") as handle:
            self.assertIn("注释中最长内含子（%d bp）" % longest, handle.read())

    def test_the_first_principal_component_separates_the_groups(self):
        scores = table(os.path.join(self.folder("rnaseq_sample_qc"), "pca.tsv"))
        control = [float(row["PC1"]) for row in scores if row["group"] == "control"]
        treated = [float(row["PC1"]) for row in scores if row["group"] == "treated"]
        self.assertTrue(max(control) < min(treated) or max(treated) < min(control), scores)

    def test_deseq2_finds_the_planted_genes_with_their_fold_changes(self):
        self.assertPlantedGenesFound(table(os.path.join(self.folder("rnaseq_de"),
                                                        "de_treated_vs_control.tsv")))
        summary = table(os.path.join(self.folder("rnaseq_de"), "de_summary.tsv"))
        self.assertEqual([(row["control"], row["treated"]) for row in summary], [("control", "treated")])

    def test_edger_as_the_method_finds_the_planted_genes_too(self):
        workspace = os.path.join(self.root, "edger")
        os.makedirs(workspace)
        shutil.copytree(self.folder("rnaseq_quant"), os.path.join(workspace, "rnaseq_quant"))
        result = run_step("rnaseq_de", self.input, workspace, "--method", "edgeR")
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        self.assertPlantedGenesFound(table(os.path.join(workspace, "rnaseq_de",
                                                        "de_treated_vs_control.tsv")))

    # On one processor, as the workflow's own run of this small table: the
    # same table to the last digit.
    def test_a_users_count_table_in_csv_gives_the_same_result(self):
        # Gene ids with characters that R's table readers treat as comments
        # and quotes by default.
        def own_id(gene):
            return gene.replace("_g", "#g'")

        workspace = os.path.join(self.root, "own-counts")
        os.makedirs(workspace)
        rows = table(os.path.join(self.folder("rnaseq_quant"), "counts.tsv"))
        with open(os.path.join(self.input, "own_counts.csv"), "w", encoding="utf-8", newline="") as handle:
            writer = csv.DictWriter(handle, fieldnames=list(rows[0]))
            writer.writeheader()
            writer.writerows(dict(row, gene_id=own_id(row["gene_id"])) for row in rows)
        result = run_step("rnaseq_de", self.input, workspace, "--count-table", "own_counts.csv", cpu="1")
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        name = "de_treated_vs_control.tsv"
        expected = [dict(row, gene_id=own_id(row["gene_id"]))
                    for row in table(os.path.join(self.folder("rnaseq_de"), name))]
        self.assertEqual(table(os.path.join(workspace, "rnaseq_de", name)), expected)

    def test_over_representation_ranks_the_planted_term_first(self):
        cases = [("rnaseq_go_enrich", "GO", self.truth["go_term"], self.truth["go_members"]),
                 ("rnaseq_kegg_enrich", "KEGG", self.truth["pathway"], self.truth["pathway_members"]),
                 ("rnaseq_enrich", "GO", self.truth["go_term"], self.truth["go_members"]),
                 ("rnaseq_enrich", "KEGG", self.truth["pathway"], self.truth["pathway_members"])]
        planted = set(self.truth["planted"])
        for step, source, term, members in cases:
            with self.subTest(step=step, source=source):
                rows = [row for row in table(os.path.join(self.folder(step), "enrichment.tsv"))
                        if row["source"] == source]
                self.assertEqual(rows[0]["term_id"], term)
                self.assertLess(float(rows[0]["padj"]), 0.05)
                self.assertEqual(set(rows[0]["genes"].split(",")), set(members) & planted)
                self.assertEqual([row for row in rows[1:] if float(row["padj"]) < 0.05], [])

    def test_enrichment_of_a_user_list_counts_against_every_annotated_gene(self):
        rows = table(os.path.join(self.folder("enrichment"), "enrichment.tsv"))
        self.assertTrue(rows)
        self.assertEqual({row["comparison"] for row in rows}, {"gene_list"})
        # The list's one unknown gene is no member of the universe.
        self.assertEqual({row["selected"] for row in rows}, {str(len(self.family) - 1)})
        self.assertEqual({row["universe"] for row in rows}, {str(len(self.truth["genes"]))})

    def test_the_rank_test_finds_the_planted_term_moving_up(self):
        rows = table(os.path.join(self.folder("rnaseq_fgsea"), "gsea.tsv"))
        first = rows[0]
        self.assertEqual((first["term_id"], first["direction"]), (self.truth["go_term"], "up"))
        self.assertLess(float(first["padj"]), 0.05)

    def test_wgcna_puts_the_planted_genes_in_two_modules(self):
        modules = {row["gene_id"]: row["module"]
                   for row in table(os.path.join(self.folder("rnaseq_wgcna"), "modules.tsv"))}
        self.assertEqual(sorted(modules), sorted(self.truth["genes"]))
        chosen = {}
        for sign in (1, -1):
            genes = [gene for gene, fold in self.truth["planted"].items() if fold * sign > 0]
            colours = [modules[gene] for gene in genes]
            chosen[sign] = max(set(colours), key=colours.count)
            self.assertNotEqual(chosen[sign], "grey")
            self.assertGreaterEqual(colours.count(chosen[sign]), 0.8 * len(genes))
        self.assertNotEqual(chosen[1], chosen[-1])

    def test_expression_tables_are_per_million_and_follow_the_planted_changes(self):
        for name in ("expression_cpm.tsv", "expression_tpm.tsv"):
            rows = table(os.path.join(self.folder("expression"), name))
            for entry in self.truth["samples"]:
                self.assertAlmostEqual(sum(float(row[entry["sample"]]) for row in rows), 1e6, delta=1.0)
            by_gene = {row["gene_id"]: row for row in rows}
            for gene, fold in self.truth["planted"].items():
                higher = float(by_gene[gene]["mean_treated"]) > float(by_gene[gene]["mean_control"])
                self.assertEqual(higher, fold > 0, (name, gene))

    def test_candidate_family_lists_the_known_genes_and_names_the_unknown(self):
        rows = table(os.path.join(self.folder("rnaseq_candidate_family"), "candidate_expression.tsv"))
        self.assertEqual([row["gene_id"] for row in rows], self.family[:-1])
        for row in rows:
            expected = "up" if row["gene_id"] in self.truth["planted"] else ""
            self.assertEqual(row["regulation_treated_vs_control"], expected)
        with open(os.path.join(self.folder("rnaseq_candidate_family"), "report.md"), encoding="utf-8") as handle:
            self.assertIn("not_a_gene", handle.read())

    def test_the_run_report_gathers_every_step(self):
        with open(os.path.join(self.folder("rnaseq_report"), "summary.json"), encoding="utf-8") as handle:
            summary = json.load(handle)
        run = [step for step, _ in DEFAULT_STEPS + OTHER_STEPS if step != "rnaseq_report"]
        self.assertEqual(summary["steps"], run)
        with open(os.path.join(self.folder("rnaseq_report"), "report.md"), encoding="utf-8") as handle:
            report = handle.read()
        for row in table(os.path.join(self.folder("rnaseq_de"), "de_summary.tsv")):
            self.assertIn("上调 %s，下调 %s" % (row["up"], row["down"]), report)
        for step in run:
            self.assertIn("（结果目录：%s/）" % step, report)


if __name__ == "__main__":
    unittest.main()
