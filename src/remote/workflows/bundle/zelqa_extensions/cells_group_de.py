"""Differential expression between two conditions within each cell group,
on the pseudobulk samples: DESeq2 (Wald test) per group on ~ [batch +]
condition (scripts/cells_group_de.R, with the RNA-seq steps' DESeq2 fit).
A fold-change threshold above 0 is the null hypothesis tested
(lfcThreshold). A group needs at least two pseudobulk samples in each
condition; groups with fewer are listed as not tested.

Writes differential.tsv: group, gene, log2FoldChange (log2 treatment /
control), pvalue, padj, baseMean, stat, regulation (up / down / empty)."""

import os

import cells  # noqa: F401  (before numpy: the thread limits)

import numpy as np


from gfa_core import rnaseq

LEAST_REPLICATES = 2
# Genes with fewer reads than this over a group's compared samples are not tested.
MIN_COUNT = 10
COLUMNS = ["group", "gene", "log2FoldChange", "pvalue", "padj", "baseMean", "stat", "regulation"]
BATCH = "batch"


def full_rank(rows, columns):
    """Whether the design ~ columns + condition has full column rank on rows."""
    blocks = [np.ones((len(rows), 1))]
    for column in columns:
        levels = sorted({row[column] for row in rows})
        blocks.append(np.array([[row[column] == level for level in levels[1:]] for row in rows], dtype=float)
                      .reshape(len(rows), len(levels) - 1))
    design = np.hstack(blocks)
    return np.linalg.matrix_rank(design) == design.shape[1] and design.shape[1] < len(rows)


def run(ctx):
    config = ctx.config
    control, treatment = (config.get("control") or "").strip(), (config.get("treatment") or "").strip()
    condition_key = (config.get("condition_key") or "condition").strip()
    padj_cutoff = float(config.get("padj_cutoff", 0.05))
    lfc_cutoff = float(config.get("lfc_cutoff") or 0.0)
    if not 0 < padj_cutoff <= 1:
        ctx.fail("校正 P 值阈值应大于 0、不大于 1")
    if control == treatment:
        ctx.fail("对照组与处理组相同（%s），请选择两个不同的条件" % control)
    counts_path = ctx.file(config.get("counts"), "拟混合计数表")
    samples_path = ctx.file(config.get("samples"), "拟混合样本表")
    samples = rnaseq.read_table(samples_path)
    if not samples or "sample" not in samples[0] or "group" not in samples[0]:
        ctx.fail("拟混合样本表应有 sample 与 group 列（拟混合样本步骤的 pseudobulk_samples.tsv）")
    if condition_key not in samples[0]:
        ctx.fail("设置项 condition_key 指定的列 %s 不在拟混合样本表中（表中的列：%s）"
                 % (condition_key, "、".join(samples[0].keys())))
    with open(counts_path, encoding="utf-8") as handle:
        header = handle.readline().rstrip("\r\n").split("\t")
    missing = [row["sample"] for row in samples if row["sample"] not in header[1:]]
    if missing:
        ctx.fail("拟混合计数表缺少样本表中的样本：%s" % "、".join(missing[:5]))
    present = sorted({row[condition_key] for row in samples})
    for role, value in (("对照组", control), ("处理组", treatment)):
        if value not in present:
            ctx.fail("%s %s 不在 %s 列中（现有取值：%s）" % (role, value, condition_key, "、".join(present)))

    tested, untested = [], []
    groups = list(dict.fromkeys(row["group"] for row in samples))
    for group in groups:
        rows = [row for row in samples if row["group"] == group and row[condition_key] in (control, treatment)]
        sizes = [sum(1 for row in rows if row[condition_key] == value) for value in (control, treatment)]
        if min(sizes) < LEAST_REPLICATES:
            untested.append("%s（对照 %d、处理 %d 个样本）" % (group, sizes[0], sizes[1]))
        else:
            tested.append((group, rows))
    if not tested:
        ctx.fail("没有一个分组在两个条件下各有至少 %d 个拟混合样本，无法做差异检验：%s"
                 % (LEAST_REPLICATES, "；".join(untested)))
    adjust = BATCH in samples[0] and condition_key != BATCH and all(
        len({row[BATCH] for row in rows}) > 1 and full_rank(rows, [BATCH, condition_key]) for _, rows in tested)

    design_path = os.path.join(ctx.out, "design.tsv")
    rnaseq.write_table(design_path, ["sample", "cell_group"] + ([BATCH] if adjust else []) + ["group"],
                       [[row["sample"], group] + ([row[BATCH]] if adjust else []) + [row[condition_key]]
                        for group, rows in tested for row in rows])
    raw, skipped_path = os.path.join(ctx.out, "de_raw.tsv"), os.path.join(ctx.out, "skipped.txt")
    rnaseq.run_r("cells_group_de.R", [counts_path, design_path, control, treatment, repr(padj_cutoff),
                                      repr(lfc_cutoff), MIN_COUNT, raw, skipped_path], ctx.log)
    result = rnaseq.read_table(raw)
    with open(skipped_path, encoding="utf-8") as handle:
        flat = [line.strip() for line in handle if line.strip()]
    for path in (design_path, raw, skipped_path):
        os.remove(path)
    rows = []
    for row in result:
        row["regulation"] = rnaseq.regulation(row, padj_cutoff, lfc_cutoff)
        rows.append([row["group"], row["gene_id"], row["log2FoldChange"], row["pvalue"], row["padj"],
                     row["baseMean"], row["stat"], row["regulation"]])
    rnaseq.write_table(os.path.join(ctx.out, "differential.tsv"), COLUMNS, rows)

    lines = ["运行：%s（%s）" % (ctx.prefix, ctx.job_id), "",
             "方法：拟混合样本上逐个分组做 DESeq2（Wald 检验），设计 ~ %s%s；比较 %s 列的 %s（处理组）对 %s（对照组）；"
             "log2FoldChange = log2(%s / %s)。" % ("batch + " if adjust else "", condition_key, condition_key,
                                                   treatment, control, treatment, control),
             ("倍数阈值在检验中使用（DESeq2 lfcThreshold）：原假设为 |log2FC| ≤ %g；" % lfc_cutoff if lfc_cutoff > 0
              else "未设倍数阈值；") + "差异基因：校正后 p < %g。总计数低于 %d 的基因不检验。" % (padj_cutoff, MIN_COUNT)]
    if untested:
        lines.append("每个条件不足 %d 个拟混合样本、未检验的分组：%s。" % (LEAST_REPLICATES, "；".join(untested)))
    if flat:
        lines.append("计数几乎没有差异、无法拟合离散度而未检验的分组：%s。" % "、".join(flat))
    lines += ["", "| 分组 | 检验基因 | up | down |", "|---|---|---|---|"]
    for group, _ in tested:
        if group in flat:
            continue
        mine = [row for row in rows if row[0] == group]
        lines.append("| %s | %d | %d | %d |" % (group, sum(1 for row in mine if row[4] not in ("NA", "")),
                                                sum(1 for row in mine if row[7] == "up"),
                                                sum(1 for row in mine if row[7] == "down")))
    lines += ["", "结果：differential.tsv。"]
    ctx.write_report("组间差异表达", lines)
