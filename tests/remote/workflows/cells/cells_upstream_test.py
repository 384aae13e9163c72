"""The single-cell upstream step on simulated droplet reads with known
counts: each sample's matrix of cells is the simulated one exactly (every
cell found, no empty droplet kept, every molecule counted once whatever its
copies), for 10x v3 reads with a whitelist and EmptyDrops, and for v2 reads
of two sequencing runs without a whitelist on the knee filter alone, with
the STAR index the first run saved; the chemistry comes from read 1's
length. kallisto | bustools, the other aligner, gives the same matrices. The summary, sample table and report page name what was found."""

import csv
import gzip
import os
import shutil
import tempfile
import unittest

import simulate_reads
from upstream_support import STAGE, config, missing_tools, read_10x, run_pipeline, truth_counts

# What one run may cost on two processors, STAR's index built included.
CPU_SECONDS_MOST = 30


def split_runs(folder, sample):
    """The sample's reads as two sequencing runs: halves of each file, and
    the sheet naming both."""
    for mate in ("R1", "R2"):
        path = os.path.join(folder, "reads", "%s_%s.fastq.gz" % (sample, mate))
        with gzip.open(path, "rt", encoding="ascii") as handle:
            lines = handle.readlines()
        half = len(lines) // 8 * 4
        for part, chunk in (("a", lines[:half]), ("b", lines[half:])):
            with gzip.open(os.path.join(folder, "reads", "%s_%s_%s.fastq.gz" % (sample, part, mate)), "wt",
                           encoding="ascii") as handle:
                handle.writelines(chunk)
        os.remove(path)
    with open(os.path.join(folder, "samplesheet.csv"), "w", encoding="ascii") as handle:
        handle.write("sample,fastq_1,fastq_2,expected_cells\n" + "".join(
            "%s,reads/%s_%s_R1.fastq.gz,reads/%s_%s_R2.fastq.gz,50\n" % (sample, sample, part, sample, part)
            for part in ("a", "b")))


class Upstream(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = missing_tools()
        if missing:
            raise unittest.SkipTest("this machine lacks %s" % ", ".join(missing))
        cls.root = tempfile.mkdtemp(prefix="cells-upstream-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def run_case(self, name, chemistry, sample, settings, prepare=None):
        data = os.path.join(self.root, name)
        truth = simulate_reads.simulate(data, seed=11, chemistry=chemistry, sample=sample)
        if prepare:
            prepare(data, sample)
        workspace = os.path.join(self.root, name + "-ws")
        os.makedirs(workspace)
        done, cpu = run_pipeline(data, workspace, config(workspace, **settings))
        self.assertEqual(done.returncode, 0, done.stderr)
        print("%s: %.1f CPU-s" % (name, cpu))
        self.assertLess(cpu, CPU_SECONDS_MOST)
        return truth, os.path.join(workspace, STAGE)

    def check_result(self, truth, result, protocol):
        sample = truth["sample"]
        counts, barcodes, genes = read_10x(os.path.join(result, "matrices", sample))
        self.assertEqual(sorted(barcodes), sorted(truth["barcodes"]))
        self.assertEqual(sorted(genes), sorted(truth["genes"]))
        self.assertEqual(counts, truth_counts(truth))
        with open(os.path.join(result, "samples.tsv"), encoding="utf-8") as handle:
            self.assertEqual(list(csv.DictReader(handle, delimiter="\t")),
                             [{"sample": sample, "protocol": protocol, "matrix": "matrices/" + sample,
                               "cells": str(len(truth["barcodes"]))}])
        with open(os.path.join(result, "qc", "summary.tsv"), encoding="utf-8") as handle:
            summary = list(csv.DictReader(handle, delimiter="\t"))
        self.assertEqual([(row["sample"], row["protocol"], row["reads"], row["cells"], row["umis_in_cells"])
                          for row in summary],
                         [(sample, protocol, str(truth["reads"]), str(len(truth["barcodes"])),
                           str(sum(map(sum, truth["counts"]))))])
        with open(os.path.join(result, "report.html"), encoding="utf-8") as handle:
            page = handle.read()
        self.assertIn("<td>%s</td><td>%s</td>" % (sample, protocol), page)
        self.assertFalse([name for name in os.listdir(os.path.dirname(result)) if name.startswith(".")])

    def test_matrices_are_the_simulated_counts(self):
        v3, first = self.run_case("v3", "10XV3", "pbmc", {"barcode_whitelist": "whitelist.txt",
                                                           "save_reference": True})
        self.check_result(v3, first, "10XV3")
        self.assertTrue(os.path.isfile(os.path.join(first, "star_index", "SA")))
        # the index saved above serves the next run, which has no genome of its own
        index = os.path.join(self.root, "saved_index")
        shutil.copytree(os.path.join(first, "star_index"), index)
        v2, second = self.run_case("v2", "10XV2", "lung", {"star_index": index, "fasta": None, "gtf": None,
                                                           "skip_emptydrops": True}, prepare=split_runs)
        self.check_result(v2, second, "10XV2")
        self.assertFalse(os.path.exists(os.path.join(second, "star_index")))

    # kallisto | bustools on the same reads: the same matrix, with the
    # whitelist given and with the one bustools finds.
    def test_kallisto_matrices_are_the_simulated_counts(self):
        if missing_tools("kallisto"):
            self.skipTest("this machine lacks %s" % ", ".join(missing_tools("kallisto")))
        for name, settings in (("kallisto-whitelist", {"barcode_whitelist": "whitelist.txt"}), ("kallisto", {})):
            with self.subTest(name):
                truth, result = self.run_case(name, "10XV3", "pbmc", dict(settings, aligner="kallisto"))
                self.check_result(truth, result, "10XV3")


if __name__ == "__main__":
    unittest.main()
