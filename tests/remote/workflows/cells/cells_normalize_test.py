"""Normalisation and highly variable genes on the simulator's singlets: one
cell's value against its counts by hand, the raw counts kept, each method
choosing the planted markers among its highly variable genes, and an input
that is not counts refused."""

import os
import unittest

import numpy as np

import cells_kit
import road_kit

N_TOP = 100
# Of the 60 planted markers, at least this many are among the 100 genes.
MARKERS_LEAST = 57


class Normalize(cells_kit.Fixture):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.start = road_kit.write_start(cls.input, cls.truth)

    def normalise(self, config):
        folder = self.assertRuns("normalize", dict({"adata": road_kit.START, "n_top_genes": N_TOP}, **config))
        return folder, cells_kit.read_adata(folder)

    def test_one_value_by_hand(self):
        _, adata = self.normalise({"target_sum": 5000})
        counts = self.start.X
        cell, gene = 7, self.start.var_names.get_loc(self.truth["markers"]["alpha"][0])
        row = counts[cell].toarray().ravel()
        self.assertGreater(row[gene], 0)
        expected = np.log1p(row[gene] * 5000.0 / row.sum())
        self.assertAlmostEqual(float(adata.X[cell, gene]), expected, places=5)
        self.assertEqual(abs(adata.layers["counts"] - counts).max(), 0)
        self.assertIn("log1p", adata.uns)

    def test_methods_find_the_planted_markers(self):
        planted = {gene for genes in self.truth["markers"].values() for gene in genes}
        score = {"seurat": "dispersions_norm", "cell_ranger": "dispersions_norm", "seurat_v3": "variances_norm"}
        for flavor, column in score.items():
            with self.subTest(flavor=flavor):
                folder, adata = self.normalise({"hvg_flavor": flavor})
                chosen = set(adata.var_names[adata.var["highly_variable"].to_numpy()])
                self.assertEqual(len(chosen), N_TOP)
                self.assertGreaterEqual(len(chosen & planted), MARKERS_LEAST)
                rows = cells_kit.table(os.path.join(folder, "highly_variable_genes.tsv"))
                self.assertEqual(len(rows), adata.n_vars)
                self.assertEqual({row["gene"] for row in rows[:N_TOP]}, chosen)
                scores = [float(row[column]) for row in rows[:N_TOP]]
                self.assertEqual(scores, sorted(scores, reverse=True))

    def test_not_counts_refused(self):
        negative = self.start.copy()
        negative.X = negative.X.copy()
        negative.X.data[0] = -1.0
        negative.write_h5ad(os.path.join(self.input, "negative.h5ad"))
        empty = self.start.copy()
        empty.X = empty.X * 0
        empty.write_h5ad(os.path.join(self.input, "zeros.h5ad"))
        for name, expected in (("negative.h5ad", "负值"), ("zeros.h5ad", "全为 0")):
            with self.subTest(name=name):
                self.assertRefused("normalize", {"adata": name}, expected)


if __name__ == "__main__":
    unittest.main()
