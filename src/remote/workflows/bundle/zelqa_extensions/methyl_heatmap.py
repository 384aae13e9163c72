"""A heat map of the sites whose methylation varies most between samples:
the top_n by variance, samples clustered hierarchically on the correlation
distance, drawn in R; the matrix shown is kept beside the figure."""

import os

import methyl
import methyl_sample_qc

from gfa_core import rnaseq


def run(ctx):
    top = ctx.config["top_n"]
    label, matrix, design = methyl_sample_qc.design_levels(ctx)
    if len(matrix.samples) < 2:
        ctx.fail("热图至少需要 2 个样本，样本表中只有 %d 个" % len(matrix.samples))
    rows = methyl.most_variable(matrix, top)
    if len(rows) < 2:
        ctx.fail("%s 中在样本间有差异的位点不足 2 个，无法聚类作图" % label)
    used, samples = methyl_sample_qc.write_inputs(ctx, matrix, design, rows)
    shown = os.path.join(ctx.out, "heatmap_sites.tsv")
    rnaseq.run_r("methyl_heatmap.R", [used, samples, os.path.join(ctx.out, "heatmap.pdf"), shown], ctx.log)
    os.remove(used)
    os.remove(samples)
    order = rnaseq.read_table(shown)
    columns = [name for name in (order[0].keys() if order else []) if name != "site"]
    lowest = methyl.variance(matrix.values[rows[-1]])
    lines = ["运行：%s（%s）" % (ctx.prefix, ctx.job_id), "",
             "甲基化来源：%s；%d 个样本，%d 个位点。" % (label, len(matrix.samples), len(matrix.sites)),
             "热图展示方差最大的 %d 个位点（设置 top_n = %d；入选位点的方差不低于 %.4f；不变的位点不入选）。"
             % (len(rows), top, lowest),
             "样本按相关距离（1 − Pearson r）平均连接层次聚类，聚类后的顺序：%s。" % "、".join(columns),
             "位点%s。" % ("按欧氏距离平均连接层次聚类" if len(rows) <= 5000 else "超过 5000 个，不聚类，按方差从大到小排列"),
             "", "图：heatmap.pdf；表：heatmap_sites.tsv（图中的矩阵，自上而下、自左而右）。"]
    ctx.write_report("甲基化热图", lines)
