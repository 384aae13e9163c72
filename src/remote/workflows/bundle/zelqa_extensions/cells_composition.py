"""Cell composition: how many cells of each group (cell type or cluster)
each sample holds, and their fraction of the sample; summed per condition
too. Across conditions, per group:
- with at least two samples in each of two or more conditions, a
  quasi-binomial GLM of the group's count out of each sample's cells on
  the condition (F test of the condition, the dispersion estimated from the
  samples, not below 1), which allows for the variation between samples;
- otherwise a chi-square test of the group against the other cells by
  condition, which treats cells as independent and so overstates the
  evidence; the table and report say so.

Writes composition.tsv (sample, condition, group, n_cells, fraction),
composition_by_condition.tsv, composition_test.tsv and composition.pdf
(stacked fractions per sample)."""

import os

import cells

import numpy as np

import cells_groupwise as groupwise

LEAST_REPLICATES = 2


def _deviance(successes, totals, fitted):
    """Binomial deviance of counts against fitted proportions (0·log 0 = 0)."""
    failures = totals - successes
    with np.errstate(divide="ignore", invalid="ignore"):
        first = np.where(successes > 0, successes * np.log(successes / (totals * fitted)), 0.0)
        second = np.where(failures > 0, failures * np.log(failures / (totals * (1 - fitted))), 0.0)
    return 2 * float(np.sum(first + second))


def quasi_binomial(successes, totals, conditions):
    """(F, p) of the condition in a quasi-binomial GLM of the group's count
    out of each sample's cells, or None when the group is in no cell or in
    every cell. With the condition as the only factor the fit is closed:
    each condition's pooled proportion (the null: the overall one). The
    dispersion is Pearson's X² over its degrees of freedom, not below 1 (the
    samples vary at least as binomial counts do)."""
    from scipy import stats
    conditions = np.asarray(conditions)
    levels = sorted(set(conditions.tolist()))
    overall = successes.sum() / totals.sum()
    if overall <= 0 or overall >= 1:
        return None
    fitted = np.empty(len(successes))
    for level in levels:
        members = conditions == level
        fitted[members] = successes[members].sum() / totals[members].sum()
    residual_df = len(successes) - len(levels)
    if residual_df <= 0:
        return None
    with np.errstate(divide="ignore", invalid="ignore"):
        pearson = np.where((fitted > 0) & (fitted < 1),
                           (successes - totals * fitted) ** 2 / (totals * fitted * (1 - fitted)), 0.0)
    dispersion = max(1.0, float(pearson.sum()) / residual_df)
    extra = len(levels) - 1
    change = max(_deviance(successes, totals, np.full(len(successes), overall))
                 - _deviance(successes, totals, fitted), 0.0)
    f_value = change / extra / dispersion
    return f_value, float(stats.f.sf(f_value, extra, residual_df))


def chi_square(inside, outside):
    """(chi-square, p) of a 2 × conditions table, None when degenerate."""
    from scipy import stats
    table = np.array([inside, outside], dtype=float)
    if np.any(table.sum(axis=0) == 0) or np.any(table.sum(axis=1) == 0):
        return None
    statistic, pvalue, _, _ = stats.chi2_contingency(table, correction=False)
    return float(statistic), float(pvalue)


def run(ctx):
    adata = groupwise.load(ctx)
    group_key = ctx.config.get("groupby") or ""
    condition_key = ctx.config.get("condition_key") or ""
    groups = groupwise.obs_column(ctx, adata, group_key, "groupby")
    conditions = groupwise.obs_column(ctx, adata, condition_key, "condition_key")
    samples = groupwise.obs_column(ctx, adata, "sample", "sample") if "sample" in adata.obs.columns \
        else np.array(["all"] * adata.n_obs)
    group_levels, group_code = groupwise.codes(groups)
    sample_levels, sample_code = groupwise.codes(samples)
    condition_of = {}
    for sample, condition in zip(samples, conditions):
        if condition_of.setdefault(sample, condition) != condition:
            ctx.fail("样本 %s 的细胞在 %s 列有不止一个取值；每个样本应只属于一个条件" % (sample, condition_key))
    counts = np.zeros((len(sample_levels), len(group_levels)), dtype=np.int64)
    np.add.at(counts, (sample_code, group_code), 1)
    totals = counts.sum(axis=1)

    rows = []
    for s, sample in enumerate(sample_levels):
        for g, group in enumerate(group_levels):
            rows.append([sample, condition_of[sample], group, int(counts[s, g]),
                         groupwise.number(counts[s, g] / totals[s])])
    groupwise.write_tsv(os.path.join(ctx.out, "composition.tsv"),
                        ["sample", "condition", "group", "n_cells", "fraction"], rows)
    condition_levels = sorted(set(condition_of.values()), key=groupwise._level_key)
    by_condition = np.array([[counts[[s for s, sample in enumerate(sample_levels)
                                      if condition_of[sample] == condition], g].sum()
                              for g in range(len(group_levels))] for condition in condition_levels])
    condition_rows = []
    for c, condition in enumerate(condition_levels):
        for g, group in enumerate(group_levels):
            condition_rows.append([condition, group, int(by_condition[c, g]),
                                   groupwise.number(by_condition[c, g] / max(1, by_condition[c].sum()))])
    groupwise.write_tsv(os.path.join(ctx.out, "composition_by_condition.tsv"),
                        ["condition", "group", "n_cells", "fraction"], condition_rows)

    replicates = {condition: sum(1 for value in condition_of.values() if value == condition)
                  for condition in condition_levels}
    lines = ["运行：%s（%s）" % (ctx.prefix, ctx.job_id), "",
             "分组列：%s；条件列：%s；样本 %d 个，%s。" % (group_key, condition_key, len(sample_levels),
                                                "、".join("%s %d 个样本" % (condition, replicates[condition])
                                                          for condition in condition_levels))]
    if len(condition_levels) >= 2:
        replicated = all(count >= LEAST_REPLICATES for count in replicates.values())
        sample_conditions = [condition_of[sample] for sample in sample_levels]
        tests = []
        for g, group in enumerate(group_levels):
            if replicated:
                result = quasi_binomial(counts[:, g].astype(float), totals.astype(float), sample_conditions)
                method = "quasi-binomial GLM (F)"
            else:
                result = chi_square(by_condition[:, g], by_condition.sum(axis=1) - by_condition[:, g])
                method = "chi-square (cells as independent)"
            tests.append((group, method, result))
        adjusted = groupwise.bh([result[1] if result else np.nan for _, _, result in tests])
        groupwise.write_tsv(os.path.join(ctx.out, "composition_test.tsv"),
                            ["group", "method", "statistic", "pvalue", "padj"],
                            [[group, method, groupwise.number(result[0] if result else np.nan),
                              groupwise.number(result[1] if result else np.nan), groupwise.number(padj)]
                             for (group, method, result), padj in zip(tests, adjusted)])
        if replicated:
            lines.append("条件间比较：每个分组在各样本中的细胞数按条件做 quasi-binomial GLM（F 检验，离散度由样本间差异估计、"
                         "不小于 1），BH 校正。")
        else:
            lines.append("条件间比较：有条件的样本少于 %d 个，只能把各条件的细胞合并做卡方检验；"
                         "细胞并非独立的重复，P 值偏小，仅供参考。" % LEAST_REPLICATES)
        lines += ["", "| 分组 | 统计量 | P 值 | 校正 P 值 |", "|---|---|---|---|"]
        lines += ["| %s | %s | %s | %s |" % (group, groupwise.number(result[0] if result else np.nan),
                                             groupwise.number(result[1] if result else np.nan),
                                             groupwise.number(padj))
                  for (group, _, result), padj in zip(tests, adjusted)]
    else:
        lines.append("只有一个条件（%s），不做条件间比较。" % condition_levels[0])

    fractions = counts / np.maximum(totals, 1)[:, None]
    with cells.figure(ctx, "composition", width=max(4.0, 0.6 * len(sample_levels) + 2.5)) as fig:
        axes = fig.add_subplot(1, 1, 1)
        bottom = np.zeros(len(sample_levels))
        import matplotlib.cm
        colours = matplotlib.cm.get_cmap("tab20")
        for g, group in enumerate(group_levels):
            axes.bar(range(len(sample_levels)), fractions[:, g], bottom=bottom, color=colours(g % 20), label=group)
            bottom += fractions[:, g]
        axes.set_xticks(range(len(sample_levels)))
        axes.set_xticklabels(["%s\n%s" % (sample, condition_of[sample]) for sample in sample_levels],
                             rotation=45, ha="right", fontsize=8)
        axes.set_ylabel("fraction of cells")
        axes.legend(fontsize=7, bbox_to_anchor=(1.02, 1), loc="upper left")
    lines += ["", "结果：composition.tsv（每个样本各分组的细胞数与比例）、composition_by_condition.tsv、"
              + ("composition_test.tsv、" if len(condition_levels) >= 2 else "") + "composition.pdf。"]
    ctx.write_report("细胞组成比较", lines)
