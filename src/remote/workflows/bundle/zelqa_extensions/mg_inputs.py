"""What the metagenome's composition, diversity and heat map stages read:
the abundance table (first column the taxon, one column per sample; counts
or relative abundances) and the sample sheet (a "sample" column and a
"group" column), checked against each other; every fault refused in one
line naming the file, the column or the sample."""

import csv
import math
import os

import cells  # noqa: F401  (before numpy: the thread limits)

import numpy as np

TABLE_MOST = 512 * 1024 * 1024
SAMPLE_COLUMNS = ("sample", "sample_id")
GROUP_COLUMN = "group"


class Abundance:
    """taxa (names), samples (names), values (samples × taxa, float),
    counts (true when every value is a whole number: read counts)."""

    def __init__(self, taxa, samples, values):
        self.taxa = taxa
        self.samples = samples
        self.values = values
        self.counts = bool(np.all(np.equal(np.mod(values, 1), 0))) and bool(values.max() > 1)

    def relative(self):
        return self.values / self.values.sum(axis=1, keepdims=True)


def _delimiter(first_line):
    return "\t" if "\t" in first_line else ","


def _rows(ctx, path, what):
    if os.path.getsize(path) > TABLE_MOST:
        ctx.fail("%s过大：%s" % (what, os.path.basename(path)))
    try:
        with open(path, encoding="utf-8-sig", newline="") as handle:
            first = handle.readline()
            handle.seek(0)
            return [row for row in csv.reader(handle, delimiter=_delimiter(first)) if any(cell.strip() for cell in row)]
    except (OSError, UnicodeDecodeError, csv.Error) as error:
        ctx.fail("无法读取%s %s：%s" % (what, os.path.basename(path), cells.one_line(error)))


def read_abundance(ctx, key="abundance"):
    """The table the `key` setting names."""
    path = ctx.file(ctx.config.get(key) or "", "丰度表（%s）" % key)
    name = os.path.basename(path)
    rows = _rows(ctx, path, "丰度表")
    if len(rows) < 2 or len(rows[0]) < 2:
        ctx.fail("丰度表 %s 应有表头（物种列与各样本列）和至少一个物种" % name)
    samples = [cell.strip() for cell in rows[0][1:]]
    for sample in samples:
        if not sample:
            ctx.fail("丰度表 %s 的表头有空的样本名" % name)
        if samples.count(sample) > 1:
            ctx.fail("丰度表 %s 的样本 %s 出现不止一次" % (name, sample))
    taxa, values, seen = [], [], set()
    for line, row in enumerate(rows[1:], 2):
        taxon = row[0].strip()
        if not taxon:
            ctx.fail("丰度表 %s 第 %d 行没有物种名" % (name, line))
        if taxon in seen:
            ctx.fail("丰度表 %s 的物种 %s 出现不止一次" % (name, taxon))
        if len(row) != len(samples) + 1:
            ctx.fail("丰度表 %s 第 %d 行有 %d 列，表头有 %d 列" % (name, line, len(row), len(samples) + 1))
        seen.add(taxon)
        numbers = []
        for sample, cell in zip(samples, row[1:]):
            try:
                value = float(cell)
            except ValueError:
                value = float("nan")
            if not math.isfinite(value) or value < 0:
                ctx.fail("丰度表 %s 中物种 %s 在样本 %s 的值不是非负数：%s" % (name, taxon, sample, cell))
            numbers.append(value)
        taxa.append(taxon)
        values.append(numbers)
    table = np.array(values, dtype=float).T
    for sample, total in zip(samples, table.sum(axis=1)):
        if total <= 0:
            ctx.fail("丰度表 %s 中样本 %s 的丰度全为 0" % (name, sample))
    return Abundance(taxa, samples, table)


def read_groups(ctx, samples, key="metadata"):
    """{sample: group} for every sample of the table, from the sheet the
    `key` setting names; samples the sheet names beyond the table's are
    left out (the second value lists them)."""
    path = ctx.file(ctx.config.get(key) or "", "样本信息表（%s）" % key)
    name = os.path.basename(path)
    rows = _rows(ctx, path, "样本信息表")
    if not rows:
        ctx.fail("样本信息表 %s 为空" % name)
    header = [cell.strip() for cell in rows[0]]
    sample_column = next((column for column in SAMPLE_COLUMNS if column in header), None)
    if sample_column is None:
        ctx.fail("样本信息表 %s 缺少样本列 sample" % name)
    if GROUP_COLUMN not in header:
        ctx.fail("样本信息表 %s 缺少分组列 %s" % (name, GROUP_COLUMN))
    at_sample, at_group = header.index(sample_column), header.index(GROUP_COLUMN)
    groups = {}
    for line, row in enumerate(rows[1:], 2):
        if len(row) <= max(at_sample, at_group):
            ctx.fail("样本信息表 %s 第 %d 行的列数不足" % (name, line))
        sample, group = row[at_sample].strip(), row[at_group].strip()
        if sample in groups and groups[sample] != group:
            ctx.fail("样本信息表 %s 中样本 %s 有两个分组" % (name, sample))
        groups[sample] = group
    missing = [sample for sample in samples if sample not in groups]
    if missing:
        ctx.fail("样本信息表 %s 中没有样本：%s" % (name, "、".join(missing)))
    empty = [sample for sample in samples if not groups[sample]]
    if empty:
        ctx.fail("样本信息表 %s 中样本 %s 的分组为空" % (name, "、".join(empty)))
    extra = sorted(sample for sample in groups if sample not in samples)
    return {sample: groups[sample] for sample in samples}, extra


def group_levels(groups):
    """The groups in the order the table's samples first name them."""
    levels = []
    for group in groups.values():
        if group not in levels:
            levels.append(group)
    return levels


def load(ctx):
    """(abundance, {sample: group}, samples of the sheet not in the table)."""
    cells.start(ctx)
    table = read_abundance(ctx)
    groups, extra = read_groups(ctx, table.samples)
    return table, groups, extra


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
