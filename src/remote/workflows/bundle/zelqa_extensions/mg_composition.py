"""Community composition: the `top_n` taxa of highest mean relative
abundance over the samples, the rest summed as "Other", per sample and as
each group's mean of its samples.

Writes composition.tsv (taxon, then one column per sample: relative
abundance, each column summing to 1), composition_by_group.tsv (taxon, then
one column per group: the mean of its samples) and composition.pdf
(stacked bars per sample, then per group; an SVG beside it)."""

import os

import metagenome
import mg_inputs

import numpy as np

OTHER = "Other"
# tab20 without its two greys, which "Other" has.
COLOURS = [index for index in range(20) if index not in (14, 15)]


def composition(relative, top_n):
    """(row names, rows × samples): the top taxa, then "Other" when any
    taxon is left out."""
    chosen = mg_inputs.top_taxa(relative, top_n)
    shown = relative[:, chosen].T
    rest = np.delete(relative, chosen, axis=1).sum(axis=1)
    if relative.shape[1] > len(chosen):
        return chosen, np.vstack([shown, rest[None, :]]), True
    return chosen, shown, False


def run(ctx):
    table, groups, extra = mg_inputs.load(ctx)
    top_n = int(ctx.config.get("top_n") or 20)
    relative = table.relative()
    chosen, matrix, other = composition(relative, top_n)
    names = [table.taxa[index] for index in chosen] + ([OTHER] if other else [])
    levels = mg_inputs.group_levels(groups)
    members = [[i for i, sample in enumerate(table.samples) if groups[sample] == level] for level in levels]
    by_group = np.column_stack([matrix[:, index].mean(axis=1) for index in members])
    metagenome.write_table(os.path.join(ctx.out, "composition.tsv"), ["taxon"] + table.samples,
                      [[name] + list(row) for name, row in zip(names, matrix)])
    metagenome.write_table(os.path.join(ctx.out, "composition_by_group.tsv"), ["taxon"] + levels,
                      [[name] + list(row) for name, row in zip(names, by_group)])

    order = [i for index in members for i in index]
    columns = [table.samples[i] for i in order] + ["mean %s" % level for level in levels]
    bars = np.column_stack([matrix[:, order], by_group])
    with metagenome.figure(ctx, "composition", width=max(5.0, 0.35 * len(columns) + 4.0), height=5.0) as fig:
        colours = mg_inputs.colours()
        axes = fig.add_subplot(1, 1, 1)
        positions = list(range(len(order))) + [len(order) + 1 + g for g in range(len(levels))]
        bottom = np.zeros(len(columns))
        for row, name in enumerate(names):
            colour = "#bbbbbb" if name == OTHER else colours(COLOURS[row % len(COLOURS)])
            axes.bar(positions, bars[row], bottom=bottom, color=colour, width=0.85, label=name)
            bottom += bars[row]
        axes.set_xticks(positions)
        axes.set_xticklabels(["%s\n%s" % (table.samples[i], groups[table.samples[i]]) for i in order]
                             + ["mean\n%s" % level for level in levels], rotation=90, fontsize=7)
        axes.set_ylim(0, 1)
        axes.set_ylabel("relative abundance")
        axes.legend(fontsize=6, bbox_to_anchor=(1.01, 1), loc="upper left")

    lines = mg_inputs.input_lines(ctx, table, groups, extra)
    lines.append("按各样本相对丰度的平均值取前 %d 个物种%s；每个样本的相对丰度为该样本各物种丰度除以其总和。"
                 % (len(chosen), "，其余合并为 Other" if other else "（表中全部物种）"))
    lines += ["", "| 物种 | %s |" % " | ".join("%s 组平均" % level for level in levels),
              "|---|%s" % ("---|" * len(levels))]
    lines += ["| %s | %s |" % (name, " | ".join("%.4f" % value for value in row)) for name, row in zip(names, by_group)]
    lines += ["", "结果：composition.tsv（每个样本的相对丰度）、composition_by_group.tsv（各组样本的平均）、"
              "composition.pdf（堆叠柱状图）。"]
    ctx.write_report("群落组成", lines)
