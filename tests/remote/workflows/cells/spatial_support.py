"""What the spatial stage tests share: lattices of spots, a small AnnData
written into the input folder, and a fixture that runs stages on it
through the stage runner and reads what they leave."""

import csv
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

import stage_kit  # noqa: E402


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
