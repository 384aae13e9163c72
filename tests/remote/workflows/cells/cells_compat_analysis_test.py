"""The single-cell upstream step and the older analysis entry with the
workflow's real stages: the matrices of simulated droplet reads are what
the preparation stage reads, counts intact; and the older whole-analysis
entry, run on the cell simulator's one-batch experiment, recovers the
planted cell types (adjusted Rand index of the singlets at least 0.9) and
lists planted markers on top of each cluster."""

import csv
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import cells_kit
import stage_kit  # on cells_kit's path
import simulate
import simulate_reads
from upstream_support import BUNDLE, STAGE, config, missing_tools, read_10x, run_pipeline, truth_counts

# Generous: only a hang reaches it.
ENTRY_TIMEOUT = 900
ANALYSIS_MODULES = ("cells_prepare", "cells_qc", "cells_normalize", "cells_pca", "cells_embedding", "cells_cluster",
                    "cells_markers")
ARI_LEAST = 0.9
# Of each planted type's markers, how many of its cluster's first ten must be.
MARKERS_IN_TOP_TEN = 5


def missing_modules():
    return [name for name in ANALYSIS_MODULES
            if not os.path.isfile(os.path.join(BUNDLE, "zelqa_extensions", name + ".py"))]


class CompatAnalysis(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = missing_modules()
        if missing:
            raise unittest.SkipTest("the stages %s are not in this bundle" % ", ".join(missing))
        cls.root = tempfile.mkdtemp(prefix="cells-compat-analysis-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_the_upstream_matrices_are_what_preparation_reads(self):
        if missing_tools():
            self.skipTest("this machine lacks %s" % ", ".join(missing_tools()))
        data = os.path.join(self.root, "reads")
        truth = simulate_reads.simulate(data, seed=5)
        workspace = os.path.join(self.root, "upstream-ws")
        os.makedirs(workspace)
        done, _ = run_pipeline(data, workspace, config(workspace, barcode_whitelist="whitelist.txt"))
        self.assertEqual(done.returncode, 0, done.stderr)
        # the step's automatic input: the upstream result's matrices folder
        code, said = cells_kit.run_stage("singlecell_prepare", data, workspace,
                                         {"matrix": os.path.join(workspace, STAGE, "matrices")})
        self.assertEqual(code, 0, said)
        adata = cells_kit.read_adata(os.path.join(workspace, "singlecell_prepare"))
        matrix = adata.X.toarray()
        read = {(barcode, gene): float(matrix[i, j]) for i, barcode in enumerate(adata.obs_names)
                for j, gene in enumerate(adata.var["gene_ids"]) if matrix[i, j]}
        self.assertEqual(read, truth_counts(truth))
        self.assertEqual(set(adata.obs["sample"]), {truth["sample"]})

    def test_the_older_analysis_entry_recovers_the_planted_types(self):
        data = os.path.join(self.root, "cells")
        truth = simulate.simulate(data, kind="singlecell", cells=600, genes=600, samples=1)
        workspace = os.path.join(self.root, "analysis-ws")
        os.makedirs(workspace)
        settings = os.path.join(self.root, "analysis.json")
        with open(settings, "w", encoding="utf-8") as handle:
            json.dump({"input": "matrix", "min_genes": 50, "resolution": 0.5}, handle)
        cpus = stage_kit.stage_cpus()
        done = subprocess.run([sys.executable, "-B", os.path.join(cells_kit.bundle(), "cli", "run_omics.py"),
                               "--stage", "singlecell_analyze", "--input-dir", data, "--workspace", workspace,
                               "--config-file", settings, "--prefix", "t", "--job-id", "j1"],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=ENTRY_TIMEOUT,
                              preexec_fn=lambda: os.sched_setaffinity(0, cpus))
        self.assertEqual(done.returncode, 0, done.stderr)
        result = os.path.join(workspace, "singlecell_analyze")
        adata = cells_kit.read_adata(result)
        with open(os.path.join(data, "truth_cells.tsv"), encoding="utf-8", newline="") as handle:
            cells = {row["obs_name"]: row for row in csv.DictReader(handle, delimiter="\t")}
        names = [cells[name] for name in adata.obs_names]
        singlets = [i for i, row in enumerate(names) if row["doublet"] == "0"]
        types = [names[i]["type"] for i in singlets]
        clusters = [adata.obs["leiden"].iloc[i] for i in singlets]
        self.assertGreaterEqual(cells_kit.adjusted_rand(types, clusters), ARI_LEAST)
        # each type's cluster (where most of its cells went) ranks the type's markers first
        markers = cells_kit.table(os.path.join(result, "markers.tsv"))
        for kind in sorted(set(types)):
            found = [c for t, c in zip(types, clusters) if t == kind]
            cluster = max(set(found), key=found.count)
            top = [row["gene"] for row in markers if row["group"] == cluster][:10]
            planted = set(truth["markers"][kind])
            with self.subTest(kind=kind):
                self.assertGreaterEqual(len(planted & set(top)), MARKERS_IN_TOP_TEN, (top, sorted(planted)))


if __name__ == "__main__":
    unittest.main()
