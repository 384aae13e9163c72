"""Pseudobulk, group differential expression and gene sets on it, in a
chain as the runner would run them: the pseudobulk counts are the sums of
the cells' raw counts, the planted differential genes come out in the
planted type only, and the planted gene set ranks first there."""

import os
import unittest

import numpy as np

import cells_kit
import groupwise_support

RECALL = 0.8
PRECISION = 0.8
MIN_CELLS = 10


class SingleCell(groupwise_support.Fixture):
    kind = "singlecell"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The three stages run once; each test reads what it needs.
        cls.results = os.path.join(cls.root, "chain")
        os.makedirs(cls.results)
        stages = [("bulk", {"adata": cls.handover, "sample_key": "sample", "groupby": "cell_type",
                            "min_cells": MIN_CELLS}),
                  ("group_de", {"counts": os.path.join(cls.results, "singlecell_bulk", "pseudobulk_counts.tsv"),
                                "samples": os.path.join(cls.results, "singlecell_bulk", "pseudobulk_samples.tsv"),
                                "condition_key": "condition", "control": "control", "treatment": "treated",
                                "lfc_cutoff": 0.0}),
                  ("gene_sets", {"differential": os.path.join(cls.results, "singlecell_group_de",
                                                              "differential.tsv"),
                                 "gene_sets": "gene_sets.gmt"})]
        for step, config in stages:
            code, said = cells_kit.run_stage("singlecell_" + step, cls.input, cls.results, config)
            if code != 0:
                raise AssertionError("%s failed: %s" % (step, said))

    def result(self, stage, name):
        return cells_kit.table(os.path.join(self.results, "singlecell_" + stage, name))

    def test_pseudobulk_counts_are_the_cells_sums(self):
        counts = cells_kit.table(os.path.join(self.results, "singlecell_bulk", "pseudobulk_counts.tsv"))
        samples = self.result("bulk", "pseudobulk_samples.tsv")
        obs = self.adata.obs
        raw = self.adata.layers["counts"]
        expected = {}
        for sample in sorted(set(obs["sample"])):
            for group in sorted(set(obs["cell_type"])):
                members = np.flatnonzero((obs["sample"] == sample).to_numpy() & (obs["cell_type"] == group).to_numpy())
                if len(members) >= MIN_CELLS:
                    expected["%s|%s" % (sample, group)] = (np.asarray(raw[members].sum(axis=0)).ravel(), len(members))
        self.assertEqual(sorted(row["sample"] for row in samples), sorted(expected))
        genes = list(self.adata.var_names)
        self.assertEqual([row["gene_id"] for row in counts], genes)
        for row in samples:
            sums, size = expected[row["sample"]]
            self.assertEqual(int(row["n_cells"]), size)
            self.assertEqual(row["condition"], obs["condition"][obs["sample"] == row["donor"]].iloc[0])
            self.assertEqual([int(line[row["sample"]]) for line in counts], [int(value) for value in sums])

    def test_the_planted_genes_come_out_in_the_planted_type_only(self):
        planted = set(self.truth["differential"]["genes"])
        planted_type = self.truth["differential"]["type"]
        rows = self.result("group_de", "differential.tsv")
        found = {row["gene"] for row in rows if row["group"] == planted_type and row["regulation"]}
        self.assertGreaterEqual(len(found & planted) / len(planted), RECALL)
        self.assertGreaterEqual(len(found & planted) / max(1, len(found)), PRECISION)
        self.assertTrue(all(row["regulation"] == "up" for row in rows
                            if row["group"] == planted_type and row["gene"] in found & planted))
        elsewhere = {row["gene"] for row in rows if row["group"] != planted_type and row["regulation"]}
        self.assertLessEqual(len(elsewhere & planted), 2)

    def test_the_planted_gene_set_ranks_first(self):
        rows = self.result("gene_sets", "gene_set_enrichment.tsv")
        planted_type = self.truth["differential"]["type"]
        mine = sorted((row for row in rows if row["group"] == planted_type), key=lambda row: float(row["pvalue"]))
        self.assertEqual(mine[0]["term_id"], self.truth["gene_set"]["name"])
        self.assertEqual(mine[0]["direction"], "up")
        self.assertLess(float(mine[0]["padj"]), 0.01)

    def test_refusals(self):
        bulk = os.path.join(self.results, "singlecell_bulk")
        de = {"counts": os.path.join(bulk, "pseudobulk_counts.tsv"),
              "samples": os.path.join(bulk, "pseudobulk_samples.tsv"), "condition_key": "condition",
              "control": "control", "treatment": "treated"}
        cases = [
            ("group_de", "a control not in the column", dict(de, control="placebo"), "placebo"),
            ("group_de", "a column not in the table", dict(de, condition_key="dose"), "dose"),
            ("group_de", "the same group twice", dict(de, treatment="control"), "相同"),
            ("bulk", "a sample column not in the data", {"adata": self.handover, "sample_key": "donor"}, "donor"),
            ("bulk", "too few cells everywhere", {"adata": self.handover, "min_cells": 100000}, "100000"),
            ("gene_sets", "no shared genes", {"differential": os.path.join(self.results, "singlecell_group_de",
                                                                          "differential.tsv"),
                                              "gene_sets": "other.gmt"}, "没有交集"),
        ]
        cells_kit.write(self.input, "other.gmt", "SET\tna\tNOPE1\tNOPE2\n")
        for step, name, config, expected in cases:
            with self.subTest(name):
                self.assertRefused(step, config, expected)


if __name__ == "__main__":
    unittest.main()
