"""Quality control, both workflows: with the default thresholds the planted
low-quality cells (few counts, many of them mitochondrial) and spots are
removed and nearly all healthy ones kept; the metrics agree with counts read
from the simulator's files with scipy; each threshold removes exactly the
cells past it; settings that cannot hold are refused with one line."""

import os
import shutil

import numpy as np

import cells_kit

# Healthy cells the default thresholds may lose (their counts are drawn
# from a log-normal; none of the simulator's fall below 500 in practice).
HEALTHY_KEPT = 0.99


class SingleCellQc(cells_kit.Fixture):
    simulation = {"cells": 400, "genes": 400}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.prepared = os.path.join(cls.root, "prepared")
        cells_kit.run_chain("singlecell", cls.input, cls.prepared, [("prepare", cells_kit.PREPARE)])
        cls.adata_path = os.path.join(cls.prepared, "singlecell_prepare", "adata.h5ad")

    def test_defaults_remove_the_planted_low_quality_cells(self):
        folder = self.assertRuns("qc", {"adata": self.adata_path})
        adata = cells_kit.read_adata(folder)
        low = self.truth_of(adata.obs_names, "low_quality")
        self.assertFalse(any(low), "low-quality cells kept")
        healthy = [row["obs_name"] for row in self.truth["cells"] if not row["low_quality"]]
        self.assertGreaterEqual(adata.n_obs, HEALTHY_KEPT * len(healthy))
        self.assertTrue(set(adata.obs_names) <= set(healthy))
        for column in ("n_genes_by_counts", "total_counts", "pct_counts_mt"):
            self.assertIn(column, adata.obs.columns)
        self.assertEqual(int(adata.var["mt"].sum()), len(self.truth["mt_genes"]))
        # The counts stay raw; genes detected in fewer than 3 kept cells are gone.
        self.assertTrue(np.array_equal(adata.X.data, np.round(adata.X.data)))
        self.assertGreaterEqual(int(adata.var["n_cells_by_counts"].min()), 3)
        self.assertTrue(os.path.getsize(os.path.join(folder, "qc_violin.pdf")) > 0)
        self.assertTrue(os.path.getsize(os.path.join(folder, "qc_violin.png")) > 0)

    # Each threshold alone removes exactly the cells past it, by metrics
    # computed here from the simulator's files.
    def test_each_threshold_removes_the_cells_past_it(self):
        import scipy.sparse as sparse
        matrices, names = [], []
        for sample in self.truth["samples"]:
            matrix, _, genes, barcodes = cells_kit.read_10x(os.path.join(self.input, "matrix", sample["sample"]))
            matrices.append(matrix)
            names.extend("%s_%s" % (sample["sample"], code) for code in barcodes)
        matrix = sparse.vstack(matrices).tocsr()
        mt = np.array([gene.startswith("MT-") for gene in genes])
        detected = np.diff(matrix.indptr)
        totals = np.asarray(matrix.sum(axis=1)).ravel()
        percent = 100 * np.asarray(matrix[:, mt].sum(axis=1)).ravel() / totals
        none = {"min_genes": 0, "max_genes": 100000, "min_counts": 0, "min_cells": 0, "max_mito_percent": 100}
        cases = [
            ("min_genes", {"min_genes": 300}, detected >= 300),
            ("max_genes", {"max_genes": 450}, detected <= 450),
            ("min_counts", {"min_counts": 2000}, totals >= 2000),
            ("max_mito_percent", {"max_mito_percent": 5.0}, percent <= 5.0),
            ("mito_prefix", {"mito_prefix": "GENE0000", "max_mito_percent": 0.5}, None),
        ]
        for name, change, expected in cases:
            with self.subTest(name):
                self.fresh_workspace()
                folder = self.assertRuns("qc", dict(none, adata=self.adata_path, **change))
                rows = cells_kit.table(os.path.join(folder, "qc_metrics.tsv"))
                self.assertEqual([row["cell"] for row in rows], names)
                if expected is None:
                    prefixed = np.array([gene.startswith("GENE0000") for gene in genes])
                    share = 100 * np.asarray(matrix[:, prefixed].sum(axis=1)).ravel() / totals
                    expected = share <= 0.5
                    np.testing.assert_allclose([float(row["pct_counts_mt"]) for row in rows], share, atol=1e-3)
                else:
                    np.testing.assert_allclose([float(row["pct_counts_mt"]) for row in rows], percent, atol=1e-3)
                self.assertEqual([int(row["n_genes_by_counts"]) for row in rows], detected.tolist())
                self.assertEqual([row["passed"] == "TRUE" for row in rows], expected.tolist())
                self.assertTrue(all((row["failed"] == "") == (row["passed"] == "TRUE") for row in rows))
                kept = cells_kit.read_adata(folder)
                self.assertEqual(list(kept.obs_names), [n for n, keep in zip(names, expected) if keep])

    def test_refusals(self):
        cases = [
            ("max_genes below min_genes", {"min_genes": 500, "max_genes": 100}, "max_genes（100）小于 min_genes（500）"),
            ("nothing passes", {"min_counts": 10 ** 7}, "个细胞都未通过质控"),
            ("no gene in enough cells", {"min_cells": 10 ** 6}, "没有基因在至少 1000000 个细胞中检测到"),
            ("not an AnnData", {"adata": "samples.csv"}, "无法读取AnnData 文件 samples.csv"),
            ("no AnnData", {"adata": "nothing.h5ad"}, "不存在：nothing.h5ad"),
            ("an unresolved earlier result", {"adata": "@auto"}, "缺少必填设置：adata"),
        ]
        for name, change, expected in cases:
            with self.subTest(name):
                self.fresh_workspace()
                self.assertRefused("qc", dict({"adata": self.adata_path}, **change), expected)

    def fresh_workspace(self):
        shutil.rmtree(self.workspace)
        os.makedirs(self.workspace)


class SpatialQc(cells_kit.Fixture):
    kind = "spatial"
    simulation = {"grid": 16, "genes": 400, "low_quality_rate": 0.06}

    def test_defaults_remove_the_planted_low_quality_spots(self):
        folders = self.chain([("prepare", {"matrix": "matrix"}), ("qc", {})])
        adata = cells_kit.read_adata(folders[-1])
        planted = sum(1 for row in self.truth["cells"] if row["low_quality"])
        self.assertGreater(planted, 5)
        self.assertFalse(any(self.truth_of(adata.obs_names, "low_quality")))
        self.assertEqual(adata.n_obs, len(self.truth["cells"]) - planted)
        self.assertEqual(adata.obsm["spatial"].shape, (adata.n_obs, 2))
        # Spatial has no prefix setting: "MT-" is found all the same.
        self.assertEqual(int(adata.var["mt"].sum()), len(self.truth["mt_genes"]))


if __name__ == "__main__":
    import unittest
    unittest.main()
