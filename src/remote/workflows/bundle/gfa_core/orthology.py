"""Orthologues between species from one all-against-all protein search:
reciprocal best hits between every two species, and orthogroups as the
clusters MCL finds in the graph of bit scores normalised by each
protein's score against itself."""

import os

from gfa_core import search, seqio
from gfa_core.step_io import StepFailure, run_tool, write_text_atomic

# Species and gene are joined into one sequence name for the search; a
# name holding this mark is refused rather than split wrongly.
JOIN = "|"


def joined(species, gene):
    return "%s%s%s" % (species, JOIN, gene)


def split(name):
    species, _, gene = name.partition(JOIN)
    return species, gene


def pooled_fasta(path, proteomes):
    """One FASTA of every species' proteins [(species, [(gene, protein)])]."""
    records = []
    for species, proteins in proteomes:
        for gene, protein in proteins:
            if JOIN in gene:
                raise StepFailure("蛋白名称不能含有“%s”：%s（物种 %s）" % (JOIN, gene, species))
            records.append((joined(species, gene), protein))
    seqio.write_fasta(path, records)


def all_against_all(program, fasta, work_prefix, evalue, cpu, max_hits, log):
    """{(query, subject): (bitscore, percent identity)} over the pooled
    proteins, the better of repeated local hits kept."""
    scores = {}
    for hit in search.blast(program, fasta, fasta, work_prefix, evalue, cpu, max_hits, log):
        key = (hit["qseqid"], hit["sseqid"])
        if key not in scores or hit["bitscore"] > scores[key][0]:
            scores[key] = (hit["bitscore"], hit["pident"])
    return scores


def reciprocal_best_hits(scores, species_a, species_b):
    """[(gene of a, gene of b, bitscore, identity)] whose best hit in the
    other species is each other (ties broken by name, so the result does
    not depend on the order of the search's output)."""
    best = {}
    for (query, subject), (bits, _) in scores.items():
        qs, ss = split(query)[0], split(subject)[0]
        if {qs, ss} != {species_a, species_b}:
            continue
        current = best.get((query, ss))
        if current is None or (-bits, subject) < (-current[0], current[1]):
            best[(query, ss)] = (bits, subject)
    pairs = []
    for (query, target_species), (bits, subject) in sorted(best.items()):
        if split(query)[0] != species_a:
            continue
        back = best.get((subject, species_a))
        if back and back[1] == query:
            reverse = scores.get((subject, query), (bits, 0.0))
            identity = max(scores[(query, subject)][1], reverse[1])
            pairs.append((split(query)[1], split(subject)[1], max(bits, reverse[0]), identity))
    return pairs


def normalised_edges(scores):
    """{(a, b): weight} with a < b: the pair's bit score over the smaller of
    the two proteins' scores against themselves, so that long and short
    proteins weigh alike; a protein without a self hit uses its best hit."""
    own = {}
    for (query, subject), (bits, _) in scores.items():
        if query == subject:
            own[query] = max(bits, own.get(query, 0.0))
    best = {}
    for (query, subject), (bits, _) in scores.items():
        best[query] = max(bits, best.get(query, 0.0))
    for query, bits in best.items():
        own.setdefault(query, bits)
    edges = {}
    for (query, subject), (bits, _) in scores.items():
        if query == subject:
            continue
        key = (min(query, subject), max(query, subject))
        weight = min(1.0, bits / max(1e-9, min(own.get(query, bits), own.get(subject, bits))))
        edges[key] = max(weight, edges.get(key, 0.0))
    return edges


def mcl_clusters(edges, names, inflation, work_prefix, cpu, log):
    """Clusters [[name]] of MCL (the Debian tool) on the weighted graph;
    every name is in exactly one cluster, a protein without edges alone."""
    graph = work_prefix + ".abc"
    out = work_prefix + ".mcl"
    write_text_atomic(graph, "".join("%s\t%s\t%.6f\n" % (a, b, w) for (a, b), w in sorted(edges.items())))
    clusters = []
    if edges:
        run_tool(["mcl", graph, "--abc", "-I", "%g" % inflation, "-te", cpu, "-o", out], log)
        with open(out, encoding="utf-8") as handle:
            clusters = [line.rstrip("\n").split("\t") for line in handle if line.strip()]
    placed = {name for cluster in clusters for name in cluster}
    clusters += [[name] for name in sorted(names) if name not in placed]
    return [sorted(cluster) for cluster in sorted(clusters, key=lambda c: (-len(c), sorted(c)))]


def species_label(path):
    """A species' name from its file: the file name without its extensions."""
    base = os.path.basename(path)
    for ending in (".gz", ".fasta", ".fa", ".faa", ".pep", ".fas"):
        if base.lower().endswith(ending):
            base = base[:-len(ending)]
    return base
