"""Makes a small bisulfite sequencing experiment with a known answer, the same
bytes for the same seed: a genome of three chromosomes (FASTA) with genes on
both strands (GTF), planted CpG methylation (unmethylated CpG islands on the
genes' TSS, methylated gene bodies, intermediate blocks, a methylated
background) for two groups of three replicates, planted differentially
methylated regions (hyper and hypo in treated against control), and either
directional paired-end bisulfite reads or the per-library coverage files a
methylation extractor writes, plus truth.json.

    python3 simulate.py OUTPUT_FOLDER [--mode reads|coverage] [--seed N]
                        [--coverage X] [--replicates N] [--runs N]
                        [--sheet-groups] [--comprehensive] [--bedgraph]

As a module: simulate(folder, mode="reads", ...) returns the truth;
planted_levels(folder) reads the per-CpG planted levels back.
See README.md beside this file for what is planted.
"""

import argparse
import bisect
import gzip
import json
import math
import os
import random
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from simulated_genome import make_gene, mutate, write_genome, write_terms  # noqa: E402

MODES = ("reads", "coverage")
# name, genes
CHROMOSOMES = (("chr1", 8), ("chr2", 6), ("chr3", 4))
GROUPS = ("control", "treated")
REPLICATES = 3
COVERAGE = 20  # mean read depth over the genome (each strand's C gets half)
READ_LENGTH = 75
DUPLICATE_RATE = 0.03
ERROR_RATE = 0.002
# Bisulfite conversion of unmethylated cytosines; CHG and CHH cytosines are
# all unmethylated, so the share of them read as C is the failure rate.
CONVERSION_RATE = 0.995
# Most CpGs outside islands have mutated away; islands keep them all and are
# GC rich.
CPG_KEPT = 0.3
ISLAND_ALPHABET = "ACGTCCGG"
ISLAND_HALF_WIDTH = 500
# Planted levels (both groups unless a differential region changes them).
BACKGROUND_LEVEL = 0.70
BODY_LEVEL = 0.85
ISLAND_LEVEL = 0.05
INTERMEDIATE_LEVEL = 0.45
INTERMEDIATE_BLOCKS = 3
INTERMEDIATE_WIDTH = 1000
# Each library's own level of a CpG scatters around the group's planted
# level by this (sd), before the per-read draws.
SAMPLE_SD = 0.03
# Differential regions (treated minus control): three hyper on islands, three
# hypo inside gene bodies (starting BODY_DMR_OFFSET downstream of the TSS).
DMR_DELTAS = {"hyper": (0.5, 0.5, 0.35), "hypo": (-0.5, -0.5, -0.35)}
BODY_DMR_OFFSET = 1200
BODY_DMR_WIDTH = 1000
MIN_DMR_CPGS = 10
ADAPTER = "AGATCGGAAGAGCACACGTCTGAACTCCAGTCACATCACGATCTCGTATGCCGTCTTCTGCTTG"
PLANTED_TERM = ("TERM:0089001", "planted methylation response")
BACKGROUND_TERMS = 10

C, G, T, A = ord("C"), ord("G"), ord("T"), ord("A")
TO_T = bytes.maketrans(b"C", b"T")
TO_A = bytes.maketrans(b"G", b"A")
COMPLEMENT = bytes.maketrans(b"ACGTN", b"TGCAN")


def random_bases(rng, length, alphabet="ACGT"):
    return "".join(rng.choices(alphabet, k=length))


def deplete_cpgs(rng, sequence):
    """Most CG dinucleotides mutated to TG or CA, as in a vertebrate genome."""
    def mutate_cg(match):
        if rng.random() < CPG_KEPT:
            return "CG"
        return "TG" if rng.random() < 0.5 else "CA"
    return re.sub("CG", mutate_cg, sequence)


def make_genome(rng):
    """Genes separated by gaps; a CpG island on every TSS; one intermediate
    block in the middle of some gaps. Returns sequences, genes, islands and
    gaps (the intergenic stretches between genes)."""
    sequences, genes, gaps = {}, [], []
    number = 0
    for chrom, gene_count in CHROMOSOMES:
        position = rng.randint(2500, 4000)
        previous_end = 0
        for _ in range(gene_count):
            number += 1
            length = rng.randint(2500, 5000)
            gene = make_gene(rng, number, chrom, position, position + length, rng.choice("+-"))
            genes.append(gene)
            gaps.append({"chrom": chrom, "start": previous_end, "end": position})
            previous_end = gene["end"]
            position = gene["end"] + rng.randint(2500, 4500)
        gaps.append({"chrom": chrom, "start": previous_end, "end": position})
        sequence = deplete_cpgs(rng, random_bases(rng, position))
        for gene in genes:
            if gene["chrom"] == chrom:
                start = gene["tss"] - ISLAND_HALF_WIDTH
                island = random_bases(rng, 2 * ISLAND_HALF_WIDTH, ISLAND_ALPHABET)
                sequence = sequence[:start] + island + sequence[start + len(island):]
        sequences[chrom] = sequence
    islands = [{"chrom": g["chrom"], "start": g["tss"] - ISLAND_HALF_WIDTH,
                "end": g["tss"] + ISLAND_HALF_WIDTH, "gene": g["id"]} for g in genes]
    return sequences, genes, islands, gaps


def cpg_sites(sequences):
    """Per chromosome, the 0-based positions of the C of each CpG (+ strand)."""
    return {chrom: [m.start() for m in re.finditer("CG", sequence)] for chrom, sequence in sequences.items()}


def plant(rng, genes, islands, gaps, sites):
    """The planted level layers, each painted over the ones before it
    (background, gene bodies, islands, intermediate blocks, differential
    regions), and the differential regions."""
    layers = []
    for gene in genes:
        layers.append({"chrom": gene["chrom"], "start": gene["start"], "end": gene["end"],
                       "kind": "gene_body", "control": BODY_LEVEL, "treated": BODY_LEVEL})
    for island in islands:
        layers.append({"chrom": island["chrom"], "start": island["start"], "end": island["end"],
                       "kind": "island", "control": ISLAND_LEVEL, "treated": ISLAND_LEVEL})
    # Intermediate blocks in the middle of gaps long enough to keep them
    # clear of the islands reaching into the gap.
    roomy = [gap for gap in gaps if gap["end"] - gap["start"] >= INTERMEDIATE_WIDTH + 2 * ISLAND_HALF_WIDTH + 400]
    for gap in sorted(rng.sample(roomy, INTERMEDIATE_BLOCKS), key=lambda g: (g["chrom"], g["start"])):
        middle = (gap["start"] + gap["end"]) // 2
        layers.append({"chrom": gap["chrom"], "start": middle - INTERMEDIATE_WIDTH // 2,
                       "end": middle + INTERMEDIATE_WIDTH // 2, "kind": "intermediate",
                       "control": INTERMEDIATE_LEVEL, "treated": INTERMEDIATE_LEVEL})
    chosen = rng.sample(genes, len(DMR_DELTAS["hyper"]) + len(DMR_DELTAS["hypo"]))
    dmrs = []
    for direction in ("hyper", "hypo"):
        for delta in DMR_DELTAS[direction]:
            gene = chosen.pop()
            if direction == "hyper":
                start, end = gene["tss"] - ISLAND_HALF_WIDTH, gene["tss"] + ISLAND_HALF_WIDTH
                control, klass = ISLAND_LEVEL, "promoter"
            else:
                if gene["strand"] == "+":
                    start = gene["start"] + BODY_DMR_OFFSET
                    end = start + BODY_DMR_WIDTH
                else:
                    end = gene["end"] - BODY_DMR_OFFSET
                    start = end - BODY_DMR_WIDTH
                control, klass = BODY_LEVEL, "gene_body"
            chrom_sites = sites[gene["chrom"]]
            # widen a region that caught too few CpGs, staying inside the gene
            while bisect.bisect_left(chrom_sites, end) - bisect.bisect_left(chrom_sites, start) < MIN_DMR_CPGS:
                if klass == "gene_body" and end - start < gene["end"] - gene["start"] - BODY_DMR_OFFSET - 100:
                    start, end = (start, end + 100) if gene["strand"] == "+" else (start - 100, end)
                else:
                    raise RuntimeError("differential region with too few CpGs on %s" % gene["id"])
            treated = round(control + delta, 4)
            dmrs.append({"chrom": gene["chrom"], "start": start, "end": end, "direction": direction,
                         "delta": delta, "control": control, "treated": treated, "gene": gene["id"],
                         "class": klass,
                         "cpgs": bisect.bisect_left(chrom_sites, end) - bisect.bisect_left(chrom_sites, start)})
    dmrs.sort(key=lambda d: (d["chrom"], d["start"]))
    for number, dmr in enumerate(dmrs, 1):
        dmr["id"] = "dmr%02d" % number
        layers.append({"chrom": dmr["chrom"], "start": dmr["start"], "end": dmr["end"], "kind": "dmr",
                       "control": dmr["control"], "treated": dmr["treated"]})
    return layers, dmrs


def paint(sites, layers):
    """Per chromosome, per group, the planted level of each CpG."""
    levels = {}
    for chrom, positions in sites.items():
        levels[chrom] = {group: [BACKGROUND_LEVEL] * len(positions) for group in GROUPS}
        for layer in layers:
            if layer["chrom"] != chrom:
                continue
            first = bisect.bisect_left(positions, layer["start"])
            last = bisect.bisect_left(positions, layer["end"])
            for group in GROUPS:
                column = levels[chrom][group]
                for k in range(first, last):
                    column[k] = layer[group]
    return levels


def sample_levels(rng, planted, group):
    """One library's own level of every CpG, around its group's level."""
    own = {}
    for chrom, by_group in planted.items():
        own[chrom] = [min(0.995, max(0.005, level + rng.gauss(0, SAMPLE_SD))) for level in by_group[group]]
    return own


def percent(methylated, total):
    return "%.15g" % (100.0 * methylated / total)


def write_coverage(path, rows):
    """The usual coverage layout: chromosome, start, end (1-based, = start),
    percent methylated, count methylated, count unmethylated."""
    with gzip.GzipFile(path, "wb", mtime=0, compresslevel=3) as handle:
        handle.write("".join("%s\t%d\t%d\t%s\t%d\t%d\n" % (chrom, position, position, percent(m, m + u), m, u)
                             for chrom, position, m, u in rows).encode())


def write_bedgraph(path, library, context, rows):
    """The other usual layout: a track line, then chromosome, start (0-based),
    end, percent, count methylated, count unmethylated."""
    with open(path, "w", encoding="utf-8") as handle:
        handle.write('track type="bedGraph" description="%s %s methylation levels"\n' % (library, context))
        for chrom, position, m, u in rows:
            handle.write("%s\t%d\t%d\t%d\t%d\t%d\n" % (chrom, position - 1, position,
                                                       int(100.0 * m / (m + u) + 0.5), m, u))


def poisson_table(mean):
    """Cumulative probabilities of a Poisson count, for drawing by inversion."""
    table, term, total, k = [], math.exp(-mean), 0.0, 0
    while total < 1 - 1e-12 and k < 10 * mean + 50:
        total += term
        table.append(total)
        k += 1
        term *= mean / k
    return table


def non_cpg_sites(sequence):
    """(position, strand, context) of every CHG and CHH cytosine, 0-based,
    two bases clear of the chromosome's ends."""
    found = []
    for i in range(2, len(sequence) - 2):
        base = sequence[i]
        if base == "C" and sequence[i + 1] != "G":
            found.append((i, "+", "CHG" if sequence[i + 2] == "G" else "CHH"))
        elif base == "G" and sequence[i - 1] != "C":
            found.append((i, "-", "CHG" if sequence[i - 2] == "C" else "CHH"))
    return found


def coverage_mode(folder, truth, sequences, sites, own_levels, seed, coverage, comprehensive, bedgraph):
    """Per library: the coverage files an extractor writes, counts drawn
    straight from the library's own levels (each strand's C a Poisson depth
    of half the coverage, binomial methylated reads)."""
    out = os.path.join(folder, "coverage")
    os.makedirs(out, exist_ok=True)
    if bedgraph:
        os.makedirs(os.path.join(folder, "bedgraph"), exist_ok=True)
    depth_table = poisson_table(coverage / 2.0)
    failure = 1 - CONVERSION_RATE
    log_keep = math.log(1 - failure)
    others = {chrom: non_cpg_sites(sequence) for chrom, sequence in sequences.items()} if comprehensive else {}
    for library in truth["libraries"]:
        rng = random.Random("methyl:%d:coverage:%s" % (seed, library["library"]))
        levels = own_levels[library["library"]]

        draw = rng.random

        def depth():
            return bisect.bisect_left(depth_table, draw())

        rows = []
        for chrom, positions in sites.items():
            column = levels[chrom]
            for k, position in enumerate(positions):
                level = column[k]
                for site in (position + 1, position + 2):  # the + strand C, then the - strand C
                    n = depth()
                    if n:
                        m = 0
                        for _ in range(n):
                            if draw() < level:
                                m += 1
                        rows.append((chrom, site, m, n - m))
        files = {"CpG": os.path.join("coverage", "%s.CpG.cov.gz" % library["library"])}
        write_coverage(os.path.join(folder, files["CpG"]), rows)
        if bedgraph:
            files["CpG_bedgraph"] = os.path.join("bedgraph", "%s_CpG.bedGraph" % library["library"])
            write_bedgraph(os.path.join(folder, files["CpG_bedgraph"]), library["library"], "CpG", rows)
        if comprehensive:
            by_context = {"CHG": [], "CHH": []}
            # unconverted reads come rarely: skip to the next one by a geometric draw
            skip = int(math.log(1.0 - rng.random()) / log_keep)
            for chrom, chrom_sites in others.items():
                for position, _, context in chrom_sites:
                    n = depth()
                    if not n:
                        continue
                    m, left = 0, n
                    while skip < left:
                        m += 1
                        left -= skip + 1
                        skip = int(math.log(1.0 - rng.random()) / log_keep)
                    skip -= left
                    by_context[context].append((chrom, position + 1, m, n - m))
            for context, context_rows in by_context.items():
                files[context] = os.path.join("coverage", "%s.%s.cov.gz" % (library["library"], context))
                write_coverage(os.path.join(folder, files[context]), context_rows)
        library["coverage_files"] = files


class Chromosome:
    """One chromosome's bytes and the positions of the Cs outside CpGs on
    each strand (top-strand frame), which a read's conversion needs."""

    def __init__(self, sequence):
        self.bases = sequence.encode()
        self.top_other = [i for i in range(len(sequence)) if sequence[i] == "C" and sequence[i + 1:i + 2] != "G"]
        self.bottom_other = [i for i in range(len(sequence))
                             if sequence[i] == "G" and (i == 0 or sequence[i - 1] != "C")]


def fragment_length(rng):
    return max(60, int(rng.gauss(200, 45)))


def reads_mode(folder, truth, sequences, sites, own_levels, seed, coverage, runs, sheet_groups):
    """Per library: directional paired-end reads. Each fragment comes from
    the original top (OT) or bottom (OB) strand at random; every C of that
    strand reads T unless methylated (a CpG C, by the library's level of that
    CpG) or left unconverted (other Cs, at the failure rate). Read 1 starts
    the converted strand, read 2 is its mate from the fragment's other end
    (so in the top-strand frame an OB fragment shows G to A). The reads'
    names carry each fragment's origin after the space
    ("chr1:1001-1200:OT", 1-based, inclusive). Also writes, per library, the
    coverage file of what the reads of its distinct fragments say
    (record/<library>.CpG.cov.gz), before read errors."""
    chromosomes = {chrom: Chromosome(sequences[chrom]) for chrom in sequences}
    names = list(sequences)
    sizes = [len(sequences[chrom]) for chrom in names]
    genome = sum(sizes)
    pairs = int(round(genome * coverage / (2.0 * READ_LENGTH)))
    quality = "I" * (READ_LENGTH - 10) + "F" * 6 + ":" * 4
    adapter = ADAPTER.encode()
    failure = 1 - CONVERSION_RATE
    log_keep = math.log(1 - failure)
    os.makedirs(os.path.join(folder, "record"), exist_ok=True)
    for library in truth["libraries"]:
        name = library["library"]
        rng = random.Random("methyl:%d:reads:%s" % (seed, name))
        draw, find = rng.random, bisect.bisect_left
        levels = own_levels[name]
        tally = {chrom: ([0] * len(sites[chrom]), [0] * len(sites[chrom]), [0] * len(sites[chrom]),
                         [0] * len(sites[chrom])) for chrom in names}  # + meth, + total, - meth, - total
        other_total = other_kept = 0
        molecules = []
        skip = int(math.log(1.0 - rng.random()) / log_keep)
        for _ in range(pairs):
            spot = rng.randrange(genome)
            for chrom, size in zip(names, sizes):
                if spot < size:
                    break
                spot -= size
            length = fragment_length(rng)
            start = spot - length // 2
            if start < 0 or start + length > size:
                continue
            chromosome = chromosomes[chrom]
            top = chromosome.bases[start:start + length]
            reach = min(READ_LENGTH, length)
            ranges = ((start, start + length),) if length <= 2 * reach else \
                ((start, start + reach), (start + length - reach, start + length))
            original_top = draw() < 0.5
            column = levels[chrom]
            meth_plus, total_plus, meth_minus, total_minus = tally[chrom]
            if original_top:
                converted = bytearray(top.translate(TO_T))
                keep, others = C, chromosome.top_other
            else:
                converted = bytearray(top.translate(TO_A))
                keep, others = G, chromosome.bottom_other
            chrom_sites = sites[chrom]
            for low, high in ranges:
                if original_top:
                    for k in range(find(chrom_sites, low), find(chrom_sites, high)):
                        total_plus[k] += 1
                        if draw() < column[k]:
                            meth_plus[k] += 1
                            converted[chrom_sites[k] - start] = C
                else:
                    # the - strand C of a CpG is its G in this frame, one base on
                    for k in range(find(chrom_sites, low - 1), find(chrom_sites, high - 1)):
                        total_minus[k] += 1
                        if draw() < column[k]:
                            meth_minus[k] += 1
                            converted[chrom_sites[k] + 1 - start] = G
                first, last = find(others, low), find(others, high)
                other_total += last - first
                # unconverted Cs come rarely: skip to the next by a geometric draw
                index = first + skip
                while index < last:
                    converted[others[index] - start] = keep
                    other_kept += 1
                    skip = int(math.log(1.0 - draw()) / log_keep)
                    index += 1 + skip
                skip = index - last
            strand = bytes(converted) if original_top else bytes(converted)[::-1].translate(COMPLEMENT)
            mate = strand[::-1].translate(COMPLEMENT)
            origin = "%s:%d-%d:%s" % (chrom, start + 1, start + length, "OT" if original_top else "OB")
            pair = ((strand + adapter)[:READ_LENGTH].decode(), (mate + adapter)[:READ_LENGTH].decode(), origin)
            molecules.append(pair)
            if rng.random() < DUPLICATE_RATE:
                molecules.append(pair)
        rng.shuffle(molecules)
        library["fragments"] = len(molecules)
        library["converted_share"] = round(1 - other_kept / float(other_total), 5) if other_total else None
        library["fastq"] = []
        per_run = (len(molecules) + runs - 1) // runs
        for run in range(runs):
            stem = name if runs == 1 else "%s_run%d" % (name, run + 1)
            files = ("%s_R1.fastq.gz" % stem, "%s_R2.fastq.gz" % stem)
            chunk = molecules[run * per_run:(run + 1) * per_run]
            # mtime 0 keeps the bytes the same for the same seed
            for mate, file_name in enumerate(files):
                lines = []
                for number, pair in enumerate(chunk, run * per_run):
                    lines.append("@%s.%d/%d %s\n%s\n+\n%s\n" % (name, number, mate + 1, pair[2],
                                                               mutate(rng, pair[mate], ERROR_RATE), quality))
                with gzip.GzipFile(os.path.join(folder, file_name), "wb", mtime=0, compresslevel=1) as handle:
                    handle.write("".join(lines).encode())
            library["fastq"].append(list(files))
        rows = []
        for chrom in names:
            meth_plus, total_plus, meth_minus, total_minus = tally[chrom]
            for k, position in enumerate(sites[chrom]):
                if total_plus[k]:
                    rows.append((chrom, position + 1, meth_plus[k], total_plus[k] - meth_plus[k]))
                if total_minus[k]:
                    rows.append((chrom, position + 2, meth_minus[k], total_minus[k] - meth_minus[k]))
        library["record"] = os.path.join("record", "%s.CpG.cov.gz" % name)
        write_coverage(os.path.join(folder, library["record"]), rows)
    with open(os.path.join(folder, "samplesheet.csv"), "w") as handle:
        handle.write("sample,fastq_1,fastq_2%s\n" % (",group" if sheet_groups else ""))
        for library in truth["libraries"]:
            for first, second in library["fastq"]:
                handle.write("%s,%s,%s%s\n" % (library["library"], first, second,
                                               "," + library["group"] if sheet_groups else ""))
    return pairs


def simulate(folder, mode="reads", seed=89, coverage=COVERAGE, replicates=REPLICATES, runs=1,
             comprehensive=False, bedgraph=False, sheet_groups=False):
    if mode not in MODES:
        raise ValueError("unknown mode: %s" % mode)
    os.makedirs(folder, exist_ok=True)
    rng = random.Random("methyl:%d" % seed)
    sequences, genes, islands, gaps = make_genome(rng)
    write_genome(folder, sequences, genes)
    sites = cpg_sites(sequences)
    layers, dmrs = plant(rng, genes, islands, gaps, sites)
    planted = paint(sites, layers)
    term_genes = sorted({d["gene"] for d in dmrs})
    write_terms(rng, folder, genes, term_genes, PLANTED_TERM, BACKGROUND_TERMS)
    libraries, own_levels = [], {}
    for group in GROUPS:
        for replicate in range(1, replicates + 1):
            name = "%s_REP%d" % (group, replicate)
            libraries.append({"library": name, "group": group, "replicate": replicate})
            own_levels[name] = sample_levels(rng, planted, group)
    with gzip.GzipFile(os.path.join(folder, "cpgs.tsv.gz"), "wb", mtime=0, compresslevel=3) as handle:
        lines = ["chrom\tpos\t%s\n" % "\t".join(GROUPS)]
        for chrom, positions in sites.items():
            for k, position in enumerate(positions):
                lines.append("%s\t%d\t%s\n" % (chrom, position + 1,
                                               "\t".join("%g" % planted[chrom][g][k] for g in GROUPS)))
        handle.write("".join(lines).encode())
    with open(os.path.join(folder, "design.csv"), "w") as handle:
        handle.write("sample_id,group\n")
        for library in libraries:
            handle.write("%s,%s\n" % (library["library"], library["group"]))
    with open(os.path.join(folder, "dmrs.bed"), "w") as handle:
        for dmr in dmrs:
            handle.write("%s\t%d\t%d\t%s\t0\t.\n" % (dmr["chrom"], dmr["start"], dmr["end"], dmr["id"]))
    truth = {
        "seed": seed, "mode": mode, "coverage": coverage, "read_length": READ_LENGTH,
        "conversion_rate": CONVERSION_RATE, "sample_sd": SAMPLE_SD,
        "chromosomes": {c: len(s) for c, s in sequences.items()},
        "cpg_count": sum(len(p) for p in sites.values()),
        "groups": list(GROUPS), "reference_group": GROUPS[0],
        "libraries": libraries,
        "levels": {"background": BACKGROUND_LEVEL, "layers": layers},
        "dmrs": dmrs,
        "intermediate": [layer for layer in layers if layer["kind"] == "intermediate"],
        "islands": islands,
        "planted_term": {"id": PLANTED_TERM[0], "name": PLANTED_TERM[1], "genes": term_genes},
        "genes": [{k: g[k] for k in ("id", "chrom", "start", "end", "strand", "tss")} for g in genes],
        "files": {"fasta": "genome.fa", "gtf": "genes.gtf", "design": "design.csv", "cpgs": "cpgs.tsv.gz",
                  "gene_terms": "gene_terms.tsv", "dmrs": "dmrs.bed"},
    }
    if mode == "coverage":
        coverage_mode(folder, truth, sequences, sites, own_levels, seed, coverage, comprehensive, bedgraph)
        truth["files"]["coverage"] = "coverage"
        if bedgraph:
            truth["files"]["bedgraph"] = "bedgraph"
    else:
        truth["pairs"] = reads_mode(folder, truth, sequences, sites, own_levels, seed, coverage, runs,
                                    sheet_groups)
        truth["files"]["sheet"] = "samplesheet.csv"
    with open(os.path.join(folder, "truth.json"), "w") as handle:
        json.dump(truth, handle, indent=1, sort_keys=True)
        handle.write("\n")
    return truth


def planted_levels(folder):
    """{(chrom, pos): {group: level}} for every CpG, pos the 1-based + strand C."""
    levels = {}
    with gzip.open(os.path.join(folder, "cpgs.tsv.gz"), "rt") as handle:
        groups = handle.readline().rstrip("\n").split("\t")[2:]
        for line in handle:
            fields = line.rstrip("\n").split("\t")
            levels[(fields[0], int(fields[1]))] = dict(zip(groups, map(float, fields[2:])))
    return levels


def read_coverage(path):
    """{(chrom, pos): (methylated, unmethylated)} from a coverage file."""
    counts = {}
    with gzip.open(path, "rt") as handle:
        for line in handle:
            fields = line.split("\t")
            counts[(fields[0], int(fields[1]))] = (int(fields[4]), int(fields[5]))
    return counts


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder")
    parser.add_argument("--mode", choices=MODES, default="reads")
    parser.add_argument("--seed", type=int, default=89)
    parser.add_argument("--coverage", type=float, default=COVERAGE)
    parser.add_argument("--replicates", type=int, default=REPLICATES)
    parser.add_argument("--runs", type=int, default=1, help="read files per library (reads mode)")
    parser.add_argument("--sheet-groups", action="store_true", help="a group column in the sample sheet (reads mode)")
    parser.add_argument("--comprehensive", action="store_true", help="CHG and CHH files too (coverage mode)")
    parser.add_argument("--bedgraph", action="store_true", help="CpG bedGraphs too (coverage mode)")
    args = parser.parse_args()
    truth = simulate(args.folder, args.mode, args.seed, args.coverage, args.replicates, args.runs,
                     args.comprehensive, args.bedgraph, args.sheet_groups)
    print("%s: %d CpGs, %d differential regions, %d libraries in %s"
          % (args.mode, truth["cpg_count"], len(truth["dmrs"]), len(truth["libraries"]), args.folder))


if __name__ == "__main__":
    main()
