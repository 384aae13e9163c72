"""Beta diversity: the distance between every two samples (`distance`:
Bray–Curtis on relative abundances, Jaccard on presence, Aitchison: the
Euclidean distance of the centred log-ratios after a stated pseudocount),
principal coordinates of it, and between the groups PERMANOVA beside the
test of their dispersions (PERMDISP), since PERMANOVA's pseudo-F grows
with unequal spreads as well as with shifted centres. Both permute the
grouping `permutations` times with a fixed seed; p = (k + 1) / (n + 1).

Writes beta_distance.tsv (the square matrix), pcoa.tsv (each sample's
coordinates), pcoa_axes.tsv (eigenvalue and share of variance per axis),
permanova.tsv (PERMANOVA and PERMDISP) and pcoa.pdf (the first two axes,
coloured by group; an SVG beside it)."""

import os

import metagenome
import mg_diversity
import mg_inputs

import numpy as np

SEED = 0
NAMES = {"braycurtis": "Bray–Curtis", "jaccard": "Jaccard", "aitchison": "Aitchison"}


def run(ctx):
    table, groups, extra = mg_inputs.load(ctx)
    if len(table.samples) < 2:
        ctx.fail("β 多样性至少需要 2 个样本，丰度表只有 %d 个" % len(table.samples))
    metric = ctx.config.get("distance") or "braycurtis"
    permutations = int(ctx.config.get("permutations") if ctx.config.get("permutations") is not None else 999)
    distances, pseudocount = mg_diversity.distance_matrix(table.values, metric, table.counts)
    samples = table.samples
    metagenome.write_table(os.path.join(ctx.out, "beta_distance.tsv"), ["sample"] + samples,
                      [[sample] + list(row) for sample, row in zip(samples, distances)])

    ordination = mg_diversity.pcoa(distances)
    axes_count = ordination.coordinates.shape[1]
    metagenome.write_table(os.path.join(ctx.out, "pcoa.tsv"),
                      ["sample", "group"] + ["PC%d" % (i + 1) for i in range(axes_count)],
                      [[sample, groups[sample]] + list(row) for sample, row in zip(samples, ordination.coordinates)])
    metagenome.write_table(os.path.join(ctx.out, "pcoa_axes.tsv"), ["axis", "eigenvalue", "proportion_explained"],
                      [["PC%d" % (i + 1), value, share]
                       for i, (value, share) in enumerate(zip(ordination.eigenvalues, ordination.explained))])

    levels = mg_inputs.group_levels(groups)
    labels = [groups[sample] for sample in samples]
    testable = 2 <= len(levels) < len(samples)
    rows = []
    if testable:
        f_value, p_value = mg_diversity.permanova(distances, labels, permutations, SEED)
        disp_f, disp_p, _ = mg_diversity.permdisp(distances, labels, permutations, SEED)
        rows = [["PERMANOVA", "pseudo-F", f_value, p_value, permutations, len(samples), len(levels), metric],
                ["PERMDISP", "F", disp_f, disp_p, permutations, len(samples), len(levels), metric]]
    metagenome.write_table(os.path.join(ctx.out, "permanova.tsv"),
                      ["test", "statistic_name", "statistic", "pvalue", "permutations", "samples", "groups",
                       "distance"], rows)

    with metagenome.figure(ctx, "pcoa", width=6.0, height=4.8) as fig:
        axes = fig.add_subplot(1, 1, 1)
        colours = mg_inputs.colours("tab10")
        coordinates = ordination.coordinates
        first = coordinates[:, 0] if axes_count > 0 else np.zeros(len(samples))
        second = coordinates[:, 1] if axes_count > 1 else np.zeros(len(samples))
        for g, level in enumerate(levels):
            members = [i for i, label in enumerate(labels) if label == level]
            axes.scatter(first[members], second[members], color=colours(g % 10), label=level, s=28)
        share = list(ordination.explained) + [0.0, 0.0]
        axes.set_xlabel("PC1 (%.1f%%)" % (100 * share[0]))
        axes.set_ylabel("PC2 (%.1f%%)" % (100 * share[1]))
        title = "PCoA, %s" % NAMES[metric].replace("–", "-")
        if rows and np.isfinite(rows[0][3]):
            title += "\nPERMANOVA pseudo-F = %.3g, p = %.3g" % (rows[0][2], rows[0][3])
        axes.set_title(title, fontsize=9)
        axes.legend(fontsize=7, bbox_to_anchor=(1.01, 1), loc="upper left")

    lines = mg_inputs.input_lines(ctx, table, groups, extra)
    if metric == "braycurtis":
        lines.append("距离：Bray–Curtis（各样本的相对丰度）。")
    elif metric == "jaccard":
        lines.append("距离：Jaccard（物种有无）。")
    else:
        lines.append("距离：Aitchison（加伪计数 %s 后做中心对数比变换 CLR，再取欧氏距离；伪计数%s）。"
                     % (metagenome.number(pseudocount), "为 1（读段计数）" if table.counts else "为最小非零相对丰度的一半"))
    lines.append("主坐标分析（PCoA，经典多维标度）：共 %d 个正特征值的轴；前两轴解释 %s 的变异（按正特征值之和）。"
                 % (axes_count, "、".join("%.1f%%" % (100 * value) for value in ordination.explained[:2])))
    if ordination.most_negative < 0:
        lines.append("该距离不是欧氏距离：最负的特征值 %s（最大特征值 %s），负特征值的轴按 0 处理、不计入解释比例。"
                     % (metagenome.number(ordination.most_negative), metagenome.number(float(ordination.eigenvalues[0]))))
    if testable:
        lines.append("组间比较：PERMANOVA（pseudo-F）与组内离散度检验 PERMDISP（各样本到组质心的距离做方差分析）；"
                     "分组标签置换 %d 次（固定随机种子 %d），P = (k + 1) / (n + 1)。PERMANOVA 显著而 PERMDISP 也显著时，"
                     "差异可能来自组内离散度不同而非群落中心不同。" % (permutations, SEED))
        lines += ["", "| 检验 | 统计量 | P 值 |", "|---|---|---|"]
        lines += ["| %s | %s = %s | %s |" % (row[0], row[1], metagenome.number(row[2]), metagenome.number(row[3])) for row in rows]
    elif len(levels) < 2:
        lines.append("只有一个分组（%s），不做组间检验。" % levels[0])
    else:
        lines.append("每个样本各为一组，不做组间检验。")
    lines += ["", "结果：beta_distance.tsv（距离矩阵）、pcoa.tsv（样本坐标）、pcoa_axes.tsv（各轴特征值与解释比例）、"
              "permanova.tsv（组间检验）、pcoa.pdf（PCoA 图）。"]
    ctx.write_report("β 多样性", lines)
