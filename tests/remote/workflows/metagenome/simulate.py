"""Makes small metagenome experiments with a known answer, the same bytes for
the same seed.

- Genomes (`simulate_genomes`): eight random genomes of 20-50 kb, each of its
  own GC content, one species each in a tiny taxonomy (NCBI's names.dmp and
  nodes.dmp: two phyla, each one class, order and family of two genera of
  two species); `library.fa` holds them with "kraken:taxid|N" headers for
  kraken2-build, and `unknown.fa` a genome of no taxon of the taxonomy,
  whose reads stay unclassified. `build_kraken2_db` makes a Kraken 2
  database of them with kraken2-build.
- Reads (`simulate`): the genomes and, per sample, reads (paired FASTQ,
  gzipped, or single) drawn from a known mixture: two groups of at least four
  samples, the treated group with planted taxa four times more and four
  times less abundant; `samples.csv` (sample,fastq_1,fastq_2), `metadata.csv`
  (sample,group) and truth.json (the taxonomy, the genomes, each sample's
  read counts per species and the planted taxa).
- A table (`simulate_table`): many taxa × samples of Dirichlet-multinomial
  counts, two groups, planted fold changes: `abundance.tsv` (taxon, then the
  samples), `lineage.tsv`, `metadata.csv`, truth.json.
- The profilers' files from known values: `write_kraken2_report` (a taxon's
  reads assigned to it directly, summed into its clade as Kraken 2 does)
  and `write_metaphlan_profile` (MetaPhlAn 4's layout, percent per clade).

    python3 simulate.py OUTPUT_FOLDER [--table] [--seed N] [--reads N]
"""

import argparse
import gzip
import json
import math
import os
import random
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from simulated_genome import mutate, revcomp  # noqa: E402

GROUPS = ("control", "treated")
SAMPLES_PER_GROUP = 4
READS = 4000  # fragments (pairs, or single reads) per sample
READ_LENGTH = 100
FRAGMENT_MEAN = 300
FRAGMENT_SD = 30
ERROR_RATE = 0.001
# Share of each sample's reads from the genome outside the taxonomy.
UNKNOWN_SHARE = 0.05
# sd of each sample's log abundance around its group's.
SAMPLE_NOISE = 0.15
# Planted in the treated group: species index -> fold change.
PLANTED = {0: 4.0, 5: 0.25}
# Phylum, class, order, family; each family two genera of two species.
LINEAGES = (("Simulatiota", "Simulatia", "Simulatales", "Simulataceae", ("Alphagena", "Betagena")),
            ("Synthetota", "Synthetia", "Synthetales", "Synthetaceae", ("Gammagena", "Deltagena")))
EPITHETS = ("prima", "secunda")
GC = (0.32, 0.36, 0.40, 0.44, 0.52, 0.56, 0.60, 0.64)
UNKNOWN_GC = 0.48
GENOME_LENGTHS = (20000, 50000)


# ---------------------------------------------------------------- taxonomy

def taxonomy():
    """[{taxid, parent, rank, name}] of the tiny taxonomy, parents first."""
    nodes = [{"taxid": 1, "parent": 1, "rank": "no rank", "name": "root"},
             {"taxid": 2, "parent": 1, "rank": "superkingdom", "name": "Bacteria"}]
    genus_number = species_number = 0
    for index, (phylum, klass, order, family, genera) in enumerate(LINEAGES):
        base = 100 * (index + 1)
        nodes += [{"taxid": base + 1, "parent": 2, "rank": "phylum", "name": phylum},
                  {"taxid": base + 2, "parent": base + 1, "rank": "class", "name": klass},
                  {"taxid": base + 3, "parent": base + 2, "rank": "order", "name": order},
                  {"taxid": base + 4, "parent": base + 3, "rank": "family", "name": family}]
        for genus in genera:
            genus_number += 1
            genus_id = 1000 + genus_number
            nodes.append({"taxid": genus_id, "parent": base + 4, "rank": "genus", "name": genus})
            for epithet in EPITHETS:
                species_number += 1
                nodes.append({"taxid": 2000 + species_number, "parent": genus_id, "rank": "species",
                              "name": "%s %s" % (genus, epithet)})
    return nodes


def species_of(nodes):
    return [node for node in nodes if node["rank"] == "species"]


LEVEL_PREFIX = {"superkingdom": "k", "phylum": "p", "class": "c", "order": "o", "family": "f", "genus": "g",
                "species": "s"}


def lineage_of(nodes, taxid):
    """[(prefix, name)] from the top down to taxid."""
    by_id = {node["taxid"]: node for node in nodes}
    parts = []
    node = by_id[taxid]
    while True:
        if node["rank"] in LEVEL_PREFIX:
            parts.append((LEVEL_PREFIX[node["rank"]], node["name"]))
        if node["taxid"] == node["parent"]:
            break
        node = by_id[node["parent"]]
    return parts[::-1]


def lineage_text(parts):
    return "|".join("%s__%s" % part for part in parts)


def write_taxonomy(folder, nodes):
    """names.dmp and nodes.dmp in NCBI's layout."""
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "nodes.dmp"), "w") as handle:
        for node in nodes:
            handle.write("%d\t|\t%d\t|\t%s\t|\t\t|\t0\t|\t1\t|\t11\t|\t1\t|\t0\t|\t1\t|\t0\t|\t0\t|\t\t|\n"
                         % (node["taxid"], node["parent"], node["rank"]))
    with open(os.path.join(folder, "names.dmp"), "w") as handle:
        for node in nodes:
            handle.write("%d\t|\t%s\t|\t\t|\tscientific name\t|\n" % (node["taxid"], node["name"]))


# ---------------------------------------------------------------- genomes

def gc_sequence(rng, length, gc):
    weights = [(1 - gc) / 2, gc / 2, gc / 2, (1 - gc) / 2]
    return "".join(rng.choices("ACGT", weights=weights, k=length))


def write_fasta(path, records):
    with open(path, "w") as handle:
        for name, sequence in records:
            handle.write(">%s\n" % name)
            for start in range(0, len(sequence), 70):
                handle.write(sequence[start:start + 70] + "\n")


def simulate_genomes(folder, seed=91):
    """The genomes and taxonomy in `folder`: genomes/<taxid>.fa, library.fa,
    unknown.fa, taxonomy/{names,nodes}.dmp. Answers (nodes, genomes:
    [{taxid, name, length, gc, file, sequence}])."""
    rng = random.Random("genomes:%d" % seed)
    nodes = taxonomy()
    write_taxonomy(os.path.join(folder, "taxonomy"), nodes)
    os.makedirs(os.path.join(folder, "genomes"), exist_ok=True)
    genomes = []
    for species, gc in zip(species_of(nodes), GC):
        length = rng.randint(*GENOME_LENGTHS)
        sequence = gc_sequence(rng, length, gc)
        name = "genomes/%d.fa" % species["taxid"]
        write_fasta(os.path.join(folder, name), [("contig_%d" % species["taxid"], sequence)])
        genomes.append({"taxid": species["taxid"], "name": species["name"], "length": length, "gc": gc,
                        "file": name, "sequence": sequence})
    write_fasta(os.path.join(folder, "library.fa"),
                [("contig_%d|kraken:taxid|%d" % (g["taxid"], g["taxid"]), g["sequence"]) for g in genomes])
    unknown = gc_sequence(rng, 30000, UNKNOWN_GC)
    write_fasta(os.path.join(folder, "unknown.fa"), [("unknown", unknown)])
    return nodes, genomes, unknown


def build_kraken2_db(folder, db, threads=1):
    """A Kraken 2 database of the genomes `simulate_genomes` wrote into
    `folder` (kraken2-build, no masking); the database folder."""
    os.makedirs(db, exist_ok=True)
    shutil.copytree(os.path.join(folder, "taxonomy"), os.path.join(db, "taxonomy"), dirs_exist_ok=True)
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.PIPE, "check": True, "timeout": 600}
    subprocess.run(["kraken2-build", "--add-to-library", os.path.join(folder, "library.fa"), "--db", db,
                    "--no-masking"], **quiet)
    subprocess.run(["kraken2-build", "--build", "--db", db, "--threads", str(threads)], **quiet)
    return db


# ---------------------------------------------------------------- reads

def mixture(rng, count):
    """Base abundances of `count` species: log-normal, summing to 1."""
    weights = [math.exp(rng.gauss(0, 0.5)) for _ in range(count)]
    total = sum(weights)
    return [weight / total for weight in weights]


def sample_mixture(rng, base, treated):
    weights = []
    for index, share in enumerate(base):
        fold = PLANTED.get(index, 1.0) if treated else 1.0
        weights.append(share * fold * math.exp(rng.gauss(0, SAMPLE_NOISE)))
    total = sum(weights)
    return [weight / total for weight in weights]


def draw_counts(rng, shares, total):
    """Multinomial counts of `total` draws."""
    counts = [0] * len(shares)
    for _ in range(total):
        counts[rng.choices(range(len(shares)), weights=shares)[0]] += 1
    return counts


def fragment(rng, sequence, paired, read_length):
    length = max(read_length, int(rng.gauss(FRAGMENT_MEAN, FRAGMENT_SD))) if paired else read_length
    start = rng.randrange(0, len(sequence) - length)
    piece = sequence[start:start + length]
    if rng.random() < 0.5:
        piece = revcomp(piece)
    first = mutate(rng, piece[:read_length], ERROR_RATE)
    second = mutate(rng, revcomp(piece)[:read_length], ERROR_RATE) if paired else None
    return first, second


def write_fastq(path, reads):
    # mtime 0: the same bytes every time.
    with open(path, "wb") as raw, gzip.GzipFile(fileobj=raw, mode="wb", mtime=0) as handle:
        for name, sequence in reads:
            handle.write(("@%s\n%s\n+\n%s\n" % (name, sequence, "I" * len(sequence))).encode("ascii"))


def simulate(folder, seed=91, samples_per_group=SAMPLES_PER_GROUP, reads=READS, paired=True,
             read_length=READ_LENGTH):
    """Genomes, taxonomy and reads of two groups in `folder`; the truth."""
    os.makedirs(folder, exist_ok=True)
    nodes, genomes, unknown = simulate_genomes(folder, seed)
    rng = random.Random("reads:%d" % seed)
    base = mixture(rng, len(genomes))
    os.makedirs(os.path.join(folder, "reads"), exist_ok=True)
    samples = []
    for group in GROUPS:
        for replicate in range(1, samples_per_group + 1):
            name = "%s%d" % (group[0].upper(), replicate)
            shares = sample_mixture(rng, base, group == "treated")
            unknown_reads = draw_counts(rng, [UNKNOWN_SHARE, 1 - UNKNOWN_SHARE], reads)[0]
            counts = draw_counts(rng, shares, reads - unknown_reads)
            sources = [(g["sequence"], g["taxid"], n) for g, n in zip(genomes, counts)]
            sources.append((unknown, 0, unknown_reads))
            made = []
            for sequence, taxid, count in sources:
                for _ in range(count):
                    made.append((taxid, fragment(rng, sequence, paired, read_length)))
            rng.shuffle(made)
            firsts = [("%s.%d/1" % (name, k), pair[0]) for k, (_, pair) in enumerate(made, 1)]
            fastq_1 = "reads/%s_R1.fastq.gz" % name
            write_fastq(os.path.join(folder, fastq_1), firsts)
            fastq_2 = ""
            if paired:
                fastq_2 = "reads/%s_R2.fastq.gz" % name
                write_fastq(os.path.join(folder, fastq_2),
                            [("%s.%d/2" % (name, k), pair[1]) for k, (_, pair) in enumerate(made, 1)])
            samples.append({"sample": name, "group": group, "fastq_1": fastq_1, "fastq_2": fastq_2,
                            "reads": reads, "unknown_reads": unknown_reads,
                            "species_reads": {str(g["taxid"]): n for g, n in zip(genomes, counts)},
                            "shares": {str(g["taxid"]): s for g, s in zip(genomes, shares)}})
    with open(os.path.join(folder, "samples.csv"), "w") as handle:
        handle.write("sample,fastq_1,fastq_2\n")
        for sample in samples:
            handle.write("%s,%s,%s\n" % (sample["sample"], sample["fastq_1"], sample["fastq_2"]))
    write_metadata(folder, [(s["sample"], s["group"]) for s in samples])
    truth = {
        "seed": seed, "kind": "reads", "paired": paired, "read_length": read_length, "reads": reads,
        "groups": list(GROUPS), "reference_group": GROUPS[0],
        "taxonomy": nodes,
        "genomes": [{k: g[k] for k in ("taxid", "name", "length", "gc", "file")} for g in genomes],
        "unknown_share": UNKNOWN_SHARE,
        "base_shares": {str(g["taxid"]): s for g, s in zip(genomes, base)},
        "planted": [{"taxid": genomes[index]["taxid"], "name": genomes[index]["name"], "fold": fold,
                     "log2fc": math.log2(fold)} for index, fold in sorted(PLANTED.items())],
        "samples": samples,
        "files": {"library": "library.fa", "taxonomy": "taxonomy", "unknown": "unknown.fa",
                  "samples": "samples.csv", "metadata": "metadata.csv"},
    }
    write_truth(folder, truth)
    return truth


def write_metadata(folder, rows):
    with open(os.path.join(folder, "metadata.csv"), "w") as handle:
        handle.write("sample,group\n")
        for sample, group in rows:
            handle.write("%s,%s\n" % (sample, group))


def write_truth(folder, truth):
    with open(os.path.join(folder, "truth.json"), "w") as handle:
        json.dump(truth, handle, indent=1, sort_keys=True)
        handle.write("\n")


# ---------------------------------------------------------------- a table

def simulate_table(folder, seed=91, taxa=60, samples_per_group=6, depth=20000, planted_up=4, planted_down=3,
                   fold=4.0, overdispersion=500.0):
    """A count table of `taxa` taxa (species of a made-up lineage each),
    Dirichlet-multinomial: each group's proportions (log-normal base, the
    planted taxa, drawn from the more abundant half, multiplied by `fold` or 1/`fold` in the treated group,
    then made to sum to 1), each sample's proportions Dirichlet around its
    group's (precision `overdispersion`), its depth within ±30 % of `depth`.
    Writes abundance.tsv, lineage.tsv, metadata.csv and truth.json."""
    import numpy as np
    os.makedirs(folder, exist_ok=True)
    rng = np.random.default_rng(seed)
    names = ["Tablegenus%02d sp%02d" % (index // 3 + 1, index + 1) for index in range(taxa)]
    base = np.exp(rng.normal(0.0, 1.0, taxa))
    base /= base.sum()
    # Planted among the more abundant half, where six samples of
    # Dirichlet-multinomial counts can show a change at all.
    abundant = np.argsort(-base)[:max(taxa // 2, planted_up + planted_down)]
    chosen = rng.permutation(abundant)
    up = sorted(int(i) for i in chosen[:planted_up])
    down = sorted(int(i) for i in chosen[planted_up:planted_up + planted_down])
    treated = base.copy()
    treated[up] *= fold
    treated[down] /= fold
    treated /= treated.sum()
    proportions = {"control": base, "treated": treated}
    samples, columns, depths = [], [], []
    for group in GROUPS:
        for replicate in range(1, samples_per_group + 1):
            name = "%s%02d" % (group[0].upper(), replicate)
            shares = rng.dirichlet(proportions[group] * overdispersion)
            size = int(depth * rng.uniform(0.7, 1.3))
            columns.append(rng.multinomial(size, shares))
            samples.append((name, group))
            depths.append(size)
    counts = np.array(columns).T
    with open(os.path.join(folder, "abundance.tsv"), "w") as handle:
        handle.write("\t".join(["taxon"] + [name for name, _ in samples]) + "\n")
        for taxon, row in zip(names, counts):
            handle.write("\t".join([taxon] + ["%d" % value for value in row]) + "\n")
    with open(os.path.join(folder, "lineage.tsv"), "w") as handle:
        handle.write("taxon\trank\tlineage\n")
        for index, taxon in enumerate(names):
            genus = taxon.split(" ")[0]
            family = "Tablefamily%d" % (index // 12 + 1)
            parts = [("k", "Bacteria"), ("p", "Tablephylum%d" % (index // 30 + 1)), ("c", "Tableclass"),
                     ("o", "Tableorder"), ("f", family), ("g", genus), ("s", taxon)]
            handle.write("%s\tspecies\t%s\n" % (taxon, lineage_text(parts)))
    write_metadata(folder, samples)
    truth = {
        "seed": seed, "kind": "table", "groups": list(GROUPS), "reference_group": GROUPS[0],
        "taxa": names, "samples": [{"sample": name, "group": group, "depth": size}
                                   for (name, group), size in zip(samples, depths)],
        "proportions": {group: [float(value) for value in shares] for group, shares in proportions.items()},
        "planted": [{"taxon": names[i], "fold": fold, "log2fc": math.log2(fold)} for i in up]
        + [{"taxon": names[i], "fold": 1 / fold, "log2fc": -math.log2(fold)} for i in down],
        # log2 of the treated over the control proportion, after the planted
        # changes made each group sum to 1: what a compositional method
        # estimates up to one shift shared by every taxon.
        "log2_ratio": {names[i]: float(math.log2(treated[i] / base[i])) for i in range(taxa)},
        "files": {"abundance": "abundance.tsv", "lineage": "lineage.tsv", "metadata": "metadata.csv"},
    }
    write_truth(folder, truth)
    return truth


# ---------------------------------------------------------------- profilers' files

def clade_values(nodes, direct):
    """taxid -> the sum of `direct` over the taxon and every taxon below it."""
    children = {}
    for node in nodes:
        if node["taxid"] != node["parent"]:
            children.setdefault(node["parent"], []).append(node["taxid"])

    def total(taxid):
        return direct.get(taxid, 0) + sum(total(child) for child in children.get(taxid, []))
    return {node["taxid"]: total(node["taxid"]) for node in nodes}, children


KRAKEN_CODE = {"no rank": "R", "superkingdom": "D", "phylum": "P", "class": "C", "order": "O", "family": "F",
               "genus": "G", "species": "S"}


def write_kraken2_report(path, nodes, direct, unclassified=0, minimizers=False):
    """A Kraken 2 report of the reads assigned directly to each taxid
    (`direct`: taxid -> reads) and the unclassified ones: taxa with reads in
    their clade, depth first, children by decreasing clade reads as Kraken 2
    sorts them; with `minimizers`, the two minimizer columns of
    --report-minimizer-data."""
    clade, children = clade_values(nodes, direct)
    by_id = {node["taxid"]: node for node in nodes}
    total = clade[1] + unclassified
    lines = []

    def line(reads, own, code, taxid, name, depth):
        extra = "%d\t%d\t" % (reads * 3, reads * 2) if minimizers else ""
        lines.append("%6.2f\t%d\t%d\t%s%s\t%d\t%s%s\n" % (100.0 * reads / total if total else 0.0, reads, own, extra,
                                                          code, taxid, "  " * depth, name))
    if unclassified:
        line(unclassified, unclassified, "U", 0, "unclassified", 0)

    def visit(taxid, depth):
        node = by_id[taxid]
        line(clade[taxid], direct.get(taxid, 0), KRAKEN_CODE[node["rank"]], taxid, node["name"], depth)
        for child in sorted(children.get(taxid, []), key=lambda t: (-clade[t], t)):
            if clade[child] > 0:
                visit(child, depth + 1)
    if clade[1] > 0:
        visit(1, 0)
    with open(path, "w") as handle:
        handle.writelines(lines)
    return path


def write_metaphlan_profile(path, nodes, shares, sample="sample"):
    """A MetaPhlAn 4 profile of species shares (taxid -> share of the
    classified, summing to 1): every clade from the domain down, its
    percentage the sum of its species', to 5 decimals; names with
    underscores for spaces as MetaPhlAn writes them."""
    clade, children = clade_values(nodes, shares)
    by_id = {node["taxid"]: node for node in nodes}
    rows = []

    def visit(taxid, parts, ids):
        node = by_id[taxid]
        if node["rank"] in LEVEL_PREFIX:
            parts = parts + ["%s__%s" % (LEVEL_PREFIX[node["rank"]], node["name"].replace(" ", "_"))]
            ids = ids + [str(taxid)]
            rows.append("%s\t%s\t%.5f\t\n" % ("|".join(parts), "|".join(ids), 100.0 * clade[taxid]))
        for child in sorted(children.get(taxid, []), key=lambda t: (-clade[t], t)):
            if clade[child] > 0:
                visit(child, parts, ids)
    visit(1, [], [])
    with open(path, "w") as handle:
        handle.write("#mpa_vJun23_CHOCOPhlAnSGB_202307\n#metaphlan %s.fastq --input_type fastq\n" % sample)
        handle.write("#SampleID\t%s\n#clade_name\tNCBI_tax_id\trelative_abundance\tadditional_species\n" % sample)
        handle.writelines(rows)
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder")
    parser.add_argument("--table", action="store_true", help="a count table instead of genomes and reads")
    parser.add_argument("--seed", type=int, default=91)
    parser.add_argument("--reads", type=int, default=READS)
    args = parser.parse_args()
    if args.table:
        truth = simulate_table(args.folder, args.seed)
        print("%d taxa × %d samples (%d planted) in %s"
              % (len(truth["taxa"]), len(truth["samples"]), len(truth["planted"]), args.folder))
    else:
        truth = simulate(args.folder, args.seed, reads=args.reads)
        print("%d genomes, %d samples of %d reads in %s"
              % (len(truth["genomes"]), len(truth["samples"]), args.reads, args.folder))


if __name__ == "__main__":
    main()
