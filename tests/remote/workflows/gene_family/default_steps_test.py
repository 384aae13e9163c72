# The gene-family workflow's default steps run in the catalogue's order on
# data made here with a planted family, and what each finds is compared with
# what was planted.
import os
import re
import shutil
import unittest
import xml.etree.ElementTree as ElementTree

from workflow_support import bipartitions, planted_data, read_fasta, read_tsv, run_step, workflow

# The planted decoys carry a look-alike domain that the profile accepts, so
# the default merge, which trusts the profile, counts them; the planted
# family is what both methods find.
INPUTS = {"genome_prepare": {"genome": "genome.fa", "gff": "genes.gff3"},
          "identify": {"merge_mode": "intersection"},
          "synteny": {"compare_genome": "genome_b.fa", "compare_gff": "genes_b.gff3"}}


class DefaultSteps(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root, cls.inputs, cls.workspace, cls.truth = planted_data("gene-family-")
        wf = workflow()
        cls.ran = [s for s in wf["order"] if s in wf["defaultSteps"]]
        for step in cls.ran:
            outcome = run_step(step, cls.inputs, cls.workspace, **INPUTS.get(step, {}))
            if outcome.status != 0:
                raise AssertionError("%s failed (%d): %s" % (step, outcome.status, outcome.stderr))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def result(self, step, name):
        return os.path.join(self.workspace, step, name)

    # Every default step ran, in the catalogue's order.
    def test_all_default_steps_ran_in_order(self):
        wf = workflow()
        self.assertEqual(sorted(self.ran), sorted(wf["defaultSteps"]))
        self.assertEqual(self.ran[0], "genome_prepare")
        self.assertEqual(self.ran[-1], "gene_family_report")
        for step in self.ran:
            self.assertTrue(os.path.isfile(self.result(step, "report.md")), step)

    # The preparation translates every gene's longest transcript into the
    # protein that was planted.
    def test_prepared_proteins_are_the_planted_ones(self):
        proteins = read_fasta(self.result("genome_prepare", "pep.fa"))
        planted = {name.rsplit(".t1", 1)[0]: seq for name, seq in read_fasta(os.path.join(self.inputs, "proteome.fa")).items()}
        self.assertEqual(proteins, planted)

    # Both methods together find every member and none of the decoys, whose
    # look-alike domain the profile alone accepts.
    def test_identify_finds_every_member_and_no_decoy(self):
        with open(self.result("identify", "family_ids.txt")) as handle:
            found = handle.read().split()
        self.assertEqual(sorted(found), sorted(self.truth["members"]))
        rows = {row["protein"]: row for row in read_tsv(self.result("identify", "candidates.tsv"))}
        for decoy in self.truth["decoys"]:
            self.assertEqual(rows[decoy]["by_hmm"], "yes", decoy)
            self.assertEqual(rows[decoy]["in_family"], "no", decoy)

    # The tree holds every bipartition of the planted tree.
    def test_tree_groups_the_members_as_planted(self):
        with open(self.result("phylogeny", "tree.nwk")) as handle:
            found = bipartitions(handle.read())
        members = set(self.truth["members"])
        planted = {frozenset(side) if "m1" not in side else frozenset(members - set(side))
                   for side in self.truth["bipartitions"]}
        self.assertEqual(planted - found, set())

    # The tree's report names the model ModelFinder chose, as IQ-TREE's log
    # gives it.
    def test_tree_report_names_the_chosen_model(self):
        with open(self.result("phylogeny", os.path.join("iqtree", "family.log")), encoding="utf-8") as handle:
            chosen = re.search(r"Best-fit model: (\S+) chosen according to (\w+)", handle.read())
        self.assertIsNotNone(chosen)
        with open(self.result("phylogeny", "report.md"), encoding="utf-8") as handle:
            self.assertIn("模型 %s，由 ModelFinder 按 %s 选出" % chosen.groups(), handle.read())

    # Each member's domain lies where it was planted, within a few residues.
    def test_domains_lie_where_planted(self):
        rows = read_tsv(self.result("domain", "domains.tsv"))
        for member in self.truth["members"]:
            with self.subTest(member):
                planted = self.truth["features"][member]
                hits = [r for r in rows if r["protein"] == member and r["domain"] == "SBP"]
                self.assertEqual(len(hits), 1)
                self.assertLessEqual(abs(int(hits[0]["start"]) - planted["domain"]), 3)
                self.assertLessEqual(abs(int(hits[0]["end"]) - planted["domain_end"]), 3)
        self.assertFalse({r["protein"] for r in rows} - set(self.truth["members"]))

    # Both planted motifs are covered by one found motif in every member.
    def test_motifs_cover_the_planted_motifs(self):
        rows = read_tsv(self.result("motif", "motifs.tsv"))
        for motif, text in self.truth["motifs"].items():
            covering = {}
            for member in self.truth["members"]:
                start = self.truth["features"][member][motif]
                end = start + len(text) - 1
                covering[member] = {r["motif"] for r in rows if r["protein"] == member
                                    and int(r["start"]) <= start + 1 and int(r["end"]) >= end - 1}
            common = set.intersection(*covering.values())
            self.assertTrue(common, "%s: %s" % (motif, covering))

    # Coding parts and introns of every member match the planted genes.
    def test_structure_matches_the_planted_exons(self):
        rows = read_tsv(self.result("structure", "structure.tsv"))
        for member in self.truth["members"]:
            with self.subTest(member):
                gene = self.truth["genes"][member]
                mine = [r for r in rows if r["protein"] == member]
                cds = [int(r["end"]) - int(r["start"]) + 1 for r in mine if r["feature"] == "CDS"]
                self.assertEqual(cds, gene["cds_lengths"])
                self.assertEqual(sum(1 for r in mine if r["feature"] == "intron"), gene["exons"] - 1)
                self.assertEqual(sum(1 for r in mine if r["feature"] == "UTR"), 2)

    # Each planted cis-element is found at its distance from the start, on
    # genes of both strands.
    def test_planted_cis_elements_are_found_at_their_place(self):
        rows = read_tsv(self.result("tfbs", "tfbs.tsv"))
        planted = [(m, c) for m, g in self.truth["genes"].items() if m in self.truth["members"] for c in g["cis"]]
        self.assertIn("-", {self.truth["genes"][m]["strand"] for m, _ in planted})
        for member, cis in planted:
            with self.subTest(member=member, element=cis["element"]):
                self.assertTrue(any(r["protein"] == member and r["element"] == cis["element"]
                                    and int(r["upstream"]) == cis["upstream"] for r in rows))
        promoters = read_fasta(self.result("promoter", "promoters.fa"))
        self.assertEqual(sorted(promoters), sorted(self.truth["members"]))
        self.assertEqual({len(seq) for seq in promoters.values()}, {2000})

    # The collinear stretches planted in the second genome come out as blocks
    # of the right orientation, and the family's duplications are told apart.
    def test_synteny_finds_the_planted_blocks_and_duplications(self):
        anchors = read_tsv(self.result("synteny", "anchors.tsv"))
        blocks = {r["block"]: r for r in read_tsv(self.result("synteny", "blocks.tsv"))}
        for planted, orientation in zip(self.truth["blocks_b"], "+-"):
            with self.subTest(planted["chrom_b"]):
                pairs = set(zip(planted["a"], planted["b"]))
                best = max(blocks.values(), key=lambda b: len(pairs & {
                    (r["gene_a"], r["gene_b"]) for r in anchors if r["block"] == b["block"]}))
                found = {(r["gene_a"], r["gene_b"]) for r in anchors if r["block"] == best["block"]}
                self.assertGreaterEqual(len(pairs & found), len(pairs) - 1)
                self.assertEqual(best["orientation"], orientation)
                self.assertEqual((best["chrom_a"], best["chrom_b"]), (planted["chrom_a"], planted["chrom_b"]))
        kinds = {(r["gene_a"], r["gene_b"]): r["kind"] for r in read_tsv(self.result("synteny", "family_pairs.tsv"))}
        for a, b in self.truth["segmental_pairs"]:
            self.assertEqual(kinds[(a, b)], "segmental")
        for a, b in self.truth["tandem_pairs"]:
            self.assertEqual(kinds[(a, b)], "tandem")

    # The karyotype places each member on its planted chromosome and spot.
    def test_karyotype_positions_are_the_planted_ones(self):
        rows = {r["protein"]: r for r in read_tsv(self.result("karyotype", "positions.tsv"))}
        self.assertEqual(sorted(rows), sorted(self.truth["members"]))
        for member, row in rows.items():
            gene = self.truth["genes"][member]
            self.assertEqual((row["seqid"], int(row["start"]), int(row["end"])), (gene["chrom"], gene["start"], gene["end"]))

    # Every figure the steps drew is an SVG document.
    def test_every_figure_is_svg(self):
        figures = []
        for step in self.ran:
            folder = os.path.join(self.workspace, step)
            figures += [os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".svg")]
        names = {os.path.basename(path) for path in figures}
        self.assertTrue({"tree.svg", "motif.svg", "domain.svg", "structure.svg", "combo.svg", "tfbs.svg",
                         "synteny.svg", "karyotype.svg"} <= names, names)
        for path in figures:
            with self.subTest(path):
                self.assertEqual(ElementTree.parse(path).getroot().tag, "{http://www.w3.org/2000/svg}svg")

    # The properties table covers the family, and the report every step.
    def test_properties_and_report_cover_the_family(self):
        rows = read_tsv(self.result("pep", "properties.tsv"))
        self.assertEqual(sorted(r["protein"] for r in rows), sorted(self.truth["members"]))
        with open(self.result("gene_family_report", "report.md"), encoding="utf-8") as handle:
            report = handle.read()
        for step in self.ran[:-1]:
            self.assertIn("## " + step, report)
        with open(self.result("gene_family_report", "report.html"), encoding="utf-8") as handle:
            self.assertIn('src="../combo/combo.svg"', handle.read())


if __name__ == "__main__":
    unittest.main()
