"""The methylation sample QC and heat map stages on a small matrix of
planted levels: two groups differ at a few sites; the PCA puts them on
either side of PC1 and the correlation is Pearson's on the levels as they
are; the heat map shows exactly the top_n most variable sites with their
levels, the samples of one group side by side; every refusal is one line
and leaves nothing behind.

Each stage run starts R once or twice: a few CPU-seconds in all."""

import math
import os
import random
import statistics
import unittest

from methyl_kit import Fixture, matrix, read_text, table, write

SAMPLES = ["c1", "c2", "c3", "t1", "t2", "t3"]
GROUPS = {name: "control" if name.startswith("c") else "treated" for name in SAMPLES}
# The matrix's columns in another order than the design's.
COLUMNS = ["t2", "c1", "t3", "c3", "t1", "c2"]
SITES = 120
DIFFERENT = 20
CONSTANT = 5


def planted_levels(seed=7):
    """site -> sample -> level: the first DIFFERENT sites 0.4 higher or
    lower (alternately) in the treated group, the last CONSTANT the same in
    every sample, noise on the rest."""
    chance = random.Random(seed)
    levels = {}
    for number in range(SITES):
        base = chance.uniform(0.05, 0.5) if number % 2 == 0 else chance.uniform(0.5, 0.95)
        shift = 0.4 if number % 2 == 0 else -0.4
        site = "chr1:%d" % (1000 + 10 * number)
        if number >= SITES - CONSTANT:
            levels[site] = {name: round(base, 4) for name in SAMPLES}
            continue
        levels[site] = {name: round(min(1.0, max(0.0, base + (shift if number < DIFFERENT and GROUPS[name] == "treated"
                                                             else 0.0) + chance.gauss(0, 0.03))), 4)
                        for name in SAMPLES}
    return levels


def matrix_text(levels, columns=COLUMNS):
    return "site\t%s\n" % "\t".join(columns) + "".join(
        "%s\t%s\n" % (site, "\t".join("%.4f" % values[name] for name in columns)) for site, values in levels.items())


def design_text(names=SAMPLES):
    return "sample_id,group\n" + "".join("%s,%s\n" % (name, GROUPS[name]) for name in names)


def pearson(first, second):
    mean_first, mean_second = statistics.mean(first), statistics.mean(second)
    top = sum((a - mean_first) * (b - mean_second) for a, b in zip(first, second))
    return top / math.sqrt(sum((a - mean_first) ** 2 for a in first) * sum((b - mean_second) ** 2 for b in second))


class MethylationQcTest(Fixture):
    def setUp(self):
        super().setUp()
        self.levels = planted_levels()
        write(self.input, "m.tsv", matrix_text(self.levels))
        write(self.input, "design.csv", design_text())

    # PC1 parts the groups; the correlation is Pearson's on the levels
    # themselves (no count transform), in the design's order.
    def test_sample_qc_parts_the_groups(self):
        folder = self.assertRuns("methylseq_sample_qc", {"methylation": "m.tsv", "samples": "design.csv"})
        scores = table(os.path.join(folder, "pca.tsv"))
        self.assertEqual([(row["sample"], row["group"]) for row in scores], [(name, GROUPS[name]) for name in SAMPLES])
        sides = {row["group"]: set() for row in scores}
        for row in scores:
            sides[row["group"]].add(float(row["PC1"]) > 0)
        self.assertEqual(sorted(map(sorted, sides.values())), [[False], [True]], scores)
        correlation = {row["sample"]: row for row in table(os.path.join(folder, "sample_correlation.tsv"))}
        self.assertEqual(list(correlation), SAMPLES)
        for first in SAMPLES:
            for second in SAMPLES:
                expected = pearson([values[first] for values in self.levels.values()],
                                   [values[second] for values in self.levels.values()])
                self.assertAlmostEqual(float(correlation[first][second]), expected, places=5, msg=(first, second))
        for figure in ("pca.pdf", "sample_correlation.pdf", "methylation_distribution.pdf"):
            self.assertGreater(os.path.getsize(os.path.join(folder, figure)), 0, figure)
        self.assertNotIn("methylation_used.tsv", os.listdir(folder))

    # The heat map holds the top_n sites by variance (sites that never vary
    # are left out even when top_n reaches them), with their levels, and
    # clusters each group's samples together.
    def test_heatmap_shows_the_most_variable_sites(self):
        ranked = sorted(self.levels, key=lambda site: -statistics.variance(self.levels[site].values()))
        for top, expected in ((10, set(ranked[:10])), (1000, set(ranked[:SITES - CONSTANT]))):
            with self.subTest(top_n=top):
                self.fresh_folders(keep_input=True)
                folder = self.assertRuns("methylseq_heatmap", {"methylation": "m.tsv", "samples": "design.csv",
                                                               "top_n": top})
                shown, columns = matrix(os.path.join(folder, "heatmap_sites.tsv"))
                self.assertEqual(set(shown), expected)
                self.assertEqual(sorted(columns), sorted(SAMPLES))
                self.assertEqual(len({GROUPS[name] for name in columns[:3]}), 1, columns)
                for site, values in shown.items():
                    self.assertEqual({name: float(value) for name, value in values.items()}, self.levels[site], site)
                self.assertGreater(os.path.getsize(os.path.join(folder, "heatmap.pdf")), 0)
                self.assertIn("热图展示方差最大的 %d 个位点" % len(expected), read_text(os.path.join(folder, "report.md")))

    # Each refusal is one line and leaves no result behind.
    def test_refusals(self):
        lines = matrix_text(self.levels).splitlines(True)
        constant = matrix_text({site: {name: 0.5 for name in SAMPLES} for site in list(self.levels)[:5]})
        cases = [
            ("one sample", "methylseq_sample_qc", {"design.csv": design_text(["c1"])}, {},
             "样本质控至少需要 2 个样本，样本表中只有 1 个"),
            ("one sample for the heat map", "methylseq_heatmap", {"design.csv": design_text(["t1"])}, {},
             "热图至少需要 2 个样本，样本表中只有 1 个"),
            ("a sample missing from the matrix", "methylseq_sample_qc",
             {"m.tsv": matrix_text(self.levels, COLUMNS[:-1])}, {}, "样本表中的样本 c2 不在甲基化矩阵 m.tsv中"),
            ("a level above 1", "methylseq_sample_qc", {"m.tsv": "".join(lines[:3]) + "chr9:1\t1.5\t0\t0\t0\t0\t0\n"},
             {}, "甲基化矩阵 m.tsv第 4 行的甲基化水平应在 0 到 1 之间"),
            ("a level that is no number", "methylseq_heatmap",
             {"m.tsv": "".join(lines[:2]) + "chr9:1\tNA\t0\t0\t0\t0\t0\n"}, {}, "甲基化矩阵 m.tsv第 3 行有不是数字的甲基化水平"),
            ("a short line", "methylseq_sample_qc", {"m.tsv": "".join(lines[:5]) + "chr9:1\t0.5\n"}, {},
             "甲基化矩阵 m.tsv第 6 行有 2 列，表头有 7 列"),
            ("a site twice", "methylseq_heatmap", {"m.tsv": "".join(lines[:3]) + lines[1]}, {},
             "甲基化矩阵 m.tsv第 4 行的位点 chr1:1000 重复"),
            ("no site", "methylseq_sample_qc", {"m.tsv": lines[0]}, {}, "甲基化矩阵 m.tsv中没有位点"),
            ("no site varies", "methylseq_sample_qc", {"m.tsv": constant}, {},
             "在样本间有差异的位点不足 2 个，无法计算主成分"),
            ("no site varies for the heat map", "methylseq_heatmap", {"m.tsv": constant}, {},
             "在样本间有差异的位点不足 2 个，无法聚类作图"),
            ("top_n below its minimum", "methylseq_heatmap", {}, {"top_n": 5}, "设置项 top_n 不应小于 10"),
            ("no matrix", "methylseq_sample_qc", {}, {"methylation": "none.tsv"}, "甲基化矩阵不存在：none.tsv"),
        ]
        for name, stage, files, changes, expected in cases:
            with self.subTest(name):
                self.fresh_folders()
                for path, text in dict({"m.tsv": matrix_text(self.levels), "design.csv": design_text()},
                                       **files).items():
                    write(self.input, path, text)
                config = {"methylation": "m.tsv", "samples": "design.csv"}
                config.update(changes)
                self.assertRefused(stage, config, expected)


if __name__ == "__main__":
    unittest.main()
