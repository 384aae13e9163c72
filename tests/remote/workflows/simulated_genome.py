"""What the workflow simulators share: random sequence, genes with exons on
either strand, the genome written as FASTA and GTF, a gene-to-term mapping
with one planted term, and single-base read errors. Every draw comes from the
caller's random.Random, so a simulator gives the same bytes for the same
seed."""

import os

COMPLEMENT = str.maketrans("ACGTN", "TGCAN")


def revcomp(sequence):
    return sequence[::-1].translate(COMPLEMENT)


def random_sequence(rng, length, alphabet="ACGT"):
    return "".join(rng.choice(alphabet) for _ in range(length))


def make_gene(rng, number, chrom, start, end, strand):
    """A gene of one to three exons over [start, end) (0-based, end
    exclusive); its TSS is its first base on its strand."""
    pieces = rng.randint(1, 3)
    bounds = sorted(rng.sample(range(start + 200, end - 200), 2 * (pieces - 1)))
    edges = [start] + bounds + [end]
    exons = [(edges[k], edges[k + 1]) for k in range(0, len(edges), 2)]
    return {"id": "GENE%03d" % number, "chrom": chrom, "start": start, "end": end,
            "strand": strand, "exons": exons, "tss": start if strand == "+" else end - 1}


def write_genome(folder, sequences, genes):
    """genome.fa (70 bases a line) and genes.gtf (gene, transcript and exon
    lines; gene_id = gene_name)."""
    with open(os.path.join(folder, "genome.fa"), "w") as handle:
        for chrom, sequence in sequences.items():
            handle.write(">%s\n" % chrom)
            for start in range(0, len(sequence), 70):
                handle.write(sequence[start:start + 70] + "\n")
    with open(os.path.join(folder, "genes.gtf"), "w") as handle:
        for gene in genes:
            attributes = 'gene_id "%s"; gene_name "%s";' % (gene["id"], gene["id"])
            transcript = attributes + ' transcript_id "%s.1";' % gene["id"]
            handle.write("%s\tsim\tgene\t%d\t%d\t.\t%s\t.\t%s\n"
                         % (gene["chrom"], gene["start"] + 1, gene["end"], gene["strand"], attributes))
            handle.write("%s\tsim\ttranscript\t%d\t%d\t.\t%s\t.\t%s\n"
                         % (gene["chrom"], gene["start"] + 1, gene["end"], gene["strand"], transcript))
            for number, (start, end) in enumerate(gene["exons"], 1):
                handle.write("%s\tsim\texon\t%d\t%d\t.\t%s\t.\t%s exon_number \"%d\";\n"
                             % (gene["chrom"], start + 1, end, gene["strand"], transcript, number))


def write_terms(rng, folder, genes, planted_genes, planted_term, background_terms):
    """gene_terms.tsv: the planted genes share the planted term (id, name);
    each background term takes three to eight random genes."""
    rows = [(gene, planted_term[0], planted_term[1]) for gene in planted_genes]
    ids = [g["id"] for g in genes]
    for number in range(1, background_terms + 1):
        for gene in sorted(rng.sample(ids, rng.randint(3, 8))):
            rows.append((gene, "TERM:%07d" % number, "background term %d" % number))
    with open(os.path.join(folder, "gene_terms.tsv"), "w") as handle:
        handle.write("# gene\tterm\tname\n")
        for row in rows:
            handle.write("\t".join(row) + "\n")


def mutate(rng, read, error_rate):
    """The read with one substituted base, with the chance of an error
    anywhere in it."""
    if rng.random() >= len(read) * error_rate:
        return read
    position = rng.randrange(len(read))
    return read[:position] + rng.choice("ACGT".replace(read[position], "")) + read[position + 1:]
