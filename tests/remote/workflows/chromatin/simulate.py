"""Makes a small chromatin experiment with a known answer, the same bytes for
the same seed: a genome of three chromosomes and a small mitochondrial one
(FASTA) with genes on both strands (GTF), paired-end reads for two conditions
of two replicates each with planted peaks (some shared, some stronger in one
condition), a control library for the assays that have one (ChIP input,
CUT&RUN IgG), the assay's sample sheet, a sample_id,group design, a
gene-to-term mapping with one planted term, and truth.json.

    python3 simulate.py OUTPUT_FOLDER --assay atacseq|chipseq|cutandrun
                        [--seed N] [--pairs N]

As a module: simulate(folder, assay, seed=..., pairs=...) returns the truth.
See README.md beside this file for what is planted.
"""

import argparse
import gzip
import json
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from simulated_genome import make_gene, mutate, random_sequence, revcomp, write_genome, write_terms  # noqa: E402

ASSAYS = ("atacseq", "chipseq", "cutandrun")
# name, genes, deserts (long intergenic stretches that hold one distal peak)
CHROMOSOMES = (("chr1", 10, 3), ("chr2", 8, 2), ("chr3", 6, 1))
MITO = ("chrM", 6000)
CONDITIONS = ("control", "treated")
REPLICATES = 2
PAIRS = 20000  # fragments per library before duplicates
DUPLICATE_RATE = 0.03
ERROR_RATE = 0.002
REPLICATE_NOISE = 0.1  # sd of the per-peak log2 variation between libraries
# Nextera (ATAC, CUT&Tag-style tagmentation) and TruSeq adapters: a fragment
# shorter than the read runs into it.
ADAPTERS = {"atacseq": "CTGTCTCTTATACACATCTCCGAGCCCACGAGACTAATCTCGTATGCCGTCTTCTGCTTG",
            "chipseq": "AGATCGGAAGAGCACACGTCTGAACTCCAGTCACATCACGATCTCGTATGCCGTCTTCTGCTTG",
            "cutandrun": "AGATCGGAAGAGCACACGTCTGAACTCCAGTCACATCACGATCTCGTATGCCGTCTTCTGCTTG"}
READ_LENGTH = {"atacseq": 50, "chipseq": 75, "cutandrun": 50}
# Share of a target library's fragments that come from the planted peaks
# (the rest is background across the genome; ATAC also loses some to chrM).
PEAK_SHARE = {"atacseq": 0.30, "chipseq": 0.20, "cutandrun": 0.35}
MITO_SHARE = {"atacseq": 0.08, "chipseq": 0.0, "cutandrun": 0.0}
# Half-width of the spread of fragment centres around a peak's summit.
PEAK_SD = {"atacseq": 70, "chipseq": 90, "cutandrun": 60}
# Regions that collect reads in every library, the control included (the
# "sticky" regions a control is there to cancel); two for the controlled assays.
ARTIFACTS = {"atacseq": 0, "chipseq": 2, "cutandrun": 2}
ARTIFACT_SHARE = 0.02  # of every library, control included, per region
CONTROL_NAME = {"chipseq": "input", "cutandrun": "igg"}
# Planted peaks: (count, class, log2 fold change treated vs control)
PLANTED = ((10, "promoter", 0.0), (2, "distal", 0.0),
           (4, "promoter", 2.0), (2, "distal", 2.0),
           (4, "promoter", -2.0), (2, "distal", -2.0))
PROMOTER_OFFSET = 150  # promoter peak summits lie within this of the TSS
DISTAL_DISTANCE = 6000  # distal peak summit to the TSS of its gene
DESERT = 16000
PLANTED_TERM = ("TERM:0099001", "planted opening response")
BACKGROUND_TERMS = 12


def make_genome(rng):
    """Lays each chromosome out as genes separated by short gaps, with deserts
    between some of them; the gene after a desert faces it with its TSS (a
    plus-strand gene starts right after it, a minus-strand gene ends right
    before it), so a distal peak placed in the desert has that gene as nearest
    by TSS and by gene body alike."""
    chromosomes, genes, deserts = {}, [], []
    number = 0
    for chrom, gene_count, desert_count in CHROMOSOMES:
        position = rng.randint(2000, 4000)
        # deserts come after these gene indices
        desert_after = sorted(rng.sample(range(1, gene_count - 1), desert_count))
        layout = []
        for index in range(gene_count):
            length = rng.randint(1200, 3000)
            layout.append(("gene", length))
            if index in desert_after:
                layout.append(("desert", DESERT))
            else:
                layout.append(("gap", rng.randint(2500, 5000)))
        previous_desert = None
        for kind, length in layout:
            if kind == "gene":
                number += 1
                if previous_desert is not None:
                    strand = "+"  # its start faces the desert before it
                else:
                    strand = rng.choice("+-")
                gene = make_gene(rng, number, chrom, position, position + length, strand)
                genes.append(gene)
                if previous_desert is not None:
                    previous_desert["gene"] = gene["id"]
                    previous_desert = None
            elif kind == "desert":
                previous_desert = {"chrom": chrom, "start": position, "end": position + length}
                deserts.append(previous_desert)
            position += length
        chromosomes[chrom] = position + rng.randint(2000, 4000)
    # A desert's gene is the one after it, and faces it with its TSS.
    for desert in deserts:
        gene = next(g for g in genes if g["id"] == desert["gene"])
        assert gene["strand"] == "+" and gene["start"] == desert["end"]
    sequences = {chrom: random_sequence(rng, length) for chrom, length in chromosomes.items()}
    sequences[MITO[0]] = random_sequence(rng, MITO[1])
    return sequences, genes, deserts


def plant(rng, genes, deserts, assay, sequences):
    """Chooses the planted peaks: promoter peaks on the TSS of distinct genes,
    distal peaks in the deserts, DISTAL_DISTANCE upstream of the gene after
    the desert; and the artifact regions, in deserts' far halves."""
    promoter_genes = rng.sample(genes, sum(n for n, c, _ in PLANTED if c == "promoter"))
    free_deserts = list(deserts)
    rng.shuffle(free_deserts)
    peaks = []
    for count, klass, log2fc in PLANTED:
        for _ in range(count):
            if klass == "promoter":
                gene = promoter_genes.pop()
                summit = gene["tss"] + rng.randint(-PROMOTER_OFFSET, PROMOTER_OFFSET)
                distance = abs(summit - gene["tss"])
            else:
                desert = free_deserts.pop()
                gene = next(g for g in genes if g["id"] == desert["gene"])
                summit = gene["tss"] - DISTAL_DISTANCE
                distance = DISTAL_DISTANCE
            width = 2 * PEAK_SD[assay]
            peaks.append({"chrom": gene["chrom"], "summit": summit,
                          "start": summit - width, "end": summit + width,
                          "gene": gene["id"], "class": klass, "distance_to_tss": distance,
                          "log2fc": log2fc,
                          "kind": "shared" if log2fc == 0 else ("up" if log2fc > 0 else "down"),
                          "strength": round(rng.uniform(0.7, 1.4), 3)})
    peaks.sort(key=lambda p: (p["chrom"], p["summit"]))
    for number, peak in enumerate(peaks, 1):
        peak["id"] = "peak%02d" % number
    artifacts = []
    # far half of a desert: more than DESERT/2 from the distal peak's summit
    for desert in sorted(deserts, key=lambda d: (d["chrom"], d["start"]))[:ARTIFACTS[assay]]:
        centre = desert["start"] + 2500
        artifacts.append({"chrom": desert["chrom"], "start": centre - 300, "end": centre + 300,
                          "centre": centre})
    return peaks, artifacts


def write_terms_file(rng, folder, genes, peaks):
    """Genes of the peaks that open in the treated condition share one term;
    background terms take random genes."""
    up = sorted({p["gene"] for p in peaks if p["kind"] == "up"})
    write_terms(rng, folder, genes, up, PLANTED_TERM, BACKGROUND_TERMS)
    return up


def fragment_length(rng, assay):
    if assay == "atacseq":
        draw = rng.random()
        if draw < 0.6:  # nucleosome-free
            return max(40, int(rng.gauss(90, 25)))
        if draw < 0.92:  # mono-nucleosome
            return int(rng.gauss(200, 20))
        return int(rng.gauss(380, 30))  # di-nucleosome
    if assay == "chipseq":
        return max(100, int(rng.gauss(200, 30)))
    return max(40, int(rng.gauss(110, 25)))


def library_weights(rng, peaks, treated):
    """Each peak's weight in one library: its strength, the fold change in the
    treated condition (split evenly in log2 around the shared level) and a
    little variation between replicates."""
    weights = []
    for peak in peaks:
        log2 = peak["log2fc"] / 2.0 * (1 if treated else -1)
        weights.append(peak["strength"] * 2 ** (log2 + rng.gauss(0, REPLICATE_NOISE)))
    return weights


def draw_fragments(rng, assay, sequences, peaks, weights, artifacts, pairs, control):
    """Returns (chrom, start, length) fragments: planted peaks (none for a
    control), artifacts, chrM for ATAC, and uniform background."""
    nuclear = [(c, len(s)) for c, s in sequences.items() if c != MITO[0]]
    total = sum(length for _, length in nuclear)
    peak_share = 0.0 if control else PEAK_SHARE[assay]
    mito_share = MITO_SHARE[assay]
    artifact_share = ARTIFACT_SHARE * len(artifacts)
    cumulative, running = [], 0.0
    for weight in weights:
        running += weight
        cumulative.append(running)
    fragments = []
    for _ in range(pairs):
        length = fragment_length(rng, assay)
        draw = rng.random()
        if draw < peak_share:
            pick = rng.random() * running
            index = next(i for i, value in enumerate(cumulative) if value >= pick)
            peak = peaks[index]
            centre = int(rng.gauss(peak["summit"], PEAK_SD[assay] / 2.0))
            chrom = peak["chrom"]
        elif draw < peak_share + artifact_share:
            artifact = artifacts[rng.randrange(len(artifacts))]
            centre = int(rng.gauss(artifact["centre"], 120))
            chrom = artifact["chrom"]
        elif draw < peak_share + artifact_share + mito_share:
            chrom = MITO[0]
            centre = rng.randrange(len(sequences[chrom]))
        else:
            spot = rng.randrange(total)
            for chrom, size in nuclear:
                if spot < size:
                    break
                spot -= size
            centre = spot
        start = centre - length // 2
        size = len(sequences[chrom])
        if start < 0 or start + length > size:
            continue
        fragments.append((chrom, start, length))
        if rng.random() < DUPLICATE_RATE:
            fragments.append((chrom, start, length))
    return fragments


def write_reads(rng, folder, assay, sequences, library, fragments):
    read_length = READ_LENGTH[assay]
    adapter = ADAPTERS[assay]
    quality = "I" * read_length
    order = list(range(len(fragments)))
    rng.shuffle(order)
    names = []
    for mate in (1, 2):
        names.append("%s_R%d.fastq.gz" % (library, mate))
    # mtime 0 keeps the bytes the same for the same seed
    handles = [gzip.GzipFile(os.path.join(folder, name), "wb", mtime=0) for name in names]
    try:
        for number, index in enumerate(order):
            chrom, start, length = fragments[index]
            fragment = sequences[chrom][start:start + length]
            if rng.random() < 0.5:
                fragment = revcomp(fragment)
            first = (fragment + adapter)[:read_length]
            second = (revcomp(fragment) + adapter)[:read_length]
            name = "%s.%d" % (library, number)
            for mate, (handle, read) in enumerate(zip(handles, (first, second)), 1):
                handle.write(("@%s/%d\n%s\n+\n%s\n" % (name, mate, mutate(rng, read, ERROR_RATE), quality)).encode())
    finally:
        for handle in handles:
            handle.close()
    return names


def write_sheet(folder, assay, libraries):
    """The assay's sample sheet: atacseq sample,fastq_1,fastq_2,replicate;
    chipseq adds antibody,control,control_replicate; cutandrun is
    group,replicate,fastq_1,fastq_2,control."""
    path = os.path.join(folder, "samplesheet.csv")
    with open(path, "w") as handle:
        if assay == "atacseq":
            handle.write("sample,fastq_1,fastq_2,replicate\n")
            for lib in libraries:
                handle.write("%s,%s,%s,%d\n" % (lib["sample"], lib["fastq_1"], lib["fastq_2"],
                                                lib["replicate"]))
        elif assay == "chipseq":
            handle.write("sample,fastq_1,fastq_2,replicate,antibody,control,control_replicate\n")
            for lib in libraries:
                control = lib["control_sample"] or ""
                handle.write("%s,%s,%s,%d,%s,%s,%s\n" % (
                    lib["sample"], lib["fastq_1"], lib["fastq_2"], lib["replicate"],
                    "" if lib["is_control"] else "TF1", control,
                    lib["control_replicate"] if control else ""))
        else:
            handle.write("group,replicate,fastq_1,fastq_2,control\n")
            for lib in libraries:
                handle.write("%s,%d,%s,%s,%s\n" % (lib["sample"], lib["replicate"], lib["fastq_1"],
                                                   lib["fastq_2"], lib["control_sample"] or ""))
    return path


def simulate(folder, assay, seed=88, pairs=PAIRS):
    if assay not in ASSAYS:
        raise ValueError("unknown assay: %s" % assay)
    os.makedirs(folder, exist_ok=True)
    rng = random.Random("%s:%d" % (assay, seed))
    sequences, genes, deserts = make_genome(rng)
    write_genome(folder, sequences, genes)
    peaks, artifacts = plant(rng, genes, deserts, assay, sequences)
    term_genes = write_terms_file(rng, folder, genes, peaks)
    libraries = []
    control_sample = CONTROL_NAME.get(assay)
    for condition in CONDITIONS:
        for replicate in range(1, REPLICATES + 1):
            libraries.append({"sample": condition, "replicate": replicate, "is_control": False,
                              "control_sample": control_sample, "control_replicate": 1 if control_sample else None,
                              "group": condition})
    if control_sample:
        libraries.append({"sample": control_sample, "replicate": 1, "is_control": True,
                          "control_sample": None, "control_replicate": None, "group": control_sample})
    for lib in libraries:
        lib["library"] = "%s_REP%d" % (lib["sample"], lib["replicate"])
        weights = library_weights(rng, peaks, lib["sample"] == "treated")
        fragments = draw_fragments(rng, assay, sequences, peaks, weights, artifacts, pairs,
                                   lib["is_control"])
        lib["fastq_1"], lib["fastq_2"] = write_reads(rng, folder, assay, sequences, lib["library"],
                                                     fragments)
        lib["fragments"] = len(fragments)
    write_sheet(folder, assay, libraries)
    with open(os.path.join(folder, "design.csv"), "w") as handle:
        handle.write("sample_id,group\n")
        for lib in libraries:
            if not lib["is_control"]:
                handle.write("%s,%s\n" % (lib["library"], lib["group"]))
    with open(os.path.join(folder, "peaks.bed"), "w") as handle:
        for peak in peaks:
            handle.write("%s\t%d\t%d\t%s\t0\t.\n" % (peak["chrom"], peak["start"], peak["end"], peak["id"]))
    genome_size = sum(len(s) for s in sequences.values())
    truth = {
        "assay": assay, "seed": seed, "pairs": pairs, "read_length": READ_LENGTH[assay],
        "genome_size": genome_size, "mito_name": MITO[0],
        "chromosomes": {c: len(s) for c, s in sequences.items()},
        "conditions": list(CONDITIONS), "reference_condition": CONDITIONS[0],
        "libraries": [{k: lib[k] for k in ("library", "sample", "group", "replicate", "is_control",
                                           "fastq_1", "fastq_2", "fragments")}
                      for lib in libraries],
        "controls": {lib["library"]: ("%s_REP%d" % (lib["control_sample"], lib["control_replicate"])
                                      if lib["control_sample"] else None)
                     for lib in libraries if not lib["is_control"]},
        "peaks": peaks,
        "differential": [{"id": p["id"], "gene": p["gene"], "sign": 1 if p["log2fc"] > 0 else -1,
                          "log2fc": p["log2fc"]} for p in peaks if p["log2fc"] != 0],
        "artifacts": artifacts,
        "planted_term": {"id": PLANTED_TERM[0], "name": PLANTED_TERM[1], "genes": term_genes},
        "genes": [{k: g[k] for k in ("id", "chrom", "start", "end", "strand", "tss")} for g in genes],
        "files": {"fasta": "genome.fa", "gtf": "genes.gtf", "sheet": "samplesheet.csv",
                  "design": "design.csv", "gene_terms": "gene_terms.tsv", "peaks": "peaks.bed"},
    }
    with open(os.path.join(folder, "truth.json"), "w") as handle:
        json.dump(truth, handle, indent=1, sort_keys=True)
        handle.write("\n")
    return truth


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder")
    parser.add_argument("--assay", choices=ASSAYS, required=True)
    parser.add_argument("--seed", type=int, default=88)
    parser.add_argument("--pairs", type=int, default=PAIRS)
    args = parser.parse_args()
    truth = simulate(args.folder, args.assay, args.seed, args.pairs)
    print("%s: %d peaks (%d differential), %d libraries in %s"
          % (args.assay, len(truth["peaks"]), len(truth["differential"]),
             len(truth["libraries"]), args.folder))


if __name__ == "__main__":
    main()
