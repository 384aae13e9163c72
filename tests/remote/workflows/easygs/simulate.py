"""Genotypes and phenotypes with known marker effects, for the genomic
prediction tests; deterministic from a seed.

Markers lie in blocks inherited whole from a few founder haplotypes, so that
the number of independent chromosome segments (what limits the accuracy a
training population of a given size can reach) is known: blocks ×
(founders - 1). Every good marker has an effect drawn from a normal
distribution, scaled so that the true breeding values have the planted
variance h² and the residuals 1 - h².

Besides the good markers the VCF holds the bad ones the preparation must
drop: markers missing in 40% of individuals, markers with a minor allele in
three individuals only, an insertion and a site with two alternative
alleles. The phenotype table leaves some genotyped individuals out (to be
predicted) and names a few that were never genotyped.
"""

import gzip
import json
import os

import numpy as np

CHROMOSOMES = 4


def simulate(n=300, blocks=40, block_size=25, founders=3, h2=0.5, unphenotyped=60, strangers=5,
             missing_rate=0.02, seed=7):
    rng = np.random.default_rng(seed)
    m = blocks * block_size
    # Founder haplotypes of each block: alleles of its markers, every marker polymorphic among them.
    haplotypes = rng.integers(0, 2, size=(blocks, founders, block_size))
    for b in range(blocks):
        for j in range(block_size):
            if haplotypes[b, :, j].min() == haplotypes[b, :, j].max():
                haplotypes[b, rng.integers(founders), j] ^= 1
    weights = rng.dirichlet(np.full(founders, 4.0), size=blocks)
    genotypes = np.zeros((n, m), dtype=np.int8)
    for b in range(blocks):
        for copy in range(2):
            chosen = np.array([rng.choice(founders, p=weights[b]) for _ in range(n)])
            genotypes[:, b * block_size:(b + 1) * block_size] += haplotypes[b][chosen].astype(np.int8)
    effects = rng.normal(size=m)
    centred = genotypes - genotypes.mean(axis=0)
    value = centred @ effects
    scale = np.sqrt(h2) / value.std()
    effects *= scale
    breeding = value * scale
    phenotype = 10.0 + breeding + rng.normal(scale=np.sqrt(1.0 - h2), size=n)
    missing = rng.random((n, m)) < missing_rate
    ids = ["ind%03d" % (i + 1) for i in range(n)]
    markers = ["snp%04d" % (j + 1) for j in range(m)]
    chromosome = [1 + j * CHROMOSOMES // m for j in range(m)]
    position = [1000 + 100 * j for j in range(m)]
    without = set(rng.choice(n, size=unphenotyped, replace=False).tolist())
    return {"ids": ids, "markers": markers, "chromosome": chromosome, "position": position,
            "genotypes": genotypes, "missing": missing, "effects": effects, "breeding": breeding,
            "phenotype": phenotype, "unphenotyped": sorted(without), "strangers": strangers,
            "h2": h2, "segments": blocks * (founders - 1), "seed": seed}


def _call(dosage, missing):
    if missing:
        return "./."
    return ("0/0", "0/1", "1/1")[int(dosage)]


def write_vcf(sim, path, bad=True):
    """The genotypes as a VCF (gzip-compressed when `path` ends in .gz), with
    the bad markers when `bad`; their ids are returned by kind."""
    rng = np.random.default_rng(sim["seed"] + 1)
    n = len(sim["ids"])
    rows = []
    for j, marker in enumerate(sim["markers"]):
        rows.append((sim["chromosome"][j], sim["position"][j], marker, "A", "G",
                     [_call(sim["genotypes"][i, j], sim["missing"][i, j]) for i in range(n)]))
    planted = {"missing": [], "rare": [], "indel": [], "multiallelic": []}
    if bad:
        last = CHROMOSOMES
        place = sim["position"][-1] + 50
        for k in range(5):
            calls = ["0/0", "0/1", "1/1"]
            row = [calls[v] for v in rng.integers(0, 3, size=n)]
            for i in rng.choice(n, size=int(0.4 * n), replace=False):
                row[i] = "./."
            planted["missing"].append("miss%d" % k)
            rows.append((last, place, "miss%d" % k, "C", "T", row))
            place += 100
        for k in range(5):
            row = ["0/0"] * n
            for i in rng.choice(n, size=3, replace=False):
                row[i] = "0/1"
            planted["rare"].append("rare%d" % k)
            rows.append((last, place, "rare%d" % k, "C", "T", row))
            place += 100
        row = [("0/0", "0/1", "1/1")[v] for v in rng.integers(0, 3, size=n)]
        planted["indel"].append("indel0")
        rows.append((last, place, "indel0", "CA", "C", row))
        place += 100
        row = [("0/0", "0/1", "1/2", "2/2")[v] for v in rng.integers(0, 4, size=n)]
        planted["multiallelic"].append("multi0")
        rows.append((last, place, "multi0", "A", "C,T", row))
    rows.sort(key=lambda r: (r[0], r[1]))
    lines = ["##fileformat=VCFv4.2"]
    lines += ["##contig=<ID=%d>" % c for c in range(1, CHROMOSOMES + 1)]
    lines.append('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">')
    lines.append("\t".join(["#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO", "FORMAT"] + sim["ids"]))
    for chrom, pos, marker, ref, alt, calls in rows:
        lines.append("\t".join([str(chrom), str(pos), marker, ref, alt, ".", "PASS", ".", "GT"] + calls))
    text = "\n".join(lines) + "\n"
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "wt", encoding="utf-8") as handle:
        handle.write(text)
    return planted


def write_phenotypes(sim, path, delimiter=","):
    """The phenotype table: the planted trait "yield" and a second one,
    without the unphenotyped individuals, with a few strangers."""
    rng = np.random.default_rng(sim["seed"] + 2)
    lines = [delimiter.join(["id", "yield", "height"])]
    for i, name in enumerate(sim["ids"]):
        if i in sim["unphenotyped"]:
            continue
        lines.append(delimiter.join([name, "%.6f" % sim["phenotype"][i], "%.3f" % rng.normal(100, 5)]))
    for k in range(sim["strangers"]):
        lines.append(delimiter.join(["stranger%d" % k, "%.6f" % rng.normal(10, 1), "%.3f" % rng.normal(100, 5)]))
    with open(path, "w", encoding="utf-8") as handle:
        handle.write("\n".join(lines) + "\n")


def truth(sim):
    return {"ids": sim["ids"], "breeding": sim["breeding"].tolist(), "h2": sim["h2"],
            "segments": sim["segments"], "unphenotyped": [sim["ids"][i] for i in sim["unphenotyped"]]}


if __name__ == "__main__":
    import sys
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    sim = simulate()
    planted = write_vcf(sim, os.path.join(folder, "genotypes.vcf.gz"))
    write_phenotypes(sim, os.path.join(folder, "phenotypes.csv"))
    with open(os.path.join(folder, "truth.json"), "w", encoding="utf-8") as handle:
        json.dump(dict(truth(sim), planted=planted), handle)
