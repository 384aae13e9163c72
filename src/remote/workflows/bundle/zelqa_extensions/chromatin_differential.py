"""Differential regions between two groups of the sample groups: DESeq2 on
the region counts (design ~ group, the RNA-seq step's helper). A fold-change
threshold above 0 is the null hypothesis tested (lfcThreshold), not a filter
after the test.

Signs: log2FoldChange = log2(treatment / control), so a positive value is a
region with more signal in the treatment group; the table's first line says
so with the groups' names. regions.bed holds the significant regions, which
the annotation stage takes."""

import math
import os
import re

import chromatin
import chromatin_sample_qc

from gfa_core import rnaseq

# Regions with fewer reads than this in all compared samples together are not tested.
MIN_COUNT = 10
PLACE = re.compile(r"^(.+):(\d+)-(\d+)$")
COLUMNS = ["region_id", "chrom", "start", "end", "baseMean", "log2FoldChange", "stat", "pvalue", "padj",
           "regulation"]


def region_places(ctx, counts_path, regions):
    """Region id -> (chrom, start, end): from the regions the count stage
    wrote beside its table, else from ids that are places (chr:start-end)."""
    places = {}
    beside = os.path.join(os.path.dirname(counts_path), "regions.bed")
    if os.path.isfile(beside):
        for chrom, start, end, rest in chromatin.read_bed(beside, "计数所用的区域文件"):
            if rest:
                places[rest[0]] = (chrom, start, end)
    for region in regions:
        if region in places:
            continue
        match = PLACE.match(region)
        if not match:
            ctx.fail("无法确定区域 %s 的位置：计数表旁没有 regions.bed，区域编号也不是 染色体:起点-终点" % region)
        places[region] = (match.group(1), int(match.group(2)) - 1, int(match.group(3)))
    return places


def run(ctx):
    control, treatment = ctx.config["control"], ctx.config["treatment"]
    padj_cutoff, lfc_cutoff = ctx.config["padj_cutoff"], ctx.config["lfc_cutoff"]
    if not 0 < padj_cutoff <= 1:
        ctx.fail("校正 P 值阈值应大于 0、不大于 1")
    counts_path = ctx.file(ctx.config["counts"], "计数表")
    label, table, names, groups = chromatin_sample_qc.design_counts(ctx, ctx.config["counts"],
                                                                    ctx.config["sample_groups"])
    present = list(dict.fromkeys(groups.values()))
    if len(present) < 2:
        ctx.fail("样本分组表只有一个分组（%s），差异分析需要对照组与处理组两个分组" % "、".join(present))
    for role, group in (("对照组", control), ("处理组", treatment)):
        if group not in present:
            ctx.fail("%s %s 不在样本分组表中（现有分组：%s）" % (role, group, "、".join(present)))
    if control == treatment:
        ctx.fail("对照组与处理组相同（%s），请选择两个不同的分组" % control)
    for group in (control, treatment):
        members = [name for name in names if groups[name] == group]
        if len(members) < 2:
            ctx.fail("分组 %s 只有 %d 个样本，差异分析每组至少需要 2 个生物学重复" % (group, len(members)))
    names = [name for name in names if groups[name] in (control, treatment)]
    columns = [table.samples.index(name) for name in names]
    kept = {region: values for region, values in table.counts.items()
            if sum(values[column] for column in columns) >= MIN_COUNT}
    if len(kept) < 2:
        ctx.fail("%s 中总计数不低于 %d 的区域不足 2 个，无法做差异检验" % (label, MIN_COUNT))
    if all(any(values[column] == 0 for column in columns) for values in kept.values()):
        ctx.fail("%s 中每个区域都至少在一个样本中计数为 0，DESeq2 无法估计大小因子；请检查计数为 0 的样本" % label)
    rnaseq.check_fit_counts(label, kept, columns, names, "", feature="区域")
    places = region_places(ctx, counts_path, table.counts)

    used, samples = chromatin_sample_qc.write_inputs(ctx, table, names, groups)
    comparisons = os.path.join(ctx.out, "comparison.tsv")
    rnaseq.write_table(comparisons, ["control", "treated"], [[control, treatment]])
    rnaseq.run_r("rnaseq_de.R", [used, samples, comparisons, "DESeq2", ctx.out, 1, MIN_COUNT,
                                 repr(float(padj_cutoff)), repr(float(lfc_cutoff))],
                 ctx.log, failures={"no_variation": "%s 的样本之间几乎没有差异（标准化后各区域的离散度都相同），"
                                                    "无法拟合离散度趋势、做差异检验" % label})
    raw = os.path.join(ctx.out, "de_raw_1.tsv")
    rows = rnaseq.read_table(raw)
    for path in (used, samples, comparisons, raw):
        os.remove(path)
    for row in rows:
        row["region_id"] = row["gene_id"]
        row["chrom"], start, end = places[row["gene_id"]]
        row["start"], row["end"] = str(start), str(end)
        row["regulation"] = rnaseq.regulation(row, padj_cutoff, lfc_cutoff)

    volcano_table = os.path.join(ctx.out, "volcano_input.tsv")
    rnaseq.write_table(volcano_table, COLUMNS, [[row[column] for column in COLUMNS] for row in rows])
    rnaseq.run_r("rnaseq_volcano.R", [volcano_table, os.path.join(ctx.out, "volcano.pdf"),
                                      "%s vs %s" % (treatment, control)], ctx.log)
    sign = ("# log2FoldChange = log2(%s / %s)：处理组 %s 相对对照组 %s，正值表示该区域在 %s 中信号更高；"
            "regulation 为 up（%s 更高）或 down（%s 更高），空为不显著\n"
            % (treatment, control, treatment, control, treatment, treatment, control))
    with open(volcano_table, encoding="utf-8") as handle:
        body = handle.read()
    with open(os.path.join(ctx.out, "differential_regions.tsv"), "w", encoding="utf-8") as handle:
        handle.write(sign + body)
    os.remove(volcano_table)

    significant = sorted((row for row in rows if row["regulation"]),
                         key=lambda row: (row["chrom"], int(row["start"]), int(row["end"])))
    with open(os.path.join(ctx.out, "regions.bed"), "w", encoding="utf-8") as handle:
        for row in significant:
            padj = float(row["padj"])
            score = 1000 if padj <= 0 else min(1000, int(-10 * math.log10(padj)))
            handle.write("%s\t%s\t%s\t%s\t%d\t.\n" % (row["chrom"], row["start"], row["end"], row["region_id"], score))
    up = sum(1 for row in rows if row["regulation"] == "up")
    down = sum(1 for row in rows if row["regulation"] == "down")
    tested = sum(1 for row in rows if row["padj"] not in ("NA", ""))
    rnaseq.write_table(os.path.join(ctx.out, "differential_summary.tsv"),
                       ["control", "treatment", "regions", "tested", "up", "down"],
                       [[control, treatment, len(rows), tested, up, down]])
    if lfc_cutoff > 0:
        threshold = ("倍数阈值在检验中使用（DESeq2 lfcThreshold）：原假设为 |log2FC| ≤ %g；"
                     "差异区域：校正后 p < %g 且 |log2FC| ≥ %g。" % (lfc_cutoff, padj_cutoff, lfc_cutoff))
    else:
        threshold = "未设倍数阈值：原假设为 log2FC = 0，差异区域只按校正后 p < %g 判定。" % padj_cutoff
    lines = ["运行：%s（%s）" % (ctx.prefix, ctx.job_id), "",
             "方法：DESeq2（Wald 检验），设计 ~ group；比较 %s（处理组）对 %s（对照组），各 %d、%d 个样本。"
             % (treatment, control, sum(1 for name in names if groups[name] == treatment),
                sum(1 for name in names if groups[name] == control)),
             "log2FoldChange = log2(%s / %s)：正值表示在 %s 中信号更高（up），负值表示在 %s 中更高（down）。"
             % (treatment, control, treatment, control),
             "计数来源：%s；总计数低于 %d 的区域不参与检验。" % (label, MIN_COUNT), threshold] + table.notes
    lines += ["", "| 检验区域 | up（%s 更高） | down（%s 更高） |" % (treatment, control), "|---|---|---|",
              "| %d | %d | %d |" % (tested, up, down), "",
              "结果：differential_regions.tsv、volcano.pdf、regions.bed（显著区域，第 5 列为 -10·log10 校正 p，"
              "上限 1000）、normalized_counts.tsv。"]
    ctx.write_report("差异区域", lines)
