# The family's evolution between and within species on planted data:
# orthologues between genome A and genome B (copies of two stretches of A),
# Ka/Ks of coding sequences evolved with a set dN/dS, and each step's
# refusal of bad input with one line.
import os
import shutil
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

from workflow_support import planted_data, read_fasta, read_tsv, run_step


def write(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(text)
    return name


class Evolution(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root, cls.inputs, cls.base, cls.truth = planted_data("gene-family-evolution-")
        for step, values in (("genome_prepare", {"genome": "genome.fa", "gff": "genes.gff3"}),
                             ("identify", {"merge_mode": "intersection"})):
            outcome = run_step(step, cls.inputs, cls.base, **values)
            assert outcome.status == 0, outcome.stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def fresh(self, *steps):
        workspace = tempfile.mkdtemp(dir=self.root)
        for step in steps:
            shutil.copytree(os.path.join(self.base, step), os.path.join(workspace, step))
        return workspace

    def assertRefused(self, outcome, text):
        self.assertEqual(outcome.status, 2, outcome.stderr)
        lines = outcome.stderr.strip().splitlines()
        self.assertEqual(len(lines), 1, outcome.stderr)
        self.assertTrue(lines[0].startswith("错误："), lines[0])
        self.assertIn(text, lines[0])

    def assertSvg(self, path):
        root = ElementTree.parse(path).getroot()
        self.assertEqual(root.tag, "{http://www.w3.org/2000/svg}svg")
        self.assertTrue(len(root) > 3, path)


class Orthologues(Evolution):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        outcome = run_step("ortholog", cls.inputs, cls.base, proteomes="proteome_b.fa", species_name="A")
        assert outcome.status == 0, outcome.stderr
        cls.folder = os.path.join(cls.base, "ortholog")

    # Reciprocal best hits between A and B are the planted copies: both
    # recall and precision at least 0.9 over every gene, and exactly the
    # planted ones for the family's members (m1, m3, m4 were copied; the
    # others' best hits in B are their copied relatives, which prefer their
    # own originals).
    def test_reciprocal_best_hits_are_the_planted_copies(self):
        planted = {tuple(pair) for pair in self.truth["orthologues_b"]}
        found = {(r["gene_a"], r["gene_b"]) for r in read_tsv(os.path.join(self.folder, "reciprocal_best_hits.tsv"))}
        true = found & planted
        self.assertGreaterEqual(len(true) / len(planted), 0.9, (found, planted))
        self.assertGreaterEqual(len(true) / max(1, len(found)), 0.9, (found, planted))
        rows = read_tsv(os.path.join(self.folder, "orthologs.tsv"))
        best = {(r["member"], r["ortholog"]) for r in rows if r["method"] == "reciprocal_best_hit"}
        expected = {(a, b) for a, b in planted if a in self.truth["members"]}
        self.assertEqual(best, expected)

    # MCL puts each planted copy with its original; the family's orthogroup
    # holds no gene from outside the family.
    def test_orthogroups_hold_the_planted_pairs(self):
        groups = read_tsv(os.path.join(self.folder, "orthogroups.tsv"))
        group_of = {name: g["orthogroup"] for g in groups for name in g["members"].split(",")}
        planted = self.truth["orthologues_b"]
        together = [a for a, b in planted if group_of.get("A|" + a) and group_of.get("A|" + a) == group_of.get(
            "proteome_b|" + b)]
        self.assertGreaterEqual(len(together) / len(planted), 0.9, together)
        family = set(self.truth["members"])
        for group in groups:
            if group["family_members"]:
                genes = {name.split("|", 1)[1] for name in group["members"].split(",")}
                self.assertLessEqual(genes, family | {"B_" + m for m in family}, group)
        self.assertSvg(os.path.join(self.folder, "orthologs.svg"))

    # Ka/Ks of the members' orthologues, with genome B's coding sequences
    # checked against the proteins the orthologue step searched with: one
    # row per reciprocal best hit, and a CDS of B that no longer translates
    # to its protein is refused.
    def test_kaks_of_the_orthologues(self):
        workspace = self.fresh("genome_prepare", "identify", "ortholog")
        outcome = run_step("kaks", self.inputs, workspace, pair_source="ortholog", cds="cds_b.fa")
        self.assertEqual(outcome.status, 0, outcome.stderr)
        rows = read_tsv(os.path.join(workspace, "kaks", "kaks.tsv"))
        expected = {(a, b) for a, b in self.truth["orthologues_b"] if a in self.truth["members"]}
        self.assertEqual({(r["gene_a"], r["gene_b"]) for r in rows}, expected)
        self.assertEqual({r["source"] for r in rows}, {"ortholog"})
        cds = read_fasta(os.path.join(self.inputs, "cds_b.fa"))
        changed = cds["B_m1"][:30] + ("TGG" if cds["B_m1"][30:33] != "TGG" else "GCT") + cds["B_m1"][33:]
        write(self.inputs, "cds_b_changed.fa", "".join(">%s\n%s\n" % (name, changed if name == "B_m1" else seq)
                                                      for name, seq in cds.items()))
        self.assertRefused(run_step("kaks", self.inputs, workspace, pair_source="ortholog", cds="cds_b_changed.fa"),
                           "编码序列 B_m1 的翻译与其蛋白序列不一致")

    def test_bad_inputs_are_refused(self):
        write(self.inputs, "clash.fa", ">B_x|1\nMKVLA\n")
        cases = [({"proteomes": ""}, "缺少其他物种的蛋白组文件"),
                 ({"proteomes": "nothing.fa"}, "蛋白组文件不存在：nothing.fa"),
                 ({"proteomes": "../proteome_b.fa"}, "须为输入文件夹内的相对路径"),
                 ({"proteomes": "proteome_b.fa,proteome_b.fa"}, "物种名称重复"),
                 ({"proteomes": "clash.fa"}, "蛋白名称不能含有“|”"),
                 ({"proteomes": "proteome_b.fa", "inflation": 0.5}, "MCL 膨胀系数须在 1.1 到 10 之间")]
        for values, text in cases:
            with self.subTest(values):
                self.assertRefused(run_step("ortholog", self.inputs, self.fresh("genome_prepare", "identify"),
                                            **values), text)


class KaKs(Evolution):
    # Pairs evolved with dN/dS 0.2 and 2 give Ka/Ks below and above 1 by
    # either of PAML's estimates; the pair diverged until its synonymous
    # sites saturate is flagged, the other two are not.
    def test_planted_selection_is_recovered(self):
        planted = self.truth["kaks"]
        for method in ("yn00", "codeml"):
            with self.subTest(method):
                workspace = self.fresh()
                outcome = run_step("kaks", self.inputs, workspace, pair_source="table", pair_table="kaks_pairs.tsv",
                                   cds="kaks_cds.fa", method=method)
                self.assertEqual(outcome.status, 0, outcome.stderr)
                rows = {(r["gene_a"], r["gene_b"]): r for r in read_tsv(os.path.join(workspace, "kaks", "kaks.tsv"))}
                purifying = rows[tuple(planted["purifying"][:2])]
                positive = rows[tuple(planted["positive"][:2])]
                saturated = rows[tuple(planted["saturated"][:2])]
                self.assertLess(float(purifying["Ka_Ks"]), 0.5, purifying)
                self.assertGreater(float(positive["Ka_Ks"]), 1.2, positive)
                self.assertEqual([purifying["saturated"], positive["saturated"], saturated["saturated"]],
                                 ["no", "no", "yes"])
                self.assertGreater(float(saturated["Ks"]), 2)
                self.assertEqual({r["method"] for r in rows.values()}, {method})
                self.assertSvg(os.path.join(workspace, "kaks", "kaks.svg"))

    # The synteny step's duplicated pairs of the family, with this genome's
    # coding sequences from its preparation: every pair gets its rates.
    def test_pairs_from_the_synteny_step(self):
        workspace = self.fresh("genome_prepare", "identify")
        os.makedirs(os.path.join(workspace, "synteny"))
        write(os.path.join(workspace, "synteny"), "family_pairs.tsv", "gene_a\tgene_b\tkind\nm1\tm2\tsegmental\n"
              "m3\tm4\ttandem\n")
        outcome = run_step("kaks", self.inputs, workspace)
        self.assertEqual(outcome.status, 0, outcome.stderr)
        rows = read_tsv(os.path.join(workspace, "kaks", "kaks.tsv"))
        self.assertEqual([(r["gene_a"], r["gene_b"], r["source"]) for r in rows],
                         [("m1", "m2", "synteny"), ("m3", "m4", "synteny")])
        for row in rows:
            self.assertGreater(float(row["Ka"]), 0, row)

    def test_bad_inputs_are_refused(self):
        cds = read_fasta(os.path.join(self.inputs, "kaks_cds.fa"))
        first = cds["purifying_a"]
        # m1's coding sequence from the preparation, one codon changed to
        # another amino acid: it no longer translates to m1's protein.
        prepared = read_fasta(os.path.join(self.base, "genome_prepare", "cds.fa"))["m1"]
        changed = prepared[:30] + ("TGG" if prepared[30:33] != "TGG" else "GCT") + prepared[33:]
        write(self.inputs, "m1_changed.fa", ">m1\n%s\n" % changed)
        write(self.inputs, "m1_pair.tsv", "gene_a\tgene_b\nm1\tm2\n")
        write(self.inputs, "short.fa", ">purifying_a\n%s\n>purifying_b\n%s\n" % (first[:-4], first))
        write(self.inputs, "stop.fa", ">purifying_a\n%s\n>purifying_b\n%s\n" % (first[:30] + "TAG" + first[33:], first))
        write(self.inputs, "purifying_pair.tsv", "purifying_a\tpurifying_b\n")
        write(self.inputs, "one_column.tsv", "gene_a\tgene_b\npurifying_a\n")
        table = {"pair_source": "table", "pair_table": "kaks_pairs.tsv", "cds": "kaks_cds.fa"}
        cases = [(dict(table, pair_table=""), "须提供基因对表"),
                 (dict(table, pair_table="one_column.tsv"), "基因对表第 1 行不是两列"),
                 (dict(table, cds=""), "缺少基因 positive_a 的编码序列"),
                 (dict(table, pair_table="purifying_pair.tsv", cds="short.fa"), "编码序列 purifying_a 的长度"),
                 (dict(table, pair_table="purifying_pair.tsv", cds="stop.fa"),
                  "编码序列 purifying_a 中间有终止密码子（第 11 个密码子）"),
                 (dict(table, pair_table="m1_pair.tsv", cds="m1_changed.fa"),
                  "编码序列 m1 的翻译与其蛋白序列不一致"),
                 ({"pair_source": "synteny"}, "缺少前序步骤 synteny 的结果 family_pairs.tsv"),
                 ({"pair_source": "ortholog"}, "缺少前序步骤 ortholog 的结果 orthologs.tsv")]
        for values, text in cases:
            with self.subTest(values):
                self.assertRefused(run_step("kaks", self.inputs, self.fresh("genome_prepare", "identify"), **values),
                                   text)


class InterspeciesSynteny(Evolution):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # A third species: genome B again under another name, so that two
        # comparisons run side by side.
        for name, copy in (("genome_b.fa", "genome_c.fa"), ("genes_b.gff3", "genes_c.gff3")):
            shutil.copyfile(os.path.join(cls.inputs, name), os.path.join(cls.inputs, copy))
        outcome = run_step("interspecies_synteny", cls.inputs, cls.base, genomes="genome_b.fa,genome_c.fa",
                           gffs="genes_b.gff3,genes_c.gff3", species_name="A")
        assert outcome.status == 0, outcome.stderr
        cls.folder = os.path.join(cls.base, "interspecies_synteny")

    # Each species' planted collinear stretches come out as one block each,
    # on the planted chromosomes, in the planted orientation, with all but
    # at most one anchor; the members inside them are paired with their
    # copies.
    def test_planted_blocks_are_found_for_every_species(self):
        anchors = read_tsv(os.path.join(self.folder, "anchors.tsv"))
        blocks = read_tsv(os.path.join(self.folder, "blocks.tsv"))
        pairs_found = {(r["member"], r["species"], r["gene"]) for r in read_tsv(
            os.path.join(self.folder, "family_pairs.tsv"))}
        for species in ("genome_b", "genome_c"):
            for planted, orientation in zip(self.truth["blocks_b"], "+-"):
                with self.subTest(species=species, chrom=planted["chrom_b"]):
                    pairs = set(zip(planted["a"], planted["b"]))
                    best = max((b for b in blocks if b["comparison"] == species), key=lambda b: len(pairs & {
                        (r["gene_a"], r["gene_b"]) for r in anchors if r["block"] == b["block"]}))
                    found = {(r["gene_a"], r["gene_b"]) for r in anchors if r["block"] == best["block"]}
                    self.assertGreaterEqual(len(pairs & found), len(pairs) - 1)
                    self.assertEqual(best["orientation"], orientation)
                    self.assertEqual((best["chrom_a"], best["chrom_b"]), (planted["chrom_a"], planted["chrom_b"]))
                    members = {(a, species, b) for a, b in pairs if a in self.truth["members"]}
                    self.assertLessEqual(members, pairs_found)
        root = ElementTree.parse(os.path.join(self.folder, "synteny.svg")).getroot()
        texts = {element.text for element in root.iter("{http://www.w3.org/2000/svg}text")}
        self.assertLessEqual({"A", "genome_b", "genome_c"}, texts)

    def test_bad_inputs_are_refused(self):
        cases = [({"genomes": ""}, "缺少其他物种的基因组序列"),
                 ({"genomes": "genome_b.fa,genome_c.fa", "gffs": "genes_b.gff3"}, "数目不一致"),
                 ({"genomes": "genome_b.fa,genome_b.fa", "gffs": "genes_b.gff3,genes_b.gff3"}, "物种名称重复"),
                 ({"genomes": "genome_b.fa", "gffs": "genes_b.gff3", "min_anchors": 1}, "共线性参数无效"),
                 ({"genomes": "none.fa", "gffs": "genes_b.gff3"}, "none.fa")]
        for values, text in cases:
            with self.subTest(values):
                self.assertRefused(run_step("interspecies_synteny", self.inputs,
                                            self.fresh("genome_prepare", "identify"), **values), text)


class ReferenceClassification(Evolution):
    # Every member lands in its planted sub-family, whose references are
    # relatives of only one of its two sisters; the tree figure colours the
    # leaves by sub-family.
    def test_members_land_in_their_planted_subfamilies(self):
        workspace = self.fresh("genome_prepare", "identify")
        outcome = run_step("reference_classification", self.inputs, workspace, reference="reference.fa",
                           reference_table="reference_subfamilies.tsv")
        self.assertEqual(outcome.status, 0, outcome.stderr)
        folder = os.path.join(workspace, "reference_classification")
        rows = {r["member"]: r for r in read_tsv(os.path.join(folder, "classification.tsv"))}
        planted = self.truth["subfamilies"]
        right = [m for m in planted if rows[m]["subfamily"] == planted[m]]
        self.assertEqual(sorted(rows), sorted(planted))
        self.assertGreaterEqual(len(right) / len(planted), 0.85, rows)
        for row in rows.values():
            self.assertLess(float(row["distance"]), float(row["next_distance"]), row)
        root = ElementTree.parse(os.path.join(folder, "classification_tree.svg")).getroot()
        fills = {e.text: e.get("fill") for e in root.iter("{http://www.w3.org/2000/svg}text")}
        for label, pair in (("SA", ("m1", "m2", "ref_SA_1")), ("SD", ("m7", "m8", "ref_SD_2"))):
            self.assertEqual(len({fills[name] for name in pair}), 1, (label, fills))
        self.assertNotEqual(fills["m1"], fills["m8"])

    def test_bad_inputs_are_refused(self):
        write(self.inputs, "one_subfamily.tsv", "id\tsubfamily\n" + "".join(
            "ref_%s_%d\tX\n" % (label, copy) for label in ("SA", "SB", "SC", "SD") for copy in (1, 2)))
        write(self.inputs, "short_table.tsv", "ref_SA_1\tSA\nref_SB_1\tSB\n")
        write(self.inputs, "extra_table.tsv", "ref_SA_1,SA\nref_SA_2,SA\nref_SB_1,SB\nref_SB_2,SB\nref_SC_1,SC\n"
              "ref_SC_2,SC\nref_SD_1,SD\nref_SD_2,SD\nref_XX,SD\n")
        write(self.inputs, "clash.fa", ">m1\nMKVLAWRDPLSYEKF\n>r2\nMKVLAWRDPLSYEKG\n")
        write(self.inputs, "clash.tsv", "m1\tSA\nr2\tSB\n")
        write(self.inputs, "bad_row.tsv", "ref_SA_1\n")
        good = {"reference": "reference.fa", "reference_table": "reference_subfamilies.tsv"}
        cases = [(dict(good, reference=""), "缺少参考家族序列文件"),
                 (dict(good, reference_table="none.tsv"), "参考亚家族表不存在：none.tsv"),
                 (dict(good, reference_table="one_subfamily.tsv"), "至少需要 2 个亚家族"),
                 (dict(good, reference_table="short_table.tsv"), "参考序列 ref_SA_2、ref_SB_2"),
                 (dict(good, reference_table="extra_table.tsv"), "ref_XX 不在参考家族序列文件中"),
                 (dict(good, reference_table="bad_row.tsv"), "参考亚家族表第 1 行须有两列"),
                 ({"reference": "clash.fa", "reference_table": "clash.tsv"}, "参考序列与家族成员同名：m1"),
                 (dict(good, method="iqtree", bootstrap=100), "超快自展次数至少为 1000")]
        for values, text in cases:
            with self.subTest(values):
                self.assertRefused(run_step("reference_classification", self.inputs,
                                            self.fresh("genome_prepare", "identify"), **values), text)


class SubfamilyConfirmation(Evolution):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        outcome = run_step("phylogeny", cls.inputs, cls.base, method="fasttree")
        assert outcome.status == 0, outcome.stderr

    # The sub-families the reference classification gives are the planted
    # sister pairs: each one side of a well supported edge.
    def test_classified_subfamilies_are_monophyletic(self):
        workspace = self.fresh("genome_prepare", "identify", "phylogeny")
        for step, values in (("reference_classification", {"reference": "reference.fa",
                                                             "reference_table": "reference_subfamilies.tsv"}),
                             ("subfamily_confirm", {})):
            outcome = run_step(step, self.inputs, workspace, **values)
            self.assertEqual(outcome.status, 0, outcome.stderr)
        rows = read_tsv(os.path.join(workspace, "subfamily_confirm", "subfamilies.tsv"))
        self.assertEqual({r["subfamily"]: set(r["members"].split(",")) for r in rows},
                         {label: {m for m, value in self.truth["subfamilies"].items() if value == label}
                          for label in set(self.truth["subfamilies"].values())})
        for row in rows:
            self.assertEqual((row["monophyletic"], row["intruders"]), ("yes", ""), row)
            self.assertGreater(float(row["support"]), 0.9, row)
        self.assertSvg(os.path.join(workspace, "subfamily_confirm", "subfamilies.svg"))

    # A user's grouping is checked as given: the planted halves of the tree
    # are confirmed; moving m3 to the other half breaks both, each by the
    # member the smallest side holding it adds.
    def test_user_groupings(self):
        halves = {m: ("I" if m in ("m1", "m2", "m3", "m4") else "II") for m in self.truth["members"]}
        moved = dict(halves, m4="II")
        cases = [("halves.tsv", halves, {"I": ("yes", ""), "II": ("yes", "")}),
                 ("moved.tsv", moved, {"I": ("no", "m4"), "II": ("no", "m3")})]
        for name, grouping, expected in cases:
            with self.subTest(name):
                write(self.inputs, name, "".join("%s,%s\n" % item for item in sorted(grouping.items())))
                workspace = self.fresh("genome_prepare", "identify", "phylogeny")
                outcome = run_step("subfamily_confirm", self.inputs, workspace, subfamily_table=name)
                self.assertEqual(outcome.status, 0, outcome.stderr)
                rows = read_tsv(os.path.join(workspace, "subfamily_confirm", "subfamilies.tsv"))
                self.assertEqual({r["subfamily"]: (r["monophyletic"], r["intruders"]) for r in rows}, expected)

    def test_bad_inputs_are_refused(self):
        write(self.inputs, "stranger.tsv", "m1\tSA\nx9\tSB\n")
        cases = [({}, ("genome_prepare", "identify", "phylogeny"), "缺少亚家族划分"),
                 ({"subfamily_table": "stranger.tsv"}, ("genome_prepare", "identify", "phylogeny"),
                  "亚家族划分中的 x9 不在系统发育树中"),
                 ({"subfamily_table": "stranger.tsv"}, ("genome_prepare", "identify"),
                  "缺少前序步骤 phylogeny 的结果 tree.nwk")]
        for values, steps, text in cases:
            with self.subTest(text):
                self.assertRefused(run_step("subfamily_confirm", self.inputs, self.fresh(*steps), **values), text)


if __name__ == "__main__":
    unittest.main()
