"""Beta diversity: the distances are scipy's Bray–Curtis on relative
abundances and Jaccard on presence, and the Euclidean distance of the CLR
(pseudocount 1 on counts) for Aitchison; the PCoA eigenvalues are those of a
direct eigendecomposition of the centred matrix, and its coordinates give
back a Euclidean distance; PERMANOVA's pseudo-F is the one computed here
from the distances; a planted separation gives p < 0.01 and a grouping
that cuts across it does not; PERMDISP tells a difference of spread from a
shift of centre; one sample is refused."""

import os
import unittest

import diversity_support as support

import numpy as np
from scipy.spatial import distance as scipy_distance


def matrix_of(path, samples):
    _, columns, values = support.read_matrix(path)
    assert columns == samples, columns
    return np.array([[values[a][b] for b in samples] for a in samples])


def pseudo_f(distances, groups):
    """PERMANOVA's pseudo-F from its sums of squares, pair by pair."""
    n, levels = len(groups), sorted(set(groups))
    total = sum(distances[i, j] ** 2 for i in range(n) for j in range(i + 1, n)) / n
    within = 0.0
    for level in levels:
        members = [i for i in range(n) if groups[i] == level]
        within += sum(distances[i, j] ** 2 for i in members for j in members if i < j) / len(members)
    return ((total - within) / (len(levels) - 1)) / (within / (n - len(levels)))


def centred(distances):
    n = len(distances)
    centring = np.eye(n) - np.ones((n, n)) / n
    return -0.5 * centring @ (distances ** 2) @ centring


class BetaTest(support.Fixture):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Group B has more of four taxa and none of four others, so that
        # presence (Jaccard) differs too.
        cls.taxa, cls.samples, cls.groups, cls.counts = support.planted_counts(seed=7, absent=4)

    def beta(self, config, distance, permutations=199):
        folder = self.assertRuns("beta", dict(config, distance=distance, permutations=permutations))
        return folder, matrix_of(os.path.join(folder, "beta_distance.tsv"), self.samples)

    def test_distances_and_ordination(self):
        config = self.table("planted", self.taxa, self.samples, self.counts.tolist(), self.groups)
        samples_by_taxa = self.counts.T.astype(float)
        relative = samples_by_taxa / samples_by_taxa.sum(axis=1, keepdims=True)
        logged = np.log(samples_by_taxa + 1)
        clr = logged - logged.mean(axis=1, keepdims=True)
        expected = {
            "braycurtis": scipy_distance.squareform(scipy_distance.pdist(relative, "braycurtis")),
            "jaccard": scipy_distance.squareform(scipy_distance.pdist(samples_by_taxa > 0, "jaccard")),
            "aitchison": np.sqrt(((clr[:, None, :] - clr[None, :, :]) ** 2).sum(axis=2)),
        }
        for distance, want in expected.items():
            with self.subTest(distance):
                folder, got = self.beta(config, distance)
                np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6)
                # PCoA: the positive eigenvalues of −½ J D² J, largest first,
                # their share of the positive ones' sum.
                eigen = np.sort(np.linalg.eigvalsh(centred(got)))[::-1]
                # The distances read back carry six digits: eigenvalues near 0
                # are compared only in their sum.
                positive = eigen[eigen > 1e-9 * eigen[0]]
                axes = support.read_tsv(os.path.join(folder, "pcoa_axes.tsv"))
                stated = np.array([float(row["eigenvalue"]) for row in axes])
                clear = positive[positive > 1e-5 * eigen[0]]
                np.testing.assert_allclose(stated[:len(clear)], clear, rtol=1e-4, atol=1e-5 * eigen[0])
                self.assertAlmostEqual(stated.sum() / positive.sum(), 1, places=4)
                np.testing.assert_allclose([float(row["proportion_explained"]) for row in axes][:len(clear)],
                                           clear / positive.sum(), rtol=1e-4, atol=1e-6)
                rows = support.read_tsv(os.path.join(folder, "permanova.tsv"))
                tests = {row["test"]: row for row in rows}
                self.assertAlmostEqual(float(tests["PERMANOVA"]["statistic"]) / pseudo_f(got, self.groups), 1,
                                       places=4)
                self.assertLess(float(tests["PERMANOVA"]["pvalue"]), 0.01)
                self.assertEqual(tests["PERMANOVA"]["permutations"], "199")
                self.assertTrue(support.figure_ok(folder, "pcoa"))
                if distance == "aitchison":
                    # A Euclidean distance: no negative eigenvalue, and the
                    # coordinates give the distances back.
                    self.assertGreater(eigen[-1], -1e-9 * eigen[0])
                    rows = {row["sample"]: row for row in support.read_tsv(os.path.join(folder, "pcoa.tsv"))}
                    points = np.array([[float(value) for key, value in rows[sample].items() if key.startswith("PC")]
                                       for sample in self.samples])
                    np.testing.assert_allclose(scipy_distance.squareform(scipy_distance.pdist(points)), want,
                                               atol=1e-4)

    def test_a_grouping_across_the_separation_is_not_significant(self):
        # Each made-up group holds half of each planted group.
        across = ["x" if i % 2 == 0 else "y" for i in range(len(self.samples))]
        config = self.table("across", self.taxa, self.samples, self.counts.tolist(), across)
        folder, got = self.beta(config, "braycurtis", permutations=499)
        permanova = {row["test"]: row for row in support.read_tsv(os.path.join(folder, "permanova.tsv"))}
        self.assertAlmostEqual(float(permanova["PERMANOVA"]["statistic"]) / pseudo_f(got, across), 1, places=4)
        self.assertGreater(float(permanova["PERMANOVA"]["pvalue"]), 0.05)

    def test_dispersion_is_told_from_location(self):
        # (what differs between the groups, PERMDISP p below 0.01)
        cases = [("spread", dict(shift=1.0, spread=(2000.0, 15.0)), True),
                 ("centre", dict(shift=6.0, spread=(300.0, 300.0)), False)]
        for name, planted, dispersed in cases:
            with self.subTest(name):
                taxa, samples, groups, counts = support.planted_counts(seed=11, per_group=8, **planted)
                config = self.table(name, taxa, samples, counts.tolist(), groups)
                folder = self.assertRuns("beta", dict(config, distance="braycurtis", permutations=199))
                tests = {row["test"]: row for row in support.read_tsv(os.path.join(folder, "permanova.tsv"))}
                self.assertEqual(float(tests["PERMDISP"]["pvalue"]) < 0.01, dispersed, tests)
                if not dispersed:
                    self.assertLess(float(tests["PERMANOVA"]["pvalue"]), 0.01)

    def test_p_is_k_plus_one_over_n_plus_one(self):
        # Nine permutations: p is a multiple of 1/10 and at least 1/10; the
        # planted separation is passed by none of them.
        config = self.table("nine", self.taxa, self.samples, self.counts.tolist(), self.groups)
        folder, _ = self.beta(config, "braycurtis", permutations=9)
        tests = {row["test"]: row for row in support.read_tsv(os.path.join(folder, "permanova.tsv"))}
        self.assertAlmostEqual(float(tests["PERMANOVA"]["pvalue"]), 0.1)
        self.assertAlmostEqual(float(tests["PERMDISP"]["pvalue"]) * 10 % 1, 0, places=6)

    def test_one_sample_is_refused(self):
        config = self.table("single", ["a", "b"], ["s1"], [[3], [4]], ["x"])
        self.assertRefused("beta", config, "至少需要 2 个样本")


if __name__ == "__main__":
    unittest.main()
