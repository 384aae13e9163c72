"""Sample-level quality control: how samples correlate and where they lie on
the principal components of the most variable genes."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import rnaseq  # noqa: E402
from gfa_core.step_io import StepFailure, main, step_folder, write_report  # noqa: E402

STEP = "rnaseq_sample_qc"


def parser():
    result = rnaseq.step_parser(STEP, "样本相关性与主成分分析")
    rnaseq.sample_config_argument(result)
    rnaseq.count_table_argument(result)
    result.add_argument("--top-genes", dest="top_genes", type=int, default=500)
    result.add_argument("--correlation", choices=["pearson", "spearman"], default="pearson")
    return result


def run(argv):
    args = parser().parse_args(argv)
    if args.top_genes < 2:
        raise StepFailure("top_genes 应不小于 2")
    sheet = rnaseq.read_sample_sheet(args.input_dir, args.sample_config)
    if len(sheet.names) < 2:
        raise StepFailure("样本质控至少需要 2 个样本")
    label, counts, samples, notes = rnaseq.counts_for_run(args, sheet)
    if rnaseq.varying_genes(counts, samples, sheet.names) < 2:
        raise StepFailure("%s 中在样本间有差异的基因不足 2 个，无法计算主成分" % label)
    folder = step_folder(args.workspace, STEP)
    log = os.path.join(folder, "step.log")
    used = os.path.join(folder, "counts_used.tsv")
    rnaseq.write_counts(used, counts, samples, sheet.names)
    sample_table = os.path.join(folder, "samples.tsv")
    rnaseq.write_sample_table(sample_table, sheet)
    rnaseq.run_r("rnaseq_sample_qc.R",
                 [used, sample_table, folder, args.top_genes, args.correlation], log)

    scores = rnaseq.read_table(os.path.join(folder, "pca.tsv"))
    variance = rnaseq.read_table(os.path.join(folder, "pca_variance.tsv"))
    correlation = rnaseq.read_table(os.path.join(folder, "sample_correlation.tsv"))
    lowest = min(
        (float(row[other]), row["sample"], other)
        for row in correlation for other in sheet.names if other != row["sample"])
    lines = ["运行：%s（%s）" % (args.prefix, args.job_id), "",
             "计数来源：%s；%d 个样本，按 log2(CPM+1) 计算。" % (label, len(sheet.names))] + notes + [
             "主成分分析使用方差最大的 %d 个基因：PC1 解释 %.1f%% 的方差%s。"
             % (args.top_genes, 100 * float(variance[0]["variance_explained"]),
                "，PC2 解释 %.1f%%" % (100 * float(variance[1]["variance_explained"]))
                if len(variance) > 1 else ""),
             "样本间最低的 %s 相关系数：%.3f（%s 与 %s）。" % (args.correlation, lowest[0], lowest[1], lowest[2]),
             "", "| 样本 | 分组 | PC1 | PC2 |", "|---|---|---|---|"]
    lines += ["| %s | %s | %.2f | %s |" % (row["sample"], row["group"], float(row["PC1"]),
                                           "%.2f" % float(row["PC2"]) if "PC2" in row else "-")
              for row in scores]
    lines += ["", "图：pca.svg、correlation_heatmap.svg；表：pca.tsv、sample_correlation.tsv。"]
    write_report(folder, "样本质控", lines)


if __name__ == "__main__":
    main(run)
