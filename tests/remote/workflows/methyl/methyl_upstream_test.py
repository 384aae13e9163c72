"""The methylation upstream pipeline on a simulated bisulfite experiment
(two libraries, each sequenced in two runs, 16x): the methylation of every
CpG agrees with what the reads say and with the planted levels, the
bisulfite conversion is measured, both strands' cytosines are called, and
the alignments hold the reads' own bases."""

import gzip
import os
import shutil
import subprocess
import tempfile
import unittest

import simulate
from upstream_support import STAGE, config, missing_tools, run_pipeline, table

COMPLEMENT = str.maketrans("ACGTN", "TGCAN")
# Reads per CpG, both strands together: about 8 for each strand's C.
COVERAGE = 16


def fastq_reads(paths):
    """read name -> sequence of each FASTQ file given."""
    reads = {}
    for path in paths:
        with gzip.open(path, "rt", encoding="ascii") as handle:
            for number, line in enumerate(handle):
                if number % 4 == 0:
                    name = line[1:].split()[0]
                    if name.endswith(("/1", "/2")):
                        name = name[:-2]
                elif number % 4 == 1:
                    reads[name] = line.strip()
    return reads


class UpstreamPipeline(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = missing_tools()
        if missing:
            raise unittest.SkipTest("tools not installed: %s" % ", ".join(missing))
        cls.folder = tempfile.mkdtemp(prefix="methyl-upstream-")
        cls.data = os.path.join(cls.folder, "data")
        cls.truth = simulate.simulate(cls.data, mode="reads", seed=89, coverage=COVERAGE, replicates=1, runs=2,
                                      sheet_groups=True)
        cls.planted = simulate.planted_levels(cls.data)
        workspace = os.path.join(cls.folder, "work")
        os.makedirs(workspace)
        cls.done, seconds = run_pipeline(cls.data, workspace, config(workspace, comprehensive=True))
        print("methylation upstream: %.1f CPU seconds" % seconds)
        cls.result = os.path.join(workspace, STAGE)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def setUp(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)

    def calls(self, library, context="CpG"):
        return simulate.read_coverage(os.path.join(self.result, "methylation", "%s.%s.cov.gz" % (library, context)))

    def test_the_library_table_and_report(self):
        rows = table(os.path.join(self.result, "libraries.tsv"))
        self.assertEqual([list(row.values()) for row in rows], [
            [name, group, "bam/%s.bam" % name, "methylation/%s.CpG.cov.gz" % name,
             "methylation/%s.CHG.cov.gz" % name, "methylation/%s.CHH.cov.gz" % name,
             "methylation/%s.CpG.merged.cov.gz" % name]
            for name, group in (("control_REP1", "control"), ("treated_REP1", "treated"))])
        for row in rows:
            for column in ("bam", "cpg", "chg", "chh", "cpg_merged"):
                self.assertGreater(os.path.getsize(os.path.join(self.result, row[column])), 0, row[column])
            self.assertTrue(os.path.isfile(os.path.join(self.result, row["bam"] + ".bai")))
            self.assertTrue(os.path.isfile(os.path.join(self.result, "qc", row["library"] + ".fastp.json")))
        with open(os.path.join(self.result, "report.html"), encoding="utf-8") as handle:
            page = handle.read()
        for row in rows:
            self.assertIn("<td>%s</td>" % row["library"], page)
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.result))), [STAGE])

    def test_the_calls_are_what_the_reads_say(self):
        """Against the simulator's record of each library's distinct
        fragments: every CpG strand it has at 5 reads or more is called, at
        nearly the same level (reads with an error, duplicates that differ
        and the 2 ignored bases at each end of read 2 make the difference)."""
        for row in table(os.path.join(self.result, "libraries.tsv")):
            with self.subTest(row["library"]):
                ours = self.calls(row["library"])
                record = simulate.read_coverage(os.path.join(self.data, "record", row["library"] + ".CpG.cov.gz"))
                self.assertEqual(sorted(set(ours) - set(record)), [], "calls where no read is")
                differences = []
                for site, (methylated, unmethylated) in record.items():
                    if methylated + unmethylated >= 5:
                        self.assertIn(site, ours)
                        m, u = ours[site]
                        differences.append(abs(m / (m + u) - methylated / (methylated + unmethylated)))
                self.assertGreater(len(differences), 8000)
                self.assertLess(sum(differences) / len(differences), 0.01)

    def test_the_levels_are_the_planted_ones(self):
        """Each CpG's two strands together (about 16 reads) against its
        group's planted level, over the CpGs with 10 reads or more: no bias
        beyond 0.02, a mean absolute error below 0.085 (the binomial scatter
        of 16 reads and the libraries' own scatter, sd 0.03, give about
        0.07), and none with 15 reads or more off by over 0.5."""
        for row in table(os.path.join(self.result, "libraries.tsv")):
            with self.subTest(row["library"]):
                merged = {}
                for (chrom, position), (methylated, unmethylated) in self.calls(row["library"]).items():
                    site = (chrom, position) if (chrom, position) in self.planted else (chrom, position - 1)
                    self.assertIn(site, self.planted, "a CpG call where no CpG is")
                    counts = merged.setdefault(site, [0, 0])
                    counts[0] += methylated
                    counts[1] += unmethylated
                errors = [(methylated / (methylated + unmethylated) - self.planted[site][row["group"]],
                           methylated + unmethylated)
                          for site, (methylated, unmethylated) in merged.items() if methylated + unmethylated >= 10]
                self.assertGreater(len(errors), 0.9 * len(self.planted))
                self.assertLess(abs(sum(error for error, _ in errors) / len(errors)), 0.02)
                self.assertLess(sum(abs(error) for error, _ in errors) / len(errors), 0.085)
                self.assertEqual([error for error, depth in errors if depth >= 15 and abs(error) > 0.5], [])
                # The file with the strands summed is that pairing, made by the genome: one line per CpG
                # at its + strand C, ending at its G.
                summed = {}
                with gzip.open(os.path.join(self.result, row["cpg_merged"]), "rt", encoding="ascii") as handle:
                    for line in handle:
                        chrom, start, end, _, methylated, unmethylated = line.split("\t")
                        self.assertEqual(int(end), int(start) + 1, line)
                        summed[(chrom, int(start))] = [int(methylated), int(unmethylated)]
                self.assertEqual(summed, merged)

    def test_both_strands_are_called(self):
        for row in table(os.path.join(self.result, "libraries.tsv")):
            with self.subTest(row["library"]):
                ours = self.calls(row["library"])
                top = sum(1 for site in self.planted if site in ours)
                bottom = sum(1 for chrom, position in self.planted if (chrom, position + 1) in ours)
                self.assertGreater(top, 0.95 * len(self.planted))
                self.assertGreater(bottom, 0.95 * len(self.planted))

    def test_the_conversion_and_duplicates_are_measured(self):
        """Non-CpG cytosines read as C at the planted failure rate (0.5%);
        the simulator makes about 3% of the molecules twice."""
        for row in table(os.path.join(self.result, "qc", "summary.tsv")):
            with self.subTest(row["library"]):
                self.assertAlmostEqual(float(row["conversion_rate"]), self.truth["conversion_rate"], delta=0.002)
                self.assertGreater(float(row["duplicate_fraction"]), 0.015)
                self.assertLess(float(row["duplicate_fraction"]), 0.05)
                self.assertEqual(int(row["pairs_ctot"]) + int(row["pairs_ctob"]), 0)
                self.assertGreater(int(row["final_pairs"]), 0.9 * int(row["raw_pairs"]))
                for context in ("CHG", "CHH"):
                    calls = self.calls(row["library"], context)
                    methylated = sum(m for m, _ in calls.values())
                    total = sum(m + u for m, u in calls.values())
                    self.assertLess(methylated / total, 0.01, context)

    def test_the_alignments_hold_the_reads_own_bases(self):
        """Each aligned read, in its own orientation, begins the read as
        sequenced (fastp trims only its 3' end here), never its converted
        form; the reference names are the genome's."""
        for row in table(os.path.join(self.result, "libraries.tsv")):
            with self.subTest(row["library"]):
                library = next(item for item in self.truth["libraries"] if item["library"] == row["library"])
                mates = [fastq_reads(os.path.join(self.data, files[mate]) for files in library["fastq"])
                         for mate in (0, 1)]
                bam = os.path.join(self.result, row["bam"])
                header = subprocess.run(["samtools", "view", "-H", bam], capture_output=True, text=True,
                                        check=True).stdout
                self.assertEqual([line.split("\t")[1] for line in header.splitlines() if line.startswith("@SQ")],
                                 ["SN:" + chrom for chrom in self.truth["chromosomes"]])
                view = subprocess.run(["samtools", "view", bam], capture_output=True, text=True, check=True)
                checked = 0
                for line in view.stdout.splitlines():
                    fields = line.split("\t")
                    flag, sequence = int(fields[1]), fields[9]
                    if flag & 16:
                        sequence = sequence.translate(COMPLEMENT)[::-1]
                    original = mates[0 if flag & 64 else 1][fields[0]]
                    self.assertTrue(original.startswith(sequence), fields[0])
                    checked += 1
                # every read of the pairs the summary says were kept
                summary = next(item for item in table(os.path.join(self.result, "qc", "summary.tsv"))
                               if item["library"] == row["library"])
                self.assertEqual(checked, 2 * int(summary["final_pairs"]))


if __name__ == "__main__":
    unittest.main()
