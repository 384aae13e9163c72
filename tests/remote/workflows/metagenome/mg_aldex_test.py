"""The pieces of ALDEx2's method the differential entry computes, checked
against independent computations: the centred log-ratio of a Monte Carlo
instance (with counts so deep that the Dirichlet draw is the observed
composition), Welch's p by its formula and by scipy.stats.ttest_ind, the
exact Wilcoxon p of complete separations, Benjamini-Hochberg against
statsmodels, and the between-group difference and effect size of a planted
change."""

import math
import os
import sys
import unittest

import numpy as np
from scipy import stats

import mg_kit

sys.path.insert(0, os.path.join(mg_kit.stage_kit.BUNDLE_SOURCE, "zelqa_extensions"))
sys.path.insert(0, mg_kit.stage_kit.BUNDLE_SOURCE)

import mg_differential  # noqa: E402


class Aldex(unittest.TestCase):
    def test_clr_of_an_instance_of_deep_counts_is_the_observed_clr(self):
        counts = np.array([[4e9, 1e9, 2e9], [1e9, 1e9, 6e9], [2e9, 5e9, 1e9], [1e9, 3e9, 1e9]])
        instances = mg_differential.clr_instances(counts, 3, np.random.default_rng(1))
        self.assertEqual(instances.shape, (3, 4, 3))
        proportions = counts / counts.sum(axis=0)
        expected = np.log2(proportions) - np.log2(proportions).mean(axis=0)
        for instance in instances:
            np.testing.assert_allclose(instance, expected, atol=1e-3)

    def test_instances_of_few_counts_vary_around_the_counts_with_the_prior(self):
        counts = np.array([[0.0], [3.0], [10.0]])
        instances = mg_differential.clr_instances(counts, 4000, np.random.default_rng(2))
        shares = 2.0 ** instances[:, :, 0]
        shares /= shares.sum(axis=1, keepdims=True)
        # Dirichlet(counts + 0.5): the mean share of each taxon
        np.testing.assert_allclose(shares.mean(axis=0), (counts[:, 0] + 0.5) / 14.5, atol=0.01)
        self.assertGreater(shares[:, 0].std(), 0.01)

    def test_welch_and_wilcoxon_p_of_one_instance(self):
        control = np.array([[[1.0, 2.0, 1.5, 1.2], [0.3, 0.1, 0.2, 0.4], [2.0, 2.1, 1.9, 2.2]]])
        treatment = np.array([[[2.5, 3.1, 2.2, 2.9], [0.2, 0.5, 0.1, 0.3], [1.0, 0.9, 1.2, 1.1]]])
        welch, wilcoxon = mg_differential._tests(control, treatment)
        for taxon in range(3):
            a, b = treatment[0, taxon], control[0, taxon]
            va, vb = a.var(ddof=1) / len(a), b.var(ddof=1) / len(b)
            t = (a.mean() - b.mean()) / math.sqrt(va + vb)
            df = (va + vb) ** 2 / (va ** 2 / (len(a) - 1) + vb ** 2 / (len(b) - 1))
            self.assertAlmostEqual(welch[0, taxon], 2 * stats.t.sf(abs(t), df), places=10)
            self.assertAlmostEqual(welch[0, taxon], stats.ttest_ind(a, b, equal_var=False).pvalue, places=10)
        # four against four completely separated: 2 / C(8, 4); the second taxon overlaps
        self.assertAlmostEqual(wilcoxon[0, 0], 2 / 70, places=10)
        self.assertAlmostEqual(wilcoxon[0, 2], 2 / 70, places=10)
        self.assertGreater(wilcoxon[0, 1], 0.3)

    def test_benjamini_hochberg_per_instance(self):
        from statsmodels.stats.multitest import multipletests
        pvalues = np.random.default_rng(3).uniform(0, 0.2, size=(5, 40)) ** 2
        adjusted = mg_differential.bh_rows(pvalues)
        for row, got in zip(pvalues, adjusted):
            np.testing.assert_allclose(got, multipletests(row, method="fdr_bh")[1], rtol=1e-12)

    def test_effect_size_of_two_point_groups(self):
        # control values 0 or 2, treatment 10 or 12, half each: within a group a
        # random pair differs by 0 or 2, the larger of two such by 2 three times in
        # four; between the groups 8, 10 or 12 (1:2:1). Medians: diff_btw 10,
        # diff_win 2, and the ratio 0 (a quarter), 4, 5 or 6 (3:6:3 sixteenths): 5.
        control = np.tile([0.0, 2.0, 0.0, 2.0], (1000, 1, 1))
        treatment = control + 10.0
        effect, diff_btw, diff_win = mg_differential._effect(control, treatment, np.random.default_rng(5))
        self.assertEqual((effect[0], diff_btw[0], diff_win[0]), (5.0, 10.0, 2.0))

    def test_a_planted_change_gives_its_difference_and_a_large_effect(self):
        # deep counts: each group's samples hold one composition each, with a
        # little spread; taxon 0 is four times as abundant in the treatment
        rng = np.random.default_rng(4)
        base = np.array([0.3, 0.2, 0.2, 0.15, 0.15])
        changed = base * np.array([4.0, 1, 1, 1, 1])
        changed /= changed.sum()
        columns = [rng.multinomial(10 ** 7, share) for share in [base] * 4 + [changed] * 4]
        counts = np.array(columns, dtype=float).T
        treated = np.array([False] * 4 + [True] * 4)
        result = mg_differential.aldex(counts, treated, 64)
        clr = lambda share: np.log2(share) - np.log2(share).mean()  # noqa: E731
        np.testing.assert_allclose(result["diff_btw"], clr(changed) - clr(base), atol=0.01)
        np.testing.assert_allclose(result["treatment_clr"] - result["control_clr"], clr(changed) - clr(base),
                                   atol=0.01)
        self.assertGreater(result["effect"][0], 10)
        self.assertLess(result["we_padj"][0], 1e-6)
        # the unchanged taxa move only by the closure, the same for all of them
        np.testing.assert_allclose(result["diff_btw"][1:], result["diff_btw"][1], atol=0.01)


if __name__ == "__main__":
    unittest.main()
