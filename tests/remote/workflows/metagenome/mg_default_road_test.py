"""The default road on the simulator's count table, each stage given what
its automatic inputs take from the stages before it, as the runner gives
them: prepare → composition → alpha → beta → heat map → report. The
composition sums to 1 per sample; the alpha values are those of the
prepared table; the planted groups separate (PERMANOVA p < 0.01); the
report gathers every step in run order with its figures."""

import json
import math
import os
import resource
import unittest

import diversity_support as support
import mg_kit
import stage_kit

ROAD = ["prepare", "composition", "alpha", "beta", "heatmap", "report"]


class DefaultRoadTest(mg_kit.Fixture):
    def test_default_road(self):
        with open(os.path.join(stage_kit.WORKFLOW_SOURCES, "catalog", "metagenome.json"), encoding="utf-8") as handle:
            self.assertEqual(json.load(handle)["defaultSteps"], ["metagenome_%s" % step for step in ROAD])
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        steps = [("prepare", {"profiles": "abundance.tsv", "metadata": "metadata.csv"})] + [(step, {})
                                                                                            for step in ROAD[1:]]
        folders = dict(zip(ROAD, self.chain(steps)))

        names, samples, prepared = mg_kit.matrix(os.path.join(folders["prepare"], "abundance.tsv"))
        groups = {sample["sample"]: sample["group"] for sample in self.truth["samples"]}

        _, columns, composition = mg_kit.matrix(os.path.join(folders["composition"], "composition.tsv"))
        self.assertEqual(columns, samples)
        for index in range(len(samples)):
            self.assertAlmostEqual(sum(row[index] for row in composition.values()), 1.0, places=4)

        alpha = {row["sample"]: row for row in mg_kit.table(os.path.join(folders["alpha"], "alpha_diversity.tsv"))}
        for index, sample in enumerate(samples):
            counts = [prepared[name][index] for name in names]
            total = sum(counts)
            shannon = -sum(value / total * math.log(value / total) for value in counts if value > 0)
            self.assertAlmostEqual(float(alpha[sample]["shannon"]), shannon, places=4)
            self.assertEqual(int(alpha[sample]["observed_otus"]), sum(1 for value in counts if value > 0))
            self.assertEqual(alpha[sample]["group"], groups[sample])

        tests = {row["test"]: row for row in mg_kit.table(os.path.join(folders["beta"], "permanova.tsv"))}
        self.assertEqual(tests["PERMANOVA"]["distance"], "braycurtis")
        self.assertEqual(tests["PERMANOVA"]["permutations"], "999")
        self.assertLess(float(tests["PERMANOVA"]["pvalue"]), 0.01)

        for step, figure in (("composition", "composition"), ("alpha", "alpha_diversity"), ("beta", "pcoa"),
                             ("heatmap", "heatmap")):
            self.assertTrue(support.figure_ok(folders[step], figure), step)

        with open(os.path.join(folders["report"], "report.html"), encoding="utf-8") as handle:
            page = handle.read()
        self.assertIn("<h1>宏基因组分析报告</h1>", page)
        titles = ["群落组成", "α 多样性", "β 多样性", "丰度热图"]
        places = [page.index("<h2>%s</h2>" % title) for title in titles]
        self.assertEqual(places, sorted(places))
        for stage, figure in (("composition", "composition"), ("beta", "pcoa"), ("heatmap", "heatmap")):
            self.assertIn('<img src="../metagenome_%s/%s.svg"' % (stage, figure), page)
        self.assertIn('<a href="../metagenome_beta/permanova.tsv">', page)
        steps = [row["step"] for row in mg_kit.table(os.path.join(folders["report"], "steps.tsv"))]
        self.assertEqual(steps, ["metagenome_%s" % step for step in ROAD[:-1]])
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        print("default road: %.1f CPU-seconds in the stages"
              % (after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime))


if __name__ == "__main__":
    unittest.main()
