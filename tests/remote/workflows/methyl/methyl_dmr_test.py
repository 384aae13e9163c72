"""The methylation workflow's DMR stage through the stage runner, with DSS:
on a simulated experiment (coverage files as the extractor writes them) the
planted differentially methylated regions are found with their direction
and few false ones, and the DMRs go on through annotation (to their planted
genes), enrichment and the report; on two groups that do not differ no DMR
is called and the tables hold their headers only; bad input is refused with
one line, and nothing is left behind."""

import os
import subprocess
import tempfile
import unittest

from methyl_kit import Fixture, coverage_text, table, write
import stage_kit  # the chromatin tests' runner call, on methyl_kit's path

import simulate


# Planted regions must each be overlapped by called DMRs of their direction
# only, over at least this share of their length; at most FALSE_DMRS_MOST
# called DMRs may overlap no planted region; at least DML_INSIDE_LEAST of the
# differential loci lie in planted regions.
PLANTED_COVERED_LEAST = 0.5
FALSE_DMRS_MOST = 1
DML_INSIDE_LEAST = 0.9


def dss_installed():
    done = subprocess.run(["Rscript", "--vanilla", "-e",
                           "quit(status = if (nzchar(system.file(package = 'DSS'))) 0 else 1)"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120, check=False)
    return done.returncode == 0


def overlap(a, b):
    """How many bases two regions (0-based, end exclusive) share."""
    if a["chrom"] != b["chrom"]:
        return 0
    return max(0, min(int(a["end"]), int(b["end"])) - max(int(a["start"]), int(b["start"])))


def overlaps(a, b):
    return overlap(a, b) > 0


class SimulatedTest(Fixture):
    # The simulator's coverage files (three libraries per group, each strand's
    # C about 10 reads deep): every planted region is overlapped by a called
    # DMR of its direction, and no called DMR overlaps a planted region with
    # the other direction; the DMRs then go to their planted genes and class
    # (promoter window 1 kb each side: the hypo regions lie 1.2 kb into their
    # gene), the planted term comes first, and the report holds every stage.
    def test_planted_regions_are_found_and_carried_to_genes_terms_and_report(self):
        if not dss_installed():
            self.skipTest("R package DSS not installed")
        truth = simulate.simulate(self.input, mode="coverage")
        planted = truth["dmrs"]
        folder = self.assertRuns("methylseq_dmr", {"upstream_results": "coverage", "sample_groups": "design.csv",
                                               "control": "control", "treatment": "treated"})
        called = table(os.path.join(folder, "dmr.tsv"))
        for region in planted:
            with self.subTest(planted=region["id"]):
                directions = {row["direction"] for row in called if overlaps(row, region)}
                self.assertEqual(directions, {region["direction"]})
                covered = sum(overlap(row, region) for row in called)
                self.assertGreaterEqual(covered, PLANTED_COVERED_LEAST * (region["end"] - region["start"]))
        false = [row["dmr_id"] for row in called if not any(overlaps(row, region) for region in planted)]
        self.assertLessEqual(len(false), FALSE_DMRS_MOST, false)
        with open(os.path.join(folder, "dmr.bed"), encoding="utf-8") as handle:
            self.assertEqual([line.split("\t")[:4] for line in handle],
                             [[row["chrom"], row["start"], row["end"], row["dmr_id"]] for row in called])
        loci = table(os.path.join(folder, "dml.tsv"))
        self.assertTrue(loci)
        inside = [row for row in loci if any(row["chrom"] == region["chrom"]
                                             and region["start"] < int(row["pos"]) <= region["end"]
                                             for region in planted)]
        self.assertGreaterEqual(len(inside), DML_INSIDE_LEAST * len(loci))

        annotation = self.assertRuns("methylseq_annotation", {
            "dmr": os.path.join(folder, "dmr.tsv"), "gtf": "genes.gtf", "tss_upstream": 1000, "tss_downstream": 1000})
        rows = table(os.path.join(annotation, "annotated_dmr.tsv"))
        for region in planted:
            with self.subTest(annotated=region["id"]):
                genes = {(row["gene_id"], row["class"], row["direction"]) for row in rows
                         if overlaps(row, region)}
                self.assertEqual(genes, {(region["gene"], region["class"], region["direction"])})

        enrich = self.assertRuns("methylseq_enrich", {"annotated_dmr": os.path.join(annotation, "annotated_dmr.tsv"),
                                                  "gene_sets": "gene_terms.tsv"})
        terms = table(os.path.join(enrich, "go_enrichment.tsv"))
        self.assertEqual(terms[0]["term_id"], truth["planted_term"]["id"])

        report = self.assertRuns("methylseq_report", {})
        with open(os.path.join(report, "report.html"), encoding="utf-8") as handle:
            page = handle.read()
        self.assertEqual([row["step"] for row in table(os.path.join(report, "steps.tsv"))],
                         ["methylseq_dmr", "methylseq_annotation", "methylseq_enrich"])
        self.assertIn('<a href="../methylseq_dmr/dmr.bed">', page)


# Four samples over the same 40 CpGs (both strands), all near half methylated.
SAMPLES = ("c1", "c2", "t1", "t2")
SITES = [("chr1", 1000 + 20 * number + strand, 10, 10) for number in range(40) for strand in (0, 1)]
GROUPS = "sample_id,group\nc1,control\nc2,control\nt1,treated\nt2,treated\n"


class RefusalTest(Fixture):
    # Each refusal is one line naming what is wrong.
    def test_refusals(self):
        base = {"upstream_results": "up", "sample_groups": "groups.csv", "control": "control",
                "treatment": "treated"}
        ok = {sample: coverage_text(SITES) for sample in SAMPLES}
        cases = [
            # name, groups sheet, coverage by sample, changed settings, words of the refusal
            ("an absent control group", GROUPS, ok, {"control": "wild"}, "样本分组表中没有对照组“wild”"),
            ("an absent treatment group", GROUPS, ok, {"treatment": "Treated"}, "样本分组表中没有处理组“Treated”"),
            ("the same group twice", GROUPS, ok, {"treatment": "control"}, "对照组与处理组相同"),
            ("no control named", GROUPS, ok, {"control": ""}, "缺少必填设置：control"),
            ("a group of one sample", GROUPS.replace("c2,control", "c2,other"), ok, {},
             "对照组“control”只有 1 个样本"),
            ("a sheet without groups", "sample,fastq_1,fastq_2\nc1,a.fq.gz,b.fq.gz\n", ok, {}, "没有写明样本的分组"),
            ("a sample without calls", GROUPS, {sample: ok[sample] for sample in SAMPLES[:3]}, {},
             "样本 t2 没有甲基化文件"),
            ("a bad line", GROUPS, dict(ok, t1=ok["t1"] + "chr1\t5000\t5000\t50\n"), {},
             "甲基化文件 t1.CpG.cov.gz第 81 行应有 6 列"),
            ("no CpG both groups cover", GROUPS,
             dict(ok, t1=ok["t1"].replace("chr1", "chr2"), t2=ok["t2"].replace("chr1", "chr2")), {},
             "没有共同覆盖的 CpG 位点"),
            ("a difference above 1", GROUPS, ok, {"min_delta": 1.5}, "设置项 min_delta 不应大于 1"),
            ("smoothing as text", GROUPS, ok, {"smoothing": "yes"}, "设置项 smoothing 应为是或否"),
            ("no upstream result", GROUPS, ok, {"upstream_results": "missing"}, "上游结果目录不存在"),
        ]
        for name, groups, coverage, changed, words in cases:
            with self.subTest(case=name):
                folder = tempfile.mkdtemp(dir=self.root)
                workspace = tempfile.mkdtemp(dir=self.root)
                write(folder, "groups.csv", groups)
                for sample, text in coverage.items():
                    write(folder, "up/methylation/%s.CpG.cov.gz" % sample, text)
                status, said = stage_kit.run_stage("methylseq_dmr", folder, workspace, dict(base, **changed))
                self.assertEqual(status, 2, said)
                lines = said.strip().splitlines()
                self.assertEqual(len(lines), 1, said)
                self.assertTrue(lines[0].startswith("错误："), said)
                self.assertIn(words, lines[0])
                self.assertEqual(stage_kit.leftovers(workspace, "methylseq_dmr"), [])


class SampleNameTest(Fixture):
    # Samples may bear the names of the stage's own working files: each
    # sample's counts still reach DSS as that sample's. (DSS needs 100 CpGs
    # at least to estimate its dispersions.)
    def test_samples_named_like_working_files(self):
        if not dss_installed():
            self.skipTest("R package DSS not installed")
        names = {"c1": "samples", "c2": "dml", "t1": "dmr", "t2": "t2"}
        groups = GROUPS
        for old, new in names.items():
            groups = groups.replace("%s," % old, "%s," % new)
            write(self.input, "up/methylation/%s.CpG.cov.gz" % new,
                  coverage_text([("chr1", 1000 + 20 * number + strand, 10, 10) for number in range(120)
                                 for strand in (0, 1)]))
        write(self.input, "groups.csv", groups)
        folder = self.assertRuns("methylseq_dmr", {"upstream_results": "up", "sample_groups": "groups.csv",
                                               "control": "control", "treatment": "treated"})
        with open(os.path.join(folder, "report.md"), encoding="utf-8") as handle:
            self.assertIn("两组共同覆盖的 CpG 位点 120 个", handle.read())
        self.assertEqual(table(os.path.join(folder, "dmr.tsv")), [])


if __name__ == "__main__":
    unittest.main()
