"""Per-spot gene-set scores of the spatial workflow: with each method the
planted set of spatially patterned genes scores along the pattern (x), a
background set does not."""

import os
import unittest

import cells_kit
import groupwise_support

PATTERN = 0.7
BACKGROUND = 0.3


class Spatial(groupwise_support.Fixture):
    kind = "spatial"
    simulation = cells_kit.SMALL_SPATIAL

    def test_the_planted_set_follows_its_pattern(self):
        from scipy.stats import spearmanr
        by_name = {row["obs_name"]: row for row in self.truth["cells"]}
        planted = self.truth["gene_set"]["name"]
        for method in ("ulm", "mlm", "aucell"):
            with self.subTest(method=method):
                folder = self.assertRuns("gene_sets", {"adata": self.handover, "gene_sets": "gene_sets.gmt",
                                                       "method": method})
                rows = cells_kit.table(os.path.join(folder, "gene_set_scores.tsv"))
                self.assertEqual([row["spot"] for row in rows], list(self.adata.obs_names))
                x = [by_name[row["spot"]]["x"] for row in rows]
                self.assertGreaterEqual(spearmanr([float(row[planted]) for row in rows], x)[0], PATTERN)
                self.assertLess(abs(spearmanr([float(row["BACKGROUND_01"]) for row in rows], x)[0]), BACKGROUND)

    def test_a_two_column_table_is_read_as_the_gmt(self):
        planted = self.truth["gene_set"]
        cells_kit.write(self.input, "sets.csv", "gene,term\n" + "".join("%s,%s\n" % (gene, planted["name"])
                                                                      for gene in planted["genes"]))
        tables = []
        for name in ("gene_sets.gmt", "sets.csv"):
            folder = self.assertRuns("gene_sets", {"adata": self.handover, "gene_sets": name, "method": "ulm"})
            tables.append([row[planted["name"]] for row in
                           cells_kit.table(os.path.join(folder, "gene_set_scores.tsv"))])
        self.assertEqual(tables[0], tables[1])

    def test_a_set_of_no_known_genes_is_refused(self):
        cells_kit.write(self.input, "unknown.gmt", "SET\tna\tNOPE1\tNOPE2\tNOPE3\n")
        self.assertRefused("gene_sets", {"adata": self.handover, "gene_sets": "unknown.gmt"}, "没有一个基因集")


if __name__ == "__main__":
    unittest.main()
