"""Neighbourhood enrichment between the groups of a column (clusters,
domains, cell types), the usual spatial toolkit's method (our own code on
numpy): the edges of the spatial graph counted by the groups of their two
ends, the group labels permuted n_perms times (fixed seed), and
z = (observed - mean of the permutations) / their standard deviation.
A positive z: the two groups are neighbours more often than by chance."""

import os

import cells  # first: it sets the thread limits numpy starts with
import numpy as np

import spatial_graph

SEED = 0
COLUMNS = ("group_a", "group_b", "observed", "expected", "zscore")


def edge_counts(rows, cols, labels, k):
    """k × k counts of the edges (rows[i] → cols[i]) by the groups of their ends."""
    return np.bincount(labels[rows] * k + labels[cols], minlength=k * k).reshape(k, k)


def enrichment(graph, labels, k, n_perms):
    """(observed counts, mean of the permuted counts, z-scores)."""
    coo = graph.tocoo()
    rows, cols = coo.row.astype(np.int64), coo.col.astype(np.int64)
    observed = edge_counts(rows, cols, labels, k).astype(np.float64)
    rng = np.random.default_rng(SEED)
    total = np.zeros((k, k))
    squares = np.zeros((k, k))
    for _ in range(n_perms):
        counts = edge_counts(rows, cols, rng.permutation(labels), k)
        total += counts
        squares += counts.astype(np.float64) ** 2
    mean = total / n_perms
    std = np.sqrt(np.maximum(squares / n_perms - mean * mean, 0.0))
    with np.errstate(divide="ignore", invalid="ignore"):
        zscore = np.where(std > 0, (observed - mean) / std, np.nan)
    return observed, mean, zscore


def heatmap(ctx, groups, zscore, key):
    """neighborhood_enrichment.pdf (and .png): the z-scores, red above 0."""
    size = max(4.0, 0.45 * len(groups) + 2.5)
    with cells.figure(ctx, "neighborhood_enrichment", size, size * 0.85) as figure:
        axes = figure.add_subplot(1, 1, 1)
        shown = np.nan_to_num(zscore, nan=0.0)
        bound = max(1.0, float(np.max(np.abs(shown))))
        image = axes.imshow(shown, cmap="RdBu_r", vmin=-bound, vmax=bound)
        axes.set_xticks(range(len(groups)))
        axes.set_yticks(range(len(groups)))
        axes.set_xticklabels(groups, rotation=90)
        axes.set_yticklabels(groups)
        axes.set_xlabel(key)
        axes.set_ylabel(key)
        axes.set_title("Neighborhood enrichment (z-score)")
        figure.colorbar(image, ax=axes, shrink=0.8)


def run(ctx):
    key = ctx.config["cluster_key"]
    n_perms = ctx.config["n_perms"]
    cells.start(ctx)
    adata = cells.load(ctx)
    column = cells.require_obs(ctx, adata, key, "cluster_key")
    graph = spatial_graph.connectivities(ctx, adata)
    if column.isna().any():
        ctx.fail("分群列 %s 有 %d 个位点没有取值" % (key, int(column.isna().sum())))
    values = column.astype(str)
    if hasattr(column, "cat"):
        groups = [str(item) for item in column.cat.categories if (values == str(item)).any()]
    else:
        groups = sorted(set(values))
    if len(groups) < 2:
        ctx.fail("分群列 %s 只有 %d 个分组，邻域富集至少需要 2 个" % (key, len(groups)))
    index = {group: i for i, group in enumerate(groups)}
    labels = np.asarray([index[value] for value in values], dtype=np.int64)
    if graph.nnz == 0:
        ctx.fail("空间邻域图中没有任何邻接，无法计算邻域富集")
    observed, expected, zscore = enrichment(graph, labels, len(groups), n_perms)
    cells.write_table(os.path.join(ctx.out, "neighborhood_enrichment.tsv"), COLUMNS,
                      [[a, b, observed[i, j], expected[i, j], zscore[i, j]]
                       for i, a in enumerate(groups) for j, b in enumerate(groups)])
    heatmap(ctx, groups, zscore, key)
    sizes = np.bincount(labels, minlength=len(groups))
    pairs = [(zscore[i, j], groups[i], groups[j]) for i in range(len(groups)) for j in range(i + 1, len(groups))
             if np.isfinite(zscore[i, j])]
    pairs.sort(reverse=True)
    lines = ["运行：%s（%s）" % (ctx.prefix, ctx.job_id), "",
             "分群列：%s（%d 组）；空间邻域图的邻接边 %d 条；标签置换 %d 次（固定随机种子）。"
             % (key, len(groups), graph.nnz, n_perms), "",
             "| 分组 | 位点数 | 组内邻接 z 值 |", "|---|---|---|"]
    lines += ["| %s | %d | %s |" % (group, sizes[i], "NA" if not np.isfinite(zscore[i, i]) else "%.2f" % zscore[i, i])
              for i, group in enumerate(groups)]
    if pairs:
        lines += ["", "- 最富集的组间相邻：%s 与 %s（z = %.2f）" % (pairs[0][1], pairs[0][2], pairs[0][0]),
                  "- 最回避的组间相邻：%s 与 %s（z = %.2f）" % (pairs[-1][1], pairs[-1][2], pairs[-1][0])]
    lines += ["", "结果：neighborhood_enrichment.tsv（每对分组：观察到的邻接边数、置换期望、z 值）；"
              "图：neighborhood_enrichment.pdf。"]
    ctx.write_report("邻域富集", lines)
