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

# pbmc_small is already filtered (26 to 96 genes and 41 to 872 counts a
# cell, no mitochondrial genes, every gene in 3 cells or more): thresholds
# that keep all 80 cells and 230 genes, so both sides see the same matrix.
QC = {"min_genes": 1, "max_genes": 100000, "min_counts": 1, "min_cells": 0, "max_mito_percent": 100.0}
TARGET_SUM = 10000
N_TOP_GENES = 100
N_PCS = 10
N_NEIGHBORS = 10
# Our Leiden resolution (five clusters: T cells, NK and cytotoxic T cells,
# B cells, monocytes and a small group); Seurat's is searched for the same count.
RESOLUTION = 0.5

# Bounds from what was measured, with margin.
NORMALISED_TOLERANCE = 1e-5   # float32 against R's doubles; measured 5.0e-7
HVG_OVERLAP_LEAST = 0.95      # shared share of the two top-100 sets; measured 1.0
# Adjusted Rand index against Seurat's hand run (measured 0.80: the two
# split the NK and cytotoxic T cells differently), and against the clusters
# stored in pbmc_small (measured 0.41; those came from an older Seurat on 20
# variable genes, and Seurat 4.3 by hand gives 0.18 to 0.54 against them).
ARI_LEAST = {"seurat": 0.7, "stored": 0.3}
# Top genes shared with Seurat: of a matched cluster's 20 (measured 12 to 20),
# and on Seurat's own clusters of their 10 (measured 9 or 10).
MARKER_OVERLAP_LEAST = {"matched": (20, 10), "same cells": (10, 8)}
# The p-values of markers.tsv have 6 significant digits.
Z_TOLERANCE = 1e-5

EXPORT = r"""
suppressPackageStartupMessages({library(SeuratObject); library(Matrix)})
out <- commandArgs(trailingOnly = TRUE)[1]
data("pbmc_small", package = "SeuratObject", envir = environment())
counts <- GetAssayData(pbmc_small, slot = "counts")
dir.create(out, recursive = TRUE)
writeMM(counts, file.path(out, "matrix.mtx"))
write.table(data.frame(rownames(counts), rownames(counts), "Gene Expression"),
            file.path(out, "features.tsv"), sep = "\t", quote = FALSE, row.names = FALSE, col.names = FALSE)
writeLines(colnames(counts), file.path(out, "barcodes.tsv"))
write.table(data.frame(cell = colnames(counts), stored = as.character(pbmc_small$RNA_snn_res.1)),
            file.path(out, "..", "stored.tsv"), sep = "\t", quote = FALSE, row.names = FALSE)
"""

# Seurat by hand on the exported counts; FindClusters at the first
# resolution giving as many clusters as ours.
REFERENCE = r"""
suppressPackageStartupMessages({library(Seurat); library(Matrix)})
args <- commandArgs(trailingOnly = TRUE)
out <- args[1]; target <- as.numeric(args[2]); n_top <- as.integer(args[3])
n_pcs <- as.integer(args[4]); k <- as.integer(args[5]); n_clusters <- as.integer(args[6])
counts <- ReadMtx(file.path(out, "matrix", "matrix.mtx"), file.path(out, "matrix", "barcodes.tsv"),
                  file.path(out, "matrix", "features.tsv"))
cells <- CreateSeuratObject(counts)
cells <- NormalizeData(cells, normalization.method = "LogNormalize", scale.factor = target, verbose = FALSE)
normalised <- as.matrix(GetAssayData(cells, slot = "data"))
write.table(format(normalised, digits = 17), file.path(out, "normalised.tsv"), sep = "\t", quote = FALSE)
cells <- FindVariableFeatures(cells, selection.method = "mean.var.plot", mean.cutoff = c(-Inf, Inf),
                              dispersion.cutoff = c(-Inf, Inf), verbose = FALSE)
info <- HVFInfo(cells, selection.method = "mvp")
top <- head(rownames(info)[order(-info$dispersion.scaled)], n_top)
VariableFeatures(cells) <- top
writeLines(top, file.path(out, "hvg.txt"))
cells <- ScaleData(cells, features = top, verbose = FALSE)
cells <- RunPCA(cells, features = top, npcs = n_pcs, verbose = FALSE, approx = FALSE)
cells <- FindNeighbors(cells, dims = 1:n_pcs, k.param = k, verbose = FALSE)
chosen <- NA
for (resolution in seq(0.1, 3, by = 0.1)) {
  cells <- FindClusters(cells, resolution = resolution, random.seed = 0, verbose = FALSE)
  if (nlevels(Idents(cells)) == n_clusters) { chosen <- resolution; break }
}
if (is.na(chosen)) stop("no resolution gives ", n_clusters, " clusters")
write.table(data.frame(cell = colnames(cells), seurat = as.character(Idents(cells))),
            file.path(out, "clusters.tsv"), sep = "\t", quote = FALSE, row.names = FALSE)
markers <- FindAllMarkers(cells, test.use = "wilcox", logfc.threshold = 0, min.pct = 0, only.pos = FALSE,
                          return.thresh = 1, verbose = FALSE)
write.table(data.frame(group = markers$cluster, gene = markers$gene, pvalue = format(markers$p_val, digits = 17),
                       logfc = markers$avg_log2FC),
            file.path(out, "markers.tsv"), sep = "\t", quote = FALSE, row.names = FALSE)
writeLines(format(chosen), file.path(out, "resolution.txt"))
"""


def rscript(root, name, text, *args):
    script = cells_kit.write(root, name, text)
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    done = subprocess.run(["Rscript", "--vanilla", script] + [str(value) for value in args],
                          capture_output=True, text=True, env=env, timeout=600)
    if done.returncode != 0:
        raise AssertionError("%s failed: %s" % (name, done.stderr))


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
        rscript(cls.root, "export.R", EXPORT, os.path.join(cls.input, "matrix"))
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
        shutil.copytree(os.path.join(cls.input, "matrix"), os.path.join(cls.seurat, "matrix"))
        rscript(cls.root, "reference.R", REFERENCE, cls.seurat, TARGET_SUM, N_TOP_GENES, N_PCS, N_NEIGHBORS,
                len(cls.adata.obs["leiden"].cat.categories))
        cls.clusters = {row["cell"]: row for row in cells_kit.table(os.path.join(cls.seurat, "clusters.tsv"))}
        for row in cells_kit.table(os.path.join(cls.input, "stored.tsv")):
            cls.clusters[row["cell"]]["stored"] = row["stored"]
        # Our Wilcoxon test on Seurat's clusters, for p-values of the same cells.
        normalised = cells_kit.read_adata(cls.folders["normalize"])
        normalised.obs["seurat"] = [cls.clusters[name]["seurat"] for name in normalised.obs_names]
        normalised.write_h5ad(os.path.join(cls.input, "seurat_groups.h5ad"))
        cls.on_seurat_groups = cells_kit.run_chain("singlecell", cls.input, os.path.join(cls.root, "again"), [
            ("markers", {"adata": "seurat_groups.h5ad", "groupby": "seurat", "method": "wilcoxon",
                         "n_genes": 1000})])[-1]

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
                self.assertGreaterEqual(cells_kit.adjusted_rand(ours, theirs), ARI_LEAST[column])

    def seurat_markers(self):
        by_group = {}
        for row in cells_kit.table(os.path.join(self.seurat, "markers.tsv")):
            by_group.setdefault(row["group"], {})[row["gene"]] = row
        return by_group

    def our_markers(self, folder=None):
        by_group = {}
        for row in cells_kit.table(os.path.join(folder or self.folders["markers"], "markers.tsv")):
            by_group.setdefault(row["group"], []).append(row)
        return by_group

    def matched(self):
        ours = self.adata.obs["leiden"].astype(str).to_numpy()
        theirs = [self.clusters[name]["seurat"] for name in self.adata.obs_names]
        return best_match(ours, theirs)

    def test_marker_genes_overlap_per_matched_cluster(self):
        seurat = self.seurat_markers()
        cases = [("matched", ours, self.our_markers()[ours], seurat[theirs]) for ours, theirs in self.matched().items()]
        cases += [("same cells", group, rows, seurat[group])
                  for group, rows in self.our_markers(self.on_seurat_groups).items()]
        for kind, group, rows, reference in cases:
            top, least = MARKER_OVERLAP_LEAST[kind]
            with self.subTest(kind=kind, group=group):
                # Seurat's up-regulated genes by p-value (then fold change); ours by score.
                up = sorted((row for row in reference.values() if float(row["logfc"]) > 0),
                            key=lambda row: (float(row["pvalue"]), -float(row["logfc"])))
                theirs = {row["gene"] for row in up[:top]}
                mine = {row["gene"] for row in rows[:top]}
                self.assertGreaterEqual(len(mine & theirs), least, (sorted(mine), sorted(theirs)))

    def test_wilcoxon_pvalues_match_seurats_but_its_continuity_correction(self):
        """Both tests on Seurat's clusters. Seurat's Wilcoxon test (limma's
        rankSumTestWithCorrelation) ranks ties by their average, as ours,
        and has the same tie-corrected variance, but takes 0.5 off the rank
        sum's distance from its mean (a continuity correction) that ours
        leaves out: as normal deviates, |z| of ours is Seurat's plus
        0.5 / sigma, sigma the tie-corrected deviation of the rank sum."""
        from scipy.stats import norm, rankdata
        adata = cells_kit.read_adata(self.folders["normalize"])
        values = np.asarray(adata.X.todense(), dtype=np.float64)
        labels = np.array([self.clusters[name]["seurat"] for name in adata.obs_names])
        genes = list(adata.var_names)
        seurat = self.seurat_markers()
        n = values.shape[0]
        for group, rows in self.our_markers(self.on_seurat_groups).items():
            n_in = (labels == group).sum()
            n_out = n - n_in
            for row in rows:
                gene = row["gene"]
                theirs = seurat[group].get(gene)
                ties = np.unique(rankdata(values[:, genes.index(gene)]), return_counts=True)[1].astype(np.float64)
                sigma = np.sqrt(n_in * n_out / 12.0 * ((n + 1) - (ties ** 3 - ties).sum() / (n * (n - 1))))
                # Seurat leaves out genes no cell of either side expresses;
                # its p-value is clipped at 1 (where the correction
                # reaches past the mean), and below 1e-300 the deviates
                # lose their precision.
                if theirs is None or not 1e-300 < float(theirs["pvalue"]) < 1:
                    continue
                ours_z = norm.isf(float(row["pvalue"]) / 2)
                theirs_z = norm.isf(float(theirs["pvalue"]) / 2)
                with self.subTest(group=group, gene=gene):
                    self.assertAlmostEqual(ours_z - theirs_z, 0.5 / sigma, delta=Z_TOLERANCE * max(1.0, ours_z))


if __name__ == "__main__":
    unittest.main()
