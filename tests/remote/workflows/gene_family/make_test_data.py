#!/usr/bin/env python3
"""Makes the gene-family tests' data, the same bytes for the same seed:

- genome A ("genome.fa", "genes.gff3", "proteome.fa"): three chromosomes
  holding a planted family of eight members that evolved along a known
  tree from one ancestor carrying the SBP domain (the consensus of the
  bundle's profile, from hmmemit) and two motifs, three decoys whose
  domain keeps only the zinc-site residues and a few others, and unrelated
  background genes; every gene has exons and introns, and the promoters of
  some members carry planted cis-elements;
- the sister members m1/m2 sit in a duplicated segment (chr1 and chr3), and
  m3/m4 are neighbours;
- genome B ("genome_b.fa", "genes_b.gff3", "proteome_b.fa", "cds_b.fa"): copies of two
  stretches of genome A in the same order (one of them reversed), among
  other genes: the planted orthologues;
- coding sequences in pairs evolved with a set dN/dS ("kaks_cds.fa",
  "kaks_pairs.tsv"), and a reference family of known sub-families
  ("reference.fa", "reference_subfamilies.tsv"), each from a seed of its
  own so that the rest stays as it was.

"truth.json" records what was planted. Usage: make_test_data.py OUT_DIR
"""

import json
import os
import random
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PROFILE = os.path.normpath(os.path.join(HERE, "..", "..", "..", "..", "src", "remote", "workflows",
                                        "bundle", "assets", "hmm", "SBP.hmm"))
AMINO = "ACDEFGHIKLMNPQRSTVWY"
CODONS = {}
for _a in "TCAG":
    for _b in "TCAG":
        for _c in "TCAG":
            CODONS.setdefault("FFLLSSSSYY**CC*WLLLLPPPPHHQQRRRRIIIMTTTTNNKKSSRRVVVVAAAADDEEGGGG"[
                16 * "TCAG".index(_a) + 4 * "TCAG".index(_b) + "TCAG".index(_c)], []).append(_a + _b + _c)

# The planted tree: ((m1,m2),(m3,m4)),((m5,m6),(m7,m8)) as nested pairs.
TREE = ((("m1", "m2"), ("m3", "m4")), (("m5", "m6"), ("m7", "m8")))
MEMBERS = ["m%d" % i for i in range(1, 9)]
BIPARTITIONS = [["m1", "m2"], ["m3", "m4"], ["m5", "m6"], ["m7", "m8"], ["m1", "m2", "m3", "m4"]]
MOTIF1 = "WRDPLSYEKF"
MOTIF2 = "GQYNPFMDWT"
CIS = {"G-box": "CACGTG", "W-box": "TTGACC"}


def consensus():
    out = subprocess.run(["hmmemit", "-c", PROFILE], check=True, capture_output=True, text=True).stdout
    return "".join(line.strip() for line in out.splitlines()[1:]).upper()


class Maker:
    def __init__(self, seed):
        self.rng = random.Random(seed)

    def protein(self, length):
        return "".join(self.rng.choice(AMINO) for _ in range(length))

    def mutate(self, seq, rate, keep=()):
        return "".join(aa if i in keep or self.rng.random() >= rate else self.rng.choice(AMINO.replace(aa, ""))
                       for i, aa in enumerate(seq))

    def dna(self, length):
        return "".join(self.rng.choice("AATTGCAT") for _ in range(length))

    def back_translate(self, protein):
        return "ATG" + "".join(self.rng.choice(CODONS[aa]) for aa in protein[1:]) + "TAA"

    def intron(self):
        return "GTAAGT" + self.dna(self.rng.randint(70, 250)) + "TTTCAG"


def evolve(maker, ancestor, node, conserved, length):
    """Leaves of `node` evolved from `ancestor`: variable sites change at the
    rate `length` per branch, conserved ones at a tenth of it."""
    if isinstance(node, str):
        return {node: ancestor}
    leaves = {}
    for child in node:
        branch = length if isinstance(child, str) else length * 1.5
        seq = "".join(aa if maker.rng.random() >= (branch * 0.1 if i in conserved else branch)
                      else maker.rng.choice(AMINO.replace(aa, "")) for i, aa in enumerate(ancestor))
        leaves.update(evolve(maker, seq, child, conserved, length))
    return leaves


def family(maker, domain):
    """Members (name -> protein) and where their domain and motifs start."""
    n_flank, linker = maker.protein(50), maker.protein(35)
    body = n_flank + MOTIF1 + maker.protein(15) + domain + linker + MOTIF2 + maker.protein(60)
    starts = {"motif1": 50, "domain": 75, "motif2": 75 + len(domain) + 35}
    conserved = set(range(50, 60)) | set(range(75, 75 + len(domain))) | set(range(starts["motif2"], starts["motif2"] + 10))
    leaves = evolve(maker, body, TREE, conserved, 0.16)
    members, features = {}, {}
    for name in MEMBERS:
        extension = "M" + maker.protein(maker.rng.randint(0, 20))
        members[name] = extension + leaves[name]
        features[name] = {key: start + len(extension) + 1 for key, start in starts.items()}
        features[name]["domain_end"] = features[name]["domain"] + len(domain) - 1
    return members, features


def decoy_domain(maker, domain):
    """A zinc-finger-like domain: the cysteines of the zinc sites and about a
    fifth of the other residues in common with the family's domain."""
    return "".join(aa if aa == "C" or maker.rng.random() < 0.2 else maker.rng.choice(AMINO) for aa in domain)


class Genome:
    """Chromosomes built gene by gene: intergenic DNA, then the gene."""

    def __init__(self, maker):
        self.maker = maker
        self.chromosomes = {}
        self.gff = ["##gff-version 3"]
        self.genes = {}

    def add(self, chrom, name, protein, strand, exons, cis=()):
        maker = self.maker
        seq = self.chromosomes.setdefault(chrom, [])
        promoter = list(maker.dna(1500))
        planted = []
        for label, offset in cis:
            site = CIS[label]
            promoter[len(promoter) - offset:len(promoter) - offset + len(site)] = site
            planted.append({"element": label, "upstream": offset})
        cds = maker.back_translate(protein)
        cuts = sorted(maker.rng.sample(range(30, len(cds) - 30), exons - 1))
        pieces = [cds[a:b] for a, b in zip([0] + cuts, cuts + [len(cds)])]
        utr5, utr3 = maker.dna(60), maker.dna(90)
        body, parts = "", []
        for index, piece in enumerate(pieces):
            if index:
                body += maker.intron()
            parts.append((len(body), len(body) + len(piece)))
            body += piece
        transcript = utr5 + body + utr3
        parts = [(a + len(utr5), b + len(utr5)) for a, b in parts]
        unit = "".join(promoter) + transcript
        if strand == "-":
            unit = reverse_complement(unit)
        offset = sum(len(s) for s in seq)
        seq.append(unit)
        length = len(transcript)
        if strand == "+":
            tss = offset + len(promoter) + 1
            to_genome = lambda a, b: (tss + a, tss + b - 1)  # noqa: E731
        else:
            tss = offset + len(transcript)
            to_genome = lambda a, b: (tss - b + 1, tss - a)  # noqa: E731
        g0, g1 = to_genome(0, length)
        gid, tid = name, name + ".t1"
        self.gff.append("\t".join([chrom, "gen", "gene", str(g0), str(g1), ".", strand, ".", "ID=%s" % gid]))
        self.gff.append("\t".join([chrom, "gen", "mRNA", str(g0), str(g1), ".", strand, ".", "ID=%s;Parent=%s" % (tid, gid)]))
        exon_spans = []
        for index, (a, b) in enumerate(parts):
            lo = 0 if index == 0 else a
            hi = length if index == len(parts) - 1 else b
            exon_spans.append(to_genome(lo, hi))
        for e0, e1 in sorted(exon_spans):
            self.gff.append("\t".join([chrom, "gen", "exon", str(e0), str(e1), ".", strand, ".", "Parent=%s" % tid]))
        for c0, c1 in sorted(to_genome(a, b) for a, b in parts):
            self.gff.append("\t".join([chrom, "gen", "CDS", str(c0), str(c1), ".", strand, "0", "Parent=%s" % tid]))
        self.genes[name] = {"chrom": chrom, "start": g0, "end": g1, "strand": strand, "exons": len(parts),
                            "cds_lengths": [b - a for a, b in parts], "cis": planted, "protein": protein, "cds": cds}

    def write(self, folder, fasta_name, gff_name):
        with open(os.path.join(folder, fasta_name), "w") as out:
            for chrom in sorted(self.chromosomes):
                out.write(">%s\n" % chrom)
                seq = "".join(self.chromosomes[chrom]) + self.maker.dna(1000)
                for i in range(0, len(seq), 70):
                    out.write(seq[i:i + 70] + "\n")
        with open(os.path.join(folder, gff_name), "w") as out:
            out.write("\n".join(self.gff) + "\n")


def reverse_complement(seq):
    return seq.translate(str.maketrans("ACGT", "TGCA"))[::-1]


def make(folder, seed=20261215):
    maker = Maker(seed)
    domain = consensus()
    members, features = family(maker, domain)
    decoys = {"d%d" % i: "M" + maker.protein(60) + decoy_domain(maker, domain) + maker.protein(120) for i in range(1, 4)}
    background = ["b%02d" % i for i in range(1, 41)]
    proteins = dict(members, **decoys)
    for name in background:
        proteins[name] = "M" + maker.protein(maker.rng.randint(150, 350))
    # A segment of chr1 duplicated on chr3 (m1 on one copy, m2 on the other).
    segment = ["b01", "b02", "b03", "m1", "b04", "b05", "b06"]
    copy = {"b01": "b21", "b02": "b22", "b03": "b23", "b04": "b24", "b05": "b25", "b06": "b26", "m1": "m2"}
    for name, twin in copy.items():
        if name.startswith("b"):
            proteins[twin] = maker.mutate(proteins[name], 0.12, keep={0})
    layout = {
        "chr1": ["b07", "m5"] + segment + ["d1", "b08", "b09", "m7", "b10"],
        "chr2": ["b11", "b12", "m3", "m4", "b13", "d2", "b14", "b15", "b16", "m6", "b17", "b18", "b19", "b20"],
        "chr3": ["b27", "m8"] + [copy[n] for n in segment] + ["d3", "b28", "b29", "b30"],
    }
    cis_plan = {"m1": [("G-box", 120)], "m5": [("W-box", 410)], "m3": [("W-box", 300), ("G-box", 640)], "m6": [("W-box", 85)]}
    genome_a = Genome(maker)
    for chrom, names in layout.items():
        for index, name in enumerate(names):
            strand = "+" if (index + len(name)) % 3 else "-"
            genome_a.add(chrom, name, proteins[name], strand, maker.rng.randint(1, 5), cis_plan.get(name, ()))
    genome_a.write(folder, "genome.fa", "genes.gff3")
    with open(os.path.join(folder, "proteome.fa"), "w") as out:
        for chrom, names in layout.items():
            for name in names:
                out.write(">%s.t1\n%s\n" % (name, proteins[name]))
    # Genome B: chr1 positions 2..10 in order, chr2 positions 0..8 reversed.
    block1 = layout["chr1"][2:11]
    block2 = list(reversed(layout["chr2"][0:9]))
    genome_b = Genome(maker)
    others = iter("x%02d" % i for i in range(1, 40))
    for chrom, block in (("bchr1", block1), ("bchr2", block2)):
        names = [next(others) for _ in range(3)] + block + [next(others) for _ in range(3)]
        for index, name in enumerate(names):
            protein = maker.mutate(proteins[name], 0.15, keep={0}) if name in proteins else "M" + maker.protein(200)
            genome_b.add(chrom, "B_" + name, protein, "+" if index % 2 else "-", maker.rng.randint(1, 3))
    genome_b.write(folder, "genome_b.fa", "genes_b.gff3")
    with open(os.path.join(folder, "proteome_b.fa"), "w") as out:
        for name in sorted(genome_b.genes):
            out.write(">%s\n%s\n" % (name, genome_b.genes[name]["protein"]))
    with open(os.path.join(folder, "cds_b.fa"), "w") as out:
        for name in sorted(genome_b.genes):
            out.write(">%s\n%s\n" % (name, genome_b.genes[name]["cds"]))
    truth = {
        "members": MEMBERS, "decoys": sorted(decoys), "bipartitions": BIPARTITIONS,
        "features": features, "domain_length": len(domain), "motifs": {"motif1": MOTIF1, "motif2": MOTIF2},
        "genes": {name: {k: v for k, v in g.items() if k not in ("protein", "cds")}
                  for name, g in genome_a.genes.items()},
        "segmental_pairs": [["m1", "m2"]], "tandem_pairs": [["m3", "m4"]],
        "blocks_b": [{"a": block1, "b": ["B_" + n for n in block1], "chrom_a": "chr1", "chrom_b": "bchr1"},
                     {"a": block2, "b": ["B_" + n for n in block2], "chrom_a": "chr2", "chrom_b": "bchr2"}],
    }
    truth["orthologues_b"] = sorted([n, "B_" + n] for n in block1 + block2)
    truth["kaks"] = codon_pairs(Maker(seed + 92), folder)
    truth["subfamilies"] = reference_family(Maker(seed + 93), members, folder)
    with open(os.path.join(folder, "truth.json"), "w") as out:
        json.dump(truth, out, indent=1, sort_keys=True)
    return truth


def evolve_codons(maker, cds, omega, proposals):
    """`cds` after `proposals` proposed single-base changes, each accepted
    with the chance its kind has under the ratio dN/dS = `omega`: a
    non-synonymous change min(1, omega), a synonymous one min(1, 1/omega);
    a change to a stop codon never."""
    codons = [cds[i:i + 3] for i in range(0, len(cds), 3)]
    amino = {codon: aa for aa, options in CODONS.items() for codon in options}
    for _ in range(proposals):
        site = maker.rng.randrange(1, len(codons))
        position = maker.rng.randrange(3)
        old = codons[site]
        new = old[:position] + maker.rng.choice("ACGT".replace(old[position], "")) + old[position + 1:]
        if amino[new] == "*":
            continue
        chance = min(1.0, 1.0 / omega) if amino[new] == amino[old] else min(1.0, omega)
        if maker.rng.random() < chance:
            codons[site] = new
    return "".join(codons)


def codon_pairs(maker, folder, codons=400):
    """Coding sequences in pairs evolved with a set dN/dS ("kaks_cds.fa",
    "kaks_pairs.tsv"): one under purifying selection (0.2), one under
    positive selection (2), and one diverged far enough that its Ks
    saturates. Answers {pair name: [gene a, gene b, planted ratio]}."""
    plan = {"purifying": (0.2, 0.5), "positive": (2.0, 0.5), "saturated": (1.0, 6.0)}
    records, pairs, truth = [], ["gene_a\tgene_b"], {}
    for name, (omega, depth) in plan.items():
        ancestor = maker.back_translate(maker.protein(codons))[:-3]
        derived = evolve_codons(maker, ancestor, omega, int(depth * codons * 3 / max(1.0, min(omega, 1.0 / omega))))
        records += [(name + "_a", ancestor + "TAA"), (name + "_b", derived + "TGA")]
        pairs.append("%s_a\t%s_b" % (name, name))
        truth[name] = [name + "_a", name + "_b", omega]
    with open(os.path.join(folder, "kaks_cds.fa"), "w") as out:
        out.write("".join(">%s\n%s\n" % record for record in records))
    with open(os.path.join(folder, "kaks_pairs.tsv"), "w") as out:
        out.write("\n".join(pairs) + "\n")
    return truth


# Each planted sub-family is a pair of sisters of the planted tree; its
# reference proteins are two relatives of one of the sisters, as a related
# species' proteins would be.
SUBFAMILIES = {"SA": ("m1", "m2"), "SB": ("m3", "m4"), "SC": ("m5", "m6"), "SD": ("m7", "m8")}


def reference_family(maker, members, folder):
    """A reference family of known sub-families ("reference.fa",
    "reference_subfamilies.tsv"); answers {member: planted sub-family}."""
    records, table = [], ["id\tsubfamily"]
    for label, (source, _) in sorted(SUBFAMILIES.items()):
        for copy in (1, 2):
            name = "ref_%s_%d" % (label, copy)
            records.append((name, maker.mutate(members[source], 0.2, keep={0})))
            table.append("%s\t%s" % (name, label))
    with open(os.path.join(folder, "reference.fa"), "w") as out:
        out.write("".join(">%s\n%s\n" % record for record in records))
    with open(os.path.join(folder, "reference_subfamilies.tsv"), "w") as out:
        out.write("\n".join(table) + "\n")
    return {member: label for label, pair in SUBFAMILIES.items() for member in pair}


if __name__ == "__main__":
    os.makedirs(sys.argv[1], exist_ok=True)
    make(sys.argv[1])
