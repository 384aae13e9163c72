"""Trajectory: the diffusion pseudotime from the start of the planted
continuum follows the planted pseudotime; PAGA joins the neighbouring
stretches of the continuum; an unknown root group and a missing neighbour
graph are refused."""

import os
import unittest

import cells_kit
import groupwise_support

SPEARMAN = 0.75
STRETCHES = 3


class SingleCell(groupwise_support.Fixture):
    kind = "singlecell"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The continuum's cells in three stretches of the planted pseudotime,
        # as a fine clustering would cut it; the other cells by their type.
        by_name = {row["obs_name"]: row for row in cls.truth["cells"]}
        stages = []
        for name in cls.adata.obs_names:
            row = by_name[name]
            if row["type"] == cls.truth["trajectory"]["type"]:
                stages.append("path%d" % min(STRETCHES, int(row["pseudotime"] * STRETCHES) + 1))
            else:
                stages.append(row["type"])
        cls.adata.obs["stage"] = stages
        cls.staged = groupwise_support.write_handover(cls.input, cls.adata, "staged.h5ad")

    def test_pseudotime_follows_the_planted_one(self):
        from scipy.stats import spearmanr
        folder = self.assertRuns("trajectory", {"adata": self.staged, "groupby": "stage", "root_group": "path1"})
        rows = cells_kit.table(os.path.join(folder, "pseudotime.tsv"))
        by_name = {row["obs_name"]: row for row in self.truth["cells"]}
        path = [row for row in rows if row["group"].startswith("path")]
        self.assertNotIn("NA", [row["pseudotime"] for row in path])
        found = [float(row["pseudotime"]) for row in path]
        planted = [by_name[row["cell"]]["pseudotime"] for row in path]
        self.assertGreaterEqual(spearmanr(found, planted)[0], SPEARMAN)
        self.assertEqual(min(float(row["pseudotime"]) for row in rows if row["pseudotime"] != "NA"), 0.0)
        # PAGA: each stretch is joined to the next more than to any other type.
        paga = {row["group"]: row for row in cells_kit.table(os.path.join(folder, "paga_connectivities.tsv"))}
        others = [group for group in paga if not group.startswith("path")]
        for first, second in (("path1", "path2"), ("path2", "path3")):
            self.assertGreater(float(paga[first][second]), max(float(paga[first][other]) for other in others))
        for name in ("paga.pdf", "paga.png"):
            self.assertGreater(os.path.getsize(os.path.join(folder, name)), 1000)

    def test_refusals(self):
        bare = self.adata.copy()
        del bare.obsp["connectivities"]
        path = groupwise_support.write_handover(self.input, bare, "no_graph.h5ad")
        cases = [("an unknown root group", {"adata": self.staged, "groupby": "stage", "root_group": "path9"},
                  "path9"),
                 ("no neighbour graph", {"adata": path, "groupby": "stage"}, "connectivities")]
        for name, config, expected in cases:
            with self.subTest(name):
                self.assertRefused("trajectory", config, expected)


if __name__ == "__main__":
    unittest.main()
