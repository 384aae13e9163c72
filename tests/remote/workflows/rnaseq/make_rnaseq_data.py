"""Makes a small RNA-seq experiment with a known answer, the same bytes for
the same seed: a genome of two chromosomes with spliced genes (FASTA and GTF),
a gene-to-GO and a gene-to-pathway mapping that each hold one planted term,
paired-end reads simulated from the transcripts for two groups of
replicates, the sample configuration, and truth.json with the planted
differentially expressed genes and their log2 fold changes.

    python3 make_rnaseq_data.py OUTPUT_FOLDER [--seed N] [--pairs N]

A test that only runs the tools, checking no numbers, asks for fewer pairs.
"""

import argparse
import gzip
import json
import math
import os
import random

CHROMOSOMES = (("chr1", 110), ("chr2", 90))  # name, genes
READ_LENGTH = 75
PAIRS_PER_SAMPLE = 60000
DISPERSION = 0.02  # biological variation between replicates
ERROR_RATE = 0.002
GROUPS = (("control", 3), ("treated", 3))
# (number of genes, log2 fold change treated vs control)
PLANTED = ((4, 3.0), (4, 2.0), (4, 1.5), (4, -3.0), (4, -2.0), (4, -1.5))
PLANTED_GO = ("GO:0099001", "planted stress response")
PLANTED_PATHWAY = ("ko99001", "planted degradation pathway")
BACKGROUND_TERMS = 40


def revcomp(sequence):
    return sequence[::-1].translate(str.maketrans("ACGTN", "TGCAN"))


def poisson(rng, mean):
    if mean < 30:
        limit, k, product = math.exp(-mean), 0, rng.random()
        while product > limit:
            k += 1
            product *= rng.random()
        return k
    return max(0, int(round(rng.gauss(mean, math.sqrt(mean)))))


def make_genome(rng):
    chromosomes, genes = {}, []
    for chrom, count in CHROMOSOMES:
        parts, position = [], 0

        def pad(length):
            parts.append("".join(rng.choice("ACGT") for _ in range(length)))

        for index in range(count):
            gap = rng.randint(300, 900)
            pad(gap)
            position += gap
            exons, cursor = [], position
            for exon in range(rng.randint(1, 4)):
                if exon:
                    intron = rng.randint(80, 400)
                    # GT...AG so the aligner sees canonical splice sites.
                    parts.append("GT" + "".join(rng.choice("ACGT") for _ in range(intron - 4)) + "AG")
                    cursor += intron
                length = rng.randint(150, 600)
                pad(length)
                exons.append((cursor + 1, cursor + length))
                cursor += length
            position = cursor
            strand = rng.choice("+-")
            genes.append({"id": "%s_g%03d" % (chrom, index + 1), "chrom": chrom,
                          "strand": strand, "exons": exons})
        pad(600)
        chromosomes[chrom] = "".join(parts)
    for gene in genes:
        sequence = chromosomes[gene["chrom"]]
        spliced = "".join(sequence[start - 1:end] for start, end in gene["exons"])
        gene["transcript"] = spliced if gene["strand"] == "+" else revcomp(spliced)
    return chromosomes, genes


def write_genome(folder, chromosomes, genes):
    with open(os.path.join(folder, "genome.fa"), "w") as handle:
        for chrom, sequence in chromosomes.items():
            handle.write(">%s\n" % chrom)
            for start in range(0, len(sequence), 70):
                handle.write(sequence[start:start + 70] + "\n")
    with open(os.path.join(folder, "genes.gtf"), "w") as handle:
        for gene in genes:
            first, last = gene["exons"][0][0], gene["exons"][-1][1]
            ids = 'gene_id "%s"; transcript_id "%s.t1";' % (gene["id"], gene["id"])
            handle.write("%s\tsim\tgene\t%d\t%d\t.\t%s\t.\tgene_id \"%s\";\n"
                         % (gene["chrom"], first, last, gene["strand"], gene["id"]))
            handle.write("%s\tsim\ttranscript\t%d\t%d\t.\t%s\t.\t%s\n"
                         % (gene["chrom"], first, last, gene["strand"], ids))
            for number, (start, end) in enumerate(gene["exons"], 1):
                handle.write("%s\tsim\texon\t%d\t%d\t.\t%s\t.\t%s exon_number \"%d\";\n"
                             % (gene["chrom"], start, end, gene["strand"], ids, number))


def plant(rng, genes):
    """Base expression for every gene and the planted fold changes, on genes
    long and expressed enough to be measured."""
    for gene in genes:
        gene["base"] = math.exp(rng.gauss(0.0, 0.8))
        gene["log2fc"] = 0.0
    candidates = [gene for gene in genes if len(gene["transcript"]) >= 400 and gene["base"] > 0.7]
    rng.shuffle(candidates)
    chosen = iter(candidates)
    for count, fold in PLANTED:
        for _ in range(count):
            next(chosen)["log2fc"] = fold
    return [gene for gene in genes if gene["log2fc"]]


def write_mappings(rng, folder, genes, planted):
    ids = [gene["id"] for gene in genes]
    up = [gene["id"] for gene in planted if gene["log2fc"] > 0]
    down = [gene["id"] for gene in planted if gene["log2fc"] < 0]
    steady = [gene_id for gene_id in ids if gene_id not in up and gene_id not in down]

    def write(name, prefix, label, planted_term, members):
        rows = []
        for gene_id in ids:
            for number in rng.sample(range(1, BACKGROUND_TERMS + 1), rng.randint(1, 3)):
                rows.append((gene_id, "%s%04d" % (prefix, number), "%s %d" % (label, number)))
        extra = rng.sample(steady, 4)
        for gene_id in members[:10] + extra:
            rows.append((gene_id, planted_term[0], planted_term[1]))
        with open(os.path.join(folder, name), "w") as handle:
            handle.write("# gene\tterm\tname\n")
            for row in rows:
                handle.write("\t".join(row) + "\n")
        return sorted(members[:10] + extra)

    go_members = write("go.tsv", "GO:00", "background process", PLANTED_GO, up)
    pathway_members = write("pathways.tsv", "ko0", "background pathway", PLANTED_PATHWAY, down)
    return go_members, pathway_members


def mutate(rng, sequence):
    if rng.random() > ERROR_RATE * len(sequence):
        return sequence
    position = rng.randrange(len(sequence))
    letter = rng.choice([base for base in "ACGT" if base != sequence[position]])
    return sequence[:position] + letter + sequence[position + 1:]


def write_reads(rng, folder, genes, sample, treated, pairs_per_sample):
    weights = []
    for gene in genes:
        fold = 2.0 ** gene["log2fc"] if treated else 1.0
        # Gamma-Poisson: replicates vary around the group's mean.
        noise = rng.gammavariate(1.0 / DISPERSION, DISPERSION)
        weights.append(gene["base"] * fold * noise * len(gene["transcript"]))
    total = sum(weights)
    quality = "I" * READ_LENGTH
    paths = [os.path.join(folder, "reads", "%s_R%d.fastq.gz" % (sample, mate)) for mate in (1, 2)]
    handles = [gzip.GzipFile(path, "wb", compresslevel=1, mtime=0) for path in paths]
    number = 0
    try:
        for gene, weight in zip(genes, weights):
            transcript = gene["transcript"]
            for _ in range(poisson(rng, pairs_per_sample * weight / total)):
                length = min(len(transcript), max(2 * READ_LENGTH, int(rng.gauss(230, 30))))
                start = rng.randint(0, len(transcript) - length)
                fragment = transcript[start:start + length]
                if rng.random() < 0.5:  # an unstranded library
                    fragment = revcomp(fragment)
                number += 1
                name = "%s.%d" % (sample, number)
                mates = (fragment[:READ_LENGTH], revcomp(fragment)[:READ_LENGTH])
                for handle, mate, read in zip(handles, (1, 2), mates):
                    handle.write(("@%s/%d\n%s\n+\n%s\n" % (name, mate, mutate(rng, read), quality)).encode())
    finally:
        for handle in handles:
            handle.close()
    return number


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--seed", type=int, default=20261015)
    parser.add_argument("--pairs", type=int, default=PAIRS_PER_SAMPLE, help="read pairs per sample")
    args = parser.parse_args()
    rng = random.Random(args.seed)
    os.makedirs(os.path.join(args.folder, "reads"), exist_ok=True)

    chromosomes, genes = make_genome(rng)
    write_genome(args.folder, chromosomes, genes)
    planted = plant(rng, genes)
    go_members, pathway_members = write_mappings(rng, args.folder, genes, planted)

    samples, config = [], ["samples:"]
    for group, replicates in GROUPS:
        for replicate in range(1, replicates + 1):
            sample = "%s_%d" % ("ctrl" if group == "control" else "trt", replicate)
            pairs = write_reads(rng, args.folder, genes, sample, group == "treated", args.pairs)
            samples.append({"sample": sample, "group": group, "pairs": pairs})
            config += ["  %s:" % sample,
                       "    r1: reads/%s_R1.fastq.gz" % sample,
                       "    r2: reads/%s_R2.fastq.gz" % sample,
                       "    group: %s" % group,
                       "    condition: %s" % group,
                       "    group_role: %s" % ("control" if group == "control" else "treatment"),
                       "    replicate: %d" % replicate]
    config += ["groups:"] + ["  %s: %s" % (entry["sample"], entry["group"]) for entry in samples]
    config += ["compare:", "  - [control, treated]"]
    with open(os.path.join(args.folder, "samples.yaml"), "w") as handle:
        handle.write("\n".join(config) + "\n")
    with open(os.path.join(args.folder, "truth.json"), "w") as handle:
        json.dump({
            "genes": [gene["id"] for gene in genes],
            "planted": {gene["id"]: gene["log2fc"] for gene in planted},
            "go_term": PLANTED_GO[0], "go_members": go_members,
            "pathway": PLANTED_PATHWAY[0], "pathway_members": pathway_members,
            "samples": samples,
        }, handle, indent=1, sort_keys=True)


if __name__ == "__main__":
    main()
