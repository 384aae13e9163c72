"""The functional profile (metagenome_functional) on a small HUMAnN-format
pathway table written here: its normalisation (relab, cpm) against the
values worked out by hand (each sample's total the sum of its community
rows, UNMAPPED and UNINTEGRATED included; stratified rows divided by the
same total), the stratified rows set apart, a pathway planted higher in one
group found with the exact Mann–Whitney p-value of a complete separation,
and the refusals of a table or sheet that cannot be compared."""

import os
import shutil
import tempfile
import unittest

import diff_support as kit
import mg_kit

SAMPLES = ["A1", "A2", "A3", "A4", "A5", "B1", "B2", "B3", "B4", "B5"]
GROUPS = {sample: sample[0] for sample in SAMPLES}
# Community rows (RPKs per sample); PWY-1 is planted higher in group B.
COMMUNITY = {
    "UNMAPPED": [100, 120, 90, 110, 100, 100, 95, 105, 100, 98],
    "UNINTEGRATED": [50, 40, 60, 55, 45, 52, 48, 50, 47, 53],
    "PWY-1: planted pathway": [10, 12, 9, 11, 10, 40, 44, 38, 42, 41],
    "PWY-2: steady pathway": [30, 28, 33, 29, 31, 30, 32, 28, 31, 29],
    "PWY-3: another pathway": [5, 6, 4, 5, 7, 6, 5, 4, 6, 5],
}
STRATIFIED = {
    "PWY-1: planted pathway|g__Alpha.s__Alpha_one": [6, 7, 5, 6, 6, 30, 33, 28, 31, 30],
    "PWY-1: planted pathway|unclassified": [4, 5, 4, 5, 4, 10, 11, 10, 11, 11],
}


def humann_table(suffix="_Abundance"):
    lines = ["\t".join(["# Pathway"] + [sample + suffix for sample in SAMPLES])]
    for name, values in list(COMMUNITY.items()) + list(STRATIFIED.items()):
        lines.append("\t".join([name] + [str(value) for value in values]))
    return "\n".join(lines) + "\n"


def totals():
    return [sum(values[k] for values in COMMUNITY.values()) for k in range(len(SAMPLES))]


class Functional(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="mg-functional-")
        cls.input = os.path.join(cls.root, "input")
        kit.write(cls.input, "pathabundance.tsv", humann_table())
        kit.write_sheet(cls.input, "sheet.csv", GROUPS)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def run_functional(self, settings, name):
        workspace = os.path.join(self.root, name)
        config = {"pathways": "pathabundance.tsv", "metadata": "sheet.csv"}
        config.update(settings)
        code, said = mg_kit.run_stage("metagenome_functional", self.input, workspace, config)
        return code, said, os.path.join(workspace, "metagenome_functional")

    def test_normalisation_matches_the_hand_computation(self):
        total = totals()
        for normalization, scale in (("relab", 1.0), ("cpm", 1e6)):
            with self.subTest(normalization):
                code, said, out = self.run_functional({"normalization": normalization}, normalization)
                self.assertEqual(code, 0, said)
                rows = {row["pathway"]: row for row in mg_kit.table(os.path.join(out, "pathways_normalized.tsv"))}
                self.assertEqual(sorted(rows), sorted(COMMUNITY))
                for name, values in COMMUNITY.items():
                    for k, sample in enumerate(SAMPLES):
                        self.assertAlmostEqual(float(rows[name][sample]) / scale, values[k] / total[k], places=5)
                stratified = mg_kit.table(os.path.join(out, "pathways_stratified.tsv"))
                self.assertEqual([(row["pathway"], row["taxon"]) for row in stratified],
                                 [tuple(name.split("|")) for name in STRATIFIED])
                for row, values in zip(stratified, STRATIFIED.values()):
                    for k, sample in enumerate(SAMPLES):
                        self.assertAlmostEqual(float(row[sample]) / scale, values[k] / total[k], places=5)

    def test_the_planted_pathway_differs_between_groups(self):
        code, said, out = self.run_functional({}, "compare")
        self.assertEqual(code, 0, said)
        rows = mg_kit.table(os.path.join(out, "pathways.tsv"))
        # the special rows are not pathways to compare
        self.assertEqual(sorted(row["pathway"] for row in rows), sorted(name for name in COMMUNITY
                                                                       if name.startswith("PWY")))
        first = rows[0]
        self.assertEqual(first["pathway"], "PWY-1: planted pathway")
        self.assertEqual(first["test"], "Mann-Whitney U")
        # five against five, completely separated: the exact two-sided p is 2 / C(10, 5)
        self.assertAlmostEqual(float(first["pvalue"]), 2 / 252, places=6)
        self.assertLess(float(first["padj"]), 0.05)
        total = totals()
        for group in ("A", "B"):
            members = [k for k, sample in enumerate(SAMPLES) if sample[0] == group]
            mean = sum(COMMUNITY["PWY-1: planted pathway"][k] / total[k] for k in members) / len(members)
            self.assertAlmostEqual(float(first["mean_" + group]), mean, places=5)
        self.assertTrue(all(float(row["padj"]) > 0.05 for row in rows[1:]), rows)
        self.assertTrue(os.path.getsize(os.path.join(out, "pathways_heatmap.pdf")) > 1000)

    def test_plain_tables_and_sample_names_without_suffix(self):
        plain = humann_table(suffix="").replace("# Pathway", "pathway").replace("\t", ",")
        kit.write(self.input, "plain.csv", "\n".join(line for line in plain.splitlines() if "|" not in line) + "\n")
        code, said, out = self.run_functional({"pathways": "plain.csv"}, "plain")
        self.assertEqual(code, 0, said)
        self.assertEqual(mg_kit.table(os.path.join(out, "pathways.tsv"))[0]["pathway"], "PWY-1: planted pathway")
        self.assertFalse(os.path.exists(os.path.join(out, "pathways_stratified.tsv")))

    def test_refusals(self):
        kit.write_sheet(self.input, "short.csv", {sample: GROUPS[sample] for sample in SAMPLES[1:]})
        kit.write_sheet(self.input, "one_group.csv", {sample: "A" for sample in SAMPLES})
        kit.write_sheet(self.input, "lonely.csv", dict(GROUPS, B1="C"))
        kit.write(self.input, "negative.tsv", humann_table().replace("\t44\t", "\t-44\t"))
        kit.write(self.input, "twice.tsv", humann_table() + "PWY-3: another pathway" + "\t1" * len(SAMPLES) + "\n")
        cases = [
            ({"metadata": "short.csv"}, "错误：样本信息表 short.csv 中没有丰度表的样本：A1\n"),
            ({"metadata": "one_group.csv"}, "错误：样本信息表中这些样本只有一个分组（A），无法比较\n"),
            ({"metadata": "lonely.csv"}, "错误：分组 C 只有 1 个样本，比较每组至少需要 2 个\n"),
            ({"pathways": "negative.tsv"}, "错误：功能丰度表 negative.tsv 第 4 行（PWY-1: planted pathway）有负值或非数字\n"),
            ({"pathways": "twice.tsv"}, "错误：功能丰度表 twice.tsv 中通路重复：PWY-3: another pathway\n"),
            ({"normalization": "tpm"}, None),
        ]
        for settings, expected in cases:
            with self.subTest(settings):
                code, said, out = self.run_functional(settings, "refused")
                self.assertEqual(code, 2, said)
                self.assertEqual(said.count("\n"), 1, said)
                if expected is not None:
                    self.assertEqual(said, expected)
                self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
