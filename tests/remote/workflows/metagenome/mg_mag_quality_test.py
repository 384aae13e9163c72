"""The MAG quality stage on bins whose marker genes are known: genomes that
carry one diverged copy of every family of a ten-family marker set, one
with two families left out and one with a family twice. Completeness and
contamination are exact fractions of the set (8/10 found: 80 %; one extra
copy: 10 %), whether hmmsearch applies the models' gathering cutoffs or
the E-value; the tier follows the bounds; bad input is refused with one
line and leaves nothing."""

import os
import shutil
import unittest

import mag_sim
import mg_kit

# gB lacks families 1 and 2; gC carries family 3 twice.
VARIANTS = {"gB": {"leave_out": (1, 2)}, "gC": {"twice": (3,)}}
# bin -> (completeness %, contamination %), exact.
EXPECTED = {"gA": (100.0, 0.0), "gB": (80.0, 0.0), "gC": (100.0, 10.0), "gD": (100.0, 0.0)}


@unittest.skipUnless(all(shutil.which(tool) for tool in ("prodigal", "hmmsearch", "hmmbuild")),
                     "Prodigal or HMMER is not installed")
class MagQuality(mg_kit.Fixture):
    @classmethod
    def setUpClass(cls):
        import tempfile
        cls.root = tempfile.mkdtemp(prefix="metagenome-mag-quality-")
        cls.input = os.path.join(cls.root, "input")
        os.makedirs(cls.input)
        cls.truth, _ = mag_sim.simulate_genomes(cls.input, variants=VARIANTS)

    def quality(self, folder):
        return {row["bin"]: row for row in mg_kit.table(os.path.join(folder, "mag_quality.tsv"))}

    def test_completeness_and_contamination_are_the_markers_shares(self):
        for hmm in ("markers.hmm", "markers_no_ga.hmm"):
            with self.subTest(hmm=hmm):
                shutil.rmtree(self.workspace)
                os.makedirs(self.workspace)
                folder = self.assertRuns("mag_quality", {"mag_results": os.path.join(self.input, "genomes"),
                                                         "marker_hmms": hmm})
                rows = self.quality(folder)
                self.assertEqual(sorted(rows), sorted(EXPECTED))
                self.assertEqual({name: row["quality"] for name, row in rows.items()},
                                 {"gA": "high", "gB": "medium", "gC": "medium", "gD": "high"})
                for name, (completeness, contamination) in EXPECTED.items():
                    self.assertEqual(float(rows[name]["completeness"]), completeness, name)
                    self.assertEqual(float(rows[name]["contamination"]), contamination, name)
                    self.assertEqual(int(rows[name]["markers_in_set"]), mag_sim.FAMILIES)
                copies = {row["marker"]: row for row in mg_kit.table(os.path.join(folder, "marker_copies.tsv"))}
                self.assertEqual(copies["mk03"]["gC"], "2")
                self.assertEqual([copies["mk%02d" % f]["gB"] for f in (0, 1, 2)], ["1", "0", "0"])
                with open(os.path.join(folder, "report.md"), encoding="utf-8") as handle:
                    report = handle.read()
                self.assertIn("--cut_ga" if hmm == "markers.hmm" else "E 值", report)
                for figure in ("mag_quality.pdf", "mag_quality.svg"):
                    self.assertGreater(os.path.getsize(os.path.join(folder, figure)), 0)

    def test_the_tier_follows_the_bounds(self):
        # (min_completeness, max_contamination) -> tier of each bin; a
        # complete, clean bin is "high" whatever the bounds below 90 and 5
        cases = [((50, 10), {"gB": "medium", "gC": "medium"}),
                 ((85, 10), {"gB": "low", "gC": "medium"}),
                 ((50, 5), {"gB": "medium", "gC": "low"})]
        bins = os.path.join(self.workspace, "bins")
        os.makedirs(bins)
        for name in ("gB", "gC"):
            shutil.copy(os.path.join(self.input, "genomes", name + ".fa"), bins)
        for (least, most), tiers in cases:
            with self.subTest(least=least, most=most):
                folder = self.assertRuns("mag_quality", {"mag_results": self.workspace, "marker_hmms": "markers.hmm",
                                                         "min_completeness": least, "max_contamination": most})
                rows = self.quality(folder)
                self.assertEqual({name: row["quality"] for name, row in rows.items()}, tiers)

    def test_bad_input_is_refused(self):
        empty = os.path.join(self.input, "empty")
        os.makedirs(empty, exist_ok=True)
        mg_kit.write(self.input, "not_hmm.hmm", "# not a model\n")
        genomes = os.path.join(self.input, "genomes")
        cases = [
            ({"mag_results": genomes}, "marker_hmms"),
            ({"mag_results": genomes, "marker_hmms": "missing.hmm"}, "missing.hmm"),
            ({"mag_results": genomes, "marker_hmms": "not_hmm.hmm"}, "不是 HMMER 3 格式"),
            ({"mag_results": empty, "marker_hmms": "markers.hmm"}, "没有分箱 FASTA"),
            ({"mag_results": os.path.join(self.input, "nowhere"), "marker_hmms": "markers.hmm"}, "mag_results"),
        ]
        for config, expected in cases:
            with self.subTest(expected=expected):
                self.assertRefused("mag_quality", config, expected)


if __name__ == "__main__":
    unittest.main()
