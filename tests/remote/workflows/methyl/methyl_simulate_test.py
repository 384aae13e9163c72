"""The bisulfite simulator gives what the methylation tests measure against:
reads whose bases, placed back at their fragment's origin and read strand by
strand, say what the simulator recorded and carry the planted levels and
conversion rate; coverage files that carry them too; and the same bytes for
the same seed."""

import gzip
import hashlib
import os
import shutil
import tempfile
import unittest

import simulate

# A group's pooled methylation over a kind of planted region lies within four
# binomial standard errors of its planted level, plus this for the libraries'
# own levels, which scatter by 0.03 a CpG around it (tens of CpGs a kind).
LEVEL_SLACK = 0.01
# Reads whose CpG bases differ from the record: read errors (0.2% of reads
# carry one) and duplicates read twice; a few in a thousand sites at most.
RECORD_MISMATCH_SHARE = 0.01
COMPLEMENT = str.maketrans("ACGTN", "TGCAN")


def genome(folder):
    sequences, chrom = {}, None
    with open(os.path.join(folder, "genome.fa")) as handle:
        for line in handle:
            if line.startswith(">"):
                chrom = line[1:].strip()
                sequences[chrom] = []
            else:
                sequences[chrom].append(line.strip())
    return {chrom: "".join(parts) for chrom, parts in sequences.items()}


def fastq(path):
    with gzip.open(path, "rt") as handle:
        while True:
            header = handle.readline()
            if not header:
                return
            sequence = handle.readline().strip()
            handle.readline()
            handle.readline()
            yield header.split()[1], sequence


def read_calls(folder, library, sequences):
    """Per strand's C of each CpG, (methylated, unmethylated) from the
    reads of distinct origins, placed back independently of the simulator;
    and (Cs read as C, Cs) outside CpGs."""
    calls, seen, kept, others = {}, set(), 0, 0
    first_reads = fastq(os.path.join(folder, library["fastq"][0][0]))
    second_reads = fastq(os.path.join(folder, library["fastq"][0][1]))
    for (origin, first), (_, second) in zip(first_reads, second_reads):
        if origin in seen:
            continue
        seen.add(origin)
        chrom, span, strand = origin.split(":")
        start, end = (int(x) for x in span.split("-"))
        start -= 1
        reach = min(len(first), end - start)
        # both reads in the top strand's frame, each at its end of the fragment
        if strand == "OT":
            placed = ((start, first[:reach]), (end - reach, second[:reach][::-1].translate(COMPLEMENT)))
            base, converted, step = "C", "T", 1
        else:
            placed = ((end - reach, first[:reach][::-1].translate(COMPLEMENT)), (start, second[:reach]))
            base, converted, step = "G", "A", -1
        covered = set()
        for offset, read in placed:
            for i, letter in enumerate(read):
                position = offset + i
                if position in covered or sequences[chrom][position] != base:
                    continue
                covered.add(position)
                neighbour = position + step
                in_cpg = 0 <= neighbour < len(sequences[chrom]) and \
                    sequences[chrom][neighbour] == ("G" if strand == "OT" else "C")
                if in_cpg:
                    key = (chrom, position + 1)
                    m, u = calls.get(key, (0, 0))
                    calls[key] = (m + (letter == base), u + (letter == converted))
                else:
                    others += 1
                    kept += letter == base
    return calls, kept, others


def pooled(counts, planted, kinds):
    """{kind: (pooled beta, reads)} over the CpGs of each kind of planted layer."""
    methylated, total = {}, {}
    for (chrom, position), (m, u) in counts.items():
        # a - strand C belongs to the CpG one base before it
        key = (chrom, position) if (chrom, position) in planted else (chrom, position - 1)
        kind = kinds[key][0]
        methylated[kind] = methylated.get(kind, 0) + m
        total[kind] = total.get(kind, 0) + m + u
    return {kind: (methylated[kind] / float(total[kind]), total[kind]) for kind in total if total[kind]}


def kinds_of(truth, planted):
    """{CpG: (kind, {group: level})} of the last layer painted over each CpG
    (a differential region's kind names its direction); the background's
    where none is."""
    background = truth["levels"]["background"]
    kinds = {key: ("background", {group: background for group in truth["groups"]}) for key in planted}
    by_chrom = {}
    for chrom, position in planted:
        by_chrom.setdefault(chrom, []).append(position)
    for layer in truth["levels"]["layers"]:
        kind = layer["kind"]
        if kind == "dmr":
            kind = "dmr_" + ("hyper" if layer["treated"] > layer["control"] else "hypo")
        for position in by_chrom.get(layer["chrom"], ()):
            if layer["start"] < position <= layer["end"]:
                kinds[(layer["chrom"], position)] = (kind, {group: layer[group] for group in truth["groups"]})
    return kinds


class SimulatorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="methyl-sim-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def check_levels(self, truth, planted, counts_of_library):
        """Each group's pooled level per kind of region equals the kind's
        planted level for that group."""
        kinds = kinds_of(truth, planted)
        # the per-CpG table says what the layers say
        self.assertEqual({key: levels for key, (_, levels) in kinds.items()}, planted)
        for group in truth["groups"]:
            pooled_counts = {}
            for library in truth["libraries"]:
                if library["group"] != group:
                    continue
                for key, (m, u) in counts_of_library(library).items():
                    old = pooled_counts.get(key, (0, 0))
                    pooled_counts[key] = (old[0] + m, old[1] + u)
            observed = pooled(pooled_counts, planted, kinds)
            expected = {}
            for kind, levels in kinds.values():
                expected.setdefault(kind, set()).add(levels[group])
            self.assertEqual(set(observed), {"background", "gene_body", "island", "intermediate",
                                             "dmr_hyper", "dmr_hypo"})
            for kind, (level, reads) in observed.items():
                # a kind whose regions differ in level (deltas 0.5 and 0.35) is checked by its range
                low, high = min(expected[kind]), max(expected[kind])
                margin = LEVEL_SLACK + 4 * (max(high * (1 - high), low * (1 - low)) / reads) ** 0.5
                with self.subTest(group=group, kind=kind):
                    self.assertGreater(level, low - margin)
                    self.assertLess(level, high + margin)

    def test_reads_say_what_the_record_says_and_carry_the_planted_levels(self):
        folder = os.path.join(self.folder, "reads")
        truth = simulate.simulate(folder, "reads", seed=3, coverage=8, replicates=1)
        sequences = genome(folder)
        planted = simulate.planted_levels(folder)
        from_reads = {}
        for library in truth["libraries"]:
            calls, kept, others = read_calls(folder, library, sequences)
            from_reads[library["library"]] = calls
            record = simulate.read_coverage(os.path.join(folder, library["record"]))
            with self.subTest(library=library["library"]):
                self.assertGreater(len(record), 0.8 * 2 * truth["cpg_count"])
                differing = sum(1 for key in set(record) | set(calls) if record.get(key) != calls.get(key))
                self.assertLess(differing, RECORD_MISMATCH_SHARE * len(record))
                self.assertAlmostEqual(1 - kept / float(others), truth["conversion_rate"], delta=0.002)
        self.check_levels(truth, planted, lambda library: from_reads[library["library"]])

    def test_coverage_files_carry_the_planted_levels_and_conversion(self):
        folder = os.path.join(self.folder, "coverage")
        truth = simulate.simulate(folder, "coverage", seed=3, replicates=1, comprehensive=True, bedgraph=True)
        planted = simulate.planted_levels(folder)
        counts = {library["library"]: simulate.read_coverage(os.path.join(folder, library["coverage_files"]["CpG"]))
                  for library in truth["libraries"]}
        self.check_levels(truth, planted, lambda library: counts[library["library"]])
        sequences = genome(folder)
        for library in truth["libraries"]:
            files = library["coverage_files"]
            with self.subTest(library=library["library"]):
                # each strand's C of a CpG on a line of its own
                with gzip.open(os.path.join(folder, files["CpG"]), "rt") as handle:
                    sites = [(f[0], int(f[1])) for f in (line.split("\t") for line in handle)]
                self.assertEqual(len(sites), len(set(sites)))
                self.assertEqual([site for site in sites
                                  if sequences[site[0]][site[1] - 1:site[1] + 1] != "CG"
                                  and sequences[site[0]][site[1] - 2:site[1]] != "CG"], [])
                strands = {"+" if sequences[chrom][position - 1] == "C" else "-" for chrom, position in sites}
                self.assertEqual(strands, {"+", "-"})
                # the bedGraph holds the same counts, 0-based
                with open(os.path.join(folder, files["CpG_bedgraph"])) as handle:
                    self.assertTrue(handle.readline().startswith("track "))
                    bedgraph = {(f[0], int(f[2])): (int(f[4]), int(f[5]))
                                for f in (line.split("\t") for line in handle)}
                self.assertEqual(bedgraph, counts[library["library"]])
                kept = total = 0
                wrong = []
                for context in ("CHG", "CHH"):
                    for (chrom, position), (m, u) in simulate.read_coverage(
                            os.path.join(folder, files[context])).items():
                        sequence, i = sequences[chrom], position - 1
                        if sequence[i] == "C":
                            found = "CHH" if sequence[i + 1] == "G" else "CHG" if sequence[i + 2] == "G" else "CHH"
                            found = "CpG" if sequence[i + 1] == "G" else found
                        elif sequence[i] == "G":
                            found = "CpG" if sequence[i - 1] == "C" else "CHG" if sequence[i - 2] == "C" else "CHH"
                        else:
                            found = "no C"
                        if found != context:
                            wrong.append((chrom, position, context, found))
                        kept += m
                        total += m + u
                self.assertEqual(wrong, [])
                self.assertAlmostEqual(1 - kept / float(total), truth["conversion_rate"], delta=0.001)

    def test_the_same_seed_gives_the_same_bytes(self):
        def digest(folder):
            found = {}
            for root, _, names in os.walk(folder):
                for name in names:
                    with open(os.path.join(root, name), "rb") as handle:
                        found[os.path.relpath(os.path.join(root, name), folder)] = \
                            hashlib.sha256(handle.read()).hexdigest()
            return found

        first, second, other = (os.path.join(self.folder, name) for name in ("one", "two", "other"))
        for folder, seed in ((first, 5), (second, 5), (other, 6)):
            simulate.simulate(folder, "reads", seed=seed, coverage=1, replicates=1)
        self.assertEqual(digest(first), digest(second))
        self.assertNotEqual(digest(first)["genome.fa"], digest(other)["genome.fa"])


if __name__ == "__main__":
    unittest.main()
