# Identification and the tree on real protein families from HMMER's
# tutorial (hmmer_examples/README.md): one proteome holding the 98 domains of
# the Pfam fn3 seed, 45 globins and three SBP domains drawn from the bundle's
# profile, searched with the real fn3 and globin profiles.
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from workflow_support import BUNDLE, HERE, bipartitions, read_fasta, read_tsv, run_step

EXAMPLES = os.path.join(HERE, "hmmer_examples")
SBP_PROFILE = os.path.join(BUNDLE, "assets", "hmm", "SBP.hmm")


def family(workspace):
    with open(os.path.join(workspace, "identify", "family_ids.txt"), encoding="utf-8") as handle:
        return set(handle.read().split())


def report(workspace, step):
    with open(os.path.join(workspace, step, "report.md"), encoding="utf-8") as handle:
        return handle.read()


class RealFamilies(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="gene-family-real-")
        cls.inputs = os.path.join(cls.root, "inputs")
        os.makedirs(cls.inputs)
        for name in ("fn3.hmm", "globins4.hmm"):
            shutil.copy(os.path.join(EXAMPLES, name), cls.inputs)
        cls.fn3 = read_fasta(os.path.join(EXAMPLES, "fn3_seed.fa"))
        cls.globins = read_fasta(os.path.join(EXAMPLES, "globins45.fa"))
        emitted = subprocess.run(["hmmemit", "-N", "3", "--seed", "7", SBP_PROFILE], check=True,
                                 capture_output=True, text=True).stdout
        cls.sbp = {}
        for block in emitted.split(">")[1:]:
            lines = block.splitlines()
            cls.sbp[lines[0].split()[0]] = "".join(lines[1:])
        with open(os.path.join(cls.inputs, "proteome.fa"), "w", encoding="utf-8") as handle:
            for records in (cls.fn3, cls.globins, cls.sbp):
                handle.write("".join(">%s\n%s\n" % item for item in records.items()))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def identify(self, **values):
        workspace = tempfile.mkdtemp(dir=self.root)
        outcome = run_step("identify", self.inputs, workspace, proteome="proteome.fa", **values)
        self.assertEqual(outcome.status, 0, outcome.stderr)
        return workspace

    # With the catalogue's defaults the divergent fn3 family keeps every
    # domain its profile finds, though BLAST from the best-scoring seeds
    # finds about a third of them; the report opens with the family's size
    # and what each method found.
    def test_fn3_keeps_every_profile_member_by_default(self):
        workspace = self.identify(hmm_profile="fn3.hmm")
        self.assertEqual(family(workspace), set(self.fn3))
        rows = read_tsv(os.path.join(workspace, "identify", "candidates.tsv"))
        by_blast = sum(1 for row in rows if row["by_blast"] == "yes")
        self.assertLess(by_blast, len(self.fn3) / 2)
        first = report(workspace, "identify").splitlines()[2]
        self.assertTrue(first.startswith("- 家族成员：98 个；HMM 找到 98 个，BLAST 找到 %d 个" % by_blast), first)

    # A seed made of an fn3 domain and a globin, as multi-domain proteins
    # are, with a strict profile threshold: the profile first keeps what the
    # profile finds and adds the seed's paralogous domains BLAST finds, which
    # still carry the domain, but not the globins BLAST finds through the
    # seed's other half; union takes those globins too.
    def test_blast_adds_only_proteins_that_carry_the_domain(self):
        seed = self.fn3["PTPRB_HUMAN_1174-1250"] + self.globins["HBB_TRIIN"]
        with open(os.path.join(self.inputs, "two_domains.fa"), "w", encoding="utf-8") as handle:
            handle.write(">two_domains\n%s\n" % seed)
        paralogues = {"PTPRB_HUMAN_1086-1162", "PTPRB_HUMAN_555-632"}
        found = {}
        for mode in ("hmm", "hmm_plus_blast", "union"):
            found[mode] = family(self.identify(hmm_profile="fn3.hmm", seeds="two_domains.fa", merge_mode=mode,
                                               dom_i_evalue_max=1e-12))
        self.assertFalse(paralogues & found["hmm"])
        self.assertEqual(found["hmm_plus_blast"], found["hmm"] | paralogues)
        globins = found["union"] - set(self.fn3)
        self.assertTrue(globins and globins <= set(self.globins), globins)

    # The bundle's SBP profile is searched only when SBP is the family asked
    # for: a globin search takes none of the SBP proteins, even in union mode.
    def test_the_built_in_profile_only_for_sbp(self):
        for name, expected, used in (("", set(self.globins), ["globins4"]),
                                     ("SBP", set(self.globins) | set(self.sbp), ["globins4", "SBP"])):
            with self.subTest(family_name=name):
                workspace = self.identify(hmm_profile="globins4.hmm", family_name=name, merge_mode="union")
                self.assertEqual(family(workspace), expected)
                line = next(l for l in report(workspace, "identify").splitlines() if l.startswith("- 搜索的 HMM 模型"))
                self.assertEqual(re.findall(r"([A-Za-z0-9_.-]+)（", line), used)

    # The globin family, its alignment and its tree are those of hmmsearch,
    # MAFFT and FastTree run by hand on the same proteins.
    def test_globins_match_the_tools_run_by_hand(self):
        workspace = self.identify(hmm_profile="globins4.hmm")
        outcome = run_step("phylogeny", self.inputs, workspace, method="fasttree")
        self.assertEqual(outcome.status, 0, outcome.stderr)
        hand = os.path.join(self.root, "by-hand")
        os.makedirs(hand)
        table = os.path.join(hand, "hits.tbl")
        subprocess.run(["hmmsearch", "-E", "1e-5", "--noali", "--tblout", table,
                        os.path.join(self.inputs, "globins4.hmm"), os.path.join(self.inputs, "proteome.fa")],
                       check=True, stdout=subprocess.DEVNULL)
        with open(table, encoding="utf-8") as handle:
            hits = sorted(line.split()[0] for line in handle if not line.startswith("#"))
        self.assertEqual(set(hits), set(self.globins))
        self.assertEqual(family(workspace), set(hits))
        members = os.path.join(hand, "members.fa")
        with open(members, "w", encoding="utf-8") as handle:
            handle.write("".join(">%s\n%s\n" % (name, self.globins[name]) for name in hits))
        alignment = subprocess.run(["mafft", "--auto", "--quiet", members], check=True, capture_output=True,
                                   text=True).stdout
        with open(os.path.join(hand, "alignment.fasta"), "w", encoding="utf-8") as handle:
            handle.write(alignment)
        self.assertEqual(read_fasta(os.path.join(workspace, "phylogeny", "alignment.fasta")),
                         read_fasta(os.path.join(hand, "alignment.fasta")))
        program = "FastTree" if shutil.which("FastTree") else "fasttree"
        tree = subprocess.run([program, "-quiet", "-lg", "-gamma", os.path.join(hand, "alignment.fasta")],
                              check=True, capture_output=True, text=True).stdout
        with open(os.path.join(workspace, "phylogeny", "tree.nwk"), encoding="utf-8") as handle:
            self.assertEqual(bipartitions(handle.read()), bipartitions(tree))


if __name__ == "__main__":
    unittest.main()
