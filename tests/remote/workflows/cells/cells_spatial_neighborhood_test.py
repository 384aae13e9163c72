"""Neighbourhood enrichment on the simulator's spots: groups that share a
domain, interleaved column by column, are neighbours more often than by
chance (z > 2); groups in the separated top and bottom bands never touch
(z < -2); groups in adjacent bands lie in between; the heat map is drawn;
a column the data does not hold is refused by the setting's name."""

import os
import unittest

from spatial_support import Simulated, table


class NeighborhoodTest(Simulated):
    def test_interleaved_groups_attract_and_separated_ones_avoid(self):
        import anndata
        adata = anndata.read_h5ad(self.neighbours())
        parity = ["odd" if column % 2 else "even" for column in adata.obs["array_col"]]
        adata.obs["group"] = ["%s:%s" % pair for pair in zip(adata.obs["domain"], parity)]
        path = os.path.join(self.workspace, "grouped.h5ad")
        adata.write_h5ad(path)
        folder = self.assertRuns("neighborhood", {"adata": path, "cluster_key": "group", "n_perms": 200})
        rows = table(os.path.join(folder, "neighborhood_enrichment.tsv"))
        z = {(row["group_a"], row["group_b"]): float(row["zscore"]) for row in rows}
        observed = {(row["group_a"], row["group_b"]): int(row["observed"]) for row in rows}
        self.assertEqual(len(z), 8 * 8)
        for domain in ("band_top", "band_middle", "band_bottom", "disc"):
            self.assertGreater(z[(domain + ":even", domain + ":odd")], 2, domain)
        separated = z[("band_top:even", "band_bottom:even")]
        self.assertEqual(observed[("band_top:even", "band_bottom:even")], 0)
        self.assertLess(separated, -2)
        self.assertGreater(z[("band_top:even", "band_middle:even")], separated)
        for name in ("neighborhood_enrichment.pdf", "neighborhood_enrichment.png"):
            self.assertTrue(os.path.isfile(os.path.join(folder, name)), name)
        with open(os.path.join(folder, "neighborhood_enrichment.pdf"), "rb") as handle:
            self.assertEqual(handle.read(5), b"%PDF-")

    def test_refuses_a_missing_column_and_a_run_without_the_graph(self):
        graph = self.neighbours()
        self.assertRefused("neighborhood", {"adata": graph, "cluster_key": "leiden"}, "cluster_key 指定的列 leiden")
        self.assertRefused("neighborhood", {"adata": self.INPUT, "cluster_key": "domain"}, "空间邻域图")


if __name__ == "__main__":
    unittest.main()
