"""Alpha diversity: Shannon (natural log), Simpson (1 − Σp²), richness and
Chao1 equal the values worked out by hand on a small table; the group test
gives the exact Mann–Whitney p of two fully separated groups and the
Kruskal–Wallis H of three; unknown metrics and unusable sheets are refused
by name."""

import math
import os
import unittest

import diversity_support as support


def entropy(*shares):
    return -sum(p * math.log(p) for p in shares)


class AlphaTest(support.Fixture):
    def test_values_by_hand(self):
        # Samples (columns) over five taxa, and each one's expected values.
        cases = {
            "even2": ([10, 10, 0, 0, 0], math.log(2), 0.5, 2, 2.0),
            "ramp": ([1, 2, 3, 4, 0], entropy(0.1, 0.2, 0.3, 0.4), 1 - (0.01 + 0.04 + 0.09 + 0.16), 4,
                     4 + 1 * 0 / (2 * (1 + 1))),
            "singles": ([1, 1, 1, 2, 5], entropy(0.1, 0.1, 0.1, 0.2, 0.5), 1 - (3 * 0.01 + 0.04 + 0.25), 5,
                        5 + 3 * 2 / (2 * (1 + 1))),
            "one": ([7, 0, 0, 0, 0], 0.0, 0.0, 1, 1.0),
        }
        samples = list(cases)
        rows = [[cases[sample][0][taxon] for sample in samples] for taxon in range(5)]
        config = self.table("hand", ["t%d" % i for i in range(5)], samples, rows, ["g"] * len(samples))
        folder = self.assertRuns("alpha", dict(config, metrics=["shannon", "simpson", "observed_otus", "chao1"]))
        got = {row["sample"]: row for row in support.read_tsv(os.path.join(folder, "alpha_diversity.tsv"))}
        for sample, (_, shannon, simpson, richness, chao1) in cases.items():
            with self.subTest(sample):
                self.assertAlmostEqual(float(got[sample]["shannon"]), shannon, places=5)
                self.assertAlmostEqual(float(got[sample]["simpson"]), simpson, places=5)
                self.assertEqual(int(got[sample]["observed_otus"]), richness)
                self.assertAlmostEqual(float(got[sample]["chao1"]), chao1, places=5)
        self.assertTrue(support.figure_ok(folder, "alpha_diversity"))
        # One group: nothing to compare.
        self.assertFalse(os.path.exists(os.path.join(folder, "alpha_tests.tsv")))

    def test_group_tests(self):
        # Sample i holds `richness[i]` taxa of 5 reads each: the groups'
        # richness does not overlap, so the ranks are fully separated.
        cases = [
            # groups, richness per sample, test, statistic, p
            (["A"] * 4 + ["B"] * 4, [2, 3, 4, 5, 6, 7, 8, 9], "Mann-Whitney U", 0.0, 2 / math.comb(8, 4)),
            (["A"] * 3 + ["B"] * 3 + ["C"] * 3, [2, 3, 4, 5, 6, 7, 8, 9, 10], "Kruskal-Wallis",
             12 / (9 * 10) * (6 ** 2 + 15 ** 2 + 24 ** 2) / 3 - 3 * 10, math.exp(-7.2 / 2)),
        ]
        for groups, richness, test, statistic, p in cases:
            with self.subTest(test):
                samples = ["s%d" % i for i in range(len(groups))]
                rows = [[5 if taxon < richness[s] else 0 for s in range(len(samples))] for taxon in range(10)]
                config = self.table("groups%d" % len(set(groups)), ["t%d" % i for i in range(10)], samples, rows,
                                    groups)
                folder = self.assertRuns("alpha", dict(config, metrics=["observed_otus"]))
                row, = support.read_tsv(os.path.join(folder, "alpha_tests.tsv"))
                self.assertEqual(row["test"], test)
                self.assertAlmostEqual(float(row["statistic"]), statistic, places=4)
                self.assertAlmostEqual(float(row["pvalue"]), p, places=5)

    def test_refusals(self):
        samples = ["s1", "s2", "s3"]
        counts = self.table("counts", ["a", "b"], samples, [[3, 4, 5], [1, 0, 2]], ["x", "x", "y"])
        relative = self.table("relative", ["a", "b"], samples, [[0.5, 0.25, 0.75], [0.5, 0.75, 0.25]],
                              ["x", "x", "y"])
        negative = self.table("negative", ["a", "b"], samples, [[3, -4, 5], [1, 0, 2]])
        sheets = {
            "no_group.csv": (["sample", "condition"], [["s1", "x"], ["s2", "x"], ["s3", "y"]]),
            "no_sample.csv": (["name", "group"], [["s1", "x"], ["s2", "x"], ["s3", "y"]]),
            "short.csv": (["sample", "group"], [["s1", "x"], ["s2", "x"]]),
        }
        for name, (header, rows) in sheets.items():
            support.write_sheet(os.path.join(self.input, name), header, rows)
        cases = [
            (dict(counts, metrics=["shannon", "faith_pd"]), "未知的多样性指数：faith_pd"),
            (dict(counts, metrics=[]), "metrics"),
            (dict(relative, metrics=["chao1"]), "Chao1"),
            (dict(counts, metadata="no_group.csv"), "缺少分组列 group"),
            (dict(counts, metadata="no_sample.csv"), "缺少 sample 列"),
            (dict(counts, metadata="short.csv"), "没有丰度表的样本：s3"),
            (dict(negative, metadata="short.csv"), "s2"),
        ]
        for config, words in cases:
            with self.subTest(words):
                self.assertRefused("alpha", config, words)


if __name__ == "__main__":
    unittest.main()
