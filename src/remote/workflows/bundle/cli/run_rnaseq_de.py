"""Differential expression for each comparison of the sample configuration,
with DESeq2 or edgeR: a table per comparison with the genes called up or
down, a summary, volcano plots and the normalised counts."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import rnaseq  # noqa: E402
from gfa_core.step_io import StepFailure, main, step_folder, write_report  # noqa: E402

STEP = "rnaseq_de"


def parser():
    result = rnaseq.step_parser(STEP, "DESeq2 / edgeR 差异表达分析")
    rnaseq.sample_config_argument(result)
    rnaseq.count_table_argument(result)
    result.add_argument("--method", choices=["DESeq2", "edgeR"], default="DESeq2")
    result.add_argument("--padj-cutoff", dest="padj_cutoff", type=float, default=0.05)
    result.add_argument("--log2fc-cutoff", dest="log2fc_cutoff", type=float, default=1.0)
    result.add_argument("--min-count", dest="min_count", type=int, default=10)
    return result


def _regulation(row, padj_cutoff, log2fc_cutoff):
    try:
        padj, change = float(row["padj"]), float(row["log2FoldChange"])
    except ValueError:
        return ""
    if padj != padj or padj >= padj_cutoff or abs(change) < log2fc_cutoff:
        return ""
    return "up" if change > 0 else "down"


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
    label, counts, samples = rnaseq.counts_for_run(args, sheet, integers=args.method == "DESeq2")
    names = [name for name in sheet.names
             if any(sheet.group_of(name) in pair for pair in sheet.comparisons)]
    columns = [samples.index(name) for name in names]
    kept = sum(1 for values in counts.values() if sum(values[column] for column in columns) >= args.min_count)
    if kept < 2:
        raise StepFailure("%s 中总计数不低于 %d 的基因不足 2 个，无法做差异检验" % (label, args.min_count))

    folder = step_folder(args.workspace, STEP)
    log = os.path.join(folder, "step.log")
    used = os.path.join(folder, "counts_used.tsv")
    rnaseq.write_counts(used, counts, samples, names)
    sample_table = os.path.join(folder, "samples.tsv")
    rnaseq.write_sample_table(sample_table, sheet, names)
    comparison_table = os.path.join(folder, "comparisons.tsv")
    rnaseq.write_table(comparison_table, ["control", "treated"], sheet.comparisons)
    rnaseq.run_r("rnaseq_de.R", [used, sample_table, comparison_table, args.method, folder,
                                 args.cpu, args.min_count], log)

    summary = []
    for number, pair in enumerate(sheet.comparisons, 1):
        name = rnaseq.comparison_name(pair)
        raw = os.path.join(folder, "de_raw_%d.tsv" % number)
        rows = rnaseq.read_table(raw)
        os.remove(raw)
        for row in rows:
            row["regulation"] = _regulation(row, args.padj_cutoff, args.log2fc_cutoff)
        columns = ["gene_id", "baseMean", "log2FoldChange", "stat", "pvalue", "padj", "regulation"]
        table = os.path.join(folder, "de_%s.tsv" % name)
        rnaseq.write_table(table, columns, [[row[column] for column in columns] for row in rows])
        rnaseq.run_r("rnaseq_volcano.R", [table, os.path.join(folder, "volcano_%s.svg" % name),
                                          "%s vs %s" % (pair[1], pair[0])], log)
        up = sum(1 for row in rows if row["regulation"] == "up")
        down = sum(1 for row in rows if row["regulation"] == "down")
        tested = sum(1 for row in rows if row["padj"] not in ("NA", ""))
        summary.append([name, pair[0], pair[1], len(rows), tested, up, down])
    rnaseq.write_table(os.path.join(folder, "de_summary.tsv"),
                       ["comparison", "control", "treated", "genes", "tested", "up", "down"], summary)

    lines = ["运行：%s（%s）" % (args.prefix, args.job_id), "",
             "方法：%s；计数来源：%s；总计数低于 %d 的基因不参与检验。"
             % (args.method, label, args.min_count),
             "差异基因：校正后 p < %g 且 |log2FC| ≥ %g。" % (args.padj_cutoff, args.log2fc_cutoff),
             "", "| 比较（处理 vs 对照） | 检验基因 | 上调 | 下调 |", "|---|---|---|---|"]
    lines += ["| %s vs %s | %d | %d | %d |" % (row[2], row[1], row[4], row[5], row[6]) for row in summary]
    lines += ["", "每个比较的结果：de_<处理>_vs_<对照>.tsv 与 volcano_<处理>_vs_<对照>.svg；"
              "标准化计数：normalized_counts.tsv。"]
    write_report(folder, "差异表达", lines)


if __name__ == "__main__":
    main(run)
