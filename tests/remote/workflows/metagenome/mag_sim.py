"""Simulated data for the assembly, binning and bin-quality tests, made
deterministically from a seed: a few small genomes of distinct base
composition, each carrying one diverged copy of every family of a marker
set (protein families drawn here), a profile HMM per family built with
hmmbuild from the family's alignment, and paired reads of the genomes at
coverages that differ from sample to sample.

Variants for the quality tests: a genome can leave families out (fewer
markers found) or carry a family twice (a second, diverged copy, as a
contaminating genome would bring)."""

import json
import os
import random
import subprocess

AMINO = "ACDEFGHIKLMNPQRSTVWY"
CODONS = {}
_BASES = "TCAG"
_CODE = "FFLLSSSSYY**CC*WLLLLPPPPHHQQRRRRIIIMTTTTNNKKSSRRVVVVAAAADDEEGGGG"
for _i, _a in enumerate(_BASES):
    for _j, _b in enumerate(_BASES):
        for _k, _c in enumerate(_BASES):
            CODONS.setdefault(_CODE[16 * _i + 4 * _j + _k], []).append(_a + _b + _c)
COMPLEMENT = str.maketrans("ACGT", "TGCA")

FAMILIES = 10
# The share of a family's residues each copy has changed from the ancestor.
DIVERGENCE = 0.25
# Sequences of each family's training alignment (diverged copies of the
# ancestor of their own, none of them a genome's copy).
TRAINING = 6
# The genomes: name, length, GC content. Lengths 30-60 kb.
GENOMES = (("gA", 36000, 0.32), ("gB", 44000, 0.46), ("gC", 52000, 0.60), ("gD", 40000, 0.70))
# Mean coverage of each genome in each sample; the profiles differ.
COVERAGE = {"gA": (16, 6, 10), "gB": (6, 16, 9), "gC": (10, 7, 18), "gD": (18, 10, 6)}
SAMPLES = ("s1", "s2", "s3")
READ_LENGTH = 100
FRAGMENT = (300, 25)
ERROR = 0.004


def revcomp(sequence):
    return sequence.translate(COMPLEMENT)[::-1]


def protein(rng, length):
    return "M" + "".join(rng.choice(AMINO) for _ in range(length - 1))


def diverged(rng, ancestor, share=DIVERGENCE):
    residues = list(ancestor)
    for index in rng.sample(range(1, len(residues)), int(share * (len(residues) - 1))):
        residues[index] = rng.choice([a for a in AMINO if a != residues[index]])
    return "".join(residues)


def back_translated(rng, peptide, gc):
    """A coding sequence for the protein, its codons drawn to the genome's GC."""
    out = []
    for residue in peptide:
        choices = CODONS[residue]
        weights = [gc ** sum(b in "GC" for b in c) * (1 - gc) ** sum(b in "AT" for b in c) for c in choices]
        out.append(rng.choices(choices, weights)[0])
    stops = CODONS["*"]
    out.append(rng.choices(stops, [gc ** sum(b in "GC" for b in c) * (1 - gc) ** sum(b in "AT" for b in c)
                                   for c in stops])[0])
    return "".join(out)


def background(rng, length, gc):
    """Non-coding sequence of the genome: an order-1 Markov chain of its own
    (a tetranucleotide profile apart from the GC content)."""
    table = {}
    for base in "ACGT":
        weights = [(gc / 2 if b in "GC" else (1 - gc) / 2) * rng.uniform(0.6, 1.4) for b in "ACGT"]
        table[base] = weights
    out, previous = [], rng.choice("ACGT")
    for _ in range(length):
        previous = rng.choices("ACGT", table[previous])[0]
        out.append(previous)
    return "".join(out)


def families(seed):
    rng = random.Random(seed)
    return [protein(rng, rng.randint(180, 260)) for _ in range(FAMILIES)]


def genome(rng, name, length, gc, ancestors, leave_out=(), twice=()):
    """(sequence, the marker genes planted: family, copy, start, end, strand)."""
    genes = []
    for family, ancestor in enumerate(ancestors):
        if family in leave_out:
            continue
        for copy in range(2 if family in twice else 1):
            genes.append((family, copy, back_translated(rng, diverged(rng, ancestor), gc)))
    rng.shuffle(genes)
    spacer = (length - sum(len(g[2]) for g in genes)) // (len(genes) + 1)
    parts, planted, position = [], [], 0
    for family, copy, cds in genes:
        parts.append(background(rng, spacer, gc))
        position += spacer
        strand = rng.choice("+-")
        parts.append(cds if strand == "+" else revcomp(cds))
        planted.append({"family": family, "copy": copy, "start": position, "end": position + len(cds),
                        "strand": strand})
        position += len(cds)
    parts.append(background(rng, length - position, gc))
    return "".join(parts), planted


def write_fasta(path, records, width=80):
    with open(path, "w", encoding="ascii") as handle:
        for name, sequence in records:
            handle.write(">%s\n" % name)
            for start in range(0, len(sequence), width):
                handle.write(sequence[start:start + width] + "\n")


def marker_hmms(folder, ancestors, seed, gathering=True, name="markers.hmm"):
    """One HMMER3 file of the families' models, built with hmmbuild from
    each family's alignment (substitutions only, so the copies align
    column by column); with `gathering` each model carries a GA cutoff."""
    rng = random.Random(seed + 1)
    work = os.path.join(folder, ".hmm-build")
    os.makedirs(work, exist_ok=True)
    models = []
    for family, ancestor in enumerate(ancestors):
        stockholm = os.path.join(work, "mk%02d.sto" % family)
        with open(stockholm, "w", encoding="ascii") as handle:
            handle.write("# STOCKHOLM 1.0\n#=GF ID mk%02d\n" % family)
            if gathering:
                handle.write("#=GF GA 25.00 25.00;\n")
            for copy in range(TRAINING):
                handle.write("t%d %s\n" % (copy, diverged(rng, ancestor)))
            handle.write("//\n")
        model = os.path.join(work, "mk%02d.hmm" % family)
        subprocess.run(["hmmbuild", "--amino", "-n", "mk%02d" % family, model, stockholm], check=True,
                       stdout=subprocess.DEVNULL)
        models.append(model)
    path = os.path.join(folder, name)
    with open(path, "w", encoding="ascii") as out:
        for model in models:
            with open(model, encoding="ascii") as handle:
                out.write(handle.read())
    return path


def reads(rng, genomes, coverage, r1_path, r2_path, prefix):
    """Paired reads (FR, fragments FRAGMENT) of the genomes at `coverage`
    (genome -> mean depth), substitution errors at ERROR; returns the pairs
    of each genome."""
    counts = {}
    with open(r1_path, "w", encoding="ascii") as one, open(r2_path, "w", encoding="ascii") as two:
        number = 0
        quality = "I" * READ_LENGTH
        for name, sequence in genomes:
            pairs = int(coverage[name] * len(sequence) / (2 * READ_LENGTH))
            counts[name] = pairs
            for _ in range(pairs):
                size = max(2 * READ_LENGTH, int(rng.gauss(*FRAGMENT)))
                start = rng.randrange(0, len(sequence) - size)
                fragment = sequence[start:start + size]
                if rng.random() < 0.5:
                    fragment = revcomp(fragment)
                mates = [fragment[:READ_LENGTH], revcomp(fragment[-READ_LENGTH:])]
                for handle, mate, tag in ((one, mates[0], 1), (two, mates[1], 2)):
                    bases = list(mate)
                    for i in range(len(bases)):
                        if rng.random() < ERROR:
                            bases[i] = rng.choice([b for b in "ACGT" if b != bases[i]])
                    handle.write("@%s_%d/%d\n%s\n+\n%s\n" % (prefix, number, tag, "".join(bases), quality))
                number += 1
    return counts


def simulate_genomes(folder, seed=91, variants=None):
    """The genomes as FASTA files genomes/<name>.fa and the marker set
    markers.hmm in `folder` (and markers_no_ga.hmm: the same families'
    models without gathering cutoffs); `variants`: genome -> {"leave_out": families,
    "twice": families}. Returns the truth (also written to truth.json)."""
    variants = variants or {}
    ancestors = families(seed)
    rng = random.Random(seed)
    os.makedirs(os.path.join(folder, "genomes"), exist_ok=True)
    truth = {"families": FAMILIES, "genomes": {}}
    made = []
    for name, length, gc in GENOMES:
        variant = variants.get(name, {})
        sequence, planted = genome(rng, name, length, gc, ancestors, variant.get("leave_out", ()),
                                   variant.get("twice", ()))
        write_fasta(os.path.join(folder, "genomes", name + ".fa"), [(name, sequence)])
        truth["genomes"][name] = {"length": len(sequence), "gc": gc, "markers": planted}
        made.append((name, sequence))
    truth["hmm"] = marker_hmms(folder, ancestors, seed)
    truth["hmm_evalue"] = marker_hmms(folder, ancestors, seed, gathering=False, name="markers_no_ga.hmm")
    with open(os.path.join(folder, "truth.json"), "w", encoding="utf-8") as handle:
        json.dump(truth, handle, indent=1)
    return truth, made


def simulate(folder, seed=91, variants=None, samples=SAMPLES, groups=None):
    """Genomes, markers and each sample's reads (reads/<sample>_R{1,2}.fastq)
    with the sample sheet samplesheet.csv (sample,group,short_reads_1,
    short_reads_2,long_reads); `groups`: sample -> group (one group "g1"
    when not given)."""
    truth, made = simulate_genomes(folder, seed, variants)
    os.makedirs(os.path.join(folder, "reads"), exist_ok=True)
    rng = random.Random(seed + 2)
    rows = ["sample,group,short_reads_1,short_reads_2,long_reads"]
    truth["pairs"] = {}
    for index, sample in enumerate(samples):
        coverage = {name: COVERAGE[name][index % len(COVERAGE[name])] for name, _ in made}
        r1, r2 = ("reads/%s_R%d.fastq" % (sample, mate) for mate in (1, 2))
        truth["pairs"][sample] = reads(rng, made, coverage, os.path.join(folder, r1), os.path.join(folder, r2),
                                       sample)
        rows.append("%s,%s,%s,%s," % (sample, (groups or {}).get(sample, "g1"), r1, r2))
    with open(os.path.join(folder, "samplesheet.csv"), "w", encoding="ascii") as handle:
        handle.write("\n".join(rows) + "\n")
    with open(os.path.join(folder, "truth.json"), "w", encoding="utf-8") as handle:
        json.dump(truth, handle, indent=1)
    return truth


class Origin:
    """Which genome a contig comes from, by its 31-mers found in the genomes."""
    K = 31

    def __init__(self, genomes):
        self.index = {}
        for name, sequence in genomes:
            for strand in (sequence, revcomp(sequence)):
                for start in range(0, len(strand) - self.K + 1):
                    self.index[strand[start:start + self.K]] = name

    def of(self, contig, step=20):
        votes = {}
        for start in range(0, len(contig) - self.K + 1, step):
            name = self.index.get(contig[start:start + self.K])
            if name:
                votes[name] = votes.get(name, 0) + 1
        return max(votes, key=votes.get) if votes else None


def read_fasta(path):
    records, name, parts = [], None, []
    with open(path, encoding="ascii") as handle:
        for line in handle:
            line = line.strip()
            if line.startswith(">"):
                if name is not None:
                    records.append((name, "".join(parts)))
                name, parts = line[1:].split()[0], []
            elif line:
                parts.append(line)
    if name is not None:
        records.append((name, "".join(parts)))
    return records


def read_fasta_gz(path):
    import gzip
    import tempfile
    with gzip.open(path, "rt", encoding="ascii") as packed, tempfile.NamedTemporaryFile("w", suffix=".fa") as plain:
        plain.write(packed.read())
        plain.flush()
        return read_fasta(plain.name)
