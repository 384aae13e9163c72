"""Cell composition: the counts and fractions per sample are those of the
data, and the planted change of composition between the conditions stands
out, with replicates (quasi-binomial GLM) and without (chi-square)."""

import collections
import os
import unittest

import cells_kit
import groupwise_support


class SingleCell(groupwise_support.Fixture):
    kind = "singlecell"

    def compose(self, adata_path):
        folder = self.assertRuns("composition", {"adata": adata_path, "groupby": "cell_type",
                                                 "condition_key": "condition"})
        return folder, cells_kit.table(os.path.join(folder, "composition.tsv"))

    def test_counts_and_fractions_are_the_datas(self):
        folder, rows = self.compose(self.handover)
        counted = collections.Counter(zip(self.adata.obs["sample"].astype(str),
                                          self.adata.obs["cell_type"].astype(str)))
        per_sample = collections.Counter(self.adata.obs["sample"].astype(str))
        condition = dict(zip(self.adata.obs["sample"].astype(str), self.adata.obs["condition"].astype(str)))
        self.assertEqual(len(rows), len(per_sample) * len(set(self.adata.obs["cell_type"])))
        for row in rows:
            key = (row["sample"], row["group"])
            self.assertEqual(int(row["n_cells"]), counted[key], key)
            self.assertAlmostEqual(float(row["fraction"]), counted[key] / per_sample[row["sample"]], places=5)
            self.assertEqual(row["condition"], condition[row["sample"]])
        for name in ("composition.pdf", "composition.png"):
            self.assertGreater(os.path.getsize(os.path.join(folder, name)), 1000)

    def test_the_planted_change_stands_out(self):
        planted = self.truth["composition"]["type"]
        two = self.adata[self.adata.obs["sample"].isin(["s1", "s2"])].copy()
        groupwise_support.write_handover(self.input, two, "two_samples.h5ad")
        cases = [("two samples per condition", self.handover, "quasi-binomial"),
                 ("one sample per condition", os.path.join(self.input, "two_samples.h5ad"), "chi-square")]
        for name, path, method in cases:
            with self.subTest(name):
                folder, _ = self.compose(path)
                tests = cells_kit.table(os.path.join(folder, "composition_test.tsv"))
                self.assertTrue(all(row["method"].startswith(method) for row in tests), tests)
                strongest = max(tests, key=lambda row: float(row["statistic"]))
                self.assertEqual(strongest["group"], planted)
                self.assertEqual(min(tests, key=lambda row: float(row["pvalue"]))["group"], planted)

    def test_a_missing_column_is_refused(self):
        self.assertRefused("composition", {"adata": self.handover, "groupby": "cell_type",
                                           "condition_key": "treatment"}, "condition_key")


class Spatial(groupwise_support.Fixture):
    kind = "spatial"
    simulation = cells_kit.SMALL_SPATIAL

    def test_one_condition_is_counted_not_tested(self):
        folder = self.assertRuns("composition", {"adata": self.handover, "groupby": "domain",
                                                 "condition_key": "condition"})
        rows = cells_kit.table(os.path.join(folder, "composition.tsv"))
        counted = collections.Counter(self.adata.obs["domain"].astype(str))
        self.assertEqual({row["group"]: int(row["n_cells"]) for row in rows}, dict(counted))
        self.assertFalse(os.path.exists(os.path.join(folder, "composition_test.tsv")))


if __name__ == "__main__":
    unittest.main()
