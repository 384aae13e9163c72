"""The spatial steps on what the stages before them make: the simulator's
spots read, filtered, normalised and reduced by the preparation, QC,
normalisation and PCA stages, then the spatial graph, the domains (the
planted ones found: adjusted Rand index at least 0.9 over the spots QC
kept) and the spatially variable genes (the planted patterned genes
called, ahead of every gene that is not a domain marker); and the default
steps up to marker genes, whose expression clusters alone recover the
planted domains, each domain's top genes the markers of the type that
fills it."""

import os
import unittest

import numpy as np

import cells_kit

# The expression clusters (no spatial graph) against the planted domains.
ARI_LEAST = 0.8
# Of a domain's 12 planted markers, at least this many are its cluster's 12 top genes.
MARKERS_IN_TOP = 10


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


    def test_expression_clusters_find_the_domains_and_their_markers(self):
        folders = self.chain([("prepare", cells_kit.PREPARE), ("qc", {}), ("normalize", {"n_top_genes": 100}),
                              ("pca", {}), ("embedding", {}), ("cluster", {"resolution": 0.3}), ("markers", {})])
        adata = cells_kit.read_adata(folders[-2])
        domains = np.array(self.truth_of(adata.obs_names, "domain"))
        self.assertGreaterEqual(cells_kit.adjusted_rand(domains, adata.obs["leiden"]), ARI_LEAST)
        rows = cells_kit.table(os.path.join(folders[-1], "markers.tsv"))
        labels = adata.obs["leiden"].astype(str).to_numpy()
        for domain, kind in self.truth["domains"].items():
            values, counts = np.unique(labels[domains == domain], return_counts=True)
            cluster = values[np.argmax(counts)]
            top = [row["gene"] for row in rows if row["group"] == cluster and int(row["rank"]) <= 12]
            self.assertGreaterEqual(len(set(top) & set(self.truth["markers"][kind])), MARKERS_IN_TOP, (domain, top))


if __name__ == "__main__":
    unittest.main()
