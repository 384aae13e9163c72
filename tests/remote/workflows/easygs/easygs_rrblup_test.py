"""Ridge-regression BLUP run for real on simulated genotypes with known
marker effects and heritability: cross-validated accuracy close to what the
heritability and the training size allow, breeding values of unphenotyped
individuals correlated with their true ones, the REML heritability near the
planted one, a small case equal to the mixed model solved directly, and bad
settings refused with one line."""

import math
import os
import shutil
import tempfile
import unittest

import numpy as np
from scipy import optimize

import gs_kit
import simulate


def setUpModule():
    global FOLDER, SIM, PREPARED, RESULT
    FOLDER = tempfile.mkdtemp(prefix="easygs-rrblup-")
    SIM = simulate.simulate()
    gs_kit.write_inputs(os.path.join(FOLDER, "input"), SIM)
    PREPARED = gs_kit.ran(gs_kit.PREPARE, os.path.join(FOLDER, "input"), os.path.join(FOLDER, "run"),
                          {"genotype": "genotypes.vcf.gz", "phenotype": "phenotypes.csv"})
    RESULT = gs_kit.ran(gs_kit.PREDICT, os.path.join(FOLDER, "input"), os.path.join(FOLDER, "run"),
                        predict_settings(PREPARED))


def tearDownModule():
    shutil.rmtree(FOLDER, ignore_errors=True)


def predict_settings(prepared, **change):
    settings = {"genotype_matrix": os.path.join(prepared, "genotype_matrix.tsv"),
                "phenotypes": os.path.join(prepared, "phenotypes.tsv"), "trait": "yield",
                "folds": 5, "repeats": gs_kit.REPEATS, "seed": 11}
    settings.update(change)
    return settings


def daetwyler(training, h2, segments):
    """The expected correlation of predicted and true breeding values
    (Daetwyler et al. 2008): sqrt(N h² / (N h² + Me))."""
    return math.sqrt(training * h2 / (training * h2 + segments))


class AccuracyTest(unittest.TestCase):
    def test_cross_validated_accuracy_is_what_the_heritability_allows(self):
        stats = gs_kit.summary(os.path.join(RESULT, "prediction_summary.tsv"))
        phenotyped = int(stats["phenotyped"])
        # Against phenotypes the accuracy is the breeding-value accuracy times sqrt(h²), which also bounds it:
        # here sqrt(192 · 0.5 / (96 + 80)) · sqrt(0.5) = 0.52, at most 0.71.
        expected = daetwyler(phenotyped * 4 / 5, SIM["h2"], SIM["segments"]) * math.sqrt(SIM["h2"])
        folds = [float(row["accuracy"]) for row in gs_kit.table(os.path.join(RESULT, "cv_accuracy.tsv"))]
        self.assertEqual(len(folds), 5 * gs_kit.REPEATS)
        self.assertAlmostEqual(float(stats["accuracy_mean"]), np.mean(folds), places=6)
        self.assertAlmostEqual(float(stats["accuracy_mean"]), expected, delta=0.1)
        self.assertLess(float(stats["accuracy_mean"]), math.sqrt(SIM["h2"]))

    def test_breeding_values_of_unphenotyped_individuals_follow_the_true_ones(self):
        rows = {row["id"]: row for row in gs_kit.table(os.path.join(RESULT, "breeding_values.tsv"))}
        self.assertEqual(sorted(rows), sorted(SIM["ids"]))
        unknown = [SIM["ids"][i] for i in SIM["unphenotyped"]]
        self.assertEqual({rows[name]["phenotyped"] for name in unknown}, {"no"})
        predicted = [float(rows[name]["gebv"]) for name in unknown]
        true = [SIM["breeding"][SIM["ids"].index(name)] for name in unknown]
        # Trained on 240 individuals: sqrt(240 · 0.5 / (120 + 80)) = 0.77 expected; 60 individuals, bound 0.6.
        self.assertGreater(np.corrcoef(predicted, true)[0, 1], 0.6)

    def test_reml_heritability_is_near_the_planted_one(self):
        stats = gs_kit.summary(os.path.join(RESULT, "prediction_summary.tsv"))
        # Its standard error with 240 individuals and 80 segments is near 0.1.
        self.assertAlmostEqual(float(stats["h2"]), SIM["h2"], delta=0.15)


def direct_reml(Z, y):
    """λ = σe²/σu² and the estimates of the model y = 1b + Zu + e solved
    without the spectral shortcut: the restricted likelihood from V = ZZ' + λI
    itself, then Henderson's equations, whose marker part is ridge
    regression with penalty λ."""
    n = len(y)
    X = np.ones((n, 1))
    K = Z @ Z.T

    def minus_twice_restricted(log_lambda):
        H = K + math.exp(log_lambda) * np.eye(n)
        Hinv = np.linalg.inv(H)
        XtHinvX = X.T @ Hinv @ X
        P = Hinv - Hinv @ X @ np.linalg.inv(XtHinvX) @ X.T @ Hinv
        return (n - 1) * math.log(y @ P @ y) + np.linalg.slogdet(H)[1] + np.linalg.slogdet(XtHinvX)[1]

    grid = np.linspace(math.log(1e-6), math.log(1e6), 61)
    start = grid[np.argmin([minus_twice_restricted(x) for x in grid])]
    log_lambda = optimize.minimize_scalar(minus_twice_restricted, bounds=(start - 0.5, start + 0.5),
                                          method="bounded", options={"xatol": 1e-7}).x
    lam = math.exp(log_lambda)
    m = Z.shape[1]
    W = np.hstack([X, Z])
    penalty = np.diag([0.0] + [lam] * m)
    solution = np.linalg.solve(W.T @ W + penalty, W.T @ y)
    return lam, solution[0], solution[1:]


class DirectSolveTest(unittest.TestCase):
    def test_a_small_case_equals_the_mixed_model_solved_directly(self):
        small = simulate.simulate(n=50, blocks=6, block_size=10, unphenotyped=8, strangers=0, seed=3)
        inputs = os.path.join(FOLDER, "small")
        gs_kit.write_inputs(inputs, small)
        prepared = gs_kit.ran(gs_kit.PREPARE, inputs, os.path.join(FOLDER, "small-run"),
                              {"genotype": "genotypes.vcf.gz", "phenotype": "phenotypes.csv"})
        result = gs_kit.ran(gs_kit.PREDICT, inputs, os.path.join(FOLDER, "small-run"),
                            predict_settings(prepared, repeats=1))
        ids, markers, values = gs_kit.matrix(prepared)
        Z = values - values.mean(axis=0)
        phenotypes = {row["id"]: float(row["yield"]) for row in gs_kit.table(os.path.join(prepared, "phenotypes.tsv"))}
        rows = [ids.index(name) for name in phenotypes]
        lam, intercept, effects = direct_reml(Z[rows], np.array(list(phenotypes.values())))
        stats = gs_kit.summary(os.path.join(result, "prediction_summary.tsv"))
        self.assertAlmostEqual(float(stats["lambda"]) / lam, 1.0, delta=1e-3)
        self.assertAlmostEqual(float(stats["intercept"]), intercept, delta=1e-4)
        stage_effects = gs_kit.table(os.path.join(result, "marker_effects.tsv"))
        self.assertEqual([row["marker"] for row in stage_effects], markers)
        np.testing.assert_allclose([float(row["effect"]) for row in stage_effects], effects,
                                   atol=1e-3 * np.abs(effects).max())
        gebv = [float(row["gebv"]) for row in gs_kit.table(os.path.join(result, "breeding_values.tsv"))]
        np.testing.assert_allclose(gebv, Z @ effects, atol=1e-3 * np.abs(Z @ effects).max())


class RefusalTest(unittest.TestCase):
    def test_bad_settings_are_refused_with_one_line(self):
        cases = [
            ({"trait": "weight"}, "表型表中没有性状 weight（可选：yield、height）"),
            ({"folds": 130}, "少于 130 折交叉验证所需的 260 个"),
            ({"folds": 1}, "设置项 folds 不应小于 2"),
            ({"genotype_matrix": os.path.join(PREPARED, "phenotypes.tsv")}, "第 2 行有不在 0 到 2 之间的剂量"),
        ]
        for number, (change, expected) in enumerate(cases):
            with self.subTest(expected):
                workspace = os.path.join(FOLDER, "refused-%d" % number)
                code, said = gs_kit.run_stage(gs_kit.PREDICT, os.path.join(FOLDER, "input"), workspace,
                                              predict_settings(PREPARED, **change))
                self.assertEqual(code, 2, said)
                self.assertEqual(len(said.strip().splitlines()), 1, said)
                self.assertTrue(said.startswith("错误：") and expected in said, said)
                self.assertEqual(gs_kit.leftovers(workspace, gs_kit.PREDICT), [])


if __name__ == "__main__":
    unittest.main()
