"""Coverage QC, sample QC and the heat map on a simulated experiment
(simulate.py's coverage mode: six libraries, two groups, each strand's C of
a CpG on its own line, planted levels and differential regions known):
every site of the matrices is a planted CpG's + strand C with both strands'
counts summed; the levels agree with the planted ones; the bedGraphs give
the same matrices; the PCA parts the planted groups; the heat map shows the
most variable sites, most of them in the planted differential regions.

About ten CPU-seconds: the simulation, three stages and four R runs."""

import os
import shutil
import statistics
import tempfile
import unittest

import simulate
from methyl_kit import matrix, read_text, table
import stage_kit

# The planted level of a site against the group's mean level: each level
# class holds hundreds of CpGs, each with the mean of three libraries of
# about 20 reads, so a class's mean error stays well inside this.
CLASS_ERROR = 0.02
# One site's group mean against its planted level: binomial noise of about
# 60 reads (sd 0.065 at most) and the libraries' own scatter (sd 0.03 over
# three) keep 99% of the sites within SITE_ERROR and every one within
# WORST_ERROR.
SITE_ERROR = 0.16
WORST_ERROR = 0.35
MIN_COVERAGE = 10


class SimulatedTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="methyl-qc-sim-")
        cls.input = os.path.join(cls.root, "input")
        cls.truth = simulate.simulate(cls.input, mode="coverage", bedgraph=True)
        cls.planted = simulate.planted_levels(cls.input)
        cls.workspace = os.path.join(cls.root, "workspace")
        os.makedirs(cls.workspace)
        code, said = stage_kit.run_stage("methylseq_coverage_qc", cls.input, cls.workspace,
                                         {"upstream_results": "coverage", "samples": "design.csv",
                                          "min_coverage": MIN_COVERAGE})
        assert code == 0, said
        cls.qc = os.path.join(cls.workspace, "methylseq_coverage_qc")
        cls.levels, cls.samples = matrix(os.path.join(cls.qc, "methylation_matrix.tsv"))
        cls.groups = {row["sample_id"]: row["group"] for row in table(os.path.join(cls.qc, "samples.csv"), ",")}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def later_stage(self, stage, **settings):
        config = {"methylation": os.path.join(self.qc, "methylation_matrix.tsv"),
                  "samples": os.path.join(self.qc, "samples.csv")}
        config.update(settings)
        code, said = stage_kit.run_stage(stage, self.input, self.workspace, config)
        self.assertEqual(code, 0, said)
        return os.path.join(self.workspace, stage)

    # Each site is a planted CpG named by its + strand C, its coverage the
    # sum of the two strands' lines of the library's file; nearly every
    # planted CpG is there.
    def test_strands_are_joined(self):
        depths, _ = matrix(os.path.join(self.qc, "coverage_matrix.tsv"))
        self.assertEqual(set(depths), set(self.levels))
        for sample in self.samples:
            calls = simulate.read_coverage(os.path.join(self.input, "coverage", "%s.CpG.cov.gz" % sample))
            for site, row in depths.items():
                chrom, position = site.split(":")
                key = (chrom, int(position))
                self.assertIn(key, self.planted, site)
                both = [calls.get((chrom, int(position) + offset), (0, 0)) for offset in (0, 1)]
                self.assertEqual(int(row[sample]), sum(map(sum, both)), (sample, site))
                self.assertGreaterEqual(int(row[sample]), MIN_COVERAGE)
        self.assertGreater(len(depths), 0.95 * len(self.planted))

    # Each group's level at a site is near the planted one; the mean error
    # of every planted level is within CLASS_ERROR.
    def test_levels_agree_with_the_planted_ones(self):
        errors, sizes = {}, []
        for site, row in self.levels.items():
            chrom, position = site.split(":")
            for group, planted in self.planted[(chrom, int(position))].items():
                measured = statistics.mean(float(row[name]) for name in self.samples if self.groups[name] == group)
                self.assertLess(abs(measured - planted), WORST_ERROR, (site, group))
                sizes.append(abs(measured - planted))
                errors.setdefault(round(planted, 2), []).append(measured - planted)
        self.assertLess(sorted(sizes)[int(0.99 * len(sizes))], SITE_ERROR)
        classes = {level: values for level, values in errors.items() if len(values) >= 50}
        self.assertGreaterEqual(len(classes), 4, sorted(errors))
        for level, values in classes.items():
            self.assertLess(abs(statistics.mean(values)), CLASS_ERROR, level)

    # The bedGraphs of the same calls give the same matrices.
    def test_bedgraphs_give_the_same_matrices(self):
        workspace = os.path.join(self.root, "bedgraph-workspace")
        code, said = stage_kit.run_stage("methylseq_coverage_qc", self.input, workspace,
                                         {"upstream_results": "bedgraph", "samples": "design.csv",
                                          "min_coverage": MIN_COVERAGE})
        self.assertEqual(code, 0, said)
        for name in ("methylation_matrix.tsv", "coverage_matrix.tsv"):
            self.assertEqual(read_text(os.path.join(workspace, "methylseq_coverage_qc", name)),
                             read_text(os.path.join(self.qc, name)), name)

    # PC1 puts the two planted groups on either side.
    def test_pca_parts_the_planted_groups(self):
        folder = self.later_stage("methylseq_sample_qc")
        sides = {}
        for row in table(os.path.join(folder, "pca.tsv")):
            sides.setdefault(row["group"], set()).add(float(row["PC1"]) > 0)
        self.assertEqual(sorted(map(sorted, sides.values())), [[False], [True]], sides)

    # The heat map's sites are the top_n by variance, the most variable of
    # them in the planted regions; each group's samples stand together.
    def test_heatmap_shows_the_most_variable_sites(self):
        top = 100
        folder = self.later_stage("methylseq_heatmap", top_n=top)
        shown, columns = matrix(os.path.join(folder, "heatmap_sites.tsv"))
        ranked = sorted(self.levels, key=lambda site: -statistics.variance(
            float(value) for value in self.levels[site].values()))
        self.assertEqual(set(shown), set(ranked[:top]))
        in_regions = [site for site in shown
                      if any(region["chrom"] == site.split(":")[0]
                             and region["start"] < int(site.split(":")[1]) <= region["end"]
                             for region in self.truth["dmrs"])]
        self.assertGreater(len(in_regions), 0.9 * top)
        self.assertEqual(len({self.groups[name] for name in columns[:3]}), 1, columns)


if __name__ == "__main__":
    unittest.main()
