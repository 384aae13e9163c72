"""Differential abundance of taxa between two groups by ALDEx2's method
(Fernandes et al. 2013/2014), computed here with NumPy and SciPy:

- each sample's counts give `mc_samples` Monte Carlo instances of its
  composition, drawn from Dirichlet(counts + 0.5);
- each instance is centred-log-ratio transformed (log2, over all taxa);
- per instance, Welch's t test and the Wilcoxon rank-sum test compare the
  groups taxon by taxon; the expected p-value is the mean over instances
  of the p-values, the expected BH value the mean of each instance's
  Benjamini-Hochberg adjusted p-values;
- the effect size is ALDEx2's: the median, over random pairings of the
  instances' values, of the between-group difference (treatment minus
  control) divided by the larger of the two within-group differences
  (absolute differences between random pairs inside a group); diff_btw
  and diff_win are the medians of those two.

A fixed seed makes a run repeatable. The method wants read counts: a table
of relative abundances is refused. The entry "metagenome_differential"
runs the preparation stage first and then `finish` on its result."""

import os

import metagenome  # before numpy: the thread limits

import numpy as np

PRIOR = 0.5
SEED = 20130613
# ALDEx2 draws at most this many values per group for the effect size.
EFFECT_DRAWS = 10000
# A taxon is called differential when its expected BH-adjusted Welch p is below this.
PADJ_CUTOFF = 0.05
# R's wilcox.test is exact below this many samples in both groups (and no ties).
EXACT_BELOW = 50
# A run's Monte Carlo array (taxa x samples x instances, 8 bytes each) may
# hold at most this many values; the tests make a few arrays of its size.
MOST_VALUES = 30_000_000


def clr_instances(counts, mc_samples, rng):
    """(instances, taxa, samples) log2 centred log-ratios of Dirichlet draws
    of each sample's composition (counts: taxa x samples)."""
    shape = (mc_samples,) + counts.shape
    # In place: the array is the run's largest.
    values = rng.standard_gamma(counts + PRIOR, size=shape)
    values /= values.sum(axis=1, keepdims=True)
    np.log2(values, out=values)
    values -= values.mean(axis=1, keepdims=True)
    return values


def bh_rows(pvalues):
    """Benjamini-Hochberg adjusted p-values along the last axis, row by row."""
    count = pvalues.shape[-1]
    order = np.argsort(pvalues, axis=-1, kind="mergesort")
    ranked = np.take_along_axis(pvalues, order, axis=-1) * count / np.arange(1, count + 1)
    ranked = np.minimum(1.0, np.minimum.accumulate(ranked[..., ::-1], axis=-1)[..., ::-1])
    adjusted = np.empty_like(ranked)
    np.put_along_axis(adjusted, order, ranked, axis=-1)
    return adjusted


def _tests(control, treatment):
    """(Welch p, Wilcoxon p), each (instances, taxa)."""
    from scipy import stats
    welch = stats.ttest_ind(treatment, control, axis=-1, equal_var=False).pvalue
    exact = max(control.shape[-1], treatment.shape[-1]) < EXACT_BELOW
    wilcoxon = stats.mannwhitneyu(treatment, control, axis=-1, alternative="two-sided",
                                  method="exact" if exact else "asymptotic").pvalue
    # A taxon constant in every sample of an instance has no test: p = 1.
    return np.nan_to_num(welch, nan=1.0), np.nan_to_num(wilcoxon, nan=1.0)


def _effect(control, treatment, rng):
    """(effect, diff_btw, diff_win) per taxon from (instances, taxa, n)
    arrays, by ALDEx2's random pairings."""
    def pooled(values):
        # taxa x (samples * instances), each taxon's values of the group
        return np.moveaxis(values, 1, 0).reshape(values.shape[1], -1)
    first, second = pooled(control), pooled(treatment)
    size = min(first.shape[1], second.shape[1], EFFECT_DRAWS)

    def within(values):
        draw = min(values.shape[1], EFFECT_DRAWS)
        one = rng.permuted(values, axis=1)[:, :draw]
        two = rng.permuted(values, axis=1)[:, :draw]
        return np.abs(one - two)[:, :size]
    win = np.maximum(within(first), within(second))
    btw = rng.permuted(second, axis=1)[:, :size] - rng.permuted(first, axis=1)[:, :size]
    with np.errstate(divide="ignore", invalid="ignore"):
        ratio = btw / win
    ratio = np.where(win > 0, ratio, 0.0)
    return np.median(ratio, axis=1), np.median(btw, axis=1), np.median(win, axis=1)


def aldex(counts, treated, mc_samples, seed=SEED):
    """ALDEx2's two-group comparison of a taxa x samples count matrix;
    `treated` marks the treatment samples. A dict of per-taxon arrays."""
    counts = np.asarray(counts, dtype=float)
    treated = np.asarray(treated, dtype=bool)
    rng = np.random.default_rng(seed)
    clr = clr_instances(counts, mc_samples, rng)
    control, treatment = clr[:, :, ~treated], clr[:, :, treated]
    welch, wilcoxon = _tests(control, treatment)
    effect, diff_btw, diff_win = _effect(control, treatment, rng)
    return {
        "effect": effect, "diff_btw": diff_btw, "diff_win": diff_win,
        "we_p": welch.mean(axis=0), "we_padj": bh_rows(welch).mean(axis=0),
        "wi_p": wilcoxon.mean(axis=0), "wi_padj": bh_rows(wilcoxon).mean(axis=0),
        "control_clr": control.mean(axis=(0, 2)), "treatment_clr": treatment.mean(axis=(0, 2)),
    }


def compare(ctx, taxa, samples, counts, groups, control, treatment, mc_samples):
    """The comparison's table rows and report lines; the refusals of groups
    that cannot be compared."""
    present = sorted(set(groups))
    for role, value in (("对照组", control), ("处理组", treatment)):
        if value not in present:
            ctx.fail("%s %s 不在样本信息表的分组中（现有：%s）" % (role, value or "（空）", "、".join(present)))
    if control == treatment:
        ctx.fail("对照组与处理组相同：%s" % control)
    members = {value: [s for s, g in zip(samples, groups) if g == value] for value in (control, treatment)}
    for value, chosen in members.items():
        if len(chosen) < 2:
            ctx.fail("分组 %s 只有 %d 个样本，差异分析每组至少需要 2 个" % (value, len(chosen)))
    if np.any(counts < 0) or np.any(np.abs(counts - np.round(counts)) > 1e-6):
        ctx.fail("差异分析需要读数计数表（如 Kraken 2 的计数）；相对丰度表无法做 ALDEx2 的 Dirichlet 抽样")
    chosen = members[control] + members[treatment]
    columns = [samples.index(sample) for sample in chosen]
    matrix = counts[:, columns]
    kept = matrix.sum(axis=1) > 0
    if kept.sum() < 2:
        ctx.fail("两组样本中有计数的物种少于 2 个，无法比较")
    if matrix.shape[1] * int(kept.sum()) * mc_samples > MOST_VALUES:
        ctx.fail("物种 × 样本 × 抽样次数过大（上限 %d 个值），请减少 mc_samples 或先按出现比例过滤" % MOST_VALUES)
    treated = np.array([sample in members[treatment] for sample in chosen])
    result = aldex(matrix[kept], treated, mc_samples)
    names = [taxon for taxon, keep in zip(taxa, kept) if keep]
    rows = []
    for i, taxon in enumerate(names):
        called = result["we_padj"][i] < PADJ_CUTOFF
        call = ("up" if result["diff_btw"][i] > 0 else "down") if called else "ns"
        rows.append([taxon, result["effect"][i], result["diff_btw"][i], result["diff_win"][i], result["we_p"][i],
                     result["we_padj"][i], result["wi_p"][i], result["wi_padj"][i], result["control_clr"][i],
                     result["treatment_clr"][i], call])
    rows.sort(key=lambda row: (row[5], row[0]))
    up = sum(1 for row in rows if row[-1] == "up")
    down = sum(1 for row in rows if row[-1] == "down")
    lines = ["方法：ALDEx2 方法（本系统实现，NumPy/SciPy）：每个样本的计数加 0.5 先验做 Dirichlet 抽样 %d 次，"
             "每次做 log2 中心对数比（CLR），逐次做 Welch t 检验与 Wilcoxon 秩和检验，取各次 p 值与 BH 校正 p 值的均值；"
             "效应量为组间差与组内最大差之比的中位数（ALDEx2 的定义），随机种子固定。" % mc_samples,
             "比较：%s（%d 个样本）对 %s（%d 个样本），diff_btw 与 effect 为 %s 减 %s；物种 %d 个（两组中均无计数的 %d 个不比较）。"
             % (treatment, len(members[treatment]), control, len(members[control]), treatment, control,
                len(names), int((~kept).sum())),
             "判定：Welch 检验的期望 BH 校正 p（we_padj）< %g：上调 %d 个，下调 %d 个。" % (PADJ_CUTOFF, up, down)]
    header = ["taxon", "effect", "diff_btw", "diff_win", "we_p", "we_padj", "wi_p", "wi_padj", "control_clr",
              "treatment_clr", "call"]
    return header, rows, lines


def prepared(stages):
    """(abundance table, metadata) the preparation stage of an entry wrote."""
    folder = os.path.join(stages, "metagenome_prepare")
    table = metagenome.read_abundance(os.path.join(folder, "abundance.tsv"))
    return table, metagenome.read_metadata(os.path.join(folder, "metadata.tsv"), table.samples)


def finish(ctx, stages):
    """The entry's own result from the preparation stage's tables:
    differential.tsv, and the lines of its report."""
    metagenome.start(ctx)
    table, metadata = prepared(stages)
    header, rows, lines = compare(ctx, table.taxa, table.samples, table.values, metadata.groups,
                                  ctx.config.get("control") or "", ctx.config.get("treatment") or "",
                                  int(ctx.config.get("mc_samples") or 128))
    metagenome.write_table(os.path.join(ctx.out, "differential.tsv"), header, rows)
    return lines + ["", "全部结果：differential.tsv（taxon, effect, diff_btw, diff_win, we_p, we_padj, wi_p, wi_padj, "
                        "各组平均 CLR, call）。"]
