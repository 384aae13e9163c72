"""Functional profiles: the pathway abundance table the user gives (HUMAnN's
pathabundance format, or any table with pathways in the first column and
one column per sample), normalised and compared between groups.

- HUMAnN's format: the header's first column is "# Pathway"; sample columns
  may carry HUMAnN's suffix ("S1_Abundance", "S1_Abundance-RPKs"), matched
  to the sheet's samples without it; rows "PWY|g__Genus.s__species" (or
  "|unclassified") are the pathway's share in one taxon, set apart in
  pathways_stratified.tsv.
- Normalisation as HUMAnN's renorm_table does it: each sample's total is
  the sum of its community rows (those without "|", UNMAPPED and
  UNINTEGRATED included), and every row, stratified ones too, is divided by
  it: relab (fractions) or cpm (× 10⁶).
- Comparison of the community pathways (UNMAPPED, UNINTEGRATED and
  UNGROUPED left out) between the sheet's groups: Mann–Whitney U for two
  groups, Kruskal–Wallis for more, Benjamini–Hochberg over pathways.

Writes pathways.tsv (pathway, the mean of each group, test, statistic,
pvalue, padj), pathways_normalized.tsv, pathways_stratified.tsv when the
table has stratified rows, and pathways_heatmap.pdf (the top pathways,
z-scores of log abundance per row)."""

import os
import re

import metagenome  # before numpy: the thread limits

import numpy as np

import mg_differential

SPECIAL = ("UNMAPPED", "UNINTEGRATED", "UNGROUPED")
SCALE = {"relab": 1.0, "cpm": 1e6}
HEATMAP_ROWS = 30
# HUMAnN names a sample's column "<sample>_Abundance" (and "-RPKs", "-CPM", "-RELAB" after renorm).
HUMANN_SUFFIX = re.compile(r"_Abundance(-[A-Za-z]+)?$")


def read_pathways(path):
    """(sample names, [(row name, values)]) of a pathway table; HUMAnN's
    column suffix is taken off the sample names."""
    header, body, numbers = metagenome.read_sheet(path, "功能丰度表")
    base = os.path.basename(path)
    if len(header) < 2:
        metagenome.fail("功能丰度表 %s 应为第一列通路、其后每列一个样本" % base)
    samples = [HUMANN_SUFFIX.sub("", name) for name in header[1:]]
    if len(set(samples)) != len(samples):
        metagenome.fail("功能丰度表 %s 中有重复的样本列" % base)
    rows, seen = [], set()
    for line, fields in zip(numbers, body):
        name = fields[0]
        if name in seen:
            metagenome.fail("功能丰度表 %s 中通路重复：%s" % (base, name))
        seen.add(name)
        try:
            values = [float(field) for field in fields[1:]]
        except ValueError:
            values = [float("nan")]
        if any(not value >= 0 or value == float("inf") for value in values):
            metagenome.fail("功能丰度表 %s 第 %d 行（%s）有负值或非数字" % (base, line, name))
        rows.append((name, values))
    if not rows:
        metagenome.fail("功能丰度表 %s 中没有通路" % base)
    return samples, rows


def normalise(rows, scale):
    """Every row divided by its sample's total over the community rows."""
    community = np.array([values for name, values in rows if "|" not in name])
    totals = community.sum(axis=0) if len(community) else np.zeros(len(rows[0][1]))
    divisor = np.where(totals > 0, totals, 1.0)
    return [(name, np.asarray(values) / divisor * scale) for name, values in rows], totals


def compare(matrix, labels):
    """(test, statistic, p) per row of `matrix` across the groups of `labels`."""
    from scipy import stats
    levels = sorted(set(labels))
    labels = np.asarray(labels)
    out = []
    for values in matrix:
        parts = [values[labels == level] for level in levels]
        if np.all(values == values[0]):
            out.append(("none", float("nan"), float("nan")))
        elif len(levels) == 2:
            result = stats.mannwhitneyu(parts[1], parts[0], alternative="two-sided")
            out.append(("Mann-Whitney U", float(result.statistic), float(result.pvalue)))
        else:
            result = stats.kruskal(*parts)
            out.append(("Kruskal-Wallis", float(result.statistic), float(result.pvalue)))
    return out


def bh(pvalues):
    values = np.asarray(pvalues, dtype=float)
    out = np.full(values.shape, np.nan)
    present = ~np.isnan(values)
    if present.any():
        out[present] = mg_differential.bh_rows(values[present][None, :])[0]
    return out


def heatmap(ctx, names, matrix, samples, labels, unit):
    """Row z-scores of log10 abundance of the top pathways, samples by group."""
    order = sorted(range(len(labels)), key=lambda k: (labels[k], k))
    values = matrix[:, order]
    positive = values[values > 0]
    logs = np.log10(values + (positive.min() / 2 if positive.size else 1.0))
    spread = logs.std(axis=1, keepdims=True)
    z = (logs - logs.mean(axis=1, keepdims=True)) / np.where(spread > 0, spread, 1.0)
    with metagenome.figure(ctx, "pathways_heatmap", 5.0 + 0.35 * len(order), 1.5 + 0.25 * len(names)) as fig:
        axes = fig.add_subplot(1, 1, 1)
        image = axes.imshow(z, aspect="auto", cmap="RdBu_r", vmin=-2.5, vmax=2.5)
        axes.set_yticks(range(len(names)))
        axes.set_yticklabels([name if len(name) <= 60 else name[:57] + "..." for name in names], fontsize=6)
        axes.set_xticks(range(len(order)))
        axes.set_xticklabels(["%s (%s)" % (samples[k], labels[k]) for k in order], rotation=90, fontsize=6)
        fig.colorbar(image, ax=axes, label="z-score of log10 %s" % unit, shrink=0.6)


def run(ctx):
    metagenome.start(ctx)
    scale_name = ctx.config.get("normalization") or "relab"
    samples, rows = read_pathways(ctx.file(ctx.config.get("pathways") or "", "功能丰度表"))
    labels = metagenome.load_metadata(ctx, samples).groups
    levels = sorted(set(labels))
    if len(levels) < 2:
        ctx.fail("样本信息表中这些样本只有一个分组（%s），无法比较" % levels[0])
    for level in levels:
        if labels.count(level) < 2:
            ctx.fail("分组 %s 只有 %d 个样本，比较每组至少需要 2 个" % (level, labels.count(level)))
    normalised, totals = normalise(rows, SCALE[scale_name])
    if not np.all(totals > 0):
        empty = [sample for sample, total in zip(samples, totals) if total <= 0]
        ctx.fail("样本 %s 的通路丰度全为 0" % "、".join(empty))
    community = [(name, values) for name, values in normalised if "|" not in name]
    stratified = [(name, values) for name, values in normalised if "|" in name]
    tested = [(name, values) for name, values in community if name.split(":", 1)[0] not in SPECIAL]
    if not tested:
        ctx.fail("功能丰度表中没有通路（只有 UNMAPPED/UNINTEGRATED 等）")
    matrix = np.array([values for _, values in tested])
    results = compare(matrix, labels)
    adjusted = bh([p for _, _, p in results])
    means = [[float(values[np.asarray(labels) == level].mean()) for level in levels] for _, values in tested]
    table_rows = [[name] + mean + [test, statistic, p, padj]
                  for (name, _), mean, (test, statistic, p), padj in zip(tested, means, results, adjusted)]
    table_rows.sort(key=lambda row: (np.inf if row[-1] != row[-1] else row[-1], -sum(row[1:1 + len(levels)]),
                                     row[0]))
    metagenome.write_table(os.path.join(ctx.out, "pathways.tsv"),
                           ["pathway"] + ["mean_%s" % level for level in levels] + ["test", "statistic", "pvalue",
                                                                                   "padj"], table_rows)
    metagenome.write_table(os.path.join(ctx.out, "pathways_normalized.tsv"), ["pathway"] + samples,
                           [[name] + list(values) for name, values in community])
    if stratified:
        metagenome.write_table(os.path.join(ctx.out, "pathways_stratified.tsv"), ["pathway", "taxon"] + samples,
                               [name.split("|", 1) + list(values) for name, values in stratified])
    top = [row[0] for row in table_rows[:HEATMAP_ROWS]]
    by_name = dict(tested)
    heatmap(ctx, top, np.array([by_name[name] for name in top]), samples, labels, scale_name)
    significant = sum(1 for row in table_rows if row[-1] == row[-1] and row[-1] < 0.05)
    ctx.write_report("功能谱", [
        "运行：%s（%s）" % (ctx.prefix, ctx.job_id), "",
        "读取用户给出的通路丰度表（HUMAnN 格式或普通通路表；本系统不运行 HUMAnN）：通路 %d 条，按物种分层的行 %d 条，样本 %d 个。"
        % (len(community), len(stratified), len(samples)),
        "归一化：%s（按 HUMAnN renorm_table 的做法，每个样本以不分层行之和（含 UNMAPPED、UNINTEGRATED）为总量，分层行同除）。"
        % {"relab": "相对丰度（relab）", "cpm": "每百万拷贝（cpm）"}[scale_name],
        "组间比较：%s，%s；Benjamini-Hochberg 校正；校正 P < 0.05 的通路 %d 条。"
        % ("、".join("%s %d 个样本" % (level, labels.count(level)) for level in levels),
           "Mann-Whitney U 检验" if len(levels) == 2 else "Kruskal-Wallis 检验", significant),
        "", "结果：pathways.tsv、pathways_normalized.tsv%s、pathways_heatmap.pdf（前 %d 条通路）。"
        % ("、pathways_stratified.tsv" if stratified else "", len(top))])
