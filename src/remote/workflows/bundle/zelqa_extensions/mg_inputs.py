"""What the metagenome's composition, diversity and heat map stages share
beyond metagenome.py: the abundance table and the sample sheet (read and
checked there) as one table of samples × taxa with each sample's group,
the taxa of highest mean relative abundance, the groups in the table's
order, the report's lines on the input and matplotlib's colour maps."""

import metagenome

import numpy as np


class Table:
    """The abundance table the diversity stages compute on: taxa and samples
    (names), values (samples × taxa, float), counts (true when every value
    is a whole number and some above 1: read counts)."""

    def __init__(self, taxa, samples, values):
        self.taxa = taxa
        self.samples = samples
        self.values = values
        self.counts = bool(np.all(np.equal(np.mod(values, 1), 0))) and bool(values.max() > 1)

    def relative(self):
        return self.values / self.values.sum(axis=1, keepdims=True)


def group_levels(groups):
    """The groups in the order the table's samples first name them."""
    levels = []
    for group in groups.values():
        if group not in levels:
            levels.append(group)
    return levels


def load(ctx):
    """(table, {sample: group}, samples of the sheet not in the table) of the
    `abundance` and `metadata` settings; a sample whose values are all 0 is
    refused."""
    metagenome.start(ctx)
    abundance = metagenome.load_abundance(ctx)
    metagenome.relative_abundance(abundance)
    metadata = metagenome.load_metadata(ctx, abundance.samples)
    table = Table(list(abundance.taxa), list(abundance.samples), abundance.values.T.copy())
    return table, dict(zip(metadata.samples, metadata.groups)), list(metadata.unused)


def top_taxa(relative, n):
    """Indexes of the n taxa of highest mean relative abundance, highest
    first (ties by the table's order)."""
    means = relative.mean(axis=0)
    return list(np.argsort(-means, kind="stable")[:n])


def input_lines(ctx, table, groups, extra):
    """The report's lines on what was read."""
    levels = group_levels(groups)
    counts = {level: sum(1 for group in groups.values() if group == level) for level in levels}
    lines = ["运行：%s（%s）" % (ctx.prefix, ctx.job_id), "",
             "丰度表：%d 个物种 × %d 个样本（%s）；分组：%s。" % (
                 len(table.taxa), len(table.samples), "读段计数" if table.counts else "相对丰度",
                 "、".join("%s %d 个样本" % (level, counts[level]) for level in levels))]
    if extra:
        lines.append("样本信息表中不在丰度表里的样本未使用：%s。" % "、".join(extra))
    return lines


def colours(name="tab20"):
    """A matplotlib colour map by name (matplotlib.colormaps from 3.5 on;
    cm.get_cmap is gone since 3.9)."""
    import matplotlib
    registry = getattr(matplotlib, "colormaps", None)
    if registry is not None:
        return registry[name]
    import matplotlib.cm
    return matplotlib.cm.get_cmap(name)
