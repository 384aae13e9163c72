"""What the spatial stage tests share: lattices of spots, a small AnnData
written into the input folder, a fixture that runs stages on it through
the stage runner and reads what they leave, and the simulator's spatial
experiment made ready for the spatial stages."""

import csv
import gzip
import os
import shutil
import sys
import tempfile
import unittest

import anndata
import numpy as np
import pandas
from scipy import sparse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.append(os.path.join(HERE, "..", "chromatin"))

import cells_kit  # noqa: E402
import stage_kit  # noqa: E402

# A gene added to the simulated spots with a planted gene's values shuffled
# over the spots: its distribution, none of its place.
RANDOM_GENE = "SHUFFLED"
PCS = 20


def hex_grid(rows, cols):
    """A hexagonal lattice with spacing 1 (odd rows shifted by half a spot)."""
    r, c = np.mgrid[0:rows, 0:cols]
    return np.c_[(c + 0.5 * (r % 2)).ravel(), (r * np.sqrt(3) / 2).ravel()].astype(np.float64)


def square_grid(rows, cols):
    r, c = np.mgrid[0:rows, 0:cols]
    return np.c_[c.ravel(), r.ravel()].astype(np.float64)


def write_adata(path, values, coords=None, obs=None, genes=None, **slots):
    """An AnnData of `values` (spots × genes) with obsm "spatial" = coords and
    further obsm / obsp / var entries given as obsm_X=..., obsp_X=..., var_X=..."""
    n, m = values.shape
    names = genes or ["g%d" % j for j in range(m)]
    adata = anndata.AnnData(X=sparse.csr_matrix(np.asarray(values, dtype=np.float32)),
                            obs=pandas.DataFrame(obs or {}, index=["s%d" % i for i in range(n)]),
                            var=pandas.DataFrame(index=names))
    if coords is not None:
        adata.obsm["spatial"] = np.asarray(coords, dtype=np.float64)
    for key, value in slots.items():
        kind, name = key.split("_", 1)
        getattr(adata, kind)[name] = value
    adata.write_h5ad(path)
    return path


def table(path):
    with open(path, encoding="utf-8", newline="") as handle:
        return list(csv.DictReader(handle, delimiter="\t"))


class Fixture(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="spatial-stages-")
        self.input = os.path.join(self.root, "input")
        self.workspace = os.path.join(self.root, "workspace")
        os.makedirs(self.input)
        os.makedirs(self.workspace)

    def tearDown(self):
        shutil.rmtree(self.root)

    def fresh(self):
        """An empty input folder and workspace, for the next case of a table."""
        for folder in (self.input, self.workspace):
            shutil.rmtree(folder)
            os.makedirs(folder)

    def run_stage(self, stage, config):
        return stage_kit.run_stage(stage, self.input, self.workspace, config)

    def stage_ok(self, stage, config):
        status, said = self.run_stage(stage, config)
        self.assertEqual(status, 0, said)
        return os.path.join(self.workspace, stage)

    def refused(self, stage, config, words):
        """The stage refuses with one line holding `words`, leaving no result."""
        status, said = self.run_stage(stage, config)
        self.assertEqual(status, 2, said)
        self.assertEqual(said.count("\n"), 1, said)
        self.assertIn(words, said)
        self.assertEqual(stage_kit.leftovers(self.workspace, stage), [])

    def result(self, stage):
        return anndata.read_h5ad(os.path.join(self.workspace, stage, "adata.h5ad"))


def simulated_adata(folder, truth, path, seed=5):
    """The simulator's spatial experiment as the spatial stages meet it, made
    here so that these tests stand on no other stage: the low-quality spots
    left out, X log1p of the counts scaled to 10,000 per spot, X_pca the
    first PCS components of the genes scaled and clipped at 10, obsm spatial
    the spots' coordinates, obs domain (the truth) and array_col; a shuffled
    copy of the first patterned gene added as RANDOM_GENE. A stand-in UMAP
    (the first two components) lets the figures be drawn."""
    import scipy.io
    from sklearn.decomposition import PCA

    sample = truth["samples"][0]["sample"]
    matrix_dir = os.path.join(folder, "matrix", sample)
    with gzip.open(os.path.join(matrix_dir, "matrix.mtx.gz")) as handle:
        counts = sparse.csr_matrix(scipy.io.mmread(handle).T, dtype=np.float64)
    with gzip.open(os.path.join(matrix_dir, "features.tsv.gz"), "rt") as handle:
        genes = [line.split("\t")[1] for line in handle.read().splitlines()]
    rows = truth["cells"]
    keep = np.array([not row["low_quality"] for row in rows])
    counts = counts[keep]
    rows = [row for row, kept in zip(rows, keep) if kept]
    shuffled = counts[:, genes.index(truth["patterned_genes"][0])].toarray().ravel()
    shuffled = np.random.default_rng(seed).permutation(shuffled)
    counts = sparse.hstack([counts, sparse.csr_matrix(shuffled[:, None])]).tocsr()
    genes = genes + [RANDOM_GENE]
    scaled = sparse.diags(1e4 / np.asarray(counts.sum(axis=1)).ravel()) @ counts
    logged = np.log1p(scaled.toarray())
    spread = logged.std(axis=0)
    standard = np.clip((logged - logged.mean(axis=0)) / np.where(spread > 0, spread, 1.0), -10, 10)
    pcs = PCA(PCS, random_state=0).fit_transform(standard)
    adata = anndata.AnnData(X=sparse.csr_matrix(logged.astype(np.float32)),
                            obs=pandas.DataFrame({"domain": [row["domain"] for row in rows],
                                                  "array_col": [row["array_col"] for row in rows]},
                                                 index=[row["obs_name"] for row in rows]),
                            var=pandas.DataFrame(index=genes))
    adata.layers["counts"] = counts.astype(np.float32)
    adata.obsm["spatial"] = np.array([[row["x"], row["y"]] for row in rows], dtype=np.float64)
    adata.obsm["X_pca"] = pcs
    adata.obsm["X_umap"] = pcs[:, :2]
    adata.write_h5ad(path)
    return adata


class Simulated(cells_kit.Fixture):
    """The simulator's small spatial experiment, ready as INPUT in the input folder."""
    kind = "spatial"
    simulation = cells_kit.SMALL_SPATIAL
    INPUT = "spatial.h5ad"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.adata = simulated_adata(cls.input, cls.truth, os.path.join(cls.input, cls.INPUT))

    def neighbours(self):
        """The spatial graph stage's AnnData (its default settings), by path."""
        folder = self.assertRuns("neighbors", {"adata": self.INPUT})
        return os.path.join(folder, "adata.h5ad")
