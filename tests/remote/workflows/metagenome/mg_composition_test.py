"""Community composition: the top taxa are those of highest mean relative
abundance, "Other" holds the rest so that every sample sums to 1, and each
group's column is the mean of its samples; with top_n past the table's
taxa every taxon shows and no "Other"."""

import os
import unittest

import diversity_support as support

import numpy as np


class CompositionTest(support.Fixture):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.taxa, cls.samples, cls.groups, cls.counts = support.planted_counts(seed=3, taxa=12, per_group=4)
        cls.relative = cls.counts / cls.counts.sum(axis=0)

    def test_top_taxa_other_and_group_means(self):
        config = self.table("planted", self.taxa, self.samples, self.counts.tolist(), self.groups)
        means = self.relative.mean(axis=1)
        cases = [(5, [self.taxa[i] for i in np.argsort(-means)[:5]] + ["Other"]),
                 (40, [self.taxa[i] for i in np.argsort(-means)])]
        for top_n, rows in cases:
            with self.subTest(top_n=top_n):
                folder = self.assertRuns("composition", dict(config, top_n=top_n))
                names, columns, values = support.read_matrix(os.path.join(folder, "composition.tsv"))
                self.assertEqual(names, rows)
                self.assertEqual(columns, self.samples)
                for s, sample in enumerate(self.samples):
                    self.assertAlmostEqual(sum(values[name][sample] for name in names), 1.0, places=4)
                    for name in names[:5]:
                        self.assertAlmostEqual(values[name][sample], self.relative[self.taxa.index(name), s],
                                               places=5)
                _, levels, by_group = support.read_matrix(os.path.join(folder, "composition_by_group.tsv"))
                self.assertEqual(levels, ["A", "B"])
                for name in names:
                    for level in levels:
                        members = [sample for sample, group in zip(self.samples, self.groups) if group == level]
                        self.assertAlmostEqual(by_group[name][level],
                                               np.mean([values[name][sample] for sample in members]), places=4)
                self.assertTrue(support.figure_ok(folder, "composition"))


if __name__ == "__main__":
    unittest.main()
