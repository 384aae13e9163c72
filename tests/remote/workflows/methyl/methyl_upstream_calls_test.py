"""The methylation calls of the upstream pipeline on alignments made by
hand: each strand's cytosines with their context from the genome, read
bases after insertions, deletions and clipping, the overlap of two mates
counted once (or twice when asked), the ignored read ends, and the
coverage cut-off; and the choice of a pair's alignment over the strands."""

import os
import shutil
import subprocess
import tempfile
import unittest

from methyl_upstream_catalog_test import pipeline_module
from upstream_support import coverage

# 1-based: C on the top strand at 3 (CpG), 7 (CHG), 12 (CHH), 17 (CpG); on
# the bottom strand (a G here) at 4 (CpG), 9 (CHG), 15 (CHH), 18 (CpG).
GENOME = "TTCGATCAGTTCTTGACGAATT"
HEADER = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrT\tLN:%d\n" % len(GENOME)


def record(name, flag, pos, cigar, seq, mate_pos, mate_cigar, genome):
    return "\t".join([name, str(flag), "chrT", str(pos), "42", cigar, "=", str(mate_pos), "0", seq, "I" * len(seq),
                      "MC:Z:" + mate_cigar, "XG:Z:" + genome])


# Top strand, both mates over the whole genome: C read at 3 and 12, T at 7
# and 17; read 2 disagrees at 12 (T), where read 1's call is the one kept.
TOP_READ = "TTCGATTAGTTCTTGATGAATT"
OVERLAPPING_TOP = [record("p1", 99, 1, "22M", TOP_READ, 1, "22M", "CT"),
                   record("p1", 147, 1, "22M", TOP_READ[:11] + "T" + TOP_READ[12:], 1, "22M", "CT")]
# Bottom strand: G read at 4 and 15, A at 9 and 18; read 2 covers 12-22 only.
BOTTOM_READ = "TTCGATCAATTCTTGACAAATT"
BOTTOM = [record("p2", 83, 1, "22M", BOTTOM_READ, 12, "11M", "GA"),
          record("p2", 163, 12, "11M", BOTTOM_READ[11:], 1, "22M", "GA")]
# A clipped base, an insertion and a deletion: read 1 from 3 (C at 3, T at 7,
# C at 12), its mate beyond it (T at 17).
GAPPED = [record("p3", 99, 3, "1S4M1I3M2D5M", "G" + "CGAT" + "A" + "TAG" + "CTTGA", 17, "4M", "CT"),
          record("p3", 147, 17, "4M", "TGAA", 3, "1S4M1I3M2D5M", "CT")]

# (what, settings over the defaults, records, expected calls per context:
# position -> (methylated, unmethylated); "merged": each CpG's two strands
# summed at its + strand C, the cut-off applied to the sum)
CASES = [
    ("the top strand, the mates' overlap once", {}, OVERLAPPING_TOP,
     {"CpG": {3: (1, 0), 17: (0, 1)}, "CHG": {7: (0, 1)}, "CHH": {12: (1, 0)},
     "merged": {3: (1, 0), 17: (0, 1)}}),
    ("the top strand, the overlap twice", {"no_overlap": False}, OVERLAPPING_TOP,
     {"CpG": {3: (2, 0), 17: (0, 2)}, "CHG": {7: (0, 2)}, "CHH": {12: (1, 1)},
     "merged": {3: (2, 0), 17: (0, 2)}}),
    ("the bottom strand", {}, BOTTOM,
     {"CpG": {4: (1, 0), 18: (0, 1)}, "CHG": {9: (0, 1)}, "CHH": {15: (1, 0)},
     "merged": {3: (1, 0), 17: (0, 1)}}),
    ("the bottom strand, read 2 counted too", {"no_overlap": False}, BOTTOM,
     {"CpG": {4: (1, 0), 18: (0, 2)}, "CHG": {9: (0, 1)}, "CHH": {15: (2, 0)},
     "merged": {3: (1, 0), 17: (0, 2)}}),
    ("clipping, an insertion and a deletion", {}, GAPPED,
     {"CpG": {3: (1, 0), 17: (0, 1)}, "CHG": {7: (0, 1)}, "CHH": {12: (1, 0)},
     "merged": {3: (1, 0), 17: (0, 1)}}),
    ("read ends ignored", {"ignore": {1: (3, 0), 2: (0, 0)}}, GAPPED,
     {"CpG": {17: (0, 1)}, "CHG": {7: (0, 1)}, "CHH": {12: (1, 0)},
     "merged": {17: (0, 1)}}),
    ("a reverse read's 3' end (its leftmost base) ignored", {"ignore": {1: (0, 0), 2: (0, 1)}}, GAPPED,
     {"CpG": {3: (1, 0)}, "CHG": {7: (0, 1)}, "CHH": {12: (1, 0)},
     "merged": {3: (1, 0)}}),
    ("a coverage cut-off", {"cutoff": 2, "no_overlap": False}, OVERLAPPING_TOP + BOTTOM,
     {"CpG": {3: (2, 0), 17: (0, 2), 18: (0, 2)}, "CHG": {7: (0, 2)}, "CHH": {12: (1, 1), 15: (2, 0)},
     "merged": {3: (3, 0), 17: (0, 4)}}),
]


class Calls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("samtools") is None:
            raise unittest.SkipTest("samtools not installed")
        cls.pipeline = pipeline_module()
        cls.folder = tempfile.mkdtemp(prefix="methyl-calls-")
        cls.fasta = os.path.join(cls.folder, "genome.fa")
        with open(cls.fasta, "w", encoding="ascii") as handle:
            handle.write(">chrT\n%s\n" % GENOME)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def calls(self, settings, records):
        work = tempfile.mkdtemp(dir=self.folder)
        sam = os.path.join(work, "in.sam")
        with open(sam, "w", encoding="ascii") as handle:
            handle.write(HEADER + "".join(line + "\n" for line in records))
        bam = os.path.join(work, "in.bam")
        subprocess.run(["samtools", "sort", "-o", bam, sam], check=True, capture_output=True)
        s = dict({"cutoff": 1, "no_overlap": True, "ignore": {1: (0, 0), 2: (0, 0)}}, **settings)
        paths = {context: os.path.join(work, context + ".cov.gz") for context in self.pipeline.CONTEXTS}
        merged = os.path.join(work, "merged.cov.gz")
        calls = self.pipeline.Calls(s, paths, merged)
        try:
            pairs = self.pipeline.extract(s, bam, self.fasta, calls, os.path.join(work, "log"))
        finally:
            calls.close()
        self.assertEqual(pairs, len(records) // 2)
        found = {context: {position: counts for (_, position), counts in coverage(path).items()}
                 for context, path in paths.items()}
        found["merged"] = {position: counts for (_, position), counts in coverage(merged, span=1).items()}
        return found

    def test_calls(self):
        for what, settings, records, expected in CASES:
            with self.subTest(what):
                self.assertEqual(self.calls(settings, records), expected)


def aligned(number, strand, score, mapq):
    return number, strand, score, mapq, None


# (what, each strand's aligned pairs in read order, the (read number, strand)
# kept, the pairs dropped as tied between strands and as placed with a low
# mapping quality)
CHOICES = [
    ("one strand only", [[aligned(0, "OT", -6, 42)], []], [(0, "OT")], 0, 0),
    ("the better strand", [[aligned(0, "OT", -12, 30)], [aligned(0, "OB", -6, 40)]], [(0, "OB")], 0, 0),
    ("a tie between strands", [[aligned(0, "OT", -6, 42)], [aligned(0, "OB", -6, 42)]], [], 1, 0),
    ("a low mapping quality", [[aligned(0, "OT", 0, 1)], []], [], 0, 1),
    ("the better strand placed ambiguously", [[aligned(0, "OT", 0, 1)], [aligned(0, "OB", -12, 42)]], [], 0, 1),
    ("reads missing from a strand's stream",
     [[aligned(0, "OT", 0, 42), aligned(2, "OT", -5, 42)], [aligned(1, "OB", 0, 42), aligned(2, "OB", 0, 42)],
      [aligned(3, "CTOT", 0, 42)], [aligned(2, "CTOB", -1, 42)]],
     [(0, "OT"), (1, "OB"), (2, "OB"), (3, "CTOT")], 0, 0),
]


class PairChoice(unittest.TestCase):
    def test_choices(self):
        pipeline = pipeline_module()
        for what, streams, kept, tied, low in CHOICES:
            with self.subTest(what):
                counts = {"ambiguous": 0, "low_mapq": 0}
                counts.update({strand[0]: 0 for strand in pipeline.STRANDS})
                chosen = [(item[0], item[1]) for item in pipeline.pick_pairs([iter(s) for s in streams], counts)]
                self.assertEqual(chosen, kept)
                self.assertEqual((counts["ambiguous"], counts["low_mapq"]), (tied, low))


if __name__ == "__main__":
    unittest.main()
