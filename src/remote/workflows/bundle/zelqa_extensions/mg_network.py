"""Co-occurrence network of taxa: Spearman correlation of centred
log-ratios (CLR), so that the closure of compositions (every sample sums to
one) does not make taxa look correlated; the p-value of each pair is
Spearman's usual t approximation, adjusted over all pairs by
Benjamini-Hochberg. An edge is kept when |r| ≥ min_correlation and
padj ≤ max_pvalue.

SparCC would estimate the same basis correlations, but its p-values come
from hundreds of bootstrap re-runs; CLR + Spearman answers in a fraction of
a second with an analytic p. Zeros get a pseudocount of half the table's
smallest non-zero value before the log. Taxa present in fewer than
MIN_PRESENT samples are left out (their ranks are mostly ties).

Writes network_edges.tsv (source, target, correlation, pvalue, padj, sign),
network_nodes.tsv (taxon, degree, mean relative abundance) and network.pdf
(taxa on a circle, edges coloured by sign)."""

import math
import os

import metagenome  # before numpy: the thread limits

import numpy as np

import mg_differential

MIN_PRESENT = 3
MIN_SAMPLES = 4
# Taxa drawn in the figure: the most connected ones.
FIGURE_TAXA = 60


def clr(matrix):
    """CLR of a taxa x samples matrix (counts or relative abundances), per sample."""
    positive = matrix[matrix > 0]
    pseudo = positive.min() / 2 if positive.size else 1.0
    logs = np.log(np.where(matrix > 0, matrix, pseudo))
    return logs - logs.mean(axis=0, keepdims=True)


def spearman(values):
    """(r, p) matrices of the Spearman correlations between the rows of
    `values`; p from the t approximation with n - 2 degrees of freedom."""
    from scipy import stats
    ranks = stats.rankdata(values, axis=1)
    r = np.corrcoef(ranks)
    n = values.shape[1]
    with np.errstate(divide="ignore", invalid="ignore"):
        t = r * np.sqrt((n - 2) / np.maximum(1e-300, 1 - r * r))
    p = 2 * stats.t.sf(np.abs(t), n - 2)
    p[np.isnan(r)] = 1.0
    return np.nan_to_num(r), p


def bh(pvalues):
    return mg_differential.bh_rows(np.asarray(pvalues, dtype=float)[None, :])[0] if len(pvalues) else np.array([])


def edges(taxa, matrix, min_correlation, max_pvalue):
    """(the taxa tested, the rows of the edges kept)."""
    present = (matrix > 0).sum(axis=1) >= MIN_PRESENT
    varied = matrix.std(axis=1) > 0
    keep = present & varied
    names = [taxon for taxon, kept in zip(taxa, keep) if kept]
    values = clr(matrix)[keep]
    r, p = spearman(values)
    first, second = np.triu_indices(len(names), k=1)
    correlation, pvalue = r[first, second], p[first, second]
    padj = bh(pvalue)
    chosen = np.flatnonzero((np.abs(correlation) >= min_correlation) & (padj <= max_pvalue))
    kept = [[names[first[k]], names[second[k]], float(correlation[k]), float(pvalue[k]), float(padj[k]),
             "positive" if correlation[k] > 0 else "negative"] for k in chosen]
    kept.sort(key=lambda row: (row[4], -abs(row[2]), row[0], row[1]))
    return names, kept


def draw(ctx, names, kept, relative):
    """Taxa with edges on a circle, in order of degree; edge colour by sign."""
    degree = {}
    for row in kept:
        for taxon in row[:2]:
            degree[taxon] = degree.get(taxon, 0) + 1
    shown = sorted(degree, key=lambda taxon: (-degree[taxon], taxon))[:FIGURE_TAXA]
    place = {taxon: (math.cos(2 * math.pi * k / max(1, len(shown))), math.sin(2 * math.pi * k / max(1, len(shown))))
             for k, taxon in enumerate(shown)}
    with metagenome.figure(ctx, "network", 7.5, 7.5) as fig:
        axes = fig.add_subplot(1, 1, 1)
        for source, target, correlation, _, _, sign in kept:
            if source in place and target in place:
                (x1, y1), (x2, y2) = place[source], place[target]
                axes.plot([x1, x2], [y1, y2], color="#c0392b" if sign == "positive" else "#2471a3",
                          linewidth=0.5 + 2 * abs(correlation), alpha=0.7, zorder=1)
        if shown:
            sizes = [30 + 400 * math.sqrt(relative.get(taxon, 0.0)) for taxon in shown]
            axes.scatter([place[t][0] for t in shown], [place[t][1] for t in shown], s=sizes, color="#7f8c8d",
                         zorder=2)
            for taxon in shown:
                x, y = place[taxon]
                axes.text(1.08 * x, 1.08 * y, taxon, fontsize=6, ha="left" if x >= 0 else "right", va="center",
                          rotation=math.degrees(math.atan2(y, x)) if x >= 0 else math.degrees(math.atan2(y, x)) + 180,
                          rotation_mode="anchor")
        else:
            axes.text(0, 0, "no edge passes the thresholds", ha="center", va="center")
        axes.set_xlim(-1.6, 1.6)
        axes.set_ylim(-1.6, 1.6)
        axes.set_aspect("equal")
        axes.axis("off")
        axes.set_title("Co-occurrence (CLR + Spearman): red positive, blue negative", fontsize=9)


def run(ctx):
    min_correlation = float(ctx.config.get("min_correlation"))
    max_pvalue = float(ctx.config.get("max_pvalue"))
    metagenome.start(ctx)
    table = metagenome.load_abundance(ctx)
    table = table.select(k for k, taxon in enumerate(table.taxa) if not metagenome.is_unclassified(taxon))
    taxa, samples, matrix = table.taxa, table.samples, table.values
    if len(samples) < MIN_SAMPLES:
        ctx.fail("共现网络至少需要 %d 个样本，丰度表只有 %d 个" % (MIN_SAMPLES, len(samples)))
    names, kept = edges(taxa, matrix, min_correlation, max_pvalue)
    if len(names) < 2:
        ctx.fail("在至少 %d 个样本中出现且有变化的物种少于 2 个，无法构建网络" % MIN_PRESENT)
    totals = matrix.sum(axis=0)
    relative = {taxon: float(np.mean(row / np.where(totals > 0, totals, 1))) for taxon, row in zip(taxa, matrix)}
    metagenome.write_table(os.path.join(ctx.out, "network_edges.tsv"),
                           ["source", "target", "correlation", "pvalue", "padj", "sign"], kept)
    degree = {taxon: 0 for taxon in names}
    for row in kept:
        degree[row[0]] += 1
        degree[row[1]] += 1
    order = sorted(names, key=lambda taxon: (-degree[taxon], taxon))
    metagenome.write_table(os.path.join(ctx.out, "network_nodes.tsv"), ["taxon", "degree", "mean_relative_abundance"],
                           [[taxon, degree[taxon], relative[taxon]] for taxon in order])
    draw(ctx, names, kept, relative)
    positive = sum(1 for row in kept if row[5] == "positive")
    ctx.write_report("共现网络", [
        "运行：%s（%s）" % (ctx.prefix, ctx.job_id), "",
        "方法：各样本做中心对数比（CLR，零值以全表最小非零值的一半代替）后计算物种两两之间的 Spearman 相关，"
        "P 值用 t 近似（自由度 n−2），全部物种对做 Benjamini-Hochberg 校正（本系统实现，NumPy/SciPy）。",
        "样本 %d 个；在至少 %d 个样本中出现的物种 %d 个（共 %d 个），物种对 %d 个。"
        % (len(samples), MIN_PRESENT, len(names), len(taxa), len(names) * (len(names) - 1) // 2),
        "保留 |r| ≥ %g 且校正 P ≤ %g 的边：%d 条（正相关 %d，负相关 %d）。"
        % (min_correlation, max_pvalue, len(kept), positive, len(kept) - positive),
        "", "结果：network_edges.tsv、network_nodes.tsv、network.pdf。"])
