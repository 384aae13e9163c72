"""The single-cell road on real cells: the 80 blood cells of pbmc_small (a
subsample of a public PBMC experiment that Debian's SeuratObject ships),
exported as a 10x folder and taken through our stages from preparation to
marker genes, against Seurat run by hand on the same counts with the same
settings. Seurat is a test dependency (scripts/install-deps): without it
this test fails rather than skips."""

import os
import shutil
import subprocess
import tempfile
import unittest

import numpy as np

import cells_kit

# pbmc_small is already filtered (17 to 131 genes and 50 to 1,300 counts a
# cell, no mitochondrial genes, every gene in 3 cells or more): thresholds
# that keep all 80 cells and 230 genes, so both sides see the same matrix.
QC = {"min_genes": 1, "max_genes": 100000, "min_counts": 1, "min_cells": 0, "max_mito_percent": 100.0}
TARGET_SUM = 10000
N_TOP_GENES = 100
N_PCS = 10
N_NEIGHBORS = 20
# Our Leiden resolution giving as many clusters as pbmc_small's own
# RNA_snn_res.1 (three); Seurat's is searched for the same count.
RESOLUTION = 1.0

# Bounds from what was measured (see the report of this change), with margin.
NORMALISED_TOLERANCE = 1e-5   # float32 against R's doubles
HVG_OVERLAP_LEAST = 0.95      # shared share of the two top-100 sets
ARI_LEAST = 0.8               # against Seurat's hand run and against its stored clusters
MARKERS_TOP = 10
MARKER_OVERLAP_LEAST = 7      # of a matched cluster's 10 top genes
# The p-values of markers.tsv have 6 significant digits.
Z_TOLERANCE = 1e-5

REFERENCE = r"""
suppressPackageStartupMessages({library(Seurat); library(SeuratObject); library(Matrix)})
args <- commandArgs(trailingOnly = TRUE)
out <- args[1]; target <- as.numeric(args[2]); n_top <- as.integer(args[3])
n_pcs <- as.integer(args[4]); k <- as.integer(args[5])
data("pbmc_small", package = "SeuratObject", envir = environment())
counts <- GetAssayData(pbmc_small, slot = "counts")
folder <- file.path(out, "matrix")
dir.create(folder, recursive = TRUE)
writeMM(counts, file.path(folder, "matrix.mtx"))
write.table(data.frame(rownames(counts), rownames(counts), "Gene Expression"),
            file.path(folder, "features.tsv"), sep = "\t", quote = FALSE, row.names = FALSE, col.names = FALSE)
writeLines(colnames(counts), file.path(folder, "barcodes.tsv"))
stored <- as.character(pbmc_small$RNA_snn_res.1)

cells <- CreateSeuratObject(counts)
cells <- NormalizeData(cells, normalization.method = "LogNormalize", scale.factor = target, verbose = FALSE)
normalised <- as.matrix(GetAssayData(cells, slot = "data"))
write.table(format(normalised, digits = 17), file.path(out, "normalised.tsv"), sep = "\t", quote = FALSE)
cells <- FindVariableFeatures(cells, selection.method = "mean.var.plot", mean.cutoff = c(-Inf, Inf),
                              dispersion.cutoff = c(-Inf, Inf), verbose = FALSE)
info <- HVFInfo(cells, selection.method = "mvp")
top <- head(rownames(info)[order(-info$mvp.dispersion.scaled)], n_top)
VariableFeatures(cells) <- top
writeLines(top, file.path(out, "hvg.txt"))
cells <- ScaleData(cells, features = top, verbose = FALSE)
cells <- RunPCA(cells, features = top, npcs = 20, verbose = FALSE, seed.use = 42)
cells <- FindNeighbors(cells, dims = 1:n_pcs, k.param = k, verbose = FALSE)
chosen <- NA
for (resolution in seq(0.1, 3, by = 0.1)) {
  cells <- FindClusters(cells, resolution = resolution, random.seed = 0, verbose = FALSE)
  if (nlevels(Idents(cells)) == length(unique(stored))) { chosen <- resolution; break }
}
if (is.na(chosen)) stop("no resolution gives the stored number of clusters")
write.table(data.frame(cell = colnames(cells), seurat = as.character(Idents(cells)), stored = stored),
            file.path(out, "clusters.tsv"), sep = "\t", quote = FALSE, row.names = FALSE)
markers <- FindAllMarkers(cells, test.use = "wilcox", logfc.threshold = 0, min.pct = 0, only.pos = FALSE,
                          return.thresh = 1, verbose = FALSE)
write.table(data.frame(group = markers$cluster, gene = markers$gene, pvalue = format(markers$p_val, digits = 17),
                       logfc = markers$avg_log2FC),
            file.path(out, "markers.tsv"), sep = "\t", quote = FALSE, row.names = FALSE)
writeLines(format(chosen), file.path(out, "resolution.txt"))
"""


def best_match(ours, theirs):
    """Each of our clusters' Seurat cluster: the one most of its cells are in."""
    ours, theirs = np.asarray(ours), np.asarray(theirs)
    result = {}
    for label in np.unique(ours):
        values, counts = np.unique(theirs[ours == label], return_counts=True)
        result[label] = values[np.argmax(counts)]
    return result


class RealPbmc(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="cells-pbmc-")
        cls.input = os.path.join(cls.root, "input")
        cls.seurat = os.path.join(cls.root, "seurat")
        os.makedirs(cls.input)
        script = cells_kit.write(cls.root, "reference.R", REFERENCE)
        env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
        done = subprocess.run(["Rscript", "--vanilla", script, cls.seurat, str(TARGET_SUM), str(N_TOP_GENES),
                               str(N_PCS), str(N_NEIGHBORS)], capture_output=True, text=True, env=env, timeout=600)
        if done.returncode != 0:
            raise AssertionError("Seurat's reference run failed: %s" % done.stderr)
        shutil.copytree(os.path.join(cls.seurat, "matrix"), os.path.join(cls.input, "matrix"))
        cls.road = os.path.join(cls.root, "road")
        cls.folders = dict(zip(
            ("prepare", "qc", "normalize", "pca", "embedding", "cluster", "markers"),
            cells_kit.run_chain("singlecell", cls.input, cls.road, [
                ("prepare", {"matrix": "matrix"}), ("qc", QC),
                ("normalize", {"target_sum": TARGET_SUM, "n_top_genes": N_TOP_GENES, "hvg_flavor": "seurat"}),
                ("pca", {"n_comps": 20}), ("embedding", {"n_neighbors": N_NEIGHBORS, "n_pcs": N_PCS}),
                ("cluster", {"resolution": RESOLUTION}),
                ("markers", {"groupby": "leiden", "method": "wilcoxon", "n_genes": 1000})])))
        cls.adata = cells_kit.read_adata(cls.folders["cluster"])
        cls.clusters = {row["cell"]: row for row in cells_kit.table(os.path.join(cls.seurat, "clusters.tsv"))}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def test_qc_keeps_every_cell_and_gene(self):
        self.assertEqual(self.adata.shape, (80, 230))

    def test_normalised_values_equal_seurats(self):
        import pandas
        expected = pandas.read_csv(os.path.join(self.seurat, "normalised.tsv"), sep="\t", index_col=0)
        adata = cells_kit.read_adata(self.folders["normalize"])
        ours = np.asarray(adata.X.todense())
        theirs = expected.loc[list(adata.var_names), list(adata.obs_names)].to_numpy().T
        self.assertLess(np.abs(ours - theirs).max(), NORMALISED_TOLERANCE)
        self.assertEqual(np.abs(adata.layers["counts"] - cells_kit.read_adata(self.folders["prepare"]).X).max(), 0)

    def test_highly_variable_genes_overlap(self):
        adata = cells_kit.read_adata(self.folders["normalize"])
        ours = set(adata.var_names[adata.var["highly_variable"].to_numpy()])
        with open(os.path.join(self.seurat, "hvg.txt"), encoding="utf-8") as handle:
            theirs = set(handle.read().split())
        self.assertEqual(len(ours), N_TOP_GENES)
        self.assertGreaterEqual(len(ours & theirs) / N_TOP_GENES, HVG_OVERLAP_LEAST, sorted(ours ^ theirs))

    def test_clusters_agree_with_seurats(self):
        ours = self.adata.obs["leiden"].astype(str).to_numpy()
        for column in ("seurat", "stored"):
            with self.subTest(reference=column):
                theirs = [self.clusters[name][column] for name in self.adata.obs_names]
                self.assertEqual(len(set(ours)), len(set(theirs)))
                self.assertGreaterEqual(cells_kit.adjusted_rand(ours, theirs), ARI_LEAST)

    def seurat_markers(self):
        by_group = {}
        for row in cells_kit.table(os.path.join(self.seurat, "markers.tsv")):
            by_group.setdefault(row["group"], {})[row["gene"]] = row
        return by_group

    def our_markers(self):
        by_group = {}
        for row in cells_kit.table(os.path.join(self.folders["markers"], "markers.tsv")):
            by_group.setdefault(row["group"], []).append(row)
        return by_group

    def matched(self):
        ours = self.adata.obs["leiden"].astype(str).to_numpy()
        theirs = [self.clusters[name]["seurat"] for name in self.adata.obs_names]
        return best_match(ours, theirs)

    def test_marker_genes_overlap_per_matched_cluster(self):
        seurat, ours = self.seurat_markers(), self.our_markers()
        for group, other in self.matched().items():
            with self.subTest(group=group, seurat=other):
                # Seurat's up-regulated genes by p-value (then fold change); ours by score.
                up = [row for row in seurat[other].values() if float(row["logfc"]) > 0]
                up.sort(key=lambda row: (float(row["pvalue"]), -float(row["logfc"])))
                theirs = {row["gene"] for row in up[:MARKERS_TOP]}
                top = {row["gene"] for row in ours[group][:MARKERS_TOP]}
                self.assertGreaterEqual(len(top & theirs), MARKER_OVERLAP_LEAST, (sorted(top), sorted(theirs)))

    def test_wilcoxon_pvalues_match_seurats_but_its_continuity_correction(self):
        """Seurat's Wilcoxon test (limma's rankSumTestWithCorrelation) has
        the same tie correction as ours and a continuity correction of 0.5
        on the rank sum that ours leaves out: as normal deviates, |z| of
        ours is Seurat's plus 0.5 / sigma, sigma the tie-corrected standard
        deviation of the rank sum."""
        from scipy.stats import norm, rankdata
        adata = cells_kit.read_adata(self.folders["normalize"])
        values = np.asarray(adata.X.todense(), dtype=np.float64)
        labels = self.adata.obs["leiden"].astype(str).to_numpy()
        seurat, ours = self.seurat_markers(), self.our_markers()
        n = values.shape[0]
        checked = 0
        for group, other in self.matched().items():
            inside = labels == group
            n_in, n_out = inside.sum(), n - inside.sum()
            for row in ours[group]:
                gene = row["gene"]
                theirs = float(seurat[other][gene]["pvalue"])
                ranks = rankdata(values[:, list(adata.var_names).index(gene)])
                ties = np.unique(ranks, return_counts=True)[1].astype(np.float64)
                sigma = np.sqrt(n_in * n_out / 12.0 * ((n + 1) - (ties ** 3 - ties).sum() / (n * (n - 1))))
                ours_z = norm.isf(float(row["pvalue"]) / 2)
                theirs_z = norm.isf(min(theirs, 1.0) / 2)
                # Past p 1e-300 the deviates lose their precision; near 1 Seurat's p is clipped at 1.
                if sigma == 0 or not (1e-300 < theirs < 1) or ours_z < 0.5 / sigma:
                    continue
                with self.subTest(group=group, gene=gene):
                    self.assertAlmostEqual(ours_z - theirs_z, 0.5 / sigma, delta=Z_TOLERANCE * max(1.0, ours_z))
                checked += 1
        self.assertGreater(checked, 0)


if __name__ == "__main__":
    unittest.main()
