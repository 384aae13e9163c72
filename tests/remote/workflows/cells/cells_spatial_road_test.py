"""The spatial workflow's default road from preparation to marker genes on
the simulator's grid of spots (its steps take fewer settings than the
single-cell ones: the rest at the usual defaults): the expression clusters
recover the planted domains, and each domain's top genes are the markers of
the type that fills it."""

import os
import unittest

import numpy as np

import cells_kit

ARI_LEAST = 0.8
# Of a domain's 12 planted markers, at least this many are its cluster's 12 top genes.
MARKERS_IN_TOP = 10


class SpatialRoad(cells_kit.Fixture):
    kind = "spatial"
    simulation = cells_kit.SMALL_SPATIAL

    def test_domains_and_their_markers(self):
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
