# The gene-family steps one by one on small fixtures: identification's merge
# modes and its stop on disagreement, refinement, the preparation substeps,
# the protein properties, and each step's refusal of a missing or malformed
# input with one clear line.
import os
import shutil
import subprocess
import tempfile
import unittest

from workflow_support import planted_data, read_fasta, read_tsv, run_step


def write(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(text)
    return path


class Prepared(unittest.TestCase):
    """Planted data with the genome prepared and the planted family
    identified once: the members both methods find, without the decoys the
    profile alone accepts."""

    @classmethod
    def setUpClass(cls):
        cls.root, cls.inputs, cls.base, cls.truth = planted_data("gene-family-steps-")
        for step, values in (("genome_prepare", {"genome": "genome.fa", "gff": "genes.gff3"}),
                             ("identify", {"merge_mode": "intersection"})):
            outcome = run_step(step, cls.inputs, cls.base, **values)
            assert outcome.status == 0, outcome.stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def fresh(self, *steps):
        """A workspace holding copies of the given steps' results."""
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


class Identification(Prepared):
    # Each merge mode keeps the set its name says: the profile alone also
    # takes the decoys' look-alike domain, the seeds' homology does not.
    def test_merge_modes(self):
        members, decoys = set(self.truth["members"]), set(self.truth["decoys"])
        for mode, expected in (("intersection", members), ("blast", members),
                               ("union", members | decoys), ("hmm", members | decoys)):
            with self.subTest(mode):
                workspace = self.fresh("genome_prepare")
                outcome = run_step("identify", self.inputs, workspace, merge_mode=mode, blast_program="diamond")
                self.assertEqual(outcome.status, 0, outcome.stderr)
                with open(os.path.join(workspace, "identify", "family_ids.txt")) as handle:
                    self.assertEqual(set(handle.read().split()), expected)

    # With a profile of the members' C-terminal region, which the decoys
    # lack, beside the built-in one (the family named SBP), "intersection"
    # keeps the proteins both profiles find and "union" those either finds.
    def test_profile_combine_modes(self):
        proteins = read_fasta(os.path.join(self.inputs, "proteome.fa"))
        regions = [(name, proteins[name + ".t1"][self.truth["features"][name]["motif2"] - 1:][:60])
                   for name in self.truth["members"]]
        write(self.inputs, "tail.sto", "# STOCKHOLM 1.0\n" + "".join("%s %s\n" % r for r in regions) + "//\n")
        subprocess.run(["hmmbuild", "-n", "TAIL", os.path.join(self.inputs, "tail.hmm"),
                        os.path.join(self.inputs, "tail.sto")], check=True, stdout=subprocess.DEVNULL)
        members, decoys = set(self.truth["members"]), set(self.truth["decoys"])
        for mode, expected in (("intersection", members), ("union", members | decoys)):
            with self.subTest(mode):
                workspace = self.fresh("genome_prepare")
                outcome = run_step("identify", self.inputs, workspace, hmm_profile="tail.hmm", family_name="SBP",
                                   hmm_combine_mode=mode, merge_mode="hmm")
                self.assertEqual(outcome.status, 0, outcome.stderr)
                with open(os.path.join(workspace, "identify", "family_ids.txt")) as handle:
                    self.assertEqual(set(handle.read().split()), expected)

    # Told to stop on disagreement, identification writes its candidates and
    # stops, naming how many only one method supports.
    def test_stop_on_disagreement_keeps_the_candidates(self):
        workspace = self.fresh("genome_prepare")
        outcome = run_step("identify", self.inputs, workspace, countdown_action="stop")
        self.assertRefused(outcome, "有 %d 个候选只被一种方法支持" % len(self.truth["decoys"]))
        self.assertTrue(os.path.isfile(os.path.join(workspace, "identify", "candidates.tsv")))

    # Kept for no days, the search files are gone after the run while the
    # family and its candidates stay.
    def test_no_retention_removes_the_search_files(self):
        workspace = self.fresh("genome_prepare")
        outcome = run_step("identify", self.inputs, workspace, retention_days=0, merge_mode="intersection")
        self.assertEqual(outcome.status, 0, outcome.stderr)
        folder = os.path.join(workspace, "identify")
        self.assertEqual(os.listdir(os.path.join(folder, "search")), [])
        self.assertEqual(sorted(read_fasta(os.path.join(folder, "family.pep.fa"))), sorted(self.truth["members"]))
        self.assertTrue(set(self.truth["decoys"]) <= set(read_fasta(os.path.join(folder, "candidates.pep.fa"))))

    # User seeds from the input folder drive the homology search.
    def test_user_seeds(self):
        proteins = read_fasta(os.path.join(self.inputs, "proteome.fa"))
        write(self.inputs, "seeds.fa", ">seed\n%s\n" % proteins["m7.t1"])
        workspace = self.fresh("genome_prepare")
        outcome = run_step("identify", self.inputs, workspace, seeds="seeds.fa", merge_mode="blast")
        self.assertEqual(outcome.status, 0, outcome.stderr)
        with open(os.path.join(workspace, "identify", "family_ids.txt")) as handle:
            self.assertEqual(set(handle.read().split()), set(self.truth["members"]))


class Refinement(Prepared):
    # Refinement drops an excluded member and an exact copy, adds back a
    # named candidate, and later steps use the refined family.
    def test_exclusion_and_identical_copies(self):
        workspace = self.fresh("genome_prepare", "identify")
        search = os.path.join(workspace, "identify", "candidates.pep.fa")
        proteins = read_fasta(search)
        with open(search, "a") as handle:
            handle.write(">m9\n%s\n" % proteins["m3"])
        with open(os.path.join(workspace, "identify", "candidates.tsv"), "a") as handle:
            handle.write("m9\t%d\t1e-40\t0.990\t0\t100.0\tyes\tyes\tyes\n" % len(proteins["m3"]))
        write(self.inputs, "exclude.txt", "m8\n")
        write(self.inputs, "include.txt", "# a candidate of the profile alone\nd1\n")
        outcome = run_step("identify_refine", self.inputs, workspace, exclude_ids="exclude.txt",
                           include_ids="include.txt")
        self.assertEqual(outcome.status, 0, outcome.stderr)
        removed = {r["protein"]: r["reason"] for r in read_tsv(os.path.join(workspace, "identify_refine", "removed.tsv"))}
        self.assertEqual(sorted(removed), ["m8", "m9"])
        self.assertIn("m3", removed["m9"])
        self.assertEqual(run_step("pep", self.inputs, workspace).status, 0)
        names = {r["protein"] for r in read_tsv(os.path.join(workspace, "pep", "properties.tsv"))}
        self.assertEqual(names, set(self.truth["members"]) - {"m8"} | {"d1"})


class PreparationSubsteps(Prepared):
    # The seven substeps in order end with the same proteins as the whole
    # preparation; an NCBI-style proteome comes out with plain names.
    def test_substeps_in_order_match_the_whole_preparation(self):
        workspace = tempfile.mkdtemp(dir=self.root)
        for stage in ("organize", "normalize_gff", "longest_transcript", "extract_pep", "extract_cds",
                      "filter_fasta", "simplify_ncbi"):
            outcome = run_step("prepare_" + stage, self.inputs, workspace, genome="genome.fa", gff="genes.gff3")
            self.assertEqual(outcome.status, 0, "%s: %s" % (stage, outcome.stderr))
        self.assertEqual(read_fasta(os.path.join(workspace, "prepare_simplify_ncbi", "pep.fa")),
                         read_fasta(os.path.join(self.base, "genome_prepare", "pep.fa")))
        self.assertEqual(read_fasta(os.path.join(workspace, "prepare_extract_cds", "cds.fa")),
                         read_fasta(os.path.join(self.base, "genome_prepare", "cds.fa")))

    def test_ncbi_names_are_simplified(self):
        workspace = tempfile.mkdtemp(dir=self.root)
        os.makedirs(os.path.join(workspace, "prepare_filter_fasta"))
        write(os.path.join(workspace, "prepare_filter_fasta"), "pep.fa",
              ">ref|XP_000001.1| protein one\nMKV\n>lcl|NP_2.3 two\nMAA\n>plain\nMCC\n")
        outcome = run_step("prepare_simplify_ncbi", self.inputs, workspace)
        self.assertEqual(outcome.status, 0, outcome.stderr)
        self.assertEqual(list(read_fasta(os.path.join(workspace, "prepare_simplify_ncbi", "pep.fa"))),
                         ["XP_000001.1", "NP_2.3", "plain"])


class ProteinProperties(Prepared):
    # Weight and hydropathy of a peptide of all twenty residues are the
    # textbook values; a lysine-rich peptide is basic, an aspartate-rich one
    # acidic.
    def test_known_values(self):
        write(self.inputs, "peptides.fa", ">all20\nACDEFGHIKLMNPQRSTVWY\n>basic\nKKKKRKKGK\n>acidic\nDDEDDGDEA\n")
        workspace = tempfile.mkdtemp(dir=self.root)
        outcome = run_step("pep", self.inputs, workspace, fasta="peptides.fa", decimals=3)
        self.assertEqual(outcome.status, 0, outcome.stderr)
        rows = {r["protein"]: r for r in read_tsv(os.path.join(workspace, "pep", "properties.tsv"))}
        self.assertAlmostEqual(float(rows["all20"]["molecular_weight_da"]), 2395.71, delta=0.05)
        self.assertAlmostEqual(float(rows["all20"]["gravy"]), -0.490, places=3)
        self.assertGreater(float(rows["basic"]["isoelectric_point"]), 10.5)
        self.assertLess(float(rows["acidic"]["isoelectric_point"]), 4.0)


class Refusals(Prepared):
    # A missing or malformed input ends the step with status 2 and one line
    # that says what is wrong.
    def test_bad_inputs_are_refused(self):
        write(self.inputs, "bad.fa", ">chr1\nACGTNNACGT\nACGT!!GG\n")
        write(self.inputs, "headless.fa", "ACGTACGT\n")
        write(self.inputs, "no_mrna.gff3", "##gff-version 3\nchr1\tx\tgene\t1\t100\t.\t+\t.\tID=g1\n")
        write(self.inputs, "short_columns.gff3", "chr1\tx\tgene\t1\t100\n")
        write(self.inputs, "bad_protein.fa", ">p1\nMKV1LL\n")
        write(self.inputs, "background.fa", "".join(
            ">%s\n%s\n" % (name, seq) for name, seq in read_fasta(os.path.join(self.inputs, "proteome.fa")).items()
            if name.startswith("b")))
        write(self.inputs, "bad_elements.tsv", "element\tconsensus\tfunction\nX\tACGJ\tnone\n")
        write(self.inputs, "everyone.txt", "\n".join(self.truth["members"]) + "\n")
        write(self.inputs, "unknown.txt", "m99\n")
        genome = {"genome": "genome.fa", "gff": "genes.gff3"}
        cases = [
            ("genome_prepare", (), dict(genome, genome="absent.fa"), "基因组序列文件不存在"),
            ("genome_prepare", (), dict(genome, genome="bad.fa"), "非法字符 !"),
            ("genome_prepare", (), dict(genome, genome="headless.fa"), "不是 FASTA 格式"),
            ("genome_prepare", (), dict(genome, gff="no_mrna.gff3"), "没有 mRNA 特征"),
            ("genome_prepare", (), dict(genome, feature_type="transcript"), "没有 transcript 特征"),
            ("genome_prepare", (), dict(genome, gff="short_columns.gff3"), "不是 GFF3 的 9 列"),
            ("prepare_normalize_gff", (), {}, "缺少 annotation.gff3"),
            ("identify", (), {}, "缺少前序步骤 genome_prepare 的结果 pep.fa"),
            ("identify", ("genome_prepare",), {"proteome": "bad_protein.fa"}, "非法字符 1"),
            ("identify", ("genome_prepare",), {"proteome": "background.fa"}, "未鉴定到任何家族成员"),
            ("identify", ("genome_prepare",), {"hmm_cov_min": 2}, "覆盖度阈值须在 0 到 1 之间"),
            ("identify", ("genome_prepare",), {"merge_mode": "both"}, "参数错误"),
            ("identify", ("genome_prepare",), {"family_name": "WRKY"}, "鉴定 WRKY 家族请提供该家族的 HMM 模型"),
            ("phylogeny", ("genome_prepare",), {}, "缺少前序步骤 identify 的结果 family.pep.fa"),
            ("phylogeny", ("genome_prepare", "identify"), {"bootstrap": 100}, "至少为 1000"),
            ("structure", ("genome_prepare", "identify"), {"gff": "no_mrna.gff3"}, "没有 mRNA 特征"),
            ("promoter", ("genome_prepare", "identify"), {"upstream": 10}, "启动子长度"),
            ("promoter", ("genome_prepare", "identify"), {"genome": "bad.fa"}, "非法字符 !"),
            ("tfbs", ("genome_prepare", "identify"), {}, "缺少前序步骤 promoter 的结果 promoters.fa"),
            ("tfbs", ("genome_prepare", "identify"), {"elements": "bad_elements.tsv"}, "顺式元件表第 2 行无效"),
            ("combo", ("genome_prepare", "identify"), {}, "缺少前序步骤 phylogeny 的结果 tree.nwk"),
            ("synteny", ("genome_prepare", "identify"), {"compare_genome": "genome_b.fa"}, "同时提供基因组序列和注释文件"),
            ("synteny", ("genome_prepare", "identify"), {"compare_genome": "genome_b.fa", "compare_gff": "no_mrna.gff3"},
             "没有 mRNA 特征"),
            ("pep", ("genome_prepare", "identify"), {"fasta": "bad_protein.fa"}, "非法字符 1"),
            ("identify_refine", ("genome_prepare", "identify"), {"exclude_ids": "everyone.txt"}, "精修后基因家族为空"),
            ("identify_refine", ("genome_prepare", "identify"), {"include_ids": "unknown.txt"}, "m99 不在鉴定的候选中"),
            ("gene_family_report", (), {}, "缺少前序步骤 identify 的结果 family.pep.fa"),
        ]
        for step, earlier, values, text in cases:
            with self.subTest(step=step, values=values):
                self.assertRefused(run_step(step, self.inputs, self.fresh(*earlier), **values), text)

    # Every step after identification refuses an empty family.
    def test_an_empty_family_is_refused(self):
        for step in ("identify_refine", "phylogeny", "motif", "domain", "structure", "combo", "promoter", "tfbs",
                     "synteny", "karyotype", "pep", "gene_family_report"):
            with self.subTest(step):
                workspace = self.fresh("genome_prepare", "identify")
                write(os.path.join(workspace, "identify"), "family.pep.fa", "")
                write(os.path.join(workspace, "identify"), "family_ids.txt", "")
                if step == "identify_refine":
                    with open(os.path.join(workspace, "identify", "candidates.tsv"), "w") as handle:
                        handle.write("protein\tlength\thmm_i_evalue\thmm_coverage\tblast_best_evalue\tblast_identity\tby_hmm\tby_blast\tin_family\n")
                    self.assertRefused(run_step(step, self.inputs, workspace), "精修后基因家族为空")
                else:
                    self.assertRefused(run_step(step, self.inputs, workspace), "基因家族为空")


if __name__ == "__main__":
    unittest.main()
