"""The chromatin workflows' upstream step runs with the real tools (fastp,
Bowtie 2, samtools, Picard, MACS2, deepTools, bedtools) on a simulated
experiment of each assay, with the catalogue's default settings, and finds
what was planted in it.

Tolerances, per target library (24 planted peaks; 8,000 read pairs, 12,000
for ChIP-seq, whose peaks hold a smaller share of the reads; two
processors): at least 90% of the planted peaks found (22 of 24; a peak
counts when a called peak overlaps it; with ChIP-seq, one of the 24 lies in
the blacklist, which must leave no read and no peak there, and 21 of the
other 23 are to be found); at most 2 called peaks away from every planted
peak; the regions planted in every library including the control ("sticky"
regions), when the library has a control, called in at most 2 of the 8
library-region pairs; the bigWig's signal over the planted peaks at least 3
times that of as many peak-free windows beside them (the control's below 2
times).
"""

import math
import os
import shutil
import subprocess
import tempfile
import unittest
from html.parser import HTMLParser

import simulate
from chromatin_support import missing_tools, remove_tools, run_pipeline, table, upstream_step

PAIRS = {"atacseq": 8000, "chipseq": 12000, "cutandrun": 8000}
SEED = 88
MIN_FOUND = 0.9  # of the planted peaks outside the blacklist
MAX_FALSE = 2
MAX_STICKY = 2
MIN_SIGNAL_RATIO = 3.0
MAX_CONTROL_RATIO = 2.0
# Beside each planted peak, as far from it as no other planted peak comes.
BACKGROUND_SHIFT = 2500
# The settings a user gives beyond the catalogue's defaults; ChIP-seq's
# blacklist covers the first planted peak.
SETTINGS = {"atacseq": {"mito_name": "chrM"}, "chipseq": {"blacklist": "blacklist.bed"}, "cutandrun": {}}


def tearDownModule():
    remove_tools()


def overlaps(a, b):
    return a[0] == b[0] and a[1] < b[2] and b[1] < a[2]


def bed(path):
    with open(path, encoding="utf-8") as handle:
        return [(f[0], int(f[1]), int(f[2])) for f in (line.split("\t") for line in handle if line.strip())]


def count(*arguments):
    return int(subprocess.run(["samtools", "view", "-c"] + list(arguments), capture_output=True, text=True,
                              check=True).stdout)


class Text(HTMLParser):
    def __init__(self):
        super().__init__()
        self.parts = []

    def handle_data(self, data):
        self.parts.append(data)


class UpstreamPipeline(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = missing_tools()
        if missing:
            raise unittest.SkipTest("tools not installed: %s" % ", ".join(missing))

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="chromatin-upstream-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)

    def run_assay(self, assay):
        data = os.path.join(self.folder, "data")
        truth = simulate.simulate(data, assay, seed=SEED, pairs=PAIRS[assay])
        first = truth["peaks"][0]
        with open(os.path.join(data, "blacklist.bed"), "w", encoding="utf-8") as handle:
            handle.write("%s\t%d\t%d\n" % (first["chrom"], first["start"] - 200, first["end"] + 200))
        workspace = os.path.join(self.folder, "work")
        os.makedirs(workspace)
        step = upstream_step(assay)
        config = dict(step["configDefaults"], input="samplesheet.csv", fasta="genome.fa", gtf="genes.gtf",
                      outdir=os.path.join(workspace, step["id"]), **SETTINGS[assay])
        done, seconds = run_pipeline(assay, data, workspace, config)
        print("%s upstream: %.1f CPU seconds" % (assay, seconds))
        self.assertEqual(done.returncode, 0, done.stderr)
        result = os.path.join(workspace, step["id"])
        self.assertEqual(sorted(name for name in os.listdir(workspace) if not name.startswith(".config")),
                         [step["id"]], "only the result folder is left")
        for name in step["contract"]["required_outputs"]:
            self.assertTrue(os.path.isfile(os.path.join(result, name)), name)
        return truth, result

    def check_libraries(self, truth, result):
        rows = table(os.path.join(result, "libraries.tsv"))
        expected = {lib["library"]: lib for lib in truth["libraries"]}
        self.assertEqual([row["library"] for row in rows], [lib["library"] for lib in truth["libraries"]])
        for row in rows:
            lib = expected[row["library"]]
            self.assertEqual((row["group"], int(row["replicate"])), (lib["group"], lib["replicate"]))
            self.assertEqual(row["control"], "" if lib["is_control"] else (truth["controls"][lib["library"]] or ""))
            self.assertEqual(row["peaks"] == "", lib["is_control"], row)
            for column in ("bam", "bigwig") + (() if lib["is_control"] else ("peaks",)):
                self.assertTrue(os.path.isfile(os.path.join(result, row[column])), row[column])
            self.assertTrue(os.path.isfile(os.path.join(result, row["bam"] + ".bai")))
            with open(os.path.join(result, row["bigwig"]), "rb") as handle:
                self.assertEqual(handle.read(4), b"\x26\xfc\x8f\x88", "a bigWig file")
            for name in (".fastp.json", ".flagstat.txt", ".markdup.txt"):
                self.assertTrue(os.path.isfile(os.path.join(result, "qc", row["library"] + name)), name)
        return rows

    def check_alignments(self, truth, result, rows, duplicates_kept):
        """Each BAM holds only properly paired, confidently placed pairs,
        coordinate-sorted, no chrM with ATAC's filter, and its duplicates
        removed unless the assay keeps them."""
        for row in rows:
            bam = os.path.join(result, row["bam"])
            header = subprocess.run(["samtools", "view", "-H", bam], capture_output=True, text=True,
                                    check=True).stdout
            self.assertIn("SO:coordinate", header.splitlines()[0])
            total = count(bam)
            self.assertGreater(total, truth["pairs"])
            self.assertEqual(count("-f", "2", "-q", "20", bam), total, row["library"])
            self.assertEqual(count(bam, truth["mito_name"]), 0, row["library"])
            marked = count("-f", "1024", bam)
            if row["library"] in duplicates_kept:
                self.assertGreater(marked, 0, row["library"])
            else:
                self.assertEqual(marked, 0, row["library"])

    def check_peaks(self, truth, result, rows, blacklisted=()):
        planted = [(p["chrom"], p["start"], p["end"]) for p in truth["peaks"] if p["id"] not in blacklisted]
        sticky = [(a["chrom"], a["start"], a["end"]) for a in truth["artifacts"]]
        called_sticky = 0
        for row in rows:
            if not row["peaks"]:
                continue
            called = bed(os.path.join(result, row["peaks"]))
            found = sum(1 for peak in planted if any(overlaps(peak, c) for c in called))
            stray = [c for c in called if not any(overlaps(c, p) for p in planted + sticky)]
            called_sticky += sum(1 for region in sticky if any(overlaps(region, c) for c in called))
            print("%s: %d of %d planted peaks found, %d other peaks"
                  % (row["library"], found, len(planted), len(stray)))
            self.assertGreaterEqual(found, math.ceil(MIN_FOUND * len(planted)), row["library"])
            self.assertLessEqual(len(stray), MAX_FALSE, (row["library"], stray))
            for peak in truth["peaks"]:
                if peak["id"] in blacklisted:
                    region = (peak["chrom"], peak["start"], peak["end"])
                    self.assertFalse([c for c in called if overlaps(c, region)], "a peak in the blacklist")
                    self.assertEqual(count(os.path.join(result, row["bam"]), "%s:%d-%d" % region), 0)
        self.assertLessEqual(called_sticky, MAX_STICKY, "sticky regions called despite the control")
        summary = {row["library"]: row for row in table(os.path.join(result, "qc", "summary.tsv"))}
        for row in rows:
            numbers = summary[row["library"]]
            if row["peaks"]:
                frip = float(numbers["frip"])
                self.assertAlmostEqual(frip, int(numbers["reads_in_peaks"]) / int(numbers["final_reads"]), 3)
                self.assertGreater(frip, 0.1, row["library"])
            else:
                self.assertEqual(numbers["frip"], "")

    def check_coverage(self, truth, result, rows):
        """The bigWigs' mean signal over the planted peaks against windows
        beside them, read back with deepTools."""
        regions = os.path.join(result, "..", "regions.bed")
        with open(regions, "w", encoding="utf-8") as handle:
            for peak in truth["peaks"]:
                handle.write("%s\t%d\t%d\n" % (peak["chrom"], peak["start"], peak["end"]))
            taken = [(p["chrom"], p["start"], p["end"]) for p in truth["peaks"] + truth["artifacts"]]
            for peak in truth["peaks"]:
                window = (peak["chrom"], peak["start"] + BACKGROUND_SHIFT, peak["end"] + BACKGROUND_SHIFT)
                if not any(overlaps(window, other) for other in taken):
                    handle.write("%s\t%d\t%d\n" % window)
        values = os.path.join(result, "..", "signal.tab")
        subprocess.run(["multiBigwigSummary", "BED-file", "--BED", regions, "-p", "1", "-o",
                        os.path.join(result, "..", "signal.npz"), "--outRawCounts", values, "-b"]
                       + [os.path.join(result, row["bigwig"]) for row in rows],
                       capture_output=True, check=True)
        planted = {(p["chrom"], p["start"]) for p in truth["peaks"]}
        with open(values, encoding="utf-8") as handle:
            lines = [line.rstrip("\n").split("\t") for line in handle if not line.startswith("#")]
        for index, row in enumerate(rows):
            inside = [float(line[3 + index]) for line in lines if (line[0], int(line[1])) in planted]
            beside = [float(line[3 + index]) for line in lines if (line[0], int(line[1])) not in planted]
            ratio = (sum(inside) / len(inside)) / max(sum(beside) / len(beside), 1e-9)
            if row["peaks"]:
                self.assertGreater(ratio, MIN_SIGNAL_RATIO, row["library"])
            else:
                self.assertLess(ratio, MAX_CONTROL_RATIO, row["library"])

    def check_report(self, result, rows):
        reader = Text()
        with open(os.path.join(result, "report.html"), encoding="utf-8") as handle:
            reader.feed(handle.read())
        text = "".join(reader.parts)
        for row in rows:
            self.assertIn(row["library"], text)

    def test_atacseq(self):
        truth, result = self.run_assay("atacseq")
        rows = self.check_libraries(truth, result)
        self.check_alignments(truth, result, rows, duplicates_kept=set())
        summary = table(os.path.join(result, "qc", "summary.tsv"))
        for numbers in summary:
            self.assertGreater(float(numbers["mito_fraction"]), 0.03, "chrM reads were there before the filter")
        self.check_peaks(truth, result, rows)
        self.check_coverage(truth, result, rows)
        self.check_report(result, rows)

    def test_chipseq(self):
        truth, result = self.run_assay("chipseq")
        rows = self.check_libraries(truth, result)
        self.check_alignments(truth, result, rows, duplicates_kept=set())
        self.check_peaks(truth, result, rows, blacklisted={truth["peaks"][0]["id"]})
        self.check_coverage(truth, result, rows)
        self.check_report(result, rows)

    def test_cutandrun(self):
        truth, result = self.run_assay("cutandrun")
        rows = self.check_libraries(truth, result)
        # duplicates come out of the IgG control only, as the assay's default
        targets = {lib["library"] for lib in truth["libraries"] if not lib["is_control"]}
        self.check_alignments(truth, result, rows, duplicates_kept=targets)
        self.check_peaks(truth, result, rows)
        self.check_coverage(truth, result, rows)
        self.check_report(result, rows)


if __name__ == "__main__":
    unittest.main()
