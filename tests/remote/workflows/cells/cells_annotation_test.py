"""Cell type annotation from the user's marker table, in both workflows: the
planted types come out of the planted markers, per cell and by majority
vote within clusters; bad settings and tables are refused with one line."""

import os
import unittest

import cells_kit
import groupwise_support

# Share of cells (spots) given their planted type, at least.
PER_CELL_ACCURACY = 0.9
VOTED_ACCURACY = 0.97


def accuracy(found, planted):
    return sum(1 for a, b in zip(found, planted) if a == b) / len(planted)


class SingleCell(groupwise_support.Fixture):
    kind = "singlecell"

    def annotate(self, majority_voting):
        folder = self.assertRuns("annotation", {"adata": self.handover, "marker_file": "markers.csv",
                                                "majority_voting": majority_voting})
        adata = cells_kit.read_adata(folder)
        rows = cells_kit.table(os.path.join(folder, "cell_types.tsv"))
        return adata, rows

    def test_planted_types_per_cell_and_by_vote(self):
        for voting, bound in ((False, PER_CELL_ACCURACY), (True, VOTED_ACCURACY)):
            with self.subTest(majority_voting=voting):
                adata, rows = self.annotate(voting)
                planted = self.planted_types(adata.obs_names)
                self.assertGreaterEqual(accuracy(list(adata.obs["cell_type"].astype(str)), planted), bound)
                # The table says the same, cell by cell.
                self.assertEqual([row["cell"] for row in rows], list(adata.obs_names))
                self.assertEqual([row["cell_type"] for row in rows], list(adata.obs["cell_type"].astype(str)))
                if voting:
                    # One type per cluster.
                    for cluster in set(row["leiden"] for row in rows):
                        self.assertEqual(len({row["cell_type"] for row in rows if row["leiden"] == cluster}), 1)

    def test_a_type_without_its_markers_is_never_given(self):
        # Without the markers of one type its cells cannot be called that
        # type: they stay unassigned or go elsewhere, never to a made-up name.
        markers = cells_kit.table(os.path.join(self.input, "markers.csv"), delimiter=",")
        dropped = "delta"
        text = "cell_type,gene\n" + "".join("%s,%s\n" % (row["cell_type"], row["gene"]) for row in markers
                                            if row["cell_type"] != dropped)
        cells_kit.write(self.input, "markers_without.csv", text)
        folder = self.assertRuns("annotation", {"adata": self.handover, "marker_file": "markers_without.csv",
                                                "majority_voting": False})
        adata = cells_kit.read_adata(folder)
        found = set(adata.obs["cell_type"].astype(str))
        self.assertNotIn(dropped, found)
        planted = self.planted_types(adata.obs_names)
        others = [(a, b) for a, b in zip(adata.obs["cell_type"].astype(str), planted) if b != dropped]
        self.assertGreaterEqual(accuracy([a for a, _ in others], [b for _, b in others]), PER_CELL_ACCURACY)

    def test_refusals(self):
        cells_kit.write(self.input, "unknown_genes.csv", "cell_type,gene\nT,NOPE1\nU,NOPE2\n")
        cells_kit.write(self.input, "one_column.csv", "cell_type\nT\n")
        unclustered = self.adata.copy()
        del unclustered.obs["leiden"]
        groupwise_support.write_handover(self.input, unclustered, "unclustered.h5ad")
        cases = [
            ("a CellTypist model", {"adata": self.handover, "marker_file": "markers.csv", "model": "Immune.pkl"},
             "设置项 model 不属于步骤"),
            ("no marker table", {"adata": self.handover}, "marker_file"),
            ("markers not in the data", {"adata": self.handover, "marker_file": "unknown_genes.csv"},
             "没有一个基因在数据中"),
            ("a table of one column", {"adata": self.handover, "marker_file": "one_column.csv"}, "第 1 行"),
            ("voting without clusters", {"adata": os.path.join(self.input, "unclustered.h5ad"),
                                         "marker_file": "markers.csv", "majority_voting": True}, "leiden"),
        ]
        for name, config, expected in cases:
            with self.subTest(name):
                self.assertRefused("annotation", config, expected)


class Spatial(groupwise_support.Fixture):
    kind = "spatial"
    simulation = cells_kit.SMALL_SPATIAL

    def test_planted_domain_types_per_spot(self):
        folder = self.assertRuns("annotation", {"adata": self.handover, "marker_file": "markers.csv"})
        adata = cells_kit.read_adata(folder)
        planted = self.planted_types(adata.obs_names)
        self.assertGreaterEqual(accuracy(list(adata.obs["cell_type"].astype(str)), planted), PER_CELL_ACCURACY)

    def test_a_reference_is_not_a_setting(self):
        self.assertRefused("annotation", {"adata": self.handover, "marker_file": "markers.csv",
                                          "reference": "ref.h5ad"}, "设置项 reference 不属于步骤")


if __name__ == "__main__":
    unittest.main()
