"""Sample QC of the region counts: DESeq2's variance-stabilising or
regularised-log transform (blind to the groups), the samples' correlation
and a PCA of the most variable regions, with the RNA-seq step's helper."""

import os

import chromatin

from gfa_core import rnaseq

TOP_REGIONS = 500
CORRELATION = "pearson"


def design_counts(ctx, counts_value, samples_value):
    """The count table and the design matched to it: (label, table, names,
    groups). A sample of the design missing from the table is refused;
    control libraries are left out."""
    label = "计数表 %s" % os.path.basename(counts_value)
    table = rnaseq.read_count_table(ctx.file(counts_value, "计数表"), label, integers=True, feature="区域")
    design = chromatin.read_design(ctx.file(samples_value, "样本表"), "样本表")
    groups = {name: group for name, group in design.groups.items() if name not in design.controls}
    unknown = [name for name in groups if name not in table.samples]
    if unknown:
        ctx.fail("样本表中的样本 %s 不在计数表中（计数表的样本：%s）"
                 % ("、".join(unknown), "、".join(table.samples)))
    return label, table, list(groups), groups


def write_inputs(ctx, table, names, groups):
    """The counts and the design as the R helpers read them."""
    used = os.path.join(ctx.out, "counts_used.tsv")
    rnaseq.write_counts(used, table.counts, table.samples, names)
    samples = os.path.join(ctx.out, "samples_used.tsv")
    rnaseq.write_table(samples, ["sample", "group"], [[name, groups[name]] for name in names])
    return used, samples


def run(ctx):
    transform = ctx.config["transform"]
    label, table, names, groups = design_counts(ctx, ctx.config["counts"], ctx.config["samples"])
    if len(names) < 2:
        ctx.fail("样本质控至少需要 2 个样本，样本表中只有 %d 个" % len(names))
    if rnaseq.varying_genes(table.counts, table.samples, names) < 2:
        ctx.fail("%s 中在样本间有差异的区域不足 2 个，无法计算主成分" % label)
    used, samples = write_inputs(ctx, table, names, groups)
    rnaseq.run_r("rnaseq_sample_qc.R",
                 [used, samples, ctx.out, TOP_REGIONS, CORRELATION, transform,
                  os.path.join(ctx.out, "pca.pdf"), os.path.join(ctx.out, "sample_correlation.pdf")],
                 ctx.log, failures={"all_zero": "%s 中每个区域都至少在一个样本中计数为 0，DESeq2 无法估计大小因子；"
                                                "请检查计数为 0 的样本" % label,
                                    "no_variation": "%s 的样本之间几乎没有差异，无法拟合离散度、做方差稳定转换" % label})
    os.remove(used)
    os.remove(samples)
    scores = rnaseq.read_table(os.path.join(ctx.out, "pca.tsv"))
    variance = rnaseq.read_table(os.path.join(ctx.out, "pca_variance.tsv"))
    correlation = rnaseq.read_table(os.path.join(ctx.out, "sample_correlation.tsv"))
    lowest = min((float(row[other]), row["sample"], other)
                 for row in correlation for other in names if other != row["sample"])
    method = {"vst": "方差稳定转换（vst）", "rlog": "正则化对数转换（rlog）"}[transform]
    lines = ["运行：%s（%s）" % (ctx.prefix, ctx.job_id), "",
             "计数来源：%s；%d 个样本，%d 个区域；DESeq2 %s，不参考分组。" % (label, len(names), len(table.counts),
                                                                method)] + table.notes + [
             "主成分分析使用方差最大的 %d 个区域：PC1 解释 %.1f%% 的方差%s。"
             % (min(TOP_REGIONS, len(table.counts)), 100 * float(variance[0]["variance_explained"]),
                "，PC2 解释 %.1f%%" % (100 * float(variance[1]["variance_explained"])) if len(variance) > 1 else ""),
             "样本间最低的 Pearson 相关系数：%.3f（%s 与 %s）。" % lowest,
             "", "| 样本 | 分组 | PC1 | PC2 |", "|---|---|---|---|"]
    lines += ["| %s | %s | %.2f | %s |" % (row["sample"], row["group"], float(row["PC1"]),
                                           "%.2f" % float(row["PC2"]) if "PC2" in row else "-")
              for row in scores]
    lines += ["", "图：pca.pdf、sample_correlation.pdf；表：pca.tsv、sample_correlation.tsv。"]
    ctx.write_report("样本质控", lines)
