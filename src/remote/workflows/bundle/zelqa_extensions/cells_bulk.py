"""Pseudobulk samples: the raw counts (layers["counts"]) summed over the
cells of each sample and group, as decoupler's get_pseudobulk sums them;
combinations with fewer than `min_cells` cells are left out.

Writes pseudobulk_counts.tsv (gene_id, then one column per "<sample>|<group>")
and pseudobulk_samples.tsv (that column's name as `sample`, then `donor`
(the sample), `group`, `n_cells`, and every obs column that has one value
per sample, such as condition and batch), which group differential
expression reads."""

import os

import cells  # noqa: F401  (before numpy: the thread limits)

import numpy as np

import cells_groupwise as groupwise

# The spatial step has no setting for it.
DEFAULT_MIN_CELLS = 10
SEPARATOR = "|"


def sample_columns(adata, sample_key, samples):
    """obs columns (besides the sample's own) with a single value in every
    sample: sample-level facts to carry to each pseudobulk sample."""
    kept = []
    for column in adata.obs.columns:
        if column == sample_key:
            continue
        values = adata.obs[column]
        if values.isna().any():
            continue
        values = np.asarray(values.astype(str))
        pairs = set(zip(samples.tolist(), values.tolist()))
        if len(pairs) == len(set(samples.tolist())):
            kept.append((str(column), dict(pairs)))
    return kept


def run(ctx):
    adata = groupwise.load(ctx)
    sample_key = ctx.config.get("sample_key") or ""
    group_key = ctx.config.get("groupby") or ""
    min_cells = int(ctx.config.get("min_cells") or DEFAULT_MIN_CELLS)
    samples = groupwise.obs_column(ctx, adata, sample_key, "sample_key")
    groups = groupwise.obs_column(ctx, adata, group_key, "groupby")
    for what, values in (("样本", samples), ("分组", groups)):
        bad = sorted({value for value in values.tolist() if SEPARATOR in value})
        if bad:
            ctx.fail("%s名不能含“%s”（拟混合样本以它连接样本与分组）：%s" % (what, SEPARATOR, "、".join(bad[:5])))
    counts = groupwise.raw_counts(ctx, adata)
    sample_levels, sample_code = groupwise.codes(samples)
    group_levels, group_code = groupwise.codes(groups)
    combined = sample_code * len(group_levels) + group_code
    sizes = np.bincount(combined, minlength=len(sample_levels) * len(group_levels))
    kept = np.flatnonzero(sizes >= min_cells)
    if kept.size == 0:
        ctx.fail("没有细胞数不少于 %d 的样本与分组组合（最多的组合有 %d 个细胞）" % (min_cells, int(sizes.max())))
    indicator = groupwise.one_hot(combined, len(sample_levels) * len(group_levels))[:, kept]
    summed = (counts.T @ indicator).toarray()
    names = ["%s%s%s" % (sample_levels[index // len(group_levels)], SEPARATOR,
                         group_levels[index % len(group_levels)]) for index in kept]
    genes = [str(name) for name in adata.var_names]
    with open(os.path.join(ctx.out, "pseudobulk_counts.tsv"), "w", encoding="utf-8") as handle:
        handle.write("gene_id\t%s\n" % "\t".join(names))
        for gene, values in zip(genes, summed):
            handle.write("%s\t%s\n" % (gene, "\t".join("%d" % round(value) for value in values)))
    facts = sample_columns(adata, sample_key, samples)
    rows = []
    for name, index in zip(names, kept):
        sample = sample_levels[index // len(group_levels)]
        rows.append([name, sample, group_levels[index % len(group_levels)], int(sizes[index])]
                    + [values[sample] for _, values in facts])
    groupwise.write_tsv(os.path.join(ctx.out, "pseudobulk_samples.tsv"),
                        ["sample", "donor", "group", "n_cells"] + [column for column, _ in facts], rows)
    left_out = int(np.count_nonzero((sizes > 0) & (sizes < min_cells)))
    lines = ["运行：%s（%s）" % (ctx.prefix, ctx.job_id), "",
             "方法：按样本（%s 列）与分组（%s 列）把原始计数逐基因相加（decoupler get_pseudobulk 的求和方式，"
             "本系统实现）；细胞数少于 %d 的组合不汇总（%d 个）。" % (sample_key, group_key, min_cells, left_out),
             "拟混合样本 %d 个，基因 %d 个；样本层面的列：%s。"
             % (len(names), len(genes), "、".join(column for column, _ in facts) or "无"),
             "", "| 拟混合样本 | 细胞数 |", "|---|---|"]
    lines += ["| %s | %d |" % (row[0], row[3]) for row in rows[:60]]
    lines += ["", "结果：pseudobulk_counts.tsv、pseudobulk_samples.tsv。"]
    ctx.write_report("拟混合样本", lines)
