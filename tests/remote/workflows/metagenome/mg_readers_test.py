"""What every metagenome stage reads, through the shared module
(zelqa_extensions/metagenome.py) of the bundle's sources, in this process:
abundance tables and metadata sheets with each refusal's line, Kraken 2
reports (with the rank codes Kraken 2 2.1.2 writes without their letter,
as it does on this machine's database) and MetaPhlAn profiles of versions 2
to 4 with their lineages, and the summing to a rank."""

import os
import shutil
import sys
import tempfile
import unittest

import mg_kit
import simulate

sys.path.insert(0, mg_kit.stage_kit.BUNDLE_SOURCE)
sys.path.insert(0, os.path.join(mg_kit.stage_kit.BUNDLE_SOURCE, "zelqa_extensions"))

import metagenome  # noqa: E402
from gfa_core.step_io import StepFailure  # noqa: E402


class Files(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="metagenome-readers-")

    def tearDown(self):
        shutil.rmtree(self.folder)

    def write(self, name, text):
        return mg_kit.write(self.folder, name, text)

    def refused(self, call, *args):
        with self.assertRaises(StepFailure) as caught:
            call(*args)
        self.assertNotIn("\n", str(caught.exception))
        return str(caught.exception)


class Tables(Files):
    def test_forms_of_a_table(self):
        cases = [
            ("tab-separated", "t.tsv", "taxon\tS1\tS2\nA\t1\t2\nB\t0\t3.5\n", ["A", "B"], ["S1", "S2"]),
            ("comma-separated", "t.csv", "taxon,S1,S2\nA,1,2\nB,0,3.5\n", ["A", "B"], ["S1", "S2"]),
            ("commas in a file of no known ending", "t.data", "taxon,S1,S2\nA,1,2\nB,0,3.5\n", ["A", "B"],
             ["S1", "S2"]),
            ("a byte-order mark and Windows lines", "t.csv", "\ufefftaxon,S1,S2\r\nA,1,2\r\nB,0,3.5\r\n", ["A", "B"],
             ["S1", "S2"]),
            ("comment lines before the header", "t.txt", "#mpa_v31\n#made by hand\ntaxon\tS1\tS2\nA\t1\t2\nB\t0\t3.5\n",
             ["A", "B"], ["S1", "S2"]),
            ("a header that is a comment", "t.tsv",
             "# Constructed from biom file\n#OTU ID\tS1\tS2\nA\t1\t2\nB\t0\t3.5\n",
             ["A", "B"], ["S1", "S2"]),
            ("columns about the taxa", "t.tsv", "taxonomy_id\tname\trank\tlineage\tS1\tS2\n7\tA\tspecies\ts__A\t1\t2\n"
             "8\tB\tspecies\ts__B\t0\t3.5\n", ["7", "8"], ["S1", "S2"]),
        ]
        for name, file_name, text, taxa, samples in cases:
            with self.subTest(name):
                table = metagenome.read_abundance(self.write(file_name, text))
                self.assertEqual((table.taxa, table.samples), (taxa, samples))
                self.assertEqual(table.values.tolist(), [[1.0, 2.0], [0.0, 3.5]])

    def test_table_refusals(self):
        cases = [
            ("no rows", "taxon\tS1\n", "丰度表 t.tsv 中没有物种行"),
            ("nothing", "\n\n", "丰度表 t.tsv 为空"),
            ("no sample", "taxon\nA\n", "丰度表 t.tsv 中没有样本列"),
            ("only columns about taxa", "taxon\tlineage\nA\tk__B\n", "丰度表 t.tsv 中没有样本列"),
            ("a taxon twice", "taxon\tS1\nA\t1\nB\t2\nA\t3\n", "丰度表 t.tsv 中物种重复：A"),
            ("a sample twice", "taxon\tS1\tS2\tS1\nA\t1\t2\t3\n", "丰度表 t.tsv 中样本重复：S1"),
            ("a sample without a name", "taxon\tS1\t\nA\t1\t2\n", "丰度表 t.tsv 的表头有空的样本名"),
            ("a taxon without a name", "taxon\tS1\nA\t1\n\t2\n", "丰度表 t.tsv 第 3 行没有物种名"),
            ("a negative value", "taxon\tS1\tS2\nA\t1\t-2\n", "丰度表 t.tsv 第 2 行（A）样本 S2 的值为负数：-2"),
            ("text", "taxon\tS1\nA\tlots\n", "丰度表 t.tsv 第 2 行（A）样本 S1 的值“lots”不是数字"),
            ("an empty value", "taxon\tS1\nA\t\n", "丰度表 t.tsv 第 2 行（A）样本 S1 的值“”不是数字"),
            ("not a number", "taxon\tS1\nA\tnan\n", "丰度表 t.tsv 第 2 行（A）样本 S1 的值“nan”不是数字"),
            ("infinity", "taxon\tS1\nA\tinf\n", "丰度表 t.tsv 第 2 行（A）样本 S1 的值“inf”不是数字"),
            ("a short row", "taxon\tS1\tS2\nA\t1\n", "丰度表 t.tsv 第 2 行有 2 列，表头有 3 列"),
            ("lines counted past comments and blank lines", "#v1\n\ntaxon\tS1\nA\t1\n\nB\tx\n",
             "丰度表 t.tsv 第 6 行（B）样本 S1 的值“x”不是数字"),
            ("lines counted from a header that is a comment", "#v1\n#taxon\tS1\nA\t1\nB\t-1\n",
             "丰度表 t.tsv 第 4 行（B）样本 S1 的值为负数：-1"),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.refused(metagenome.read_abundance, self.write("t.tsv", text)), expected)

    def test_sheets(self):
        samples = ["S2", "S1"]
        cases = [
            ("sample and group", "sample,group\nS1,a\nS2,b\n", "group", ["b", "a"], [], []),
            ("sample_id, other columns, more samples", "sample_id\tbatch\tgroup\nS1\t1\ta\nS3\t2\tb\nS2\t2\tb\n",
             "group", ["b", "a"], ["batch"], ["S3"]),
            ("another group column", "sample,group,site\nS1,a,x\nS2,b,y\n", "site", ["y", "x"], ["group"], []),
        ]
        for name, text, column, groups, others, unused in cases:
            with self.subTest(name):
                sheet = metagenome.read_metadata(self.write("m.csv" if "," in text else "m.tsv", text), samples, column)
                self.assertEqual((sheet.samples, sheet.groups, sheet.columns, sheet.unused),
                                 (samples, groups, others, unused))

    def test_sheet_refusals(self):
        cases = [
            ("no sample column", "name,group\nS1,a\nS2,b\n", "样本信息表 m.csv 缺少 sample 列（现有列：name、group）"),
            ("no group column", "sample,condition\nS1,a\nS2,b\n",
             "样本信息表 m.csv 缺少分组列 group（现有列：sample、condition）"),
            ("a sample missing", "sample,group\nS1,a\n", "样本信息表 m.csv 中没有丰度表的样本：S2"),
            ("a sample twice", "sample,group\nS1,a\nS2,b\nS1,c\n", "样本信息表 m.csv 中样本重复：S1"),
            ("a sample without a group", "sample,group\nS1,a\nS2,\n", "样本信息表 m.csv 中样本没有分组：S2"),
            ("nothing", "", "样本信息表 m.csv 为空"),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.refused(metagenome.read_metadata, self.write("m.csv", text), ["S1", "S2"]),
                                 expected)


REPORT_HEAD = (" 10.00\t10\t10\tU\t0\tunclassified\n"
               " 90.00\t90\t2\t%s\t1\troot\n")


def lineages(rows):
    return {row.name: (row.code, metagenome.lineage_text(row.lineage)) for row in rows}


class Kraken2Reports(Files):
    # The codes Kraken 2 writes, and those it writes without their letter:
    # each taxon's code and lineage as the tree gives them.
    def test_rank_codes_and_lineages(self):
        body = ("%s\t2\t  cellular organisms\n"
                " 88.00\t88\t0\t%s\t2\t    Bacteria\n"
                " 88.00\t88\t3\t%s\t10\t      Firm\n"
                " 85.00\t85\t0\tC\t11\t        Bacilli\n"
                " 85.00\t85\t0\tO\t12\t          Bacillales\n"
                " 85.00\t85\t0\tF\t13\t            Bacillaceae\n"
                " 85.00\t85\t5\tG\t20\t              GenA\n"
                " 50.00\t50\t40\tS\t30\t                GenA alpha\n"
                " 10.00\t10\t10\t%s\t31\t                  GenA alpha str\n"
                " 30.00\t30\t30\tS\t32\t                GenA beta\n")
        whole = ["k__Bacteria", "p__Firm", "c__Bacilli", "o__Bacillales", "f__Bacillaceae", "g__GenA"]
        expected = {"unclassified": ("U", ""), "root": ("R", ""), "cellular organisms": ("R1", ""),
                    "Bacteria": ("D", "k__Bacteria"), "Firm": ("P", "|".join(whole[:2])),
                    "Bacilli": ("C", "|".join(whole[:3])), "GenA": ("G", "|".join(whole)),
                    "GenA alpha": ("S", "|".join(whole + ["s__GenA alpha"])),
                    "GenA alpha str": ("S1", "|".join(whole + ["s__GenA alpha"])),
                    "GenA beta": ("S", "|".join(whole + ["s__GenA beta"]))}
        cases = [
            ("every letter", ("R", " 88.00\t88\t0\tR1", "D", "P", "S1")),
            ("the letters Kraken 2 2.1.2 drops", ("", " 88.00\t88\t0\t1", "", "", "S1")),
            ("a strain's letter dropped", ("R", " 88.00\t88\t0\tR1", "D", "P", "1")),
        ]
        for name, (root, organisms, domain, phylum, strain) in cases:
            with self.subTest(name):
                path = self.write("s.kraken2.report", REPORT_HEAD % root + body % (organisms, domain, phylum, strain))
                got = lineages(metagenome.read_kraken2_report(path))
                self.assertEqual({key: got[key] for key in expected}, expected)

    # A code that stays unknown gives no level: one empty code between the
    # domain and a family could be phylum, class or order, so it is not
    # guessed; two between the domain and an order are phylum and class.
    def test_empty_codes_told_only_when_the_tree_tells(self):
        cases = [
            ("one empty code above a family", "\t10\t    Firm\n 88.00\t88\t0\tF\t13\t      Bacillaceae\n",
             {"Firm": ("", "k__Bacteria"), "Bacillaceae": ("F", "k__Bacteria|f__Bacillaceae")}),
            ("two empty codes above an order", "\t10\t    Firm\n 88.00\t88\t0\t\t11\t      Bacilli\n"
             " 88.00\t88\t0\tO\t12\t        Bacillales\n",
             {"Firm": ("P", "k__Bacteria|p__Firm"),
              "Bacillales": ("O", "k__Bacteria|p__Firm|c__Bacilli|o__Bacillales")}),
        ]
        for name, tail, expected in cases:
            with self.subTest(name):
                text = REPORT_HEAD % "R" + " 88.00\t88\t0\tD\t2\t  Bacteria\n 88.00\t88\t0\t" + tail
                got = lineages(metagenome.read_kraken2_report(self.write("s.kraken2.report", text)))
                self.assertEqual({key: got[key] for key in expected}, expected)

    def test_minimizer_columns(self):
        nodes = simulate.taxonomy()
        path = simulate.write_kraken2_report(os.path.join(self.folder, "m.kraken2.report"), nodes, {2001: 7, 1001: 2},
                                             3, minimizers=True)
        rows = {row.name: row for row in metagenome.read_kraken2_report(path)}
        self.assertEqual((rows["Alphagena"].clade, rows["Alphagena"].direct), (9.0, 2.0))
        self.assertEqual(rows["unclassified"].direct, 3.0)

    def test_report_refusals(self):
        cases = [
            ("five columns", " 1.00\t1\t1\tS\t5\n",
             "Kraken 2 报告 r.kraken2.report 第 1 行不是 Kraken 2 报告的格式（应为 6 或 8 列，实为 5 列）"),
            ("a count of text", " 1.00\tx\t1\tS\t5\tA\n", "Kraken 2 报告 r.kraken2.report 第 1 行不是 Kraken 2 报告的格式"),
            ("an unknown code", " 1.00\t1\t1\tQ\t5\tA\n", "Kraken 2 报告 r.kraken2.report 第 1 行不是 Kraken 2 报告的格式"),
            ("a taxonomy id of text", " 1.00\t1\t1\tS\tx5\tA\n", "Kraken 2 报告 r.kraken2.report 第 1 行不是 Kraken 2 报告的格式"),
            ("nothing", "\n", "Kraken 2 报告 r.kraken2.report 为空"),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.refused(metagenome.read_kraken2_report, self.write("r.kraken2.report", text)),
                                 expected)


class MetaphlanProfiles(Files):
    def test_versions(self):
        v2 = "#SampleID\tMetaphlan2_Analysis\nk__Bacteria\t100.0\nk__Bacteria|p__Firm\t100.0\n" \
             "k__Bacteria|p__Firm|g__Gen_a\t100.0\nk__Bacteria|p__Firm|g__Gen_a|s__Gen_a_x\t60.0\n" \
             "k__Bacteria|p__Firm|g__Gen_a|s__Gen_a_y\t40.0\n"
        v4 = "#mpa_vJun23\n#metaphlan s.fq\n#SampleID\tMetaphlan_Analysis\n" \
             "#clade_name\tNCBI_tax_id\trelative_abundance\tadditional_species\n" \
             "UNCLASSIFIED\t-1\t20.0\t\nk__Bacteria\t2\t80.0\t\nk__Bacteria|p__Firm\t2|10\t80.0\t\n" \
             "k__Bacteria|p__Firm|g__Gen_a\t2|10|20\t80.0\t\n" \
             "k__Bacteria|p__Firm|g__Gen_a|s__Gen_a_x\t2|10|20|30\t48.00001\t\n" \
             "k__Bacteria|p__Firm|g__Gen_a|s__Gen_a_x|t__SGB1\t2|10|20|30|\t48.00001\t\n" \
             "k__Bacteria|p__Firm|g__Gen_a|s__Gen_a_y\t2|10|20|31\t32.0\tk__Bacteria|p__Firm|g__Gen_a|s__Gen_a_z\n"
        cases = [("MetaPhlAn 2", v2, 0.0, 100.0), ("MetaPhlAn 4 with the unclassified", v4, 20.0, 80.0)]
        for name, text, unclassified, classified in cases:
            with self.subTest(name):
                rows = metagenome.read_metaphlan_profile(self.write("s.metaphlan.tsv", text))
                by_name = {row.name: row for row in rows}
                self.assertEqual(by_name.get("unclassified").direct if unclassified else 0.0, unclassified)
                self.assertEqual(by_name["Gen a x"].rank, "species")
                self.assertEqual(metagenome.lineage_text(by_name["Gen a x"].lineage),
                                 "k__Bacteria|p__Firm|g__Gen a|s__Gen a x")
                # Only what no child holds is a clade's own: summed to a rank
                # the own shares give the clades' percent.
                self.assertEqual(by_name["Gen a"].direct, 0.0)
                self.assertEqual(by_name["Firm"].direct, 0.0)
                parts, values, unassigned = metagenome.sum_to_rank(
                    [row.lineage for row in rows], metagenome.np.array([[row.direct] for row in rows]), "species")
                self.assertEqual({p[-1][1]: round(v[0], 4) for p, v in zip(parts, values)},
                                 {"Gen a x": round(0.6 * classified, 4), "Gen a y": round(0.4 * classified, 4)})
                self.assertAlmostEqual(unassigned[0], unclassified, places=4)
        self.assertEqual({row.name: row.taxonomy_id for row in metagenome.read_metaphlan_profile(
            self.write("s.metaphlan.tsv", v4))}["Gen a y"], "31")

    def test_profile_refusals(self):
        cases = [
            ("a clade of another form", "Bacteria\t2\t100.0\t\n",
             "MetaPhlAn 谱 p.metaphlan.tsv 第 1 行的类群名不是 MetaPhlAn 的格式：Bacteria"),
            ("a negative share", "k__Bacteria\t2\t-1\t\n", "MetaPhlAn 谱 p.metaphlan.tsv 第 1 行的丰度不是非负数：-1"),
            ("no rows", "#clade_name\tNCBI_tax_id\trelative_abundance\tadditional_species\n",
             "MetaPhlAn 谱 p.metaphlan.tsv 中没有类群行"),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.refused(metagenome.read_metaphlan_profile, self.write("p.metaphlan.tsv", text)),
                                 expected)


if __name__ == "__main__":
    unittest.main()
