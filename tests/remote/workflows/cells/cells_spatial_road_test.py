"""The spatial steps on what the stages before them make: the simulator's
spots read, filtered, normalised and reduced by the preparation, QC,
normalisation and PCA stages, then the spatial graph, the domains (the
planted ones found: adjusted Rand index at least 0.9 over the spots QC
kept) and the spatially variable genes (the planted patterned genes
called, ahead of every gene that is not a domain marker)."""

import os
import unittest

import cells_kit


class SpatialRoadTest(cells_kit.Fixture):
    kind = "spatial"
    simulation = cells_kit.SMALL_SPATIAL

    def test_domains_and_patterned_genes_from_the_stages_before(self):
        folders = self.chain([("prepare", {"matrix": "matrix/s1"}), ("qc", {}), ("normalize", {}),
                              ("pca", {"n_comps": 20}), ("neighbors", {}), ("domains", {}),
                              ("variable_genes", {"n_genes": 600, "n_perms": 0})])
        adata = cells_kit.read_adata(folders[5])
        truth = self.truth_of(adata.obs_names, "domain")
        score = cells_kit.adjusted_rand(truth, adata.obs["domain"])
        self.assertGreaterEqual(score, 0.9, "adjusted Rand index %.3f" % score)
        rows = cells_kit.table(os.path.join(folders[6], "spatially_variable_genes.tsv"))
        rank = {row["gene"]: i for i, row in enumerate(rows)}
        markers = {gene for genes in self.truth["markers"].values() for gene in genes}
        patterned = self.truth["patterned_genes"]
        tested_others = [rank[gene] for gene in rank if gene not in markers and gene not in patterned]
        for gene in patterned:
            self.assertIn(gene, rank)
            self.assertLess(rank[gene], min(tested_others), gene)
            self.assertLess(float(rows[rank[gene]]["pval_norm_fdr_bh"]), 0.01, gene)


if __name__ == "__main__":
    unittest.main()
