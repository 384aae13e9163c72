"""Makes a single-cell or spatial count experiment with a known answer, the
same bytes for the same seed and sizes.

Single-cell: cells of five planted types (the fifth a continuum along a
pseudotime), each type with its own marker genes; negative-binomial counts
around each cell's library size; mitochondrial genes ("MT-"); low-quality
cells (few counts, many of them mitochondrial); planted doublets (the counts
of two cells of different types summed); four samples in two batches (the
second batch's genes scaled by gene-wise factors) and two conditions (in
"beta" cells of the treated samples a planted gene set is raised, and
"gamma" cells are twice as common there).

Spatial: a hexagonal grid of spots per sample with planted domains (three
bands and a disc), each domain with its marker genes, genes that rise along
x across every domain (the spatially patterned genes), coordinates in the
Visium style and a few low-quality spots (few counts, many of them
mitochondrial).

Written into FOLDER:
    matrix/<sample>/matrix.mtx.gz, features.tsv.gz, barcodes.tsv.gz
        (genes in rows, cells in columns; spatial adds
        matrix/<sample>/spatial/tissue_positions.csv)
    samples.csv        sample,condition,batch
    truth.json         what was planted (genes, parameters)
    truth_cells.tsv    one line per cell: obs_name (as the prepare stage
                       names it), sample, barcode, type, ... (see CELL_COLUMNS)
    markers.csv        cell_type,gene: the planted markers
    gene_sets.gmt      the planted gene set and background sets
    lr_pairs.csv       ligand,receptor: one planted pair and background pairs

    python3 simulate.py FOLDER [--kind singlecell|spatial] [--seed N]
                        [--cells N] [--genes N] [--samples N] [--grid N]

As a module: simulate(folder, ...) returns the truth (truth.json's object
with "cells", the rows of truth_cells.tsv); read_truth(folder) reads it back.
"""

import argparse
import csv
import gzip
import json
import os
import sys

import numpy as np

KINDS = ("singlecell", "spatial")
TYPES = ("alpha", "beta", "gamma", "delta", "epsilon")
# The type along which the pseudotime runs.
TRAJECTORY_TYPE = "epsilon"
# Share of each type in control samples; treated samples have twice the
# share of COMPOSITION_TYPE, the others scaled down to make room.
TYPE_SHARES = (0.30, 0.25, 0.15, 0.15, 0.15)
COMPOSITION_TYPE = "gamma"
MARKERS = 12
MARKER_FOLD = 6.0
# Along the pseudotime (0 to 1) early genes fall from this fold to its
# inverse and late genes rise the other way: as high as elsewhere on average,
# so that they do not pass for the type's markers.
TRAJECTORY_GENES = 10
TRAJECTORY_FOLD = 4.0
# The planted differential gene set: raised in DE_TYPE of treated samples.
DE_TYPE = "beta"
DE_GENES = 25
DE_FOLD = 4.0
GENE_SET = "PLANTED_RESPONSE"
BACKGROUND_SETS = 20
BACKGROUND_PAIRS = 10
# The second batch's genes are scaled by exp(N(0, BATCH_SD)).
BATCH_SD = 0.6
MT_GENES = ("MT-ND1", "MT-ND2", "MT-CO1", "MT-ATP8", "MT-ATP6", "MT-CO2", "MT-CO3", "MT-ND3", "MT-ND4L",
            "MT-ND4", "MT-ND5", "MT-ND6", "MT-CYB")
MT_SHARE = (0.02, 0.06)          # healthy cells: uniform in this range
LOW_QUALITY_MT_SHARE = (0.30, 0.60)
LOW_QUALITY_LIBRARY = 0.25       # times the cell's library size
LIBRARY_MEAN = 2500.0
LIBRARY_SD = 0.35                # of the log library size
DISPERSION = 5.0                 # negative binomial size (theta)
# Samples: (name, condition, batch); the first `samples` are used.
SAMPLES = (("s1", "control", "b1"), ("s2", "treated", "b1"), ("s3", "control", "b2"), ("s4", "treated", "b2"))
# Spatial: domains and the type that fills each.
DOMAINS = ("band_top", "band_middle", "band_bottom", "disc")
DOMAIN_TYPES = {"band_top": "alpha", "band_middle": "beta", "band_bottom": "gamma", "disc": "delta"}
PATTERNED_GENES = 3
PATTERN_RANGE = (0.2, 6.0)       # multiplier from the left edge to the right
SPOT_PITCH = 100.0               # full-resolution pixels between spot centres
SPATIAL_LIBRARY_MEAN = 3000.0
SPATIAL_LOW_QUALITY_LIBRARY = 0.005
CELL_COLUMNS = ("obs_name", "sample", "barcode", "condition", "batch", "type", "doublet", "doublet_types",
                "low_quality", "pseudotime", "domain", "x", "y", "array_row", "array_col")
CHUNK = 4000


def _barcodes(rng, count):
    seen, result = set(), []
    letters = np.array(list("ACGT"))
    while len(result) < count:
        for row in rng.integers(0, 4, size=(count, 16)):
            code = "".join(letters[row]) + "-1"
            if code not in seen:
                seen.add(code)
                result.append(code)
                if len(result) == count:
                    break
    return result


def _gene_plan(rng, genes, kind):
    """Gene names, ids and the planted gene groups, as indices into them."""
    if genes < 200:
        raise ValueError("at least 200 genes")
    names = ["GENE%05d" % (index + 1) for index in range(genes - len(MT_GENES))] + list(MT_GENES)
    ids = ["SIMG%08d" % (index + 1) for index in range(genes)]
    plain = rng.permutation(genes - len(MT_GENES))
    cursor = 0

    def take(count):
        nonlocal cursor
        chosen = sorted(int(index) for index in plain[cursor:cursor + count])
        cursor += count
        return chosen

    plan = {"markers": {name: take(MARKERS) for name in TYPES}}
    if kind == "singlecell":
        plan["early"] = take(TRAJECTORY_GENES)
        plan["late"] = take(TRAJECTORY_GENES)
        plan["de"] = take(DE_GENES)
    else:
        plan["patterned"] = take(PATTERNED_GENES)
    plan["rest"] = sorted(int(index) for index in plain[cursor:])
    plan["mt"] = list(range(genes - len(MT_GENES), genes))
    return names, ids, plan


def _nb(rng, mu):
    """Negative-binomial counts with mean mu and size DISPERSION."""
    mu = np.maximum(mu, 1e-12)
    return rng.negative_binomial(DISPERSION, DISPERSION / (DISPERSION + mu)).astype(np.int32)


def _profiles(rng, genes, plan, markers_of):
    """Each type's (or domain's) relative expression over the genes, before
    cell-wise multipliers; mitochondrial genes handled apart."""
    base = rng.lognormal(0.0, 1.2, size=genes)
    base[plan["mt"]] = 0.0
    profiles = {}
    for name, markers in markers_of.items():
        profile = base.copy()
        profile[markers] *= MARKER_FOLD
        profiles[name] = profile
    mt_profile = np.zeros(genes)
    mt_profile[plan["mt"]] = rng.lognormal(0.0, 0.5, size=len(plan["mt"]))
    return profiles, mt_profile / mt_profile.sum()


def _counts(rng, weights, libraries, mt_shares, mt_profile):
    """Counts of cells whose non-mitochondrial relative expression is the
    rows of `weights`, with their library sizes and mitochondrial shares."""
    weights = weights / weights.sum(axis=1, keepdims=True)
    mu = libraries[:, None] * ((1.0 - mt_shares)[:, None] * weights + mt_shares[:, None] * mt_profile[None, :])
    return _nb(rng, mu)


def _type_shares(condition):
    shares = np.array(TYPE_SHARES, dtype=float)
    if condition == "treated":
        shares[TYPES.index(COMPOSITION_TYPE)] *= 2.0
    return shares / shares.sum()


def _singlecell_cells(rng, sample, condition, batch, count, plan, profiles, batch_factors, doublet_rate,
                      low_quality_rate):
    """(counts as CSR columns-later, truth rows) of one sample's cells."""
    import scipy.sparse as sparse
    barcodes = _barcodes(rng, count)
    types = rng.choice(len(TYPES), size=count, p=_type_shares(condition))
    doublets = rng.random(count) < doublet_rate
    low = (rng.random(count) < low_quality_rate) & ~doublets
    pseudotime = rng.random(count)
    # A doublet's second cell: of another type than its first.
    partners = (types + rng.integers(1, len(TYPES), size=count)) % len(TYPES)
    libraries = rng.lognormal(np.log(LIBRARY_MEAN), LIBRARY_SD, size=count)
    libraries[low] *= LOW_QUALITY_LIBRARY
    mt_shares = rng.uniform(*MT_SHARE, size=count)
    mt_shares[low] = rng.uniform(*LOW_QUALITY_MT_SHARE, size=int(low.sum()))
    partner_libraries = rng.lognormal(np.log(LIBRARY_MEAN), LIBRARY_SD, size=count)
    partner_time = rng.random(count)
    genes = len(batch_factors)

    def weights(type_index, times):
        rows = np.vstack([profiles[TYPES[index]] for index in type_index])
        is_trajectory = type_index == TYPES.index(TRAJECTORY_TYPE)
        if is_trajectory.any():
            early = TRAJECTORY_FOLD ** (1.0 - 2.0 * times[is_trajectory])
            late = TRAJECTORY_FOLD ** (2.0 * times[is_trajectory] - 1.0)
            block = rows[is_trajectory]
            block[:, plan["early"]] *= early[:, None]
            block[:, plan["late"]] *= late[:, None]
            rows[is_trajectory] = block
        if condition == "treated":
            raised = type_index == TYPES.index(DE_TYPE)
            block = rows[raised]
            block[:, plan["de"]] *= DE_FOLD
            rows[raised] = block
        return rows * batch_factors[None, :]

    pieces = []
    for start in range(0, count, CHUNK):
        part = slice(start, min(count, start + CHUNK))
        own = _counts(rng, weights(types[part], pseudotime[part]), libraries[part], mt_shares[part],
                      profiles["_mt"])
        doubled = np.flatnonzero(doublets[part]) + start
        if len(doubled):
            second = _counts(rng, weights(partners[doubled], partner_time[doubled]), partner_libraries[doubled],
                             rng.uniform(*MT_SHARE, size=len(doubled)), profiles["_mt"])
            own[doubled - start] += second
        pieces.append(sparse.csr_matrix(own))
    matrix = sparse.vstack(pieces).tocsr() if pieces else sparse.csr_matrix((0, genes), dtype=np.int32)
    rows = []
    for index in range(count):
        kind = TYPES[types[index]]
        rows.append({
            "barcode": barcodes[index], "sample": sample, "condition": condition, "batch": batch,
            "type": "doublet" if doublets[index] else kind,
            "doublet": bool(doublets[index]),
            "doublet_types": "%s+%s" % (kind, TYPES[partners[index]]) if doublets[index] else "",
            "low_quality": bool(low[index]),
            "pseudotime": float(pseudotime[index]) if kind == TRAJECTORY_TYPE and not doublets[index] else None,
        })
    return matrix, rows


def _domain_of(x, y, width, height):
    """The planted domain at a place: a disc right of centre, else three
    horizontal bands."""
    if (x - 0.68 * width) ** 2 + (y - 0.5 * height) ** 2 <= (0.18 * min(width, height)) ** 2:
        return "disc"
    return DOMAINS[min(2, int(3 * y / height))] if height else DOMAINS[0]


def _spatial_spots(rng, sample, condition, batch, grid, plan, profiles, low_quality_rate):
    import scipy.sparse as sparse
    count = grid * grid
    barcodes = _barcodes(rng, count)
    rows_, cols = np.divmod(np.arange(count), grid)
    # Visium's hexagonal layout: odd rows shifted by half a pitch.
    x = cols * SPOT_PITCH + (rows_ % 2) * SPOT_PITCH / 2.0
    y = rows_ * SPOT_PITCH * np.sqrt(3.0) / 2.0
    width, height = float(x.max() + SPOT_PITCH / 2.0), float(y.max() + SPOT_PITCH / 2.0)
    domains = [_domain_of(float(x[i]), float(y[i]), width, height) for i in range(count)]
    low = rng.random(count) < low_quality_rate
    libraries = rng.lognormal(np.log(SPATIAL_LIBRARY_MEAN), LIBRARY_SD, size=count)
    libraries[low] *= SPATIAL_LOW_QUALITY_LIBRARY
    mt_shares = rng.uniform(*MT_SHARE, size=count)
    mt_shares[low] = rng.uniform(*LOW_QUALITY_MT_SHARE, size=int(low.sum()))
    weights = np.vstack([profiles[DOMAIN_TYPES[name]] for name in domains])
    low_end, high_end = PATTERN_RANGE
    gradient = low_end + (high_end - low_end) * (x / width)
    weights[:, plan["patterned"]] *= gradient[:, None]
    matrix = sparse.csr_matrix(_counts(rng, weights, libraries, mt_shares, profiles["_mt"]))
    rows = []
    for index in range(count):
        rows.append({
            "barcode": barcodes[index], "sample": sample, "condition": condition, "batch": batch,
            "type": DOMAIN_TYPES[domains[index]], "doublet": False, "doublet_types": "",
            "low_quality": bool(low[index]), "pseudotime": None, "domain": domains[index],
            "x": float(x[index]), "y": float(y[index]), "array_row": int(rows_[index]),
            "array_col": int(cols[index]),
        })
    return matrix, rows


def _open_text(path):
    # A fixed mtime keeps the gzip bytes the same from run to run.
    raw = open(path, "wb")
    return raw, gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0, compresslevel=4)


def write_10x(folder, matrix, gene_ids, gene_names, barcodes):
    """A 10x folder from a cells x genes integer CSR matrix (genes in rows of
    the file, cells in its columns)."""
    os.makedirs(folder, exist_ok=True)
    coo = matrix.tocoo()
    order = np.lexsort((coo.col, coo.row))
    raw, handle = _open_text(os.path.join(folder, "matrix.mtx.gz"))
    with raw, handle:
        handle.write(b"%%MatrixMarket matrix coordinate integer general\n%metadata_json: {}\n")
        handle.write(("%d %d %d\n" % (matrix.shape[1], matrix.shape[0], coo.nnz)).encode())
        lines = np.column_stack((coo.col[order] + 1, coo.row[order] + 1, coo.data[order]))
        for start in range(0, len(lines), 1_000_000):
            block = lines[start:start + 1_000_000]
            handle.write(("\n".join("%d %d %d" % tuple(row) for row in block.tolist()) + "\n").encode())
    raw, handle = _open_text(os.path.join(folder, "features.tsv.gz"))
    with raw, handle:
        handle.write("".join("%s\t%s\tGene Expression\n" % pair for pair in zip(gene_ids, gene_names)).encode())
    raw, handle = _open_text(os.path.join(folder, "barcodes.tsv.gz"))
    with raw, handle:
        handle.write("".join(code + "\n" for code in barcodes).encode())


def write_positions(folder, rows):
    """Visium's spatial/tissue_positions.csv (with its header)."""
    os.makedirs(os.path.join(folder, "spatial"), exist_ok=True)
    with open(os.path.join(folder, "spatial", "tissue_positions.csv"), "w", newline="") as handle:
        writer = csv.writer(handle, lineterminator="\n")
        writer.writerow(["barcode", "in_tissue", "array_row", "array_col", "pxl_row_in_fullres",
                         "pxl_col_in_fullres"])
        for row in rows:
            writer.writerow([row["barcode"], 1, row["array_row"], row["array_col"], "%.1f" % row["y"],
                             "%.1f" % row["x"]])


def simulate(folder, kind="singlecell", seed=90, cells=1200, genes=1000, samples=None, grid=30,
             doublet_rate=0.06, low_quality_rate=0.05):
    """Write the experiment into `folder` and return its truth. `cells` is
    the total over the samples (single-cell); `grid` the spots per side of
    each sample's square of spots (spatial)."""
    if kind not in KINDS:
        raise ValueError("kind is one of %s" % ", ".join(KINDS))
    samples = samples or (4 if kind == "singlecell" else 1)
    if not 1 <= samples <= len(SAMPLES):
        raise ValueError("1 to %d samples" % len(SAMPLES))
    rng = np.random.default_rng(seed)
    names, ids, plan = _gene_plan(rng, genes, kind)
    markers_of = {name: plan["markers"][name] for name in TYPES}
    profiles, mt_profile = _profiles(rng, genes, plan, markers_of)
    profiles["_mt"] = mt_profile
    batch_factors = {"b1": np.ones(genes), "b2": np.exp(rng.normal(0.0, BATCH_SD, size=genes))}
    chosen = SAMPLES[:samples]
    os.makedirs(folder, exist_ok=True)
    every = []
    for number, (sample, condition, batch) in enumerate(chosen):
        target = os.path.join(folder, "matrix", sample)
        if kind == "singlecell":
            count = cells // samples + (1 if number < cells % samples else 0)
            matrix, rows = _singlecell_cells(rng, sample, condition, batch, count, plan, profiles,
                                             batch_factors[batch], doublet_rate, low_quality_rate)
        else:
            matrix, rows = _spatial_spots(rng, sample, condition, batch, grid, plan, profiles, low_quality_rate)
            write_positions(target, rows)
        write_10x(target, matrix, ids, names, [row["barcode"] for row in rows])
        for row in rows:
            row["obs_name"] = row["barcode"] if samples == 1 else "%s_%s" % (sample, row["barcode"])
        every.extend(rows)
    with open(os.path.join(folder, "samples.csv"), "w", newline="") as handle:
        writer = csv.writer(handle, lineterminator="\n")
        writer.writerow(["sample", "condition", "batch"])
        writer.writerows(chosen)
    with open(os.path.join(folder, "truth_cells.tsv"), "w", newline="") as handle:
        writer = csv.writer(handle, delimiter="\t", lineterminator="\n")
        writer.writerow(CELL_COLUMNS)
        for row in every:
            writer.writerow(["" if row.get(column) is None else
                             ("1" if row[column] is True else "0" if row[column] is False else row[column])
                             for column in CELL_COLUMNS])
    gene = lambda indices: [names[index] for index in indices]  # noqa: E731
    markers = {name: gene(plan["markers"][name]) for name in TYPES}
    used_types = TYPES if kind == "singlecell" else tuple(DOMAIN_TYPES[name] for name in DOMAINS)
    with open(os.path.join(folder, "markers.csv"), "w", newline="") as handle:
        writer = csv.writer(handle, lineterminator="\n")
        writer.writerow(["cell_type", "gene"])
        for name in used_types:
            writer.writerows((name, marker) for marker in markers[name])
    set_rng = np.random.default_rng(seed + 1)
    rest = gene(plan["rest"])
    planted_set = gene(plan["de"]) if kind == "singlecell" else gene(plan["patterned"])
    with open(os.path.join(folder, "gene_sets.gmt"), "w") as handle:
        handle.write("\t".join([GENE_SET, "planted"] + planted_set) + "\n")
        for number in range(BACKGROUND_SETS):
            members = sorted(set_rng.choice(rest, size=DE_GENES, replace=False).tolist())
            handle.write("\t".join(["BACKGROUND_%02d" % (number + 1), "background"] + members) + "\n")
    # The planted pair: a marker of alpha (ligand) on a marker of beta (receptor).
    planted_pair = (markers["alpha"][0], markers["beta"][0])
    with open(os.path.join(folder, "lr_pairs.csv"), "w", newline="") as handle:
        writer = csv.writer(handle, lineterminator="\n")
        writer.writerow(["ligand", "receptor"])
        writer.writerow(planted_pair)
        for _ in range(BACKGROUND_PAIRS):
            writer.writerow(set_rng.choice(rest, size=2, replace=False).tolist())
    truth = {
        "kind": kind, "seed": seed, "genes": genes, "cell_count": len(every),
        "samples": [{"sample": s, "condition": c, "batch": b} for s, c, b in chosen],
        "types": list(used_types), "markers": {name: markers[name] for name in used_types},
        "mt_genes": list(MT_GENES), "gene_set": {"name": GENE_SET, "genes": planted_set},
        "lr_pair": {"ligand": planted_pair[0], "receptor": planted_pair[1], "source": "alpha", "target": "beta"},
        "marker_fold": MARKER_FOLD, "dispersion": DISPERSION,
    }
    if kind == "singlecell":
        truth.update({
            "trajectory": {"type": TRAJECTORY_TYPE, "early": gene(plan["early"]), "late": gene(plan["late"])},
            "differential": {"type": DE_TYPE, "genes": gene(plan["de"]), "fold": DE_FOLD,
                             "up_in": "treated", "against": "control"},
            "composition": {"type": COMPOSITION_TYPE, "share": {c: float(_type_shares(c)[TYPES.index(
                COMPOSITION_TYPE)]) for c in ("control", "treated")}},
            "batch_sd": BATCH_SD,
        })
    else:
        truth.update({"domains": {name: DOMAIN_TYPES[name] for name in DOMAINS},
                      "patterned_genes": gene(plan["patterned"]), "grid": grid})
    with open(os.path.join(folder, "truth.json"), "w") as handle:
        json.dump(truth, handle, indent=1, sort_keys=True)
        handle.write("\n")
    truth["cells"] = read_cells(folder)
    return truth


def read_cells(folder):
    """truth_cells.tsv's rows, numbers and flags as such."""
    with open(os.path.join(folder, "truth_cells.tsv"), newline="") as handle:
        rows = list(csv.DictReader(handle, delimiter="\t"))
    for row in rows:
        for column in ("doublet", "low_quality"):
            row[column] = row[column] == "1"
        for column in ("pseudotime", "x", "y"):
            row[column] = float(row[column]) if row[column] else None
        for column in ("array_row", "array_col"):
            row[column] = int(row[column]) if row[column] else None
    return rows


def read_truth(folder):
    with open(os.path.join(folder, "truth.json")) as handle:
        truth = json.load(handle)
    truth["cells"] = read_cells(folder)
    return truth


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder")
    parser.add_argument("--kind", choices=KINDS, default="singlecell")
    parser.add_argument("--seed", type=int, default=90)
    parser.add_argument("--cells", type=int, default=1200)
    parser.add_argument("--genes", type=int, default=1000)
    parser.add_argument("--samples", type=int, default=0)
    parser.add_argument("--grid", type=int, default=30)
    args = parser.parse_args()
    truth = simulate(args.folder, kind=args.kind, seed=args.seed, cells=args.cells, genes=args.genes,
                     samples=args.samples or None, grid=args.grid)
    print("%d cells, %d genes" % (truth["cell_count"], truth["genes"]))


if __name__ == "__main__":
    sys.exit(main())
