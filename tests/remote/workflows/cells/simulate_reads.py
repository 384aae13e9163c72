"""Simulated droplet single-cell sequencing with known counts: a small
genome of two-exon genes (FASTA + GTF), cells that each draw molecules of
the genes (a cell barcode, a UMI, read 2 from the transcript's sense strand,
some molecules read several times), and empty droplets with a few ambient
molecules. Read 1 is the 16-base barcode and the 10 (10x v2) or 12 (v3)
base UMI. The truth is the number of distinct molecules per cell and gene.
Deterministic from the seed.

    python3 simulate_reads.py OUT [--seed N] [--chemistry 10XV2|10XV3]
"""

import argparse
import gzip
import json
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from simulated_genome import random_sequence, revcomp, write_genome  # noqa: E402

UMI_LENGTH = {"10XV2": 10, "10XV3": 12}
BARCODE_LENGTH = 16
READ_LENGTH = 90
# A read crossing the splice junction keeps this much on either exon, so
# that the aligner places it without doubt.
JUNCTION_OVERHANG = 20


def make_genes(rng, count):
    """One chromosome of `count` two-exon genes on alternating strands with
    random spacers; a gene: id, chrom, start, end, strand, exons (0-based)."""
    pieces, genes, at = [], [], 0
    for number in range(1, count + 1):
        spacer = random_sequence(rng, rng.randint(300, 600))
        pieces.append(spacer)
        at += len(spacer)
        first, intron, second = rng.randint(250, 400), rng.randint(150, 300), rng.randint(250, 400)
        body = random_sequence(rng, first + intron + second)
        # a canonical intron (GT...AG on the gene's strand) for the aligner's splice model
        strand = "+" if number % 2 else "-"
        if strand == "+":
            body = body[:first] + "GT" + body[first + 2:first + intron - 2] + "AG" + body[first + intron:]
        else:
            body = body[:first] + "CT" + body[first + 2:first + intron - 2] + "AC" + body[first + intron:]
        pieces.append(body)
        genes.append({"id": "GENE%03d" % number, "chrom": "chrS", "start": at, "end": at + len(body),
                      "strand": strand, "exons": [(at, at + first), (at + first + intron, at + len(body))]})
        at += len(body)
    pieces.append(random_sequence(rng, 500))
    return {"chrS": "".join(pieces)}, genes


def transcript(genome, gene):
    """The gene's spliced sequence on its own strand, and the exon junction's
    place in it."""
    sequence = genome[gene["chrom"]]
    spliced = "".join(sequence[s:e] for s, e in gene["exons"])
    first = gene["exons"][0][1] - gene["exons"][0][0]
    if gene["strand"] == "-":
        return revcomp(spliced), len(spliced) - first
    return spliced, first


def molecule_read(rng, sequence, junction):
    """Read 2 of one molecule: READ_LENGTH bases of the transcript, never a
    junction overhang too short to place."""
    while True:
        start = rng.randrange(0, len(sequence) - READ_LENGTH + 1)
        end = start + READ_LENGTH
        if not (start < junction < end) or (junction - start >= JUNCTION_OVERHANG
                                             and end - junction >= JUNCTION_OVERHANG):
            return sequence[start:end]


def distinct(rng, length, taken):
    """A random sequence no closer than two substitutions to any taken."""
    while True:
        candidate = random_sequence(rng, length)
        if all(sum(a != b for a, b in zip(candidate, other)) >= 2 for other in taken):
            taken.append(candidate)
            return candidate


def simulate(out, seed=7, chemistry="10XV3", cells=40, genes=12, empties=60, whitelist_decoys=200,
             sample="pbmc"):
    """Writes genome.fa, genes.gtf, reads/<sample>_R1/R2.fastq.gz,
    whitelist.txt (the cells' barcodes and decoys), samplesheet.csv and
    truth.json (barcodes, genes, counts[cell][gene])."""
    rng = random.Random(seed)
    os.makedirs(os.path.join(out, "reads"), exist_ok=True)
    genome, gene_list = make_genes(rng, genes)
    write_genome(out, genome, gene_list)
    sequences = [transcript(genome, gene) for gene in gene_list]
    umi_length = UMI_LENGTH[chemistry]
    taken_barcodes = []
    cell_barcodes = [distinct(rng, BARCODE_LENGTH, taken_barcodes) for _ in range(cells)]
    empty_barcodes = [distinct(rng, BARCODE_LENGTH, taken_barcodes) for _ in range(empties)]
    decoys = [distinct(rng, BARCODE_LENGTH, taken_barcodes) for _ in range(whitelist_decoys)]

    reads, counts = [], []
    for barcode in cell_barcodes:
        # each cell leans on a few genes, as cell types do
        weights = [rng.choice((1, 1, 2, 6)) for _ in gene_list]
        row = [0] * len(gene_list)
        umis = []
        for _ in range(rng.randint(120, 240)):
            gene = rng.choices(range(len(gene_list)), weights)[0]
            umi = distinct(rng, umi_length, umis)
            row[gene] += 1
            for _ in range(rng.choice((1, 1, 2, 3))):
                reads.append((barcode, umi, molecule_read(rng, *sequences[gene])))
        counts.append(row)
    for barcode in empty_barcodes:
        umis = []
        for _ in range(rng.randint(1, 4)):
            gene = rng.randrange(len(gene_list))
            reads.append((barcode, distinct(rng, umi_length, umis), molecule_read(rng, *sequences[gene])))
    rng.shuffle(reads)

    r1_path = os.path.join(out, "reads", "%s_R1.fastq.gz" % sample)
    r2_path = os.path.join(out, "reads", "%s_R2.fastq.gz" % sample)
    with gzip.open(r1_path, "wt", encoding="ascii", compresslevel=1) as r1, \
            gzip.open(r2_path, "wt", encoding="ascii", compresslevel=1) as r2:
        for number, (barcode, umi, cdna) in enumerate(reads, 1):
            name = "@sim.%d" % number
            r1.write("%s 1:N:0\n%s\n+\n%s\n" % (name, barcode + umi, "F" * (BARCODE_LENGTH + umi_length)))
            r2.write("%s 2:N:0\n%s\n+\n%s\n" % (name, cdna, "F" * len(cdna)))
    with open(os.path.join(out, "whitelist.txt"), "w", encoding="ascii") as handle:
        handle.write("".join(b + "\n" for b in sorted(cell_barcodes + decoys)))
    with open(os.path.join(out, "samplesheet.csv"), "w", encoding="ascii") as handle:
        handle.write("sample,fastq_1,fastq_2\n%s,reads/%s_R1.fastq.gz,reads/%s_R2.fastq.gz\n"
                     % (sample, sample, sample))
    truth = {"sample": sample, "chemistry": chemistry, "barcodes": cell_barcodes,
             "genes": [g["id"] for g in gene_list], "counts": counts, "reads": len(reads)}
    with open(os.path.join(out, "truth.json"), "w", encoding="utf-8") as handle:
        json.dump(truth, handle)
    return truth


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--chemistry", choices=sorted(UMI_LENGTH), default="10XV3")
    arguments = parser.parse_args()
    simulate(arguments.out, arguments.seed, arguments.chemistry)
