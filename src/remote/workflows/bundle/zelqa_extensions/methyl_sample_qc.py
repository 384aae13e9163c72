"""Sample QC of the methylation levels: each sample's distribution of
levels, a PCA of the most variable sites and the samples' Pearson
correlation, on the levels as they are, drawn in R with the RNA-seq step's
helper; groups from the design."""

import os

import methyl

from gfa_core import rnaseq

TOP_SITES = 1000
CORRELATION = "pearson"


def design_levels(ctx):
    """(label, the matrix of the design's samples, the design)."""
    label = "甲基化矩阵 %s" % os.path.basename(ctx.config["methylation"])
    matrix = methyl.read_matrix(ctx.file(ctx.config["methylation"], "甲基化矩阵"), label)
    design = methyl.read_design(ctx.file(ctx.config["samples"], "样本表"), "样本表")
    return label, methyl.design_matrix(matrix, design, label, "样本表"), design


def write_inputs(ctx, matrix, design, rows=None):
    """The levels and the design as the R helpers read them."""
    used = os.path.join(ctx.out, "methylation_used.tsv")
    methyl.write_matrix(used, matrix, rows)
    samples = os.path.join(ctx.out, "samples_used.tsv")
    rnaseq.write_table(samples, ["sample", "group"], [[name, design.groups[name]] for name in matrix.samples])
    return used, samples


def run(ctx):
    label, matrix, design = design_levels(ctx)
    if len(matrix.samples) < 2:
        ctx.fail("样本质控至少需要 2 个样本，样本表中只有 %d 个" % len(matrix.samples))
    varying = sum(1 for row in matrix.values if len(set(row)) > 1)
    if varying < 2:
        ctx.fail("%s 中在样本间有差异的位点不足 2 个，无法计算主成分" % label)
    used, samples = write_inputs(ctx, matrix, design)
    rnaseq.run_r("rnaseq_sample_qc.R",
                 [used, samples, ctx.out, TOP_SITES, CORRELATION, "none",
                  os.path.join(ctx.out, "pca.pdf"), os.path.join(ctx.out, "sample_correlation.pdf")], ctx.log)
    rnaseq.run_r("methyl_distribution.R", [used, samples, os.path.join(ctx.out, "methylation_distribution.pdf")],
                 ctx.log)
    os.remove(used)
    os.remove(samples)
    scores = rnaseq.read_table(os.path.join(ctx.out, "pca.tsv"))
    variance = rnaseq.read_table(os.path.join(ctx.out, "pca_variance.tsv"))
    correlation = rnaseq.read_table(os.path.join(ctx.out, "sample_correlation.tsv"))
    lowest = min((float(row[other]), row["sample"], other)
                 for row in correlation for other in matrix.samples if other != row["sample"])
    means = {name: sum(row[column] for row in matrix.values) / len(matrix.values)
             for column, name in enumerate(matrix.samples)}
    lines = ["运行：%s（%s）" % (ctx.prefix, ctx.job_id), "",
             "甲基化来源：%s；%d 个样本，%d 个位点；直接使用甲基化水平（0 到 1），不参考分组。"
             % (label, len(matrix.samples), len(matrix.sites)),
             "主成分分析使用方差最大的 %d 个位点：PC1 解释 %.1f%% 的方差%s。"
             % (min(TOP_SITES, varying), 100 * float(variance[0]["variance_explained"]),
                "，PC2 解释 %.1f%%" % (100 * float(variance[1]["variance_explained"])) if len(variance) > 1 else ""),
             "样本间最低的 Pearson 相关系数：%.3f（%s 与 %s）。" % lowest,
             "", "| 样本 | 分组 | 平均甲基化水平 | PC1 | PC2 |", "|---|---|---|---|---|"]
    lines += ["| %s | %s | %.4f | %.2f | %s |" % (row["sample"], row["group"], means[row["sample"]], float(row["PC1"]),
                                                 "%.2f" % float(row["PC2"]) if "PC2" in row else "-")
              for row in scores]
    lines += ["", "图：methylation_distribution.pdf、pca.pdf、sample_correlation.pdf；"
                  "表：pca.tsv、sample_correlation.tsv。"]
    ctx.write_report("样本质控", lines)
