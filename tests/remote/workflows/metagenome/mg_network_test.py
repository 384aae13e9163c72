"""The co-occurrence network (metagenome_network) on a count table with a
known structure: two taxa driven by one shared factor (a planted positive
pair), two driven by opposite signs of another (a planted negative pair),
and the rest independent. The planted pairs come out as edges of their
sign, with the Spearman correlation of their centred log-ratios computed
here independently; an independent pair does not; thresholds act as they
say; a table the network cannot be built from is refused in one line."""

import math
import os
import shutil
import tempfile
import unittest

import numpy as np
from scipy import stats

import diff_support as kit
import mg_kit

SAMPLES = 24
TAXA = 30
DEPTH = 50_000
SEED = 7


def planted_table():
    """(taxa, samples, counts): T00/T01 share a factor, T02/T03 opposite
    signs of another, every other taxon independent lognormal."""
    rng = np.random.default_rng(SEED)
    logs = rng.normal(0.0, 1.0, size=(TAXA, SAMPLES)) + rng.normal(0.0, 1.0, size=(TAXA, 1))
    shared, opposed = rng.normal(0.0, 1.5, SAMPLES), rng.normal(0.0, 1.5, SAMPLES)
    logs[0] = shared + rng.normal(0.0, 0.3, SAMPLES)
    logs[1] = shared + rng.normal(0.0, 0.3, SAMPLES)
    logs[2] = opposed + rng.normal(0.0, 0.3, SAMPLES)
    logs[3] = -opposed + rng.normal(0.0, 0.3, SAMPLES)
    weights = np.exp(logs)
    counts = np.array([rng.multinomial(DEPTH, column / column.sum()) for column in weights.T]).T
    return ["T%02d" % k for k in range(TAXA)], ["S%02d" % k for k in range(SAMPLES)], counts


class Network(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="mg-network-")
        cls.input = os.path.join(cls.root, "input")
        cls.taxa, cls.samples, cls.counts = planted_table()
        kit.write_abundance(cls.input, "abundance.tsv", cls.taxa, cls.samples, cls.counts)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def run_network(self, settings, name):
        workspace = os.path.join(self.root, name)
        code, said = mg_kit.run_stage("metagenome_network", self.input, workspace, settings)
        return code, said, os.path.join(workspace, "metagenome_network")

    def test_planted_pairs_are_edges_and_an_independent_pair_is_not(self):
        code, said, out = self.run_network({"abundance": "abundance.tsv"}, "defaults")
        self.assertEqual(code, 0, said)
        edges = {(row["source"], row["target"]): row for row in mg_kit.table(os.path.join(out, "network_edges.tsv"))}
        self.assertEqual(edges[("T00", "T01")]["sign"], "positive")
        self.assertEqual(edges[("T02", "T03")]["sign"], "negative")
        self.assertNotIn(("T04", "T05"), edges)
        self.assertFalse({pair for pair in edges if not set(pair) & {"T00", "T01", "T02", "T03"}},
                         "edges between independent taxa at the default thresholds")
        # the pair's correlation: Spearman of the centred log-ratios (no zero in this table)
        logs = np.log(self.counts.astype(float))
        clr = logs - logs.mean(axis=0)
        expected = stats.spearmanr(clr[0], clr[1])
        row = edges[("T00", "T01")]
        self.assertAlmostEqual(float(row["correlation"]), expected.correlation, places=5)
        self.assertTrue(math.isclose(float(row["pvalue"]), expected.pvalue, rel_tol=1e-3), row)
        for row in edges.values():
            self.assertGreaterEqual(abs(float(row["correlation"])), 0.6)
            self.assertLessEqual(float(row["padj"]), 0.05)
        self.assertTrue(os.path.getsize(os.path.join(out, "network.pdf")) > 1000)
        nodes = {row["taxon"]: row for row in mg_kit.table(os.path.join(out, "network_nodes.tsv"))}
        self.assertGreaterEqual(int(nodes["T00"]["degree"]), 1)

    def test_thresholds_keep_only_what_passes_both(self):
        code, said, out = self.run_network({"abundance": "abundance.tsv", "min_correlation": 0.99,
                                            "max_pvalue": 0.05}, "strict")
        self.assertEqual(code, 0, said)
        self.assertEqual(mg_kit.table(os.path.join(out, "network_edges.tsv")), [])
        code, said, out = self.run_network({"abundance": "abundance.tsv", "min_correlation": 0.0,
                                            "max_pvalue": 1.0}, "loose")
        self.assertEqual(code, 0, said)
        rows = mg_kit.table(os.path.join(out, "network_edges.tsv"))
        self.assertEqual(len(rows), TAXA * (TAXA - 1) // 2)
        # every pair is there: the adjusted p-values are Benjamini-Hochberg's over all of them
        from statsmodels.stats.multitest import multipletests
        expected = multipletests([float(row["pvalue"]) for row in rows], method="fdr_bh")[1]
        np.testing.assert_allclose([float(row["padj"]) for row in rows], expected, rtol=1e-4)

    def test_refusals(self):
        kit.write_abundance(self.input, "three.tsv", self.taxa, self.samples[:3], self.counts[:, :3])
        kit.write(self.input, "text.tsv", "taxon\tA\tB\tC\tD\nT1\t1\t2\tx\t4\nT2\t1\t2\t3\t4\n")
        cases = [("three.tsv", "错误：共现网络至少需要 4 个样本，丰度表只有 3 个\n"),
                 ("text.tsv", "错误：丰度表 text.tsv 第 2 行（T1）样本 C 的值“x”不是数字\n"),
                 ("missing.tsv", None)]
        for name, expected in cases:
            with self.subTest(name):
                code, said, out = self.run_network({"abundance": name}, "refused-" + name)
                self.assertEqual(code, 2, said)
                self.assertEqual(said.count("\n"), 1, said)
                if expected is not None:
                    self.assertEqual(said, expected)
                self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
