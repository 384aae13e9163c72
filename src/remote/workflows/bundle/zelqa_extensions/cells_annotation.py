"""Cell types from the user's marker table (cell_type,gene; CSV or TSV):
each cell (a spot, in the spatial workflow) is scored for each type by the
score_genes method: the mean of its scaled expression (each gene centred
and scaled over the cells, clipped at ±10) of the type's markers minus the
mean of a background of control genes drawn from the same expression bins
(25 bins of mean expression, 50 genes per marker's bin, fixed seed). The
best-scoring type is assigned; a cell whose best score is not above 0 or
exceeds the second best by less than MARGIN stays "unassigned". With
`majority_voting` each cluster (obs leiden or louvain) takes the type most
of its cells were given.

Writes adata.h5ad (obs cell_type, cell_type_score) and cell_types.tsv."""

import os

import cells  # noqa: F401  (before numpy: the thread limits)

import numpy as np

import cells_groupwise as groupwise

N_BINS = 25
CTRL_SIZE = 50
SEED = 0
CLIP = 10.0
# Scaled units: the best type must lead the second by this much.
MARGIN = 0.1
UNASSIGNED = "unassigned"
CLUSTER_KEYS = ("leiden", "louvain")


def read_markers(ctx, path):
    """type -> [genes] in the table's order; a header row
    (cell_type,gene) is recognised and skipped."""
    rows = groupwise.read_delimited(ctx, path, "标志基因表")
    markers = {}
    for number, row in enumerate(rows, 1):
        if len(row) < 2 or not row[0] or not row[1]:
            ctx.fail("标志基因表第 %d 行应为“细胞类型,基因”" % number)
        if number == 1 and row[0].lower() in ("cell_type", "celltype", "type") and row[1].lower() in ("gene", "genes",
                                                                                                       "marker"):
            continue
        genes = markers.setdefault(row[0], [])
        if row[1] not in genes:
            genes.append(row[1])
    if not markers:
        ctx.fail("标志基因表中没有细胞类型与基因")
    return markers


def scaled(matrix):
    """Each gene centred and scaled over the cells (unit variance), clipped."""
    dense = matrix.toarray() if hasattr(matrix, "toarray") else np.asarray(matrix)
    dense = dense.astype(np.float32, copy=False)
    mean = dense.mean(axis=0)
    std = dense.std(axis=0, ddof=1) if dense.shape[0] > 1 else np.ones(dense.shape[1])
    std[std == 0] = 1
    return np.clip((dense - mean) / std, -CLIP, CLIP)


def control_genes(means, markers, rng):
    """Genes of the markers' expression bins, drawn as score_genes draws them."""
    order = np.argsort(means, kind="mergesort")
    ranks = np.empty(len(means), dtype=np.int64)
    # Rank "min" as the usual method: ties share the lowest rank.
    sorted_means = means[order]
    first = np.searchsorted(sorted_means, sorted_means, side="left")
    ranks[order] = first + 1
    per_bin = max(1, int(round(len(means) / (N_BINS - 1))))
    bins = ranks // per_bin
    chosen = set()
    for cut in np.unique(bins[markers]):
        pool = np.flatnonzero(bins == cut)
        if len(pool) > CTRL_SIZE:
            pool = rng.choice(pool, CTRL_SIZE, replace=False)
        chosen.update(int(gene) for gene in pool)
    chosen.difference_update(int(gene) for gene in markers)
    return sorted(chosen)


def scores(expression, markers, genes):
    """(types used, cells × types scores, notes on markers not found)."""
    means = np.asarray(expression.mean(axis=0)).ravel()
    used, columns, notes = [], [], []
    needed = {}
    for cell_type, names in markers.items():
        present = [genes[name] for name in names if name in genes]
        missing = [name for name in names if name not in genes]
        if missing:
            notes.append("%s 的标志基因不在数据中：%s" % (cell_type, "、".join(missing[:10])
                                                      + ("等 %d 个" % len(missing) if len(missing) > 10 else "")))
        if not present:
            continue
        rng = np.random.RandomState(SEED)
        controls = control_genes(means, np.array(present), rng)
        used.append(cell_type)
        needed[cell_type] = (present, controls)
    if not used:
        return used, None, notes
    for cell_type in used:
        # One type's columns at a time: the scaled matrix of every marker and
        # control gene at once would not fit beside a large data set.
        present, controls = needed[cell_type]
        values = scaled(expression[:, present + controls])
        score = values[:, :len(present)].mean(axis=1)
        if controls:
            score = score - values[:, len(present):].mean(axis=1)
        columns.append(score.astype(np.float64))
        del values
    return used, np.column_stack(columns), notes


def assign(table, types):
    """Per cell: the best type, or unassigned when it does not lead clearly."""
    order = np.argsort(-table, axis=1, kind="mergesort")
    best = table[np.arange(len(table)), order[:, 0]]
    second = table[np.arange(len(table)), order[:, 1]] if table.shape[1] > 1 else np.full(len(table), -np.inf)
    labels = np.array([types[index] for index in order[:, 0]], dtype=object)
    labels[(best <= 0) | (best - second < MARGIN)] = UNASSIGNED
    return labels, best


def vote(labels, clusters):
    """Each cluster's cells take the label most of them have (ties: the
    label first in name order)."""
    voted = labels.copy()
    for cluster in np.unique(clusters):
        members = clusters == cluster
        names, counts = np.unique(labels[members].astype(str), return_counts=True)
        voted[members] = names[np.argmax(counts)]
    return voted


def run(ctx):
    adata = groupwise.load(ctx)
    markers = read_markers(ctx, ctx.file(ctx.config.get("marker_file"), "标志基因表"))
    voting = bool(ctx.config.get("majority_voting", False))
    cluster_key = next((key for key in CLUSTER_KEYS if key in adata.obs.columns), None)
    if voting and cluster_key is None:
        ctx.fail("按群多数表决需要分群结果（obs 的 leiden 或 louvain 列）；请先运行细胞分群，或关闭按群多数表决")
    expression = groupwise.log_expression(adata)
    types, table, notes = scores(expression, markers, groupwise.gene_index(adata))
    if not types:
        ctx.fail("标志基因表中没有一个基因在数据中（请确认基因名与数据的基因名一致）")
    per_cell, best = assign(table, types)
    labels = per_cell
    if voting:
        labels = vote(per_cell, np.asarray(adata.obs[cluster_key].astype(str)))
    adata.obs["cell_type"] = labels.astype(str)
    adata.obs["cell_type"] = adata.obs["cell_type"].astype("category")
    adata.obs["cell_type_score"] = best
    for number, cell_type in enumerate(types):
        adata.obs["score_%s" % cell_type] = table[:, number]
    adata.write_h5ad(os.path.join(ctx.out, "adata.h5ad"))

    header = ["cell"] + ([cluster_key] if cluster_key else []) + ["cell_type", "cell_type_per_cell", "best_score"] \
        + ["score_%s" % cell_type for cell_type in types]
    clusters = np.asarray(adata.obs[cluster_key].astype(str)) if cluster_key else None
    rows = []
    for index, cell in enumerate(adata.obs_names):
        row = [cell] + ([clusters[index]] if cluster_key else []) + [labels[index], per_cell[index],
                                                                     groupwise.number(best[index])]
        rows.append(row + [groupwise.number(value) for value in table[index]])
    groupwise.write_tsv(os.path.join(ctx.out, "cell_types.tsv"), header, rows)

    names, counts = np.unique(labels.astype(str), return_counts=True)
    unit = "空间点" if ctx.workflow == "spatial" else "细胞"
    lines = ["运行：%s（%s）" % (ctx.prefix, ctx.job_id), "",
             "方法：按用户的标志基因表为每个%s打分（score_genes 方法，本系统实现）：标志基因的标准化表达均值减去"
             "同表达水平的对照基因均值；取得分最高的类型，最高分不大于 0 或领先第二名不足 %g 时记为 unassigned。"
             % (unit, MARGIN)]
    if voting:
        lines.append("按群多数表决：%s 列的每个群取多数%s的类型。" % (cluster_key, unit))
    lines += notes
    lines += ["", "| 细胞类型 | %s数 |" % unit, "|---|---|"]
    lines += ["| %s | %d |" % (name, count) for name, count in sorted(zip(names, counts), key=lambda item: -item[1])]
    lines += ["", "结果：cell_types.tsv、adata.h5ad（obs 的 cell_type 列）。"]
    ctx.write_report("细胞类型注释", lines)
