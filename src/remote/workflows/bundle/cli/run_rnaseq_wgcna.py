"""Weighted gene co-expression network analysis (WGCNA): modules of
co-expressed genes, their eigengenes, and how each module follows the
sample groups."""

import collections
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import rnaseq  # noqa: E402
from gfa_core.step_io import StepFailure, main, step_folder, write_report  # noqa: E402

STEP = "rnaseq_wgcna"
# WGCNA's own advice: fewer samples give modules that are mostly noise.
FEW_SAMPLES = 15


def parser():
    result = rnaseq.step_parser(STEP, "WGCNA 共表达网络")
    rnaseq.sample_config_argument(result)
    rnaseq.count_table_argument(result)
    result.add_argument("--top-genes", dest="top_genes", type=int, default=5000)
    result.add_argument("--soft-power", dest="soft_power", type=int, default=0)
    result.add_argument("--network-type", dest="network_type",
                        choices=["signed", "signed hybrid", "unsigned"], default="signed")
    result.add_argument("--min-module-size", dest="min_module_size", type=int, default=30)
    result.add_argument("--merge-cut-height", dest="merge_cut_height", type=float, default=0.25)
    return result


def run(argv):
    args = parser().parse_args(argv)
    if args.top_genes < 10 or args.soft_power < 0 or args.soft_power > 50:
        raise StepFailure("top_genes 应不小于 10，soft_power 应在 0（自动选择）到 50 之间")
    if args.min_module_size < 2 or not 0 < args.merge_cut_height < 1:
        raise StepFailure("min_module_size 应不小于 2，merge_cut_height 应在 0 到 1 之间")
    sheet = rnaseq.read_sample_sheet(args.input_dir, args.sample_config)
    if len(sheet.names) < 4:
        raise StepFailure("WGCNA 至少需要 4 个样本，当前只有 %d 个" % len(sheet.names))
    label, counts, samples, notes = rnaseq.counts_for_run(args, sheet)
    varying = rnaseq.varying_genes(counts, samples, sheet.names)
    if varying < args.min_module_size:
        raise StepFailure("%s 中在样本间有差异的基因只有 %d 个，少于最小模块基因数 %d"
                          % (label, varying, args.min_module_size))
    folder = step_folder(args.workspace, STEP)
    used = os.path.join(folder, "counts_used.tsv")
    rnaseq.write_counts(used, counts, samples, sheet.names)
    sample_table = os.path.join(folder, "samples.tsv")
    rnaseq.write_sample_table(sample_table, sheet)
    rnaseq.run_r("rnaseq_wgcna.R", [used, sample_table, folder, args.top_genes, args.soft_power,
                                    args.network_type, args.min_module_size, args.merge_cut_height,
                                    args.cpu], os.path.join(folder, "step.log"))

    settings = rnaseq.read_table(os.path.join(folder, "wgcna_settings.tsv"))[0]
    sizes = collections.Counter(row["module"] for row in rnaseq.read_table(os.path.join(folder, "modules.tsv")))
    traits = rnaseq.read_table(os.path.join(folder, "module_trait.tsv"))
    chosen = {"user": "由用户指定", "scale_free_fit": "无标度拟合 R² ≥ 0.8 的最小值",
              "sample_count": "无标度拟合未达 0.8，按样本数取 WGCNA 建议值"}[settings["chosen_by"]]
    lines = ["运行：%s（%s）" % (args.prefix, args.job_id), "",
             "计数来源：%s；%s 个基因（方差最大），%s 个样本，网络类型 %s。"
             % (label, settings["genes"], settings["samples"], args.network_type)] + notes + [
             "软阈值 power = %s（%s）；最小模块 %d 个基因，合并高度 %g。"
             % (settings["power"], chosen, args.min_module_size, args.merge_cut_height)]
    if len(sheet.names) < FEW_SAMPLES:
        lines.append("样本少于 %d 个，模块划分不稳定，请谨慎解读。" % FEW_SAMPLES)
    lines += ["", "| 模块 | 基因数 | 与分组最强的相关 |", "|---|---|---|"]
    for module, size in sorted(sizes.items(), key=lambda item: (-item[1], item[0])):
        related = [row for row in traits if row["module"] == module and row["correlation"] != "NA"]
        best = max(related, key=lambda row: abs(float(row["correlation"])), default=None)
        lines.append("| %s | %d | %s |" % (module, size, "%s：r = %s（p = %s）" % (
            best["group"], best["correlation"], best["pvalue"]) if best else "-"))
    lines += ["", "grey 为未归入任何模块的基因。表：modules.tsv、eigengenes.tsv、module_trait.tsv、"
              "soft_threshold.tsv；图：module_dendrogram.svg。"]
    write_report(folder, "WGCNA 共表达网络", lines)


if __name__ == "__main__":
    main(run)
