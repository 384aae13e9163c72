"""The chromatin workflows' motif stage, run through the stage runner on a
small random genome: a known motif planted in most regions comes out first
and significant, the same regions without it give no significant motif, and
missing or malformed inputs are refused with one line and no result."""

import os
import random
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import stage_kit  # noqa: E402

CHROMS = (("chr1", 60000), ("chr2", 40000), ("chr3", 30000))
# One CTCF site as its consensus CCGCGNGGNGGCAG reads, written on either strand.
SITE = "CCGCGAGGTGGCAG"
REGIONS = 60
PLANTED_SHARE = 0.7


def reverse_complement(text):
    return text[::-1].translate(str.maketrans("ACGT", "TGCA"))


def fixture(folder, plant, seed=11):
    """genome.fa and regions.bed (200 bp regions, some planted with SITE
    near their centre); returns the planted region names."""
    rng = random.Random(seed)
    genome = {name: [rng.choice("AACGTT") for _ in range(length)] for name, length in CHROMS}
    planted, lines = [], []
    for number in range(REGIONS):
        name, length = CHROMS[number % len(CHROMS)]
        slots = REGIONS // len(CHROMS)
        start = (number // len(CHROMS) + 1) * length // (slots + 1) - 100 + rng.randrange(-200, 200)
        region = "r%d" % number
        lines.append("%s\t%d\t%d\t%s\n" % (name, start, start + 200, region))
        if plant and rng.random() < PLANTED_SHARE:
            site = SITE if rng.random() < 0.5 else reverse_complement(SITE)
            at = start + 100 - len(site) // 2 + rng.randrange(-40, 40)
            genome[name][at:at + len(site)] = list(site)
            planted.append(region)
    with open(os.path.join(folder, "genome.fa"), "w") as handle:
        for name, _ in CHROMS:
            text = "".join(genome[name])
            handle.write(">%s test\n" % name + "".join(text[at:at + 60] + "\n" for at in range(0, len(text), 60)))
    with open(os.path.join(folder, "regions.bed"), "w") as handle:
        handle.write("".join(lines))
    return planted


def read_tsv(path):
    with open(path, encoding="utf-8") as handle:
        header = handle.readline().rstrip("\n").split("\t")
        return [dict(zip(header, line.rstrip("\n").split("\t"))) for line in handle]


class MotifTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="chromatin-motifs-")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def folders(self):
        return tempfile.mkdtemp(dir=self.root), tempfile.mkdtemp(dir=self.root)

    def test_the_planted_motif_comes_first_and_only_where_planted(self):
        for plant in (True, False):
            with self.subTest(planted=plant):
                folder, workspace = self.folders()
                planted = fixture(folder, plant)
                status, said = stage_kit.run_stage("atacseq_motifs", folder, workspace,
                                                   {"regions": "regions.bed", "fasta": "genome.fa", "size": 200})
                self.assertEqual(status, 0, said)
                rows = read_tsv(os.path.join(workspace, "atacseq_motifs", "known_motifs.tsv"))
                self.assertGreater(len(rows), 20)
                significant = [row["motif"] for row in rows if float(row["padj"]) < 0.05]
                if plant:
                    self.assertEqual(rows[0]["motif"], "CTCF")
                    self.assertEqual(int(rows[0]["target_hits"]), len(planted))
                    self.assertEqual(rows[0]["target_sequences"], str(REGIONS))
                    self.assertLess(float(rows[0]["padj"]), 1e-10)
                    self.assertEqual(significant, ["CTCF"])
                else:
                    self.assertEqual(significant, [])
                background = int(rows[0]["background_sequences"])
                self.assertGreaterEqual(background, 2 * REGIONS)

    def test_refusals(self):
        cases = [
            # name, change to the fixture, settings, words of the refusal
            ("no regions", {"regions.bed": "track name=none\n"}, {}, "区域文件 中没有区域"),
            ("a FASTA missing a region's contig", {"regions.bed": "chrX\t100\t300\tlost\n"}, {},
             "基因组序列中没有区域所在的序列：chrX（区域 lost）"),
            ("a FASTA without sequences", {"genome.fa": "\n"}, {}, "中没有序列"),
            ("a FASTA that is no FASTA", {"genome.fa": "ACGT\n"}, {}, "不是 FASTA 格式"),
            ("windows off every contig", {"regions.bed": "chr3\t29950\t29990\tedge\n"}, {"size": 400},
             "超出序列边界"),
            ("a size below the schema's least", {}, {"size": 5}, "size"),
        ]
        for name, files, settings, words in cases:
            with self.subTest(case=name):
                folder, workspace = self.folders()
                fixture(folder, plant=False)
                for file_name, text in files.items():
                    with open(os.path.join(folder, file_name), "w") as handle:
                        handle.write(text)
                config = {"regions": "regions.bed", "fasta": "genome.fa"}
                config.update(settings)
                status, said = stage_kit.run_stage("chipseq_motifs", folder, workspace, config)
                self.assertEqual(status, 2, said)
                lines = said.strip().splitlines()
                self.assertEqual(len(lines), 1, said)
                self.assertTrue(lines[0].startswith("错误："), said)
                self.assertIn(words, lines[0])
                self.assertEqual(stage_kit.leftovers(workspace, "chipseq_motifs"), [])


if __name__ == "__main__":
    unittest.main()
