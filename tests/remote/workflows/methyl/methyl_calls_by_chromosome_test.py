"""The methylation calls read one chromosome at a time: a whole methylome
holds tens of millions of sites per sample, so the coverage QC and DMR
stages split each file by chromosome and hold only one chromosome's calls.
Here: the most calls held at once (and the memory Python allocates) stays
at one chromosome's, however many chromosomes the files hold and in
whatever order their lines come; the joined calls are those of the whole
files read at once; and on the simulator's coverage files the stage's
matrices and summary equal a plain in-memory computation to the byte.

A few CPU-seconds: the simulation, one stage run and small fixtures."""

import gzip
import os
import random
import shutil
import sys
import tempfile
import tracemalloc
import unittest

import simulate
from methyl_kit import read_text
import stage_kit

sys.path[:0] = [stage_kit.bundle(), os.path.join(stage_kit.bundle(), "zelqa_extensions")]
import methyl  # noqa: E402

MIN_COVERAGE = 10


def straightforward(paths, least):
    """The matrices' rows and the summary's numbers computed with every
    call of every file in memory at once: the strands of a CpG paired over
    the positions any sample covers, the sites covered at `least` in all
    samples, chromosomes in the order the first file names them."""
    tables = []
    for path in paths:
        calls = {}
        with gzip.open(path, "rt") as handle:
            for line in handle:
                chrom, start, _, _, meth, unmeth = line.split("\t")
                calls[(chrom, int(start))] = (int(meth), int(unmeth))
        tables.append(calls)
    positions = {}
    for calls in tables:
        for chrom, position in calls:
            positions.setdefault(chrom, set()).add(position)
    site_of = {}
    for chrom, covered in positions.items():
        ordered, index = sorted(covered), 0
        while index < len(ordered):
            site_of[(chrom, ordered[index])] = ordered[index]
            if index + 1 < len(ordered) and ordered[index + 1] == ordered[index] + 1:
                site_of[(chrom, ordered[index] + 1)] = ordered[index]
                index += 1
            index += 1
    merged = []
    for calls in tables:
        sites = {}
        for key, (meth, unmeth) in calls.items():
            site = (key[0], site_of[key])
            before = sites.get(site, (0, 0))
            sites[site] = (before[0] + meth, before[1] + unmeth)
        merged.append(sites)
    order = {}
    for chrom, _ in tables[0]:
        order.setdefault(chrom, len(order))
    kept = sorted((site for site in merged[0] if all(sum(sites.get(site, (0, 0))) >= least for sites in merged)),
                  key=lambda site: (order[site[0]], site[1]))
    betas = ["%s:%d\t%s" % (site + ("\t".join("%.4f" % (sites[site][0] / sum(sites[site])) for sites in merged),))
             for site in kept]
    depths = ["%s:%d\t%s" % (site + ("\t".join(str(sum(sites[site])) for sites in merged),)) for site in kept]
    summary = []
    for sites in merged:
        covered = [sum(counts) for counts in sites.values() if sum(counts) > 0]
        enough = [counts[0] / sum(counts) for counts in sites.values() if sum(counts) >= least]
        summary.append((len(covered), "%.2f" % (sum(covered) / len(covered)), len(enough),
                        "%.4f" % (sum(enough) / len(enough))))
    return betas, depths, summary


class SplitTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="methyl-split-")
        self.buffered = methyl._BUFFERED
        # spill to the chromosome files often, as a large file does
        methyl._BUFFERED = 64

    def tearDown(self):
        methyl._BUFFERED = self.buffered
        shutil.rmtree(self.root)

    def write_sample(self, name, chromosomes, cpgs, rng):
        """A coverage file of `cpgs` CpGs (both strands) on each chromosome,
        its lines shuffled across chromosomes and positions."""
        lines = ["%s\t%d\t%d\t0\t%d\t%d\n" % (chrom, position + strand, position + strand, rng.randint(0, 9),
                                                rng.randint(0, 9))
                 for chrom in chromosomes for position in range(100, 100 + 10 * cpgs, 10) for strand in (0, 1)
                 if rng.random() < 0.9]
        rng.shuffle(lines)
        path = os.path.join(self.root, "%s.CpG.cov.gz" % name)
        with gzip.open(path, "wt") as handle:
            handle.writelines(lines)
        return methyl.CoverageFile(name, path, "coverage", "CpG"), len(lines)

    def split(self, chromosomes, cpgs):
        """The peak of calls held, the memory Python allocated at most while
        every chromosome's calls were joined, and the calls."""
        rng = random.Random(len(chromosomes))
        samples = [self.write_sample(name, chromosomes, cpgs, rng) for name in ("a", "b")]
        work = tempfile.mkdtemp(dir=self.root)
        tracemalloc.start()
        try:
            calls = methyl.SplitCalls([source for source, _ in samples], "CpG", work)
            for chrom in calls.chromosomes:
                calls.chromosome(chrom)
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        joined = {chrom: calls.chromosome(chrom) for chrom in calls.chromosomes}
        return calls, peak, joined, [source.path for source, _ in samples]

    def test_memory_stays_at_one_chromosome(self):
        cpgs = 300
        one, one_memory, _, _ = self.split(["chr1"], cpgs)
        many, many_memory, joined, paths = self.split(["chr%d" % number for number in range(1, 41)], cpgs)
        lines = {}
        for path in paths:
            with gzip.open(path, "rt") as handle:
                for line in handle:
                    chrom = line.split("\t")[0]
                    lines[chrom] = lines.get(chrom, 0) + 1
        # the most calls held at once are one chromosome's of both samples
        self.assertEqual(many.peak, max(lines.values()))
        self.assertLess(many.peak, sum(lines.values()) / 20)
        # forty chromosomes of that size take about the memory of one
        self.assertLess(many_memory, 3 * one_memory, (one_memory, many_memory))
        # and the joined calls are those of the whole files at once
        betas, _, _ = straightforward(paths, 1)
        ours = []
        for chrom in many.chromosomes:
            tables = joined[chrom]
            rows = methyl.shared_rows(tables, 1)
            for row, index in enumerate(rows[0]):
                ours.append("%s:%d\t%s" % (chrom, tables[0][0][index], "\t".join(
                    "%.4f" % (table[1][column[row]] / (table[1][column[row]] + table[2][column[row]]))
                    for table, column in zip(tables, rows))))
        order = {}
        with gzip.open(paths[0], "rt") as handle:
            for line in handle:
                order.setdefault(line.split("\t")[0], len(order))
        self.assertEqual(sorted(ours, key=lambda row: (order[row.split(":")[0]], int(row.split(":")[1].split("\t")[0]))),
                         betas)


class SimulatedTest(unittest.TestCase):
    def test_matrices_equal_an_in_memory_computation(self):
        root = tempfile.mkdtemp(prefix="methyl-split-sim-")
        try:
            folder = os.path.join(root, "input")
            simulate.simulate(folder, mode="coverage")
            workspace = os.path.join(root, "workspace")
            code, said = stage_kit.run_stage("methylseq_coverage_qc", folder, workspace,
                                             {"upstream_results": "coverage", "samples": "design.csv",
                                              "min_coverage": MIN_COVERAGE})
            self.assertEqual(code, 0, said)
            out = os.path.join(workspace, "methylseq_coverage_qc")
            samples = read_text(os.path.join(out, "methylation_matrix.tsv")).split("\n")[0].split("\t")[1:]
            paths = [os.path.join(folder, "coverage", "%s.CpG.cov.gz" % sample) for sample in samples]
            betas, depths, summary = straightforward(paths, MIN_COVERAGE)
            header = "site\t%s\n" % "\t".join(samples)
            self.assertGreater(len(betas), 1000)
            self.assertEqual(read_text(os.path.join(out, "methylation_matrix.tsv")), header + "".join(
                row + "\n" for row in betas))
            self.assertEqual(read_text(os.path.join(out, "coverage_matrix.tsv")), header + "".join(
                row + "\n" for row in depths))
            rows = read_text(os.path.join(out, "coverage_summary.tsv")).rstrip("\n").split("\n")[1:]
            self.assertEqual([tuple(row.split("\t")[2:]) for row in rows],
                             [tuple(str(value) for value in numbers) for numbers in summary])
        finally:
            shutil.rmtree(root)


if __name__ == "__main__":
    unittest.main()
