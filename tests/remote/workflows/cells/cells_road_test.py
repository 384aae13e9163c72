"""The default road from normalisation to marker genes on the simulator's
singlets (after Harmony on its two batches): the clusters recover the
planted types, each type's top marker genes are its planted markers, the
test statistics agree with SciPy's on one gene, and the UMAP keeps the types
apart."""

import os
import unittest

import numpy as np

import cells_kit
import road_kit

# 100 highly variable genes of the experiment's 600: the planted markers
# (60) and the most variable of the rest.
NORMALIZE = {"adata": road_kit.START, "n_top_genes": 100}
RESOLUTION = 0.5
ARI_LEAST = 0.9
# Of a type's 12 planted markers, at least this many are its cluster's 12 top genes.
MARKERS_IN_TOP = 11


class Road(cells_kit.Fixture):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        road_kit.write_start(cls.input, cls.truth)
        # Its first three steps are the Harmony test's: one of the two
        # computes them for both.
        folders = cells_kit.shared_chain("singlecell", cls.input, [
            ("normalize", NORMALIZE), ("pca", {}), ("harmony", {"batch_key": "batch"}),
            ("embedding", {"use_rep": "X_pca_harmony"}), ("cluster", {"resolution": RESOLUTION})],
            road_kit.made_by(cls.kind, cls.simulation))
        # Each step's result folder by its stage.
        cls.folders = {os.path.basename(folder): folder for folder in folders}
        cls.clustered = folders[-1]
        cls.adata = cells_kit.read_adata(cls.clustered)

    def markers(self, config):
        settings = dict({"adata": os.path.join(self.clustered, "adata.h5ad")}, **config)
        folder = self.assertRuns("markers", settings)
        rows = cells_kit.table(os.path.join(folder, "markers.tsv"))
        by_group = {}
        for row in rows:
            by_group.setdefault(row["group"], []).append(row)
        return by_group

    def cluster_of(self, labels):
        """Each planted type's cluster: the one most of its cells are in."""
        types = self.adata.obs["truth_type"].to_numpy()
        labels = np.asarray(labels)
        result = {}
        for kind in self.truth["types"]:
            values, counts = np.unique(labels[types == kind], return_counts=True)
            result[kind] = values[np.argmax(counts)]
        return result

    def test_clusters_recover_the_planted_types(self):
        for method in ("leiden", "louvain"):
            with self.subTest(method=method):
                if method == "leiden":
                    adata = self.adata
                else:
                    folder = self.assertRuns("cluster", {"adata": os.path.join(self.folders["singlecell_embedding"],
                                                                               "adata.h5ad"),
                                                         "method": "louvain", "resolution": RESOLUTION})
                    adata = cells_kit.read_adata(folder)
                labels = adata.obs[method]
                self.assertGreaterEqual(cells_kit.adjusted_rand(adata.obs["truth_type"], labels), ARI_LEAST)
                sizes = labels.value_counts(sort=False).reindex(labels.cat.categories).to_numpy()
                self.assertTrue(np.all(np.diff(sizes) <= 0), "clusters are named by decreasing size")

    def test_planted_markers_lead_their_cluster(self):
        planted = self.truth["markers"]
        for method in ("wilcoxon", "t-test", "logreg"):
            with self.subTest(method=method):
                by_group = self.markers({"method": method, "n_genes": 12})
                for kind, cluster in self.cluster_of(self.adata.obs["leiden"]).items():
                    top = [row["gene"] for row in by_group[cluster]]
                    self.assertEqual(len(top), 12)
                    self.assertGreaterEqual(len(set(top) & set(planted[kind])), MARKERS_IN_TOP, (kind, top))

    def test_statistics_agree_with_scipy(self):
        from scipy.stats import mannwhitneyu, ttest_ind
        adata = cells_kit.read_adata(self.folders["singlecell_normalize"])
        clusters = self.adata.obs["leiden"].astype(str).to_numpy()
        gene = self.truth["markers"]["beta"][0]
        group = self.cluster_of(clusters)["beta"]
        values = np.asarray(adata[:, gene].X.todense()).ravel()
        inside, outside = values[clusters == group], values[clusters != group]
        # Ties: every zero of the gene, and equal counts of equal libraries.
        self.assertGreater((values == 0).sum(), 1)
        expected = {"wilcoxon": mannwhitneyu(inside, outside, use_continuity=False, method="asymptotic").pvalue,
                    "t-test": ttest_ind(inside, outside, equal_var=False).pvalue}
        for method, pvalue in expected.items():
            with self.subTest(method=method):
                rows = {row["gene"]: row for row in self.markers({"method": method, "n_genes": 600})[group]}
                self.assertAlmostEqual(float(rows[gene]["pvalue"]) / pvalue, 1.0, places=4)
                fold = np.log2(np.expm1(inside.mean()) / np.expm1(outside.mean()))
                self.assertAlmostEqual(float(rows[gene]["logfoldchange"]), fold, places=3)
                self.assertAlmostEqual(float(rows[gene]["pct_in"]), (inside > 0).mean(), places=3)

    def test_umap_keeps_the_types_apart(self):
        from sklearn.metrics import silhouette_score
        rows = cells_kit.table(os.path.join(self.folders["singlecell_embedding"], "umap.tsv"))
        self.assertEqual([row["cell"] for row in rows], list(self.adata.obs_names))
        points = np.array([[float(row["umap1"]), float(row["umap2"])] for row in rows])
        self.assertGreater(silhouette_score(points, self.adata.obs["truth_type"]), 0.5)
        graph = self.adata.obsp["connectivities"]
        self.assertEqual(abs(graph - graph.T).max(), 0)

    def test_refusals(self):
        normalised = os.path.join(self.folders["singlecell_normalize"], "adata.h5ad")
        clustered = os.path.join(self.clustered, "adata.h5ad")
        cases = [
            ("cluster", {"adata": normalised}, "obsp[\"connectivities\"]"),
            ("embedding", {"adata": normalised}, "obsm[\"X_pca\"]"),
            ("embedding", {"adata": os.path.join(self.folders["singlecell_pca"], "adata.h5ad"),
                           "use_rep": "X_pca_harmony"}, "X_pca_harmony"),
            ("markers", {"adata": clustered, "groupby": "cell_type"}, "cell_type"),
            ("markers", {"adata": road_kit.START, "groupby": "truth_type"}, "log1p"),
            ("pca", {"adata": road_kit.START}, "log1p"),
        ]
        for step, config, expected in cases:
            with self.subTest(step=step, expected=expected):
                self.assertRefused(step, config, expected)


if __name__ == "__main__":
    unittest.main()
