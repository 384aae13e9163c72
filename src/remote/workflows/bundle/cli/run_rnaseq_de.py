"""Differential expression for each comparison of the sample configuration,
with DESeq2 or edgeR: a table per comparison with the genes called up or
down, a summary, volcano plots and the normalised table (DESeq2's
normalised counts, edgeR's CPM).

The design is the group, after the batch and pairing columns the sample
configuration gives; a fold-change threshold above 0 is tested, not applied
after the test."""

import fractions
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import rnaseq  # noqa: E402
from gfa_core.step_io import StepFailure, main, step_folder, write_report  # noqa: E402

STEP = "rnaseq_de"
# DESeq2 fits in worker processes only from this many counts (genes x
# samples) on. Measured on an 8-core build machine under load (DESeq2 1.38,
# BiocParallel 1.32): one process took 5 s, 13 s, 37 s and 111 s for
# 2,000 x 6, 20,000 x 12, 60,000 x 24 and 60,000 x 48 counts; two workers
# 186 s, 101 s, 245 s and 990 s; four 238 s, 242 s and 383 s for the first
# three. Workers paid at no size measured, so the threshold lies just above
# the largest (2.88 million counts): only tables beyond it, such as 60,000
# genes x 50 samples, start them.
PARALLEL_MIN_CELLS = 3_000_000
# What each method's table holds, by its units.
TABLES = {
    "DESeq2": {"mean": ("baseMean", "标准化计数的均值"),
               "normalised": ("normalized_counts.tsv", "DESeq2 大小因子标准化后的计数")},
    "edgeR": {"mean": ("logCPM", "平均表达量（log2 CPM）"),
              "normalised": ("normalized_cpm.tsv", "TMM 标准化后的 CPM（每百万计数）")},
}


def parser():
    result = rnaseq.step_parser(STEP, "DESeq2 / edgeR 差异表达分析")
    rnaseq.sample_config_argument(result)
    rnaseq.count_table_argument(result)
    result.add_argument("--method", choices=["DESeq2", "edgeR"], default="DESeq2")
    result.add_argument("--padj-cutoff", dest="padj_cutoff", type=float, default=0.05)
    result.add_argument("--log2fc-cutoff", dest="log2fc_cutoff", type=float, default=0.0)
    result.add_argument("--min-count", dest="min_count", type=int, default=10)
    return result


def fitting_workers(cpu, genes, samples):
    """DESeq2's worker processes for a table of genes x samples."""
    return cpu if cpu > 1 and genes * samples >= PARALLEL_MIN_CELLS else 1


def _rank(rows):
    """The rank of a small matrix, exactly."""
    matrix = [[fractions.Fraction(value) for value in row] for row in rows]
    rank, width = 0, len(matrix[0]) if matrix else 0
    for column in range(width):
        pivot = next((index for index in range(rank, len(matrix)) if matrix[index][column]), None)
        if pivot is None:
            continue
        matrix[rank], matrix[pivot] = matrix[pivot], matrix[rank]
        for index in range(len(matrix)):
            if index != rank and matrix[index][column]:
                factor = matrix[index][column] / matrix[rank][column]
                matrix[index] = [a - factor * b for a, b in zip(matrix[index], matrix[rank])]
        rank += 1
    return rank


def _model_rows(values):
    """The model matrix of ~ factors, as R builds it: an intercept, then
    one column per level after each factor's first (levels in order of
    appearance). `values`: per factor, the samples' levels."""
    rows = [[1] for _ in values[0]] if values else []
    for levels_given in values:
        levels = list(dict.fromkeys(levels_given))
        for row, level in zip(rows, levels_given):
            row += [1 if level == other else 0 for other in levels[1:]]
    return rows


def design_of(sheet, names):
    """The design columns to adjust for and notes for the report; refuses a
    design that cannot be estimated."""
    factors, notes = [], []
    for field in sheet.design_factors:
        if len({sheet.samples[name][field] for name in names}) < 2:
            notes.append("%s 在参与比较的样本中只有一个取值，不进入设计。" % field)
        else:
            factors.append(field)
    formula = "~ %s" % " + ".join(factors + ["group"])
    columns = [[sheet.samples[name][field] for name in names] for field in factors]
    groups = [sheet.group_of(name) for name in names]
    adjusted = _model_rows(columns) if columns else [[1] for _ in names]
    full = _model_rows(columns + [groups])
    if _rank(adjusted) < len(adjusted[0]):
        raise StepFailure("设计 %s 无法估计：%s 相互重叠（一列的取值决定了另一列），不能同时放入设计，"
                          "请只保留其中一列" % (formula, " 与 ".join(factors)))
    if _rank(full) < len(full[0]):
        named = "、".join(factors)
        raise StepFailure("设计 %s 无法估计：分组可由 %s 推出（例如每个 %s 只含一个分组的样本），"
                          "分组差异与 %s 的差异无法区分；请检查样本配置中的 %s，或去掉它"
                          % (formula, named, factors[-1], named, named))
    if len(names) <= len(full[0]):
        raise StepFailure("设计 %s 有 %d 个参数，参与比较的样本只有 %d 个，没有剩余自由度估计离散度；"
                          "需要更多生物学重复，或更简单的设计" % (formula, len(full[0]), len(names)))
    return factors, formula, notes


def run(argv):
    args = parser().parse_args(argv)
    if not 0 < args.padj_cutoff <= 1 or not 0 <= args.log2fc_cutoff < float("inf") or args.min_count < 0:
        raise StepFailure("padj_cutoff 应在 0 到 1 之间，log2fc_cutoff 与 min_count 不能为负")
    sheet = rnaseq.read_sample_sheet(args.input_dir, args.sample_config)
    if not sheet.comparisons:
        raise StepFailure("样本配置缺少 compare（[对照组, 处理组]），无法确定比较方向")
    for pair in sheet.comparisons:
        for group in pair:
            if len(sheet.members(group)) < 2:
                raise StepFailure("分组 %s 只有 %d 个样本，差异分析每组至少需要 2 个生物学重复"
                                  % (group, len(sheet.members(group))))
    names = [name for name in sheet.names
             if any(sheet.group_of(name) in pair for pair in sheet.comparisons)]
    factors, formula, design_notes = design_of(sheet, names)
    label, counts, samples, notes = rnaseq.counts_for_run(args, sheet, integers=args.method == "DESeq2")
    columns = [samples.index(name) for name in names]
    kept = {gene: values for gene, values in counts.items()
            if sum(values[column] for column in columns) >= args.min_count}
    if len(kept) < 2:
        raise StepFailure("%s 中总计数不低于 %d 的基因不足 2 个，无法做差异检验" % (label, args.min_count))
    rnaseq.check_fit_counts(label, kept, columns, names, args.method)
    workers = fitting_workers(args.cpu, len(kept), len(names)) if args.method == "DESeq2" else 1

    folder = step_folder(args.workspace, STEP)
    log = os.path.join(folder, "step.log")
    used = os.path.join(folder, "counts_used.tsv")
    rnaseq.write_counts(used, counts, samples, names)
    sample_table = os.path.join(folder, "samples.tsv")
    rnaseq.write_sample_table(sample_table, sheet, names, factors)
    comparison_table = os.path.join(folder, "comparisons.tsv")
    rnaseq.write_table(comparison_table, ["control", "treated"], sheet.comparisons)
    rnaseq.run_r("rnaseq_de.R", [used, sample_table, comparison_table, args.method, folder,
                                 workers, args.min_count, repr(args.padj_cutoff), repr(args.log2fc_cutoff)],
                 log, failures={"no_variation": "%s 的样本之间几乎没有差异（标准化后各基因的离散度都相同），"
                                                "无法拟合离散度趋势、做差异检验" % label})

    mean_column, mean_meaning = TABLES[args.method]["mean"]
    normalised, normalised_meaning = TABLES[args.method]["normalised"]
    summary = []
    for number, pair in enumerate(sheet.comparisons, 1):
        name = rnaseq.comparison_name(pair)
        raw = os.path.join(folder, "de_raw_%d.tsv" % number)
        rows = rnaseq.read_table(raw)
        os.remove(raw)
        for row in rows:
            row["regulation"] = rnaseq.regulation(row, args.padj_cutoff, args.log2fc_cutoff)
        header = ["gene_id", mean_column, "log2FoldChange", "stat", "pvalue", "padj", "regulation"]
        table = os.path.join(folder, "de_%s.tsv" % name)
        rnaseq.write_table(table, header, [[row[column] for column in header] for row in rows])
        rnaseq.run_r("rnaseq_volcano.R", [table, os.path.join(folder, "volcano_%s.svg" % name),
                                          "%s vs %s" % (pair[1], pair[0])], log)
        up = sum(1 for row in rows if row["regulation"] == "up")
        down = sum(1 for row in rows if row["regulation"] == "down")
        tested = sum(1 for row in rows if row["padj"] not in ("NA", ""))
        summary.append([name, pair[0], pair[1], len(rows), tested, up, down])
    rnaseq.write_table(os.path.join(folder, "de_summary.tsv"),
                       ["comparison", "control", "treated", "genes", "tested", "up", "down"], summary)

    test = {"DESeq2": "Wald 检验", "edgeR": "准似然 F 检验"}[args.method]
    if args.log2fc_cutoff > 0:
        test = {"DESeq2": "Wald 检验（lfcThreshold）", "edgeR": "TREAT 检验（glmTreat）"}[args.method]
        threshold = ("倍数阈值在检验中使用：原假设为 |log2FC| ≤ %g，校正后 p 值针对这一假设；"
                     "差异基因：校正后 p < %g 且 |log2FC| ≥ %g。" % (args.log2fc_cutoff, args.padj_cutoff,
                                                                args.log2fc_cutoff))
    else:
        threshold = ("未设倍数阈值（log2fc_cutoff 为 0）：原假设为 log2FC = 0，差异基因只按校正后 p < %g 判定；"
                     "要求最小倍数变化时请设 log2fc_cutoff，它将作为检验的阈值。" % args.padj_cutoff)
    lines = ["运行：%s（%s）" % (args.prefix, args.job_id), "",
             "方法：%s，%s；设计公式 %s%s。" % (args.method, test, formula,
                                         "（先校正 %s，再比较分组）" % "、".join(factors) if factors else ""),
             "计数来源：%s；总计数低于 %d 的基因不参与检验。" % (label, args.min_count), threshold]
    if args.method == "DESeq2":
        lines.append("独立过滤按校正 p 值阈值 %g 选择过滤强度（results 的 alpha）；%s。"
                     % (args.padj_cutoff, "单进程拟合" if workers == 1 else "%d 个进程并行拟合" % workers))
    else:
        lines.append("filterByExpr 过滤的低表达基因列在表末，未检验。")
    lines += design_notes + notes
    lines += ["", "| 比较（处理 vs 对照） | 检验基因 | 上调 | 下调 |", "|---|---|---|---|"]
    lines += ["| %s vs %s | %d | %d | %d |" % (row[2], row[1], row[4], row[5], row[6]) for row in summary]
    lines += ["", "每个比较的结果：de_<处理>_vs_<对照>.tsv（%s 为%s）与 volcano_<处理>_vs_<对照>.svg；"
              "标准化表：%s（%s）。" % (mean_column, mean_meaning, normalised, normalised_meaning)]
    write_report(folder, "差异表达", lines)


if __name__ == "__main__":
    main(run)
