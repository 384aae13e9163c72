"""Alpha diversity per sample and its comparison between groups.

Metrics (the `metrics` setting): "shannon" (−Σ p·ln p, natural log),
"simpson" (1 − Σp², the Gini–Simpson form), "observed_otus" (richness: the
taxa above 0), "chao1" (bias-corrected; needs read counts). Between groups,
per metric: Mann–Whitney U (two-sided) for two groups, Kruskal–Wallis for
more, when every group has at least two samples.

Writes alpha_diversity.tsv (sample, group, one column per metric),
alpha_tests.tsv (metric, test, statistic, pvalue) when there are groups to
compare, and alpha_diversity.pdf (a box plot per metric, samples as points;
an SVG beside it)."""

import os

import metagenome
import mg_diversity
import mg_inputs

import numpy as np

# How each metric shows in the tables' header and the figures.
TITLES = {"shannon": "Shannon (ln)", "simpson": "Simpson (1 - sum p^2)", "observed_otus": "richness",
          "chao1": "Chao1"}
LEAST_PER_GROUP = 2


def metrics_of(ctx, table):
    metrics = ctx.config.get("metrics") or []
    if not metrics:
        ctx.fail("设置项 metrics 至少需要一个多样性指数")
    chosen = []
    for metric in metrics:
        if metric not in mg_diversity.ALPHA_METRICS:
            ctx.fail("未知的多样性指数：%s（可选：%s）" % (metric, "、".join(mg_diversity.ALPHA_METRICS)))
        if metric not in chosen:
            chosen.append(metric)
    if "chao1" in chosen and not table.counts:
        ctx.fail("Chao1 需要读段计数（单次、两次出现的物种数），丰度表是相对丰度")
    return chosen


def group_test(values, labels, levels):
    """(test name, statistic, p) or None when a group has too few samples or
    there is one group."""
    from scipy import stats
    samples = [values[labels == level] for level in levels]
    if len(levels) < 2 or any(len(sample) < LEAST_PER_GROUP for sample in samples):
        return None
    if np.all(values == values[0]):
        return ("Kruskal-Wallis" if len(levels) > 2 else "Mann-Whitney U", float("nan"), float("nan"))
    if len(levels) == 2:
        result = stats.mannwhitneyu(samples[0], samples[1], alternative="two-sided")
        return "Mann-Whitney U", float(result.statistic), float(result.pvalue)
    result = stats.kruskal(*samples)
    return "Kruskal-Wallis", float(result.statistic), float(result.pvalue)


def run(ctx):
    table, groups, extra = mg_inputs.load(ctx)
    metrics = metrics_of(ctx, table)
    values = {metric: np.array([mg_diversity.ALPHA[metric](row) for row in table.values]) for metric in metrics}
    levels = mg_inputs.group_levels(groups)
    labels = np.array([groups[sample] for sample in table.samples])
    metagenome.write_table(os.path.join(ctx.out, "alpha_diversity.tsv"), ["sample", "group"] + metrics,
                      [[sample, groups[sample]] + [values[metric][i] for metric in metrics]
                       for i, sample in enumerate(table.samples)])
    tests = {metric: group_test(values[metric], labels, levels) for metric in metrics}
    tested = {metric: result for metric, result in tests.items() if result is not None}
    if tested:
        metagenome.write_table(os.path.join(ctx.out, "alpha_tests.tsv"), ["metric", "test", "statistic", "pvalue"],
                          [[metric] + list(result) for metric, result in tested.items()])

    with metagenome.figure(ctx, "alpha_diversity", width=max(3.2 * len(metrics), 4.0), height=4.0) as fig:
        for m, metric in enumerate(metrics):
            axes = fig.add_subplot(1, len(metrics), m + 1)
            by_group = [values[metric][labels == level] for level in levels]
            axes.boxplot(by_group, showfliers=False)
            for g, points in enumerate(by_group):
                spread = np.linspace(-0.12, 0.12, len(points)) if len(points) > 1 else np.zeros(1)
                axes.scatter(g + 1 + spread, points, s=12, color="#333333", zorder=3)
            axes.set_xticks(range(1, len(levels) + 1))
            axes.set_xticklabels(levels, rotation=45, ha="right", fontsize=8)
            title = TITLES[metric]
            if tests[metric] is not None and np.isfinite(tests[metric][2]):
                title += "\n%s p = %.3g" % (tests[metric][0], tests[metric][2])
            axes.set_title(title, fontsize=9)

    lines = mg_inputs.input_lines(ctx, table, groups, extra)
    described = {"shannon": "Shannon 指数（自然对数：−Σ p·ln p）",
                 "simpson": "Simpson 指数（1 − Σp²，Gini–Simpson 形式，不做有限样本校正）",
                 "observed_otus": "丰富度（observed_otus：丰度大于 0 的物种数）",
                 "chao1": "Chao1（偏差校正形式：S_obs + F1(F1 − 1) / (2(F2 + 1))）"}
    lines.append("指数：%s。" % "；".join(described[metric] for metric in metrics))
    if tested:
        lines.append("组间比较：%s（双侧），每组至少 %d 个样本。" % (
            "Mann–Whitney U 检验" if len(levels) == 2 else "Kruskal–Wallis 检验", LEAST_PER_GROUP))
        lines += ["", "| 指数 | 检验 | 统计量 | P 值 |", "|---|---|---|---|"]
        lines += ["| %s | %s | %s | %s |" % (metric, result[0], metagenome.number(result[1]), metagenome.number(result[2]))
                  for metric, result in tested.items()]
    elif len(levels) < 2:
        lines.append("只有一个分组（%s），不做组间比较。" % levels[0])
    else:
        lines.append("有分组的样本少于 %d 个，不做组间比较。" % LEAST_PER_GROUP)
    lines += ["", "| 分组 | %s |" % " | ".join("%s 中位数" % metric for metric in metrics),
              "|---|%s" % ("---|" * len(metrics))]
    lines += ["| %s | %s |" % (level, " | ".join(metagenome.number(float(np.median(values[metric][labels == level])))
                                                for metric in metrics)) for level in levels]
    lines += ["", "结果：alpha_diversity.tsv（每个样本的指数）%s、alpha_diversity.pdf（箱线图）。"
              % ("、alpha_tests.tsv（组间检验）" if tested else "")]
    ctx.write_report("α 多样性", lines)
