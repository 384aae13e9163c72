"""Moran's I of the spatially variable genes stage: on a 3 × 3 lattice it is
the textbook formula with row-standardised rook weights; on genes without
any pattern its mean and variance over many genes are the expectation and
the normal-approximation variance it reports, and few of them are called;
the permutation test repeats itself exactly."""

import os
import unittest

import numpy as np

from spatial_support import Fixture, square_grid, table, write_adata


def textbook_moran(coords, values):
    """I = n / S0 · Σᵢⱼ wᵢⱼ (xᵢ - x̄)(xⱼ - x̄) / Σᵢ (xᵢ - x̄)², w the rook
    neighbours (one step apart) of each spot, each row summing to 1."""
    n = len(values)
    weights = np.zeros((n, n))
    for i in range(n):
        for j in range(n):
            if i != j and abs(coords[i, 0] - coords[j, 0]) + abs(coords[i, 1] - coords[j, 1]) == 1:
                weights[i, j] = 1.0
    weights /= weights.sum(axis=1, keepdims=True)
    z = values - values.mean()
    return n / weights.sum() * sum(weights[i, j] * z[i] * z[j] for i in range(n) for j in range(n)) / np.sum(z * z)


class MoranTest(Fixture):
    def graph(self, coords, values, n_perms, genes=None):
        write_adata(os.path.join(self.input, "a.h5ad"), values, coords, genes=genes)
        self.stage_ok("spatial_neighbors", {"adata": "a.h5ad", "coord_type": "grid", "n_neighs": 4})
        folder = self.stage_ok("spatial_variable_genes", {
            "adata": os.path.join(self.workspace, "spatial_neighbors", "adata.h5ad"),
            "n_genes": values.shape[1], "n_perms": n_perms})
        return {row["gene"]: row for row in table(os.path.join(folder, "spatially_variable_genes.tsv"))}

    def test_three_by_three_matches_the_formula(self):
        coords = square_grid(3, 3)
        values = np.array([[5, 0, 1], [4, 1, 0], [3, 0, 2], [4, 2, 2], [3, 0, 1], [2, 3, 0], [3, 0, 0],
                           [2, 1, 2], [1, 0, 1]], dtype=float)
        rows = self.graph(coords, values, 0, genes=["gradient", "checker", "other"])
        self.assertEqual(set(rows), {"gradient", "checker", "other"})
        for j, gene in enumerate(["gradient", "checker", "other"]):
            self.assertAlmostEqual(float(rows[gene]["I"]), textbook_moran(coords, values[:, j]), places=5)
        self.assertAlmostEqual(float(rows["gradient"]["expected_I"]), -1 / 8, places=6)
        self.assertGreater(float(rows["gradient"]["I"]), 0.3)
        self.assertEqual(rows["gradient"]["pval_sim"], "NA")

    def test_genes_without_pattern_follow_the_null(self):
        coords = square_grid(16, 16)
        values = np.random.default_rng(7).normal(size=(256, 1000))
        rows = self.graph(coords, values, 19)
        scores = np.array([float(row["I"]) for row in rows.values()])
        expected = float(next(iter(rows.values()))["expected_I"])
        variance = float(next(iter(rows.values()))["var_norm"])
        # 1000 draws: the mean within 4 standard errors, the variance within
        # 12 % (the sampling error of a variance of 1000 draws is 4.5 %).
        self.assertLess(abs(scores.mean() - expected), 4 * np.sqrt(variance / 1000))
        self.assertLess(abs(scores.var() / variance - 1), 0.12)
        called = sum(float(row["pval_norm_fdr_bh"]) < 0.05 for row in rows.values())
        self.assertLessEqual(called, 5)
        norm = np.array([float(row["pval_norm"]) for row in rows.values()])
        # Calibrated: about 5 % of genes of no pattern below 0.05 (binomial sd 0.7 %).
        self.assertLess(abs(np.mean(norm < 0.05) - 0.05), 0.025)
        sim = np.array([float(row["pval_sim"]) for row in rows.values()])
        self.assertLess(abs(np.mean(sim <= 0.05) - 0.05), 0.025)
        first = open(os.path.join(self.workspace, "spatial_variable_genes", "spatially_variable_genes.tsv")).read()
        self.stage_ok("spatial_variable_genes", {
            "adata": os.path.join(self.workspace, "spatial_neighbors", "adata.h5ad"), "n_genes": 1000, "n_perms": 19})
        again = open(os.path.join(self.workspace, "spatial_variable_genes", "spatially_variable_genes.tsv")).read()
        self.assertEqual(first, again)


if __name__ == "__main__":
    unittest.main()
