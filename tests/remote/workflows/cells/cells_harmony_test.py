"""Harmony on the simulator's two batches (every gene of the second scaled
by a planted factor): before it a cell's neighbours are nearly all of its
own batch, after it they come from the other batch about as often as a
random draw among cells of the same type would give, and the types stay
apart. A missing batch column or a single batch is refused."""

import os
import unittest

import numpy as np

import cells_kit
import road_kit

# Few enough highly variable genes that the planted markers count beside the
# batch shift: with 300 or more of the 600 genes the shift alone fills the
# first components and Harmony at its usual settings (theta 2) leaves the
# batches apart.
NORMALIZE = {"adata": road_kit.START, "n_top_genes": 100}
PCS = 30
# other_batch_share: 1 is a neighbourhood as mixed as chance allows.
MIXED_LEAST = 0.8
APART_MOST = 0.2
ARI_LEAST = 0.9


class Harmony(cells_kit.Fixture):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        road_kit.write_start(cls.input, cls.truth)
        # The road test runs these steps first on the same input: one of the
        # two computes them for both.
        folders = cells_kit.shared_chain("singlecell", cls.input, [
            ("normalize", NORMALIZE), ("pca", {}), ("harmony", {"batch_key": "batch"})],
            road_kit.made_by(cls.kind, cls.simulation))
        # Each step's result folder by its stage.
        cls.folders = {os.path.basename(folder): folder for folder in folders}
        cls.adata = cells_kit.read_adata(folders[-1])

    def test_batches_mix_and_types_stay_apart(self):
        from sklearn.cluster import KMeans
        obs = self.adata.obs
        share = {rep: road_kit.other_batch_share(self.adata.obsm[rep][:, :PCS], obs["batch"], obs["truth_type"])
                 for rep in ("X_pca", "X_pca_harmony")}
        self.assertLess(share["X_pca"], APART_MOST, share)
        self.assertGreater(share["X_pca_harmony"], MIXED_LEAST, share)
        groups = KMeans(len(self.truth["types"]), n_init=5, random_state=0).fit_predict(
            self.adata.obsm["X_pca_harmony"][:, :PCS])
        self.assertGreaterEqual(cells_kit.adjusted_rand(obs["truth_type"], groups), ARI_LEAST)
        self.assertTrue(np.array_equal(self.adata.obsm["X_pca_harmony"].shape, self.adata.obsm["X_pca"].shape))

    def test_refusals(self):
        one_batch = self.adata[self.adata.obs["batch"] == "b1"].copy()
        one_batch.write_h5ad(os.path.join(self.input, "one_batch.h5ad"))
        pca = os.path.join(self.folders["singlecell_pca"], "adata.h5ad")
        cases = [
            ({"adata": pca, "batch_key": "lane"}, "lane"),
            ({"adata": "one_batch.h5ad", "batch_key": "batch"}, "只有一个批次"),
            ({"adata": os.path.join(self.folders["singlecell_normalize"], "adata.h5ad"), "batch_key": "batch"},
             "X_pca"),
        ]
        for config, expected in cases:
            with self.subTest(expected=expected):
                self.assertRefused("harmony", config, expected)


if __name__ == "__main__":
    unittest.main()
