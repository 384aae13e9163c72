"""The cell simulator gives what the single-cell and spatial tests measure
against: read back from its 10x files (with scipy, not the stages), each
planted type's own top genes are its planted markers, low-quality cells are
the ones with few counts and many mitochondrial ones, doublets carry about
twice a cell's counts, the second batch is shifted, treated "beta" cells
raise the planted set, the trajectory genes follow the pseudotime, spatial
domains sit where planted and the patterned genes rise along x; the same
seed gives the same bytes."""

import hashlib
import os
import shutil
import tempfile
import unittest

import numpy as np

import cells_kit
import simulate


def experiment(folder, truth):
    """Counts of every sample stacked, gene names, truth rows in that order."""
    import scipy.sparse as sparse
    pieces, rows = [], []
    by_key = {(row["sample"], row["barcode"]): row for row in truth["cells"]}
    for sample in truth["samples"]:
        matrix, _, genes, barcodes = cells_kit.read_10x(os.path.join(folder, "matrix", sample["sample"]))
        pieces.append(matrix)
        rows.extend(by_key[(sample["sample"], code)] for code in barcodes)
    return sparse.vstack(pieces).tocsr(), genes, rows


def normalised(matrix):
    totals = np.asarray(matrix.sum(axis=1)).ravel()
    return np.log1p(matrix.multiply(1e4 / totals[:, None]).toarray())


def digest(folder):
    result = hashlib.sha256()
    for base, _, files in sorted(os.walk(folder)):
        for name in sorted(files):
            with open(os.path.join(base, name), "rb") as handle:
                result.update(name.encode() + handle.read())
    return result.hexdigest()


class SingleCellTruth(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="cells-simulate-")
        cls.folder = os.path.join(cls.root, "a")
        cls.truth = simulate.simulate(cls.folder, cells=800, genes=600)
        cls.counts, cls.genes, cls.rows = experiment(cls.folder, cls.truth)
        cls.log = normalised(cls.counts)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def mask(self, **wanted):
        return np.array([all(row[key] == value for key, value in wanted.items()) for row in self.rows])

    def test_markers_are_the_top_genes_of_their_type(self):
        healthy = self.mask(doublet=False, low_quality=False)
        for name in self.truth["types"]:
            with self.subTest(name):
                own = self.mask(type=name) & healthy
                others = ~self.mask(type=name) & healthy
                self.assertGreater(own.sum(), 20)
                difference = self.log[own].mean(axis=0) - self.log[others].mean(axis=0)
                top = [self.genes[index] for index in np.argsort(-difference)[:len(self.truth["markers"][name])]]
                self.assertEqual(sorted(top), sorted(self.truth["markers"][name]))

    def test_low_quality_cells_have_few_counts_and_many_mitochondrial(self):
        mt = np.array([gene in self.truth["mt_genes"] for gene in self.genes])
        totals = np.asarray(self.counts.sum(axis=1)).ravel()
        share = np.asarray(self.counts[:, mt].sum(axis=1)).ravel() / totals * 100
        low = self.mask(low_quality=True)
        self.assertGreater(low.sum(), 10)
        # The QC defaults (20 % mitochondrial) tell them apart; none of the others comes near.
        self.assertTrue((share[low] > 25).all(), share[low])
        self.assertTrue((share[~low] < 10).all())
        self.assertLess(np.median(totals[low]), 0.5 * np.median(totals[~low]))

    def test_doublets_carry_about_two_cells_of_counts(self):
        doublet = self.mask(doublet=True)
        single = self.mask(doublet=False, low_quality=False)
        self.assertGreater(doublet.sum(), 20)
        totals = np.asarray(self.counts.sum(axis=1)).ravel()
        ratio = np.median(totals[doublet]) / np.median(totals[single])
        self.assertTrue(1.6 < ratio < 2.4, ratio)
        for row in (row for row in self.rows if row["doublet"]):
            first, second = row["doublet_types"].split("+")
            self.assertNotEqual(first, second)

    def test_the_second_batch_is_shifted_and_the_treated_beta_cells_raise_the_set(self):
        healthy = self.mask(doublet=False, low_quality=False)
        alpha = self.mask(type="alpha") & healthy
        shift = self.log[alpha & self.mask(batch="b2")].mean(axis=0) - self.log[alpha & self.mask(batch="b1")].mean(
            axis=0)
        # Gene-wise factors of sd 0.6 (natural log): a spread far above sampling noise.
        self.assertGreater(np.std(shift), 0.3)
        beta = self.mask(type="beta") & healthy
        change = self.log[beta & self.mask(condition="treated")].mean(axis=0) - \
            self.log[beta & self.mask(condition="control")].mean(axis=0)
        planted = [self.genes.index(gene) for gene in self.truth["differential"]["genes"]]
        top = set(np.argsort(-change)[:len(planted)].tolist())
        self.assertGreaterEqual(len(top & set(planted)), len(planted) - 2)
        gamma = [row["type"] == "gamma" for row in self.rows if not row["doublet"]]
        conditions = [row["condition"] for row in self.rows if not row["doublet"]]
        share = {c: np.mean([g for g, k in zip(gamma, conditions) if k == c]) for c in ("control", "treated")}
        self.assertGreater(share["treated"], 1.4 * share["control"])

    def test_trajectory_genes_follow_the_pseudotime(self):
        lineage = self.mask(type=self.truth["trajectory"]["type"], low_quality=False)
        time = np.array([row["pseudotime"] for row in self.rows])[lineage].astype(float)
        for group, sign in (("early", -1), ("late", 1)):
            columns = [self.genes.index(gene) for gene in self.truth["trajectory"][group]]
            score = self.log[lineage][:, columns].mean(axis=1)
            self.assertGreater(sign * np.corrcoef(score, time)[0, 1], 0.7, group)

    def test_the_same_seed_gives_the_same_bytes(self):
        again = os.path.join(self.root, "b")
        simulate.simulate(again, cells=800, genes=600)
        self.assertEqual(digest(again), digest(self.folder))
        other = os.path.join(self.root, "c")
        simulate.simulate(other, cells=800, genes=600, seed=91)
        self.assertNotEqual(digest(other), digest(self.folder))


class SpatialTruth(unittest.TestCase):
    def test_domains_and_the_patterned_genes(self):
        with tempfile.TemporaryDirectory(prefix="cells-simulate-") as root:
            truth = simulate.simulate(root, kind="spatial", grid=24, genes=600)
            counts, genes, rows = experiment(root, truth)
            with open(os.path.join(root, "matrix", "s1", "spatial", "tissue_positions.csv")) as handle:
                header = handle.readline().strip().split(",")
                positions = {line.split(",")[0]: line.strip().split(",") for line in handle}
            self.assertEqual(header[:2], ["barcode", "in_tissue"])
            self.assertEqual(len(positions), len(rows))
            x = np.array([float(positions[row["barcode"]][5]) for row in rows])
            y = np.array([float(positions[row["barcode"]][4]) for row in rows])
            log = normalised(counts)
            healthy = np.array([not row["low_quality"] for row in rows])
            for domain, kind in truth["domains"].items():
                with self.subTest(domain):
                    own = np.array([row["domain"] == domain for row in rows]) & healthy
                    self.assertGreater(own.sum(), 30)
                    difference = log[own].mean(axis=0) - log[~own & healthy].mean(axis=0)
                    top = {genes[index] for index in np.argsort(-difference)[:len(truth["markers"][kind])]}
                    self.assertEqual(top, set(truth["markers"][kind]))
            # Bands run top to bottom; the disc sits right of the centre.
            middle = [y[i] for i, row in enumerate(rows) if row["domain"] == "band_middle"]
            top_band = [y[i] for i, row in enumerate(rows) if row["domain"] == "band_top"]
            self.assertLess(max(top_band), min(middle))
            disc = [x[i] for i, row in enumerate(rows) if row["domain"] == "disc"]
            self.assertGreater(np.mean(disc), np.mean(x))
            for gene in truth["patterned_genes"]:
                column = genes.index(gene)
                self.assertGreater(np.corrcoef(log[healthy, column], x[healthy])[0, 1], 0.6, gene)


if __name__ == "__main__":
    unittest.main()
