"""Spatial domains on the simulator's spots: the domains found match the
planted ones (three bands and a disc; adjusted Rand index at least 0.9),
each spot's domain is in the AnnData and in domains.tsv with its place;
where expression alone barely tells two halves of a tissue apart, the
spatial weight is what finds them; a run without principal components or
without the spatial graph is refused."""

import os
import unittest

import numpy as np

import cells_kit
from spatial_support import Simulated, hex_grid, table, write_adata


class DomainsTest(Simulated):
    def test_finds_the_planted_domains(self):
        graph = self.neighbours()
        folder = self.assertRuns("domains", {"adata": graph, "resolution": 0.5, "spatial_weight": 0.3})
        adata = cells_kit.read_adata(folder)
        truth = list(self.adata.obs["domain"])
        found = list(adata.obs["domain"])
        score = cells_kit.adjusted_rand(truth, found)
        self.assertGreaterEqual(score, 0.9, "adjusted Rand index %.3f" % score)
        self.assertEqual(list(adata.obs["domain"].cat.categories), [str(i) for i in range(len(set(found)))])
        rows = table(os.path.join(folder, "domains.tsv"))
        self.assertEqual([row["spot"] for row in rows], list(adata.obs_names))
        self.assertEqual([row["domain"] for row in rows], found)
        self.assertEqual([(float(row["x"]), float(row["y"])) for row in rows[:3]],
                         [tuple(place) for place in self.adata.obsm["spatial"][:3].tolist()])

    def test_spatial_weight_separates_what_expression_alone_does_not(self):
        coords = hex_grid(24, 24)
        halves = (coords[:, 0] > 12).astype(int)
        pcs = np.random.default_rng(3).normal(size=(len(coords), 5))
        pcs[:, 0] += 2.0 * halves
        path = write_adata(os.path.join(self.workspace, "halves.h5ad"), np.ones((len(coords), 2)), coords,
                           obsm_X_pca=pcs)
        graph = os.path.join(self.assertRuns("neighbors", {"adata": path}), "adata.h5ad")
        # Measured: 0.45 without the neighbours, 0.92 with w = 0.9.
        for weight, low, high in [(0.0, 0.0, 0.6), (0.9, 0.85, 1.0)]:
            with self.subTest(spatial_weight=weight):
                folder = self.assertRuns("domains", {"adata": graph, "resolution": 0.2, "spatial_weight": weight})
                score = cells_kit.adjusted_rand(halves, cells_kit.read_adata(folder).obs["domain"])
                self.assertTrue(low <= score <= high, "adjusted Rand index %.3f" % score)

    def test_refusals(self):
        graph = self.neighbours()
        cases = [("no spatial graph", self.INPUT, "请先运行“空间邻域图”步骤"),
                 ("no principal components", "no_pca.h5ad", "没有 X_pca")]
        plain = self.adata.copy()
        del plain.obsm["X_pca"]
        plain.write_h5ad(os.path.join(self.workspace, "no_pca.h5ad"))
        for name, adata, words in cases:
            with self.subTest(name):
                path = adata if adata == self.INPUT else os.path.join(self.workspace, adata)
                self.assertRefused("domains", {"adata": path}, words)
        self.assertTrue(os.path.isfile(graph))


if __name__ == "__main__":
    unittest.main()
