"""What the single-cell and spatial stage tests share: the chromatin tests'
bundle and stage call (the same runner runs these stages), the simulator's
experiment in a temporary folder, a chain of stages run on it as the runner
would (each stage's `adata` the previous stage's result), and reading what
the stages wrote."""

import csv
import fcntl
import hashlib
import json
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
# After this folder, so that "simulate" is the cell simulator here whichever
# is imported first.
sys.path.append(os.path.join(HERE, "..", "chromatin"))

import simulate  # noqa: E402
import stage_kit  # noqa: E402

# The small experiment most tests run on: a few CPU-seconds a stage.
SMALL = {"cells": 600, "genes": 600}
SMALL_SPATIAL = {"grid": 20, "genes": 600}
# The settings of the first stage, for the simulator's layout.
PREPARE = {"matrix": "matrix", "sample_sheet": "samples.csv"}


def bundle():
    return stage_kit.bundle()


def run_stage(stage, input_dir, workspace, config, config_text=None):
    """(exit status, standard error) of one stage run as the runner does."""
    return stage_kit.run_stage(stage, input_dir, workspace, config, config_text)


def leftovers(workspace, stage):
    return stage_kit.leftovers(workspace, stage)


def read_adata(folder):
    """The AnnData a stage wrote into its result folder."""
    import anndata
    return anndata.read_h5ad(os.path.join(folder, "adata.h5ad"))


def table(path, delimiter="\t"):
    """A result table as rows of its header's columns."""
    with open(path, encoding="utf-8", newline="") as handle:
        return list(csv.DictReader(handle, delimiter=delimiter))


def write(folder, name, text):
    path = os.path.join(folder, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(text)
    return path


def run_chain(workflow, input_dir, workspace, steps):
    """Run steps [(short step name, settings)] of `workflow` in order, each
    stage but the first given the previous stage's adata.h5ad unless its
    settings name one; the result folder of each, in order. A stage that
    fails fails the chain with what it said."""
    folders, previous = [], None
    for step, config in steps:
        stage = "%s_%s" % (workflow, step)
        settings = dict(config)
        if previous is not None and "adata" not in settings and step not in ("prepare",):
            settings["adata"] = os.path.join(previous, "adata.h5ad")
        code, said = run_stage(stage, input_dir, workspace, settings)
        if code != 0:
            raise AssertionError("%s failed (%d): %s" % (stage, code, said))
        previous = os.path.join(workspace, stage)
        folders.append(previous)
    return folders


def _sources_of(*names):
    """SHA-256 of the texts of these files of this folder."""
    digest = hashlib.sha256()
    for name in names:
        with open(os.path.join(HERE, name), "rb") as handle:
            digest.update(name.encode("utf-8") + b"\0" + hashlib.sha256(handle.read()).digest())
    return digest.hexdigest()


def shared_chain(workflow, input_dir, steps, made_by):
    """The result folders of `run_chain` on `input_dir`, each step's computed
    once for every test process that runs the same steps on the same input:
    kept in CTest's workflow cache (as the unpacked bundle is) under a digest
    of the bundle's sources, `made_by` (the simulator's settings and what was
    written from them, as JSON), the code that writes the input and the steps
    so far. Run by hand, the chain is computed in a folder of this process.
    The folders are read, never written."""
    if not stage_kit.CACHE:
        return run_chain(workflow, input_dir, tempfile.mkdtemp(prefix="chain-", dir=os.path.dirname(input_dir)),
                         steps)
    os.makedirs(stage_kit.CACHE, exist_ok=True)
    key = hashlib.sha256(json.dumps([stage_kit.sources_digest(), _sources_of("simulate.py", "road_kit.py"),
                                     workflow, made_by], sort_keys=True).encode("utf-8")).hexdigest()
    folders, previous = [], None
    for step, config in steps:
        stage = "%s_%s" % (workflow, step)
        key = hashlib.sha256(json.dumps([key, step, config], sort_keys=True).encode("utf-8")).hexdigest()
        final = os.path.join(stage_kit.CACHE, "cells-chain-" + key[:32])
        # One process computes a step while the others that need it wait for
        # it; a process that ends releases its hold.
        with open(final + ".lock", "a", encoding="utf-8") as hold:
            fcntl.flock(hold, fcntl.LOCK_EX)
            if not os.path.isdir(final):
                staging = tempfile.mkdtemp(prefix=".cells-chain-", dir=stage_kit.CACHE)
                try:
                    settings = dict(config)
                    if previous is not None and "adata" not in settings and step != "prepare":
                        settings["adata"] = os.path.join(previous, "adata.h5ad")
                    code, said = run_stage(stage, input_dir, staging, settings)
                    if code != 0:
                        raise AssertionError("%s failed (%d): %s" % (stage, code, said))
                    os.rename(staging, final)
                finally:
                    shutil.rmtree(staging, ignore_errors=True)
        previous = os.path.join(final, stage)
        folders.append(previous)
    return folders


class Fixture(unittest.TestCase):
    """A simulated experiment made once for the test class in `cls.input`
    (its truth in `cls.truth`), and a fresh workspace for every test.
    A class sets `kind` ("singlecell" or "spatial") and `simulation` (the
    simulator's sizes and seed)."""
    kind = "singlecell"
    simulation = SMALL

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="cells-stages-")
        cls.input = os.path.join(cls.root, "input")
        cls.truth = simulate.simulate(cls.input, kind=cls.kind, **cls.simulation)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def setUp(self):
        self.workspace = tempfile.mkdtemp(prefix="workspace-", dir=self.root)

    def tearDown(self):
        shutil.rmtree(self.workspace, ignore_errors=True)

    @property
    def workflow(self):
        return self.kind

    def stage(self, step):
        return "%s_%s" % (self.workflow, step)

    def run_stage(self, step, config, config_text=None):
        return run_stage(self.stage(step), self.input, self.workspace, config, config_text)

    def chain(self, steps):
        """The result folders of steps [(short name, settings)] run in order."""
        return run_chain(self.workflow, self.input, self.workspace, steps)

    def chain_adata(self, steps):
        """The AnnData the last of the steps wrote."""
        return read_adata(self.chain(steps)[-1])

    def assertRefused(self, step, config, expected, config_text=None):
        stage = self.stage(step)
        code, said = self.run_stage(step, config, config_text)
        self.assertEqual(code, 2, said)
        self.assertEqual(said.count("\n"), 1, said)
        self.assertTrue(said.startswith("错误："), said)
        self.assertIn(expected, said)
        self.assertEqual(leftovers(self.workspace, stage), [], "a failed stage left results")
        return said

    def assertRuns(self, step, config):
        stage = self.stage(step)
        code, said = self.run_stage(step, config)
        self.assertEqual(code, 0, said)
        self.assertEqual(leftovers(self.workspace, stage), [stage])
        return os.path.join(self.workspace, stage)

    def truth_of(self, obs_names, column):
        """The truth's `column` for each of the obs names."""
        by_name = {row["obs_name"]: row for row in self.truth["cells"]}
        return [by_name[name][column] for name in obs_names]


def read_10x(folder):
    """(cells x genes CSR counts, gene ids, gene names, barcodes) of a 10x
    folder, read with scipy alone."""
    import gzip
    import scipy.io

    def lines(name):
        path = os.path.join(folder, name)
        opener = gzip.open if name.endswith(".gz") else open
        with opener(path, "rt") as handle:
            return [line.rstrip("\n").split("\t") for line in handle]
    matrix = scipy.io.mmread(os.path.join(folder, "matrix.mtx.gz")).T.tocsr()
    features = lines("features.tsv.gz")
    barcodes = [row[0] for row in lines("barcodes.tsv.gz")]
    return matrix, [row[0] for row in features], [row[1] for row in features], barcodes


def write_10x_h5(path, matrix, gene_ids, gene_names, barcodes):
    """A Cell Ranger 3 style .h5 of a cells x genes count matrix."""
    import h5py
    import numpy as np
    import scipy.sparse as sparse
    csc = sparse.csr_matrix(matrix).astype(np.int32)  # cells x genes CSR = genes x cells CSC
    with h5py.File(path, "w") as handle:
        group = handle.create_group("matrix")
        group["barcodes"] = np.array(barcodes, dtype="S")
        group["data"] = csc.data
        group["indices"] = csc.indices.astype(np.int64)
        group["indptr"] = csc.indptr.astype(np.int64)
        group["shape"] = np.array([matrix.shape[1], matrix.shape[0]], dtype=np.int32)
        features = group.create_group("features")
        features["id"] = np.array(gene_ids, dtype="S")
        features["name"] = np.array(gene_names, dtype="S")
        features["feature_type"] = np.array(["Gene Expression"] * len(gene_ids), dtype="S")
        features["genome"] = np.array(["sim"] * len(gene_ids), dtype="S")
    return path


def write_csv_matrix(path, matrix, gene_names, barcodes, delimiter=","):
    """Genes in rows, cells in columns, the first column the gene."""
    import gzip
    dense = matrix.T.toarray()
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "wt") as handle:
        handle.write(delimiter.join(["gene"] + list(barcodes)) + "\n")
        for name, row in zip(gene_names, dense):
            handle.write(delimiter.join([name] + ["%d" % value for value in row]) + "\n")
    return path


def write_h5ad(path, matrix, gene_names, barcodes, layers_counts=False, obs=None, spatial=None):
    """An .h5ad of the counts: in X, or (layers_counts) in layers["counts"]
    with X their log1p, as a processed file holds them."""
    import anndata
    import numpy as np
    import pandas
    import scipy.sparse as sparse
    counts = sparse.csr_matrix(matrix, dtype=np.float32)
    frame = pandas.DataFrame(obs or {}, index=list(barcodes))
    adata = anndata.AnnData(X=counts.copy(), obs=frame, var=pandas.DataFrame(index=list(gene_names)))
    if layers_counts:
        adata.layers["counts"] = counts
        adata.X = counts.log1p()
    if spatial is not None:
        adata.obsm["spatial"] = np.asarray(spatial, dtype=np.float64)
    adata.write_h5ad(path)
    return path


def adjusted_rand(first, second):
    """The adjusted Rand index of two labellings (scikit-learn's)."""
    from sklearn.metrics import adjusted_rand_score
    return adjusted_rand_score(list(first), list(second))
