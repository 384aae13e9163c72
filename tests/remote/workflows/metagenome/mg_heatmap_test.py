"""Abundance heat map: the top taxa by mean relative abundance, each the
z-score over the samples of log10(relative abundance + half the smallest
value above 0); the clustering puts each planted group's samples together;
a table of one sample is refused."""

import os
import unittest

import diversity_support as support

import numpy as np


class HeatmapTest(support.Fixture):
    def test_values_and_order(self):
        taxa, samples, groups, counts = support.planted_counts(seed=5, taxa=25, per_group=5, absent=4)
        config = self.table("planted", taxa, samples, counts.tolist(), groups)
        folder = self.assertRuns("heatmap", dict(config, top_n=10))
        relative = counts / counts.sum(axis=0)
        pseudocount = relative[relative > 0].min() / 2
        top = [taxa[i] for i in np.argsort(-relative.mean(axis=1))[:10]]
        names, columns, values = support.read_matrix(os.path.join(folder, "heatmap.tsv"))
        self.assertEqual(sorted(names), sorted(top))
        self.assertEqual(sorted(columns), sorted(samples))
        for name in names:
            logged = np.log10(relative[taxa.index(name)] + pseudocount)
            z = (logged - logged.mean()) / logged.std(ddof=1)
            np.testing.assert_allclose([values[name][sample] for sample in columns],
                                       [z[samples.index(sample)] for sample in columns], atol=1e-4)
        order = [groups[samples.index(sample)] for sample in columns]
        self.assertEqual(len(set(order[:5])), 1, order)
        self.assertEqual(len(set(order[5:])), 1, order)
        self.assertTrue(support.figure_ok(folder, "heatmap"))

    def test_one_sample_is_refused(self):
        config = self.table("single", ["a", "b"], ["s1"], [[3], [4]], ["x"])
        self.assertRefused("heatmap", config, "至少需要 2 个样本")


if __name__ == "__main__":
    unittest.main()
