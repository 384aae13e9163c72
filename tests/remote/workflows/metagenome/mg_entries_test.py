"""The metagenome workflow's older entries (cli/run_omics.py) end to end on
the simulator's count table (60 taxa, two groups of 6 samples, 4 taxa
planted 4-fold up and 3 down in the treated group):

- metagenome_differential (preparation, then ALDEx2's method): at expected
  BH-adjusted Welch p < 0.05 it finds at least 4 of the 7 planted taxa, each
  in its planted direction, with at most 2 other taxa called (over 30
  simulator seeds it found 4 to 7 with at most 3 others, 0 or 1 in 29); on
  a table of the same kind with nothing planted it calls at most 1 taxon;
- metagenome_community (preparation, composition, alpha and beta
  diversity): community.tsv joins each sample's group, total and taxa
  detected with the alpha and beta stages' own per-sample values;
- metagenome_summarize: summary.tsv and top_taxa.tsv against the table's
  sums, detections and top taxa computed here, from the table or from a
  result folder holding it;
- settings an entry cannot run with are refused in one line, no result left."""

import os
import shutil
import tempfile
import unittest

import numpy as np

import diff_support
import mg_kit
import simulate

# Bounds of the planted check (see above).
LEAST_FOUND = 4
MOST_FALSE = 2
MOST_NULL_CALLS = 1
DIFFERENTIAL = {"input": "abundance.tsv", "metadata": "metadata.csv", "control": "control", "treatment": "treated"}


class Entries(mg_kit.Fixture):
    def run_entry(self, entry, settings):
        return diff_support.run_entry(entry, self.input, self.workspace, settings)

    def assertEntryRuns(self, entry, settings):
        code, said = self.run_entry(entry, settings)
        self.assertEqual(code, 0, said)
        self.assertEqual(sorted(os.listdir(self.workspace)), [entry])
        return os.path.join(self.workspace, entry)

    def assertEntryRefused(self, entry, settings, expected):
        code, said = self.run_entry(entry, settings)
        self.assertEqual(code, 2, said)
        self.assertEqual(said, "错误：%s\n" % expected)
        self.assertEqual(os.listdir(self.workspace), [])

    def counts(self):
        taxa, samples, values = mg_kit.matrix(os.path.join(self.input, "abundance.tsv"))
        return taxa, samples, np.array([values[taxon] for taxon in taxa])

    def test_differential_finds_the_planted_taxa(self):
        out = self.assertEntryRuns("metagenome_differential", DIFFERENTIAL)
        rows = mg_kit.table(os.path.join(out, "differential.tsv"))
        called = {row["taxon"]: row["call"] for row in rows if row["call"] != "ns"}
        for row in rows:
            self.assertEqual(row["call"] != "ns", float(row["we_padj"]) < 0.05, row)
        planted = {entry["taxon"]: ("up" if entry["log2fc"] > 0 else "down") for entry in self.truth["planted"]}
        found = [taxon for taxon in planted if called.get(taxon) == planted[taxon]]
        self.assertGreaterEqual(len(found), LEAST_FOUND, called)
        self.assertLessEqual(len(set(called) - set(planted)), MOST_FALSE, called)
        # a planted taxon's between-group difference is, near enough, the
        # difference of the groups' mean CLR of its counts (log2, counts + 0.5)
        taxa, samples, values = self.counts()
        logs = np.log2(values + 0.5)
        clr = logs - logs.mean(axis=0)
        groups = {entry["sample"]: entry["group"] for entry in self.truth["samples"]}
        treated = np.array([groups[sample] == "treated" for sample in samples])
        difference = dict(zip(taxa, clr[:, treated].mean(axis=1) - clr[:, ~treated].mean(axis=1)))
        for row in rows:
            if row["taxon"] in planted:
                self.assertAlmostEqual(float(row["diff_btw"]), difference[row["taxon"]], delta=0.4)
        self.assertEqual(os.listdir(os.path.join(out, "stages")), ["metagenome_prepare"])
        with open(os.path.join(out, "report.md"), encoding="utf-8") as handle:
            self.assertIn("ALDEx2 方法（本系统实现，NumPy/SciPy）", handle.read())

    def test_differential_calls_nothing_planted_on_a_null_table(self):
        null = tempfile.mkdtemp(prefix="null-", dir=self.root)
        try:
            simulate.simulate_table(null, seed=self.truth["seed"] + 1, planted_up=0, planted_down=0,
                                    **mg_kit.SMALL_TABLE)
            code, said = diff_support.run_entry("metagenome_differential", null, self.workspace, DIFFERENTIAL)
            self.assertEqual(code, 0, said)
            rows = mg_kit.table(os.path.join(self.workspace, "metagenome_differential", "differential.tsv"))
            self.assertLessEqual(sum(1 for row in rows if row["call"] != "ns"), MOST_NULL_CALLS)
        finally:
            shutil.rmtree(null)

    def test_refusals(self):
        samples = [entry["sample"] for entry in self.truth["samples"]]
        groups = {entry["sample"]: entry["group"] for entry in self.truth["samples"]}
        diff_support.write_sheet(self.input, "solo.csv", dict(groups, **{samples[0]: "solo"}))
        taxa, names, values = self.counts()
        diff_support.write_abundance(self.input, "relative.tsv", taxa, names, values / values.sum(axis=0))
        differential = "metagenome_differential"
        cases = [
            (differential, dict(DIFFERENTIAL, control="placebo"),
             "对照组 placebo 不在样本信息表的分组中（现有：control、treated）"),
            (differential, dict(DIFFERENTIAL, treatment="control"), "对照组与处理组相同：control"),
            (differential, dict(DIFFERENTIAL, metadata="solo.csv", control="solo"),
             "分组 solo 只有 1 个样本，差异分析每组至少需要 2 个"),
            (differential, dict(DIFFERENTIAL, input="relative.tsv"),
             "差异分析需要读数计数表（如 Kraken 2 的计数）；相对丰度表无法做 ALDEx2 的 Dirichlet 抽样"),
            (differential, {key: value for key, value in DIFFERENTIAL.items() if key != "metadata"},
             "缺少必填设置：metadata（样本信息表）"),
            (differential, dict(DIFFERENTIAL, mc_samples=4), "设置项 mc_samples 不应小于 16"),
            ("metagenome_community", {"input": "abundance.tsv"}, "缺少必填设置：metadata（样本信息表）"),
            ("metagenome_summarize", {"input": "nowhere"}, "丰度表不存在：nowhere"),
        ]
        for entry, settings, expected in cases:
            with self.subTest(expected):
                self.assertEntryRefused(entry, settings, expected)

    def test_community_joins_the_stages_per_sample_values(self):
        out = self.assertEntryRuns("metagenome_community", {"input": "abundance.tsv", "metadata": "metadata.csv"})
        stages = os.path.join(out, "stages")
        self.assertEqual(sorted(os.listdir(stages)), ["metagenome_alpha", "metagenome_beta", "metagenome_composition",
                                                      "metagenome_prepare"])
        rows = {row["sample"]: row for row in mg_kit.table(os.path.join(out, "community.tsv"))}
        truth = {entry["sample"]: entry["group"] for entry in self.truth["samples"]}
        self.assertEqual({sample: row["group"] for sample, row in rows.items()}, truth)
        taxa, samples, prepared = mg_kit.matrix(os.path.join(stages, "metagenome_prepare", "abundance.tsv"))
        values = np.array([prepared[taxon] for taxon in taxa])
        alpha = {row["sample"]: row for row in mg_kit.table(os.path.join(stages, "metagenome_alpha",
                                                                         "alpha_diversity.tsv"))}
        pcoa = {row["sample"]: row for row in mg_kit.table(os.path.join(stages, "metagenome_beta", "pcoa.tsv"))}
        for k, sample in enumerate(samples):
            row = rows[sample]
            self.assertAlmostEqual(float(row["total"]), values[:, k].sum())
            self.assertEqual(int(row["taxa_detected"]), int((values[:, k] > 0).sum()))
            for column in alpha[sample]:
                if column not in ("sample", "group"):
                    self.assertEqual(row[column], alpha[sample][column], column)
            self.assertEqual((row["PC1"], row["PC2"]), (pcoa[sample]["PC1"], pcoa[sample]["PC2"]))
            self.assertNotIn("PC3", row)

    def test_summarize_a_table_or_a_result_folder(self):
        taxa, samples, values = self.counts()
        folder = os.path.join(self.input, "merged")
        os.makedirs(folder, exist_ok=True)
        shutil.copyfile(os.path.join(self.input, "abundance.tsv"), os.path.join(folder, "abundance.tsv"))
        shares = values / values.sum(axis=0)
        order = sorted(range(len(taxa)), key=lambda i: (-shares[i].mean(), taxa[i]))
        for given in ("abundance.tsv", "merged"):
            with self.subTest(given):
                out = self.assertEntryRuns("metagenome_summarize", {"input": given})
                rows = mg_kit.table(os.path.join(out, "summary.tsv"))
                self.assertEqual([row["sample"] for row in rows], samples)
                for k, row in enumerate(rows):
                    self.assertEqual(float(row["total"]), values[:, k].sum())
                    self.assertEqual(int(row["taxa_detected"]), int((values[:, k] > 0).sum()))
                    self.assertEqual(row["top_taxon"], taxa[int(np.argmax(values[:, k]))])
                    self.assertAlmostEqual(float(row["top_fraction"]), shares[:, k].max(), places=5)
                top = mg_kit.table(os.path.join(out, "top_taxa.tsv"))
                self.assertEqual([row["taxon"] for row in top[:10]], [taxa[i] for i in order[:10]])
                self.assertAlmostEqual(float(top[0]["prevalence"]), float((values[order[0]] > 0).mean()))
                shutil.rmtree(out)


if __name__ == "__main__":
    unittest.main()
