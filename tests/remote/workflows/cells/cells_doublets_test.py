"""Doublet scores (Scrublet's method): the planted doublets (two cells of
different types summed) score higher than the singlets, measured by the
area under the ROC curve; the cells called doublets are removed only when
remove_doublets is set; the threshold helper finds the valley of a bimodal
distribution; a sample too small for the neighbour counts is refused."""

import os
import sys

import numpy as np

import cells_kit

sys.path.insert(0, os.path.join(cells_kit.stage_kit.BUNDLE_SOURCE, "zelqa_extensions"))
sys.path.insert(0, cells_kit.stage_kit.BUNDLE_SOURCE)

# 800 cells in four samples of about 190 after QC: Scrublet's neighbour
# counts (k of 7 per sample, 21 with the simulated doublets) order planted
# doublets over singlets with an AUC near 0.95 on this data; 0.9 leaves room.
LEAST_AUC = 0.9
# Of the called cells (at most the expected 6 % of each sample) three in four
# or so are planted doublets here.
LEAST_PRECISION = 0.6


class Doublets(cells_kit.Fixture):
    simulation = {"cells": 800, "genes": 500, "doublet_rate": 0.08}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.earlier = os.path.join(cls.root, "earlier")
        cells_kit.run_chain("singlecell", cls.input, cls.earlier, [("prepare", cells_kit.PREPARE), ("qc", {})])
        cls.adata_path = os.path.join(cls.earlier, "singlecell_qc", "adata.h5ad")

    def test_planted_doublets_score_higher_than_singlets(self):
        from sklearn.metrics import roc_auc_score
        folder = self.assertRuns("doublets", {"adata": self.adata_path, "remove_doublets": False})
        adata = cells_kit.read_adata(folder)
        planted = np.array(self.truth_of(adata.obs_names, "doublet"))
        self.assertGreater(planted.sum(), 30)
        scores = adata.obs["doublet_score"].to_numpy()
        self.assertGreaterEqual(roc_auc_score(planted, scores), LEAST_AUC)
        called = adata.obs["predicted_doublet"].to_numpy().astype(bool)
        # Up to the expected share is called (cells tied at the threshold
        # are not), mostly planted ones.
        self.assertTrue(0.01 * adata.n_obs <= called.sum() <= 0.06 * adata.n_obs, called.sum())
        self.assertGreaterEqual((called & planted).sum(), LEAST_PRECISION * called.sum())
        rows = cells_kit.table(os.path.join(folder, "doublet_scores.tsv"))
        self.assertEqual([row["cell"] for row in rows], list(adata.obs_names))
        np.testing.assert_allclose([float(row["doublet_score"]) for row in rows], scores, rtol=1e-5)

    def test_remove_doublets_removes_the_called_cells(self):
        folder = self.assertRuns("doublets", {"adata": self.adata_path, "remove_doublets": True})
        kept = cells_kit.read_adata(folder)
        rows = cells_kit.table(os.path.join(folder, "doublet_scores.tsv"))
        called = {row["cell"] for row in rows if row["predicted_doublet"] == "TRUE"}
        self.assertTrue(called)
        self.assertEqual(list(kept.obs_names), [row["cell"] for row in rows if row["cell"] not in called])
        self.assertFalse(kept.obs["predicted_doublet"].any())

    def test_a_sample_too_small_is_refused(self):
        import anndata
        adata = anndata.read_h5ad(self.adata_path)
        small = adata[:50].copy()
        small.obs["sample"] = ["a"] * 35 + ["b"] * 15
        path = os.path.join(self.workspace, "small.h5ad")
        small.write_h5ad(path)
        self.assertRefused("doublets", {"adata": path}, "样本 b 只有 15 个细胞，双细胞识别每个样本至少需要 30 个")


class Threshold(cells_kit.unittest.TestCase):
    # The valley between two modes, whatever their sizes; None for one mode,
    # even with a few scores far off it.
    def test_bimodal_threshold(self):
        import cells_doublets
        rng = np.random.default_rng(3)
        cases = [
            ("equal modes", np.concatenate([rng.normal(0.1, 0.03, 2000), rng.normal(0.7, 0.05, 2000)]), (0.25, 0.55)),
            ("a small high mode", np.concatenate([rng.normal(0.1, 0.03, 4000), rng.normal(0.7, 0.05, 400)]),
             (0.2, 0.6)),
            ("one mode", rng.normal(0.3, 0.05, 3000), None),
            ("one mode and a few outliers", np.concatenate([rng.normal(0.3, 0.05, 3000), np.full(5, 0.9)]), None),
        ]
        for name, scores, bounds in cases:
            with self.subTest(name):
                found = cells_doublets.bimodal_threshold(scores)
                if bounds is None:
                    self.assertIsNone(found)
                else:
                    self.assertTrue(bounds[0] < found < bounds[1], found)


if __name__ == "__main__":
    cells_kit.unittest.main()
