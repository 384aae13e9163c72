"""The metagenome workflow's older entries that make a result of their own
(cli/run_omics.py):

- metagenome_summarize (run): a summary of an abundance table (the user's,
  or abundance.tsv in a result folder of the merge or preparation step):
  summary.tsv per sample (total, taxa detected, the top taxa with their
  share) and top_taxa.tsv (taxa by mean relative abundance, prevalence);
- metagenome_community (finish): community.tsv, one row per sample joining
  the preparation's groups, the sample's total and taxa detected, the alpha
  diversity stage's indices and the beta diversity stage's first PCoA
  axes, from the results of the stages the entry ran."""

import os

import metagenome  # before numpy: the thread limits

import numpy as np

import mg_differential

TOP = 5
TOP_TAXA_ROWS = 50
# Where a result folder holds the table (itself, or a step's folder in a run's workspace).
TABLE = "abundance.tsv"
STEP_FOLDERS = ("metagenome_prepare", "metagenome_merge")
# The stages' per-sample tables the community table joins (first column "sample").
COMMUNITY_TABLES = (("metagenome_alpha", "alpha_diversity.tsv"), ("metagenome_beta", "pcoa.tsv"))
PCOA_AXES = 2


def find_table(ctx, value):
    """The abundance table a setting names: the file, or abundance.tsv in
    the folder or in its merge or preparation step's folder."""
    path = ctx.place(value, "丰度表")
    if os.path.isfile(path):
        return path
    if os.path.isdir(path):
        for candidate in [os.path.join(path, TABLE)] + [os.path.join(path, step, TABLE) for step in STEP_FOLDERS]:
            if os.path.isfile(candidate):
                return candidate
        ctx.fail("结果目录中没有 %s：%s" % (TABLE, value))
    ctx.fail("丰度表不存在：%s" % value)


def summary_rows(taxa, samples, matrix):
    """(per-sample rows, top taxa rows) of a taxa x samples table."""
    totals = matrix.sum(axis=0)
    relative = matrix / np.where(totals > 0, totals, 1.0)
    rows = []
    for column, sample in enumerate(samples):
        order = sorted(range(len(taxa)), key=lambda i: (-matrix[i, column], taxa[i]))
        top = [i for i in order[:TOP] if matrix[i, column] > 0]
        rows.append([sample, float(totals[column]), int((matrix[:, column] > 0).sum()),
                     taxa[top[0]] if top else "", float(relative[top[0], column]) if top else 0.0,
                     "; ".join("%s (%.4g)" % (taxa[i], relative[i, column]) for i in top)])
    mean = relative.mean(axis=1)
    prevalence = (matrix > 0).mean(axis=1)
    order = sorted(range(len(taxa)), key=lambda i: (-mean[i], taxa[i]))[:TOP_TAXA_ROWS]
    return rows, [[taxa[i], float(mean[i]), float(prevalence[i])] for i in order]


def run(ctx):
    """metagenome_summarize."""
    metagenome.start(ctx)
    path = find_table(ctx, ctx.config.get("input") or "")
    table = metagenome.read_abundance(path)
    taxa, samples, matrix = table.taxa, table.samples, table.values
    rows, top = summary_rows(taxa, samples, matrix)
    metagenome.write_table(os.path.join(ctx.out, "summary.tsv"),
                           ["sample", "total", "taxa_detected", "top_taxon", "top_fraction", "top_taxa"], rows)
    metagenome.write_table(os.path.join(ctx.out, "top_taxa.tsv"), ["taxon", "mean_relative_abundance", "prevalence"],
                           top)
    counts = bool(np.all(np.abs(matrix - np.round(matrix)) < 1e-6))
    lines = ["运行：%s（%s）" % (ctx.prefix, ctx.job_id), "",
             "丰度表：%s；物种 %d 个，样本 %d 个（%s）。" % (os.path.basename(path), len(taxa), len(samples),
                                                "读数计数" if counts else "相对丰度"),
             "", "| 样本 | 总量 | 检出物种 | 最高丰度物种 | 占比 |", "|---|---|---|---|---|"]
    lines += ["| %s | %s | %d | %s | %s |" % (row[0], metagenome.number(row[1]), row[2], row[3],
                                              metagenome.number(row[4])) for row in rows]
    lines += ["", "平均相对丰度最高的物种：%s。" % "、".join("%s（%.3g）" % (row[0], row[1]) for row in top[:TOP]),
              "", "结果：summary.tsv（每个样本）、top_taxa.tsv（前 %d 个物种的平均相对丰度与出现比例）。" % TOP_TAXA_ROWS]
    ctx.write_report("结果汇总", lines)


def _per_sample(path):
    """sample -> {column: text} of a stage's table whose first column is sample."""
    rows = metagenome.read_table(path)
    if not rows:
        return [], {}
    header = list(rows[0])
    return header[1:], {row[header[0]]: row for row in rows}


def finish(ctx, stages):
    """metagenome_community: community.tsv from the stages' results."""
    metagenome.start(ctx)
    table, metadata = mg_differential.prepared(stages)
    samples, matrix = table.samples, table.values
    header = ["sample", "group", "total", "taxa_detected"]
    rows = {sample: [sample, group, float(matrix[:, k].sum()), int((matrix[:, k] > 0).sum())]
            for k, (sample, group) in enumerate(zip(samples, metadata.groups))}
    for stage, name in COMMUNITY_TABLES:
        path = os.path.join(stages, stage, name)
        if not os.path.isfile(path):
            ctx.fail("步骤 %s 没有生成 %s" % (stage, name))
        columns, table = _per_sample(path)
        if stage == "metagenome_beta":
            columns = [column for column in columns if column.upper().startswith("PC")][:PCOA_AXES]
        else:
            columns = [column for column in columns if column != "group"]
        for sample in samples:
            if sample not in table:
                ctx.fail("步骤 %s 的 %s 中缺少样本 %s" % (stage, name, sample))
        header += columns
        for sample in samples:
            rows[sample] += [table[sample][column] for column in columns]
    metagenome.write_table(os.path.join(ctx.out, "community.tsv"), header, [rows[sample] for sample in samples])
    return ["每个样本一行：分组、总量、检出物种数、α 多样性指数与 PCoA 前 %d 轴（%s）。" % (PCOA_AXES, "、".join(header[4:])),
            "", "结果：community.tsv。"]
