"""Ligand-receptor scoring from the user's pair table: the planted pair
from the planted sender to the planted receiver ranks first, with and
without spatial neighbours; a spatial run without a neighbour graph and
tables naming no gene of the data are refused."""

import os
import unittest

import cells_kit
import groupwise_support

PERMUTATIONS = 200


class Planted:
    def top(self, config):
        folder = self.assertRuns("communication", dict({"adata": self.handover, "groupby": "cell_type",
                                                        "pairs_file": "lr_pairs.csv",
                                                        "n_perms": PERMUTATIONS}, **config))
        return cells_kit.table(os.path.join(folder, "interactions.tsv"))

    def assertPlantedFirst(self, rows):
        pair = self.truth["lr_pair"]
        first = rows[0]
        self.assertEqual((first["sender"], first["receiver"], first["ligand"], first["receptor"]),
                         (pair["source"], pair["target"], pair["ligand"], pair["receptor"]))
        self.assertLessEqual(float(first["pvalue"]), 2.0 / (PERMUTATIONS + 1))


class SingleCell(Planted, groupwise_support.Fixture):
    kind = "singlecell"

    def test_the_planted_pair_ranks_first(self):
        rows = self.top({})
        self.assertPlantedFirst(rows)
        # Every sender and receiver of every pair found in the data is scored.
        groups = len(set(self.adata.obs["cell_type"]))
        pairs = {(row["ligand"], row["receptor"]) for row in rows}
        self.assertEqual(len(rows), len(pairs) * groups * groups)

    def test_a_complex_counts_as_its_least_expressed_subunit(self):
        # The planted receptor in a complex with a gene the receiver hardly
        # expresses: the complex no longer carries the planted signal.
        pair = self.truth["lr_pair"]
        quiet = self.truth["markers"]["delta"][0]
        cells_kit.write(self.input, "complex.csv", "ligand,receptor\n%s,%s_%s\n" % (pair["ligand"], pair["receptor"],
                                                                                   quiet))
        rows = self.top({"pairs_file": "complex.csv"})
        scored = {(row["sender"], row["receiver"]): row for row in rows}
        planted = scored[(pair["source"], pair["target"])]
        self.assertEqual(planted["receptor"], "%s_%s" % (pair["receptor"], quiet))
        alone = self.top({})[0]
        self.assertLess(float(planted["receptor_mean"]), float(alone["receptor_mean"]) / 2)

    def test_refusals(self):
        cells_kit.write(self.input, "unknown.csv", "ligand,receptor\nNOPE1,NOPE2\n")
        cases = [("no pair in the data", {"pairs_file": "unknown.csv"}, "没有一对的基因都在数据中"),
                 ("a group column not in the data", {"groupby": "celltype"}, "celltype"),
                 ("a resource name", {"resource": "consensus"}, "设置项 resource 不属于步骤")]
        for name, config, expected in cases:
            with self.subTest(name):
                self.assertRefused("communication", dict({"adata": self.handover, "groupby": "cell_type",
                                                          "pairs_file": "lr_pairs.csv", "n_perms": 10}, **config),
                                   expected)


class Spatial(Planted, groupwise_support.Fixture):
    kind = "spatial"
    simulation = cells_kit.SMALL_SPATIAL

    def test_the_planted_pair_ranks_first_among_neighbours(self):
        for use_spatial in (True, False):
            with self.subTest(use_spatial=use_spatial):
                self.assertPlantedFirst(self.top({"use_spatial": use_spatial}))

    def test_neighbours_without_a_graph_are_refused(self):
        bare = self.adata.copy()
        del bare.obsp["spatial_connectivities"]
        path = groupwise_support.write_handover(self.input, bare, "no_graph.h5ad")
        self.assertRefused("communication", {"adata": path, "groupby": "cell_type", "pairs_file": "lr_pairs.csv",
                                             "use_spatial": True}, "spatial_connectivities")


if __name__ == "__main__":
    unittest.main()
