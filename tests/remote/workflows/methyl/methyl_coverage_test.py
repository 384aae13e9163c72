"""The methylation coverage QC stage on small hand-made coverage files: a
CpG's two strands (+ at p, - at p + 1) become one site with their counts
summed, paired over the positions any sample covers; betas and depths are
exact; only sites covered at min_coverage in every sample are kept; the
usual coverage layout, bedGraphs and the upstream's library table give the
same matrices; other contexts keep one row per cytosine; every refusal is
one line naming the file (and the line) and leaves nothing behind.

R draws only the depth histogram; the whole file takes a few CPU-seconds."""

import os
import unittest

from methyl_kit import Fixture, coverage_text, matrix, read_text, table, write

STAGE = "methylseq_coverage_qc"
# (chrom, position, methylated, unmethylated) per sample. chr1:100/101 is
# one CpG on both strands; chr1:200 has only its + strand; chr1:300-303 is
# "CGCG", two CpGs; sample a covers only the - strand of chr1:400, which b
# covers on both; chr2:50 misses depth 10 in b.
CALLS = {
    "a": [("chr1", 100, 6, 4), ("chr1", 101, 2, 8), ("chr1", 200, 9, 1), ("chr1", 300, 5, 5), ("chr1", 301, 5, 5),
          ("chr1", 302, 0, 10), ("chr1", 303, 1, 9), ("chr1", 401, 12, 0), ("chr2", 50, 3, 3), ("chr2", 51, 2, 2)],
    "b": [("chr1", 100, 10, 0), ("chr1", 101, 5, 5), ("chr1", 200, 5, 5), ("chr1", 300, 2, 8), ("chr1", 301, 3, 7),
          ("chr1", 302, 4, 6), ("chr1", 303, 6, 4), ("chr1", 400, 3, 3), ("chr1", 401, 4, 2), ("chr2", 50, 2, 2),
          ("chr2", 51, 2, 2)],
}
# site -> ((beta a, beta b), (depth a, depth b)) at min_coverage 10.
EXPECTED = {
    "chr1:100": (("0.4000", "0.7500"), ("20", "20")),
    "chr1:200": (("0.9000", "0.5000"), ("10", "10")),
    "chr1:300": (("0.5000", "0.2500"), ("20", "20")),
    "chr1:302": (("0.0500", "0.5000"), ("20", "20")),
    "chr1:400": (("1.0000", "0.5833"), ("12", "12")),
}
DESIGN = "sample_id,group\na,control\nb,treated\n"
LIBRARIES = "library\tgroup\tbam\tcpg\tchg\tchh\n"


def library_row(sample, chg=""):
    return "%s\tg\tbam/%s.bam\tmethylation/%s.CpG.cov.gz\t%s\t\n" % (sample, sample, sample, chg)


class CoverageTest(Fixture):
    def settings(self, **changes):
        config = {"upstream_results": "up", "samples": "design.csv"}
        config.update(changes)
        return config

    def write_calls(self, name_of, layout="coverage", calls=None):
        for sample, sample_calls in (calls or CALLS).items():
            write(self.input, name_of(sample), coverage_text(sample_calls, layout))

    def assertMatrices(self, folder, expected, samples=("a", "b")):
        levels, columns = matrix(os.path.join(folder, "methylation_matrix.tsv"))
        depths, _ = matrix(os.path.join(folder, "coverage_matrix.tsv"))
        self.assertEqual(columns, list(samples))
        self.assertEqual(list(levels), list(expected), "sites or their order")
        for site, (betas, covered) in expected.items():
            self.assertEqual(tuple(levels[site][name] for name in samples), betas, site)
            self.assertEqual(tuple(depths[site][name] for name in samples), covered, site)

    # Whatever layout the calls come in, and however they are found, the
    # strands are joined and the matrices agree to the last digit.
    def test_layouts_give_the_same_matrices(self):
        cases = [
            ("coverage files in nested folders", lambda s: "up/%s/%s.CpG.cov.gz" % ("x" if s == "a" else "y/z", s),
             "coverage"),
            ("plain coverage files named as the usual extractor does", lambda s: "up/%s.bismark.cov" % s, "coverage"),
            ("bedGraphs, one of them compressed",
             lambda s: "up/%s_CpG.bedGraph%s" % (s, ".gz" if s == "b" else ""), "bedgraph"),
            ("the library table", lambda s: "up/methylation/%s.CpG.cov.gz" % s, "coverage"),
        ]
        for name, name_of, layout in cases:
            with self.subTest(name):
                self.fresh_folders()
                write(self.input, "design.csv", DESIGN)
                self.write_calls(name_of, layout)
                if name == "the library table":
                    write(self.input, "up/libraries.tsv", LIBRARIES + library_row("a") + library_row("b"))
                    # The table decides: a coverage file it does not name is not read.
                    write(self.input, "up/other/a.CpG.cov.gz", coverage_text([("chr9", 5, 50, 50)]))
                folder = self.assertRuns(STAGE, self.settings())
                self.assertMatrices(folder, EXPECTED)

    # Without the genome, a CpG's strands can only be paired from the
    # positions covered: where no sample covers the + strand C of a CpG just
    # before another (chr1:300 of "CGCG" at 300-303), its - strand at 301
    # would pair with the next CpG's + strand. The upstream's files with the
    # strands summed, paired by the genome, give each CpG its own counts; the
    # table's per-strand files are then not read.
    def test_summed_strands_pair_what_positions_alone_cannot(self):
        calls = {sample: [("chr1", 301, 6, 4), ("chr1", 302, 8, 2), ("chr1", 303, 4, 6)] for sample in ("a", "b")}
        summed = {sample: [("chr1", 300, 6, 4), ("chr1", 302, 12, 8)] for sample in ("a", "b")}
        expected = {"chr1:300": (("0.6000", "0.6000"), ("10", "10")),
                    "chr1:302": (("0.6000", "0.6000"), ("20", "20"))}
        cases = [
            ("the library table names them", True,
             lambda s: "up/methylation/%s.CpG.merged.cov.gz" % s),
            ("found beside the per-strand files", False,
             lambda s: "up/methylation/%s.CpG.merged.cov.gz" % s),
            ("the usual report's name for them", False,
             lambda s: "up/%s.CpG_report.merged_CpG_evidence.cov" % s),
        ]
        for name, listed, name_of in cases:
            with self.subTest(name):
                self.fresh_folders()
                write(self.input, "design.csv", DESIGN)
                self.write_calls(lambda s: "up/methylation/%s.CpG.cov.gz" % s, calls=calls)
                self.write_calls(name_of, "merged", calls=summed)
                if listed:
                    header = LIBRARIES.rstrip("\n") + "\tcpg_merged\n"
                    rows = "".join(library_row(s).rstrip("\n") + "\tmethylation/%s.CpG.merged.cov.gz\n" % s
                                   for s in ("a", "b"))
                    write(self.input, "up/libraries.tsv", header + rows)
                folder = self.assertRuns(STAGE, self.settings(min_coverage=5))
                self.assertMatrices(folder, expected)

    # min_coverage decides which sites stay: at 8, chr2:50 (depths 10 and 8)
    # joins; the summary counts each sample's own sites and depths.
    def test_min_coverage_and_summary(self):
        write(self.input, "design.csv", DESIGN)
        self.write_calls(lambda s: "up/%s.CpG.cov.gz" % s)
        folder = self.assertRuns(STAGE, self.settings(min_coverage=8))
        self.assertMatrices(folder, dict(EXPECTED, **{"chr2:50": (("0.5000", "0.5000"), ("10", "8"))}))
        summary = {row["sample"]: row for row in table(os.path.join(folder, "coverage_summary.tsv"))}
        self.assertEqual(summary["a"], {"sample": "a", "group": "control", "sites_covered": "6",
                                        "mean_depth": "15.33", "sites_min_coverage": "6",
                                        "mean_methylation": "0.5583"})
        self.assertEqual(summary["b"], {"sample": "b", "group": "treated", "sites_covered": "6",
                                        "mean_depth": "15.00", "sites_min_coverage": "6",
                                        "mean_methylation": "0.5139"})
        self.assertTrue(os.path.getsize(os.path.join(folder, "coverage_histogram.pdf")) > 0)
        self.assertIn("| a | control | 6 | 15.33 | 6 | 0.5583 |", read_text(os.path.join(folder, "report.md")))

    # The design's order sets the columns; the upstream's own sheet (runs of
    # one sample on several rows, no group column) serves as a design too; a
    # sample the design leaves out is left out, and the report says so.
    def test_designs(self):
        self.write_calls(lambda s: "up/%s.CpG.cov.gz" % s)
        cases = [
            ("sample_id,group in another order", "sample_id,group\nb,treated\na,control\n",
             [("b", "treated"), ("a", "control")]),
            ("the upstream sheet", "sample,fastq_1,fastq_2\na,a_1.fq.gz,a_2.fq.gz\na,a2_1.fq.gz,a2_2.fq.gz\n"
                                   "b,b_1.fq.gz,b_2.fq.gz\n", [("a", ""), ("b", "")]),
            ("the upstream sheet with groups", "sample,fastq_1,fastq_2,group\nb,b_1.fq.gz,,t\na,a_1.fq.gz,,c\n",
             [("b", "t"), ("a", "c")]),
            ("one sample of the two", "sample_id,group\nb,treated\n", [("b", "treated")]),
        ]
        for name, sheet, expected in cases:
            with self.subTest(name):
                self.fresh_folders(keep_input=True)
                write(self.input, "design.csv", sheet)
                folder = self.assertRuns(STAGE, self.settings())
                rows = table(os.path.join(folder, "samples.csv"), delimiter=",")
                self.assertEqual([(row["sample_id"], row["group"]) for row in rows], expected)
                _, columns = matrix(os.path.join(folder, "methylation_matrix.tsv"))
                self.assertEqual(columns, [sample for sample, _ in expected])
                unused = "不在样本表中、未计入的样本：a。"
                self.assertEqual(unused in read_text(os.path.join(folder, "report.md")), len(expected) == 1)

    # CHG and CHH keep one row per cytosine, however close two of them are.
    def test_other_context_is_not_joined(self):
        write(self.input, "design.csv", DESIGN)
        write(self.input, "up/libraries.tsv", LIBRARIES + "".join(
            library_row(sample, "methylation/%s.CHG.cov.gz" % sample) for sample in ("a", "b")))
        for sample in ("a", "b"):
            write(self.input, "up/methylation/%s.CpG.cov.gz" % sample, coverage_text(CALLS[sample]))
            write(self.input, "up/methylation/%s.CHG.cov.gz" % sample,
                  coverage_text([("chr1", 10, 1, 9), ("chr1", 11, 0, 10), ("chr1", 13, 2, 8)]))
        folder = self.assertRuns(STAGE, self.settings(context="CHG"))
        self.assertMatrices(folder, {"chr1:10:.": (("0.1000", "0.1000"), ("10", "10")),
                                     "chr1:11:.": (("0.0000", "0.0000"), ("10", "10")),
                                     "chr1:13:.": (("0.2000", "0.2000"), ("10", "10"))})

    # Each refusal is one line naming what is wrong (the file and the line
    # where a line is at fault) and leaves no result behind.
    def test_refusals(self):
        good = {"design.csv": DESIGN, "up/a.CpG.cov.gz": coverage_text(CALLS["a"]),
                "up/b.CpG.cov.gz": coverage_text(CALLS["b"])}
        bad_b = coverage_text(CALLS["b"]).splitlines(True)
        cases = [
            ("no coverage file", {"up/a.CpG.cov.gz": None, "up/b.CpG.cov.gz": None, "up/notes.txt": "x\n"}, {},
             "上游结果目录中没有 CpG 语境的甲基化文件"),
            ("a line with five columns", {"up/b.CpG.cov.gz": "".join(bad_b[:2]) + "chr1\t300\t300\t20\t2\n"}, {},
             "甲基化文件 b.CpG.cov.gz第 3 行应有 6 列"),
            ("a count that is not a number", {"up/b.CpG.cov.gz": bad_b[0] + "chr1\t101\t101\t50\tfive\t5\n"}, {},
             "甲基化文件 b.CpG.cov.gz第 2 行的位置或计数不是数字"),
            ("an end that is not the start", {"up/a.CpG.cov.gz": "chr1\t100\t102\t50\t5\t5\n"}, {},
             "甲基化文件 a.CpG.cov.gz第 1 行的位点或计数无效"),
            ("a negative count", {"up/a.CpG.cov.gz": "chr1\t100\t100\t50\t-5\t5\n"}, {},
             "甲基化文件 a.CpG.cov.gz第 1 行的位点或计数无效"),
            ("a position given twice", {"up/a.CpG.cov.gz": "chr1\t100\t100\t50\t5\t5\nchr1\t100\t100\t0\t0\t5\n"},
             {}, "甲基化文件 a.CpG.cov.gz第 2 行的位点 chr1:100 重复出现"),
            ("a file without calls", {"up/a.CpG.cov.gz": ""}, {}, "甲基化文件 a.CpG.cov.gz中没有甲基化位点"),
            ("a sample of the design without a file", {"design.csv": DESIGN + "c,treated\n"}, {},
             "样本表中的样本 c 没有甲基化文件"),
            ("no site at min_coverage in every sample", {}, {"min_coverage": 25},
             "没有位点在每个样本中的覆盖深度都达到 25（各样本达到的位点数：a 0、b 0）"),
            ("CHG from a folder of CpG calls", {}, {"context": "CHG"}, "上游结果只有 CpG 语境的甲基化结果，无法统计 CHG 语境"),
            ("CHG from a library table of CpG calls",
             {"up/libraries.tsv": LIBRARIES + library_row("a") + library_row("b"),
              "up/methylation/a.CpG.cov.gz": coverage_text(CALLS["a"]),
              "up/methylation/b.CpG.cov.gz": coverage_text(CALLS["b"])}, {"context": "CHH"},
             "上游结果只有 CpG 语境的甲基化结果（未统计全部语境），无法统计 CHH 语境"),
            ("a library table naming a missing file", {"up/libraries.tsv": LIBRARIES + library_row("a") + library_row("b")},
             {}, "libraries.tsv 中文库 a 的甲基化文件不存在：methylation/a.CpG.cov.gz"),
            ("a library table path out of the folder",
             {"up/libraries.tsv": LIBRARIES + "a\tg\t\t../a.CpG.cov.gz\t\t\n"}, {}, "须为结果目录内的相对路径"),
            ("two files of one sample", {"up/more/a.CpG.cov.gz": coverage_text(CALLS["a"])}, {},
             "样本 a 有两个 CpG 语境的甲基化文件"),
            ("a design of unknown columns", {"design.csv": "name,condition\na,x\n"}, {}, "样本表的格式无法识别"),
            ("no upstream folder", {}, {"upstream_results": "missing"}, "上游结果目录不存在：missing"),
        ]
        for name, files, changes, expected in cases:
            with self.subTest(name):
                self.fresh_folders()
                for path, text in dict(good, **files).items():
                    if text is not None:
                        write(self.input, path, text)
                self.assertRefused(STAGE, self.settings(**changes), expected)

    # A refused run leaves the earlier result as it was.
    def test_refusal_keeps_the_earlier_result(self):
        write(self.input, "design.csv", DESIGN)
        self.write_calls(lambda s: "up/%s.CpG.cov.gz" % s)
        folder = self.assertRuns(STAGE, self.settings())
        before = read_text(os.path.join(folder, "methylation_matrix.tsv"))
        write(self.input, "up/b.CpG.cov.gz", "chr1\tx\n")
        code, said = self.run_stage(STAGE, self.settings())
        self.assertEqual(code, 2, said)
        self.assertEqual(read_text(os.path.join(folder, "methylation_matrix.tsv")), before)
        self.assertEqual(sorted(os.listdir(self.workspace)), [".settings-%s.json" % STAGE, STAGE])


if __name__ == "__main__":
    unittest.main()
