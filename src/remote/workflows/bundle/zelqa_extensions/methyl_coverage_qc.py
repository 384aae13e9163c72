"""Coverage QC of the methylation calls: each sample's coverage file of the
chosen context read (for CpG with the two strands of each CpG joined), the
sites covered at min_coverage in every sample kept, their methylation
(beta = methylated / covered) and coverage written as site-by-sample
matrices for the later stages, with a per-sample summary and a histogram
of the depths drawn in R."""

import csv
import os
import tempfile

import methyl

from gfa_core import rnaseq

# Depths from this one on share the histogram's last bar.
HISTOGRAM_DEPTH = 100


def beta(methylated, unmethylated):
    return methylated / (methylated + unmethylated)


class Summary:
    """One sample's coverage summed over the chromosomes: sites covered,
    their depth, sites at min_coverage and their methylation, and how many
    sites are covered at each depth (the deepest together)."""

    def __init__(self, least):
        self.least = least
        self.covered = self.depth = self.enough = 0
        self.betas = 0.0
        self.bins = [0] * HISTOGRAM_DEPTH

    def add(self, table):
        least, bins = self.least, self.bins
        for methylated, unmethylated in zip(table[1], table[2]):
            depth = methylated + unmethylated
            if depth > 0:
                self.covered += 1
                self.depth += depth
                bins[min(depth, HISTOGRAM_DEPTH) - 1] += 1
            if depth >= least:
                self.enough += 1
                self.betas += methylated / depth

    def row(self, sample, group):
        return [sample, group, self.covered, "%.2f" % (self.depth / self.covered) if self.covered else "0",
                self.enough, "%.4f" % (self.betas / self.enough) if self.enough else "NA"]


def write_histogram(path, samples, summaries):
    """How many sites each sample covers at each depth, the deepest together."""
    rnaseq.write_table(path, ["depth"] + samples,
                       [[depth] + [summary.bins[depth - 1] for summary in summaries]
                        for depth in range(1, HISTOGRAM_DEPTH + 1)])


def write_matrices(ctx, calls, samples, least):
    """The sites covered at `least` in every sample, chromosome by chromosome
    in the order the files first name them and by position, into the
    methylation and coverage matrices; the samples' summaries; the number
    of sites kept."""
    summaries = [Summary(least) for _ in samples]
    kept = 0
    with open(os.path.join(ctx.out, "methylation_matrix.tsv"), "w", encoding="utf-8", newline="") as betas, \
            open(os.path.join(ctx.out, "coverage_matrix.tsv"), "w", encoding="utf-8", newline="") as depths:
        beta_rows = csv.writer(betas, delimiter="\t", lineterminator="\n")
        depth_rows = csv.writer(depths, delimiter="\t", lineterminator="\n")
        beta_rows.writerow(["site"] + samples)
        depth_rows.writerow(["site"] + samples)
        for chromosome in calls.chromosomes:
            tables = calls.chromosome(chromosome)
            for summary, table in zip(summaries, tables):
                summary.add(table)
            rows = methyl.shared_rows(tables, least)
            sites = tables[0][0]
            for row, index in enumerate(rows[0]):
                name = methyl.site_name((chromosome, sites[index]), calls.context)
                counts = [(table[1][column[row]], table[2][column[row]]) for table, column in zip(tables, rows)]
                beta_rows.writerow([name] + ["%.4f" % beta(*pair) for pair in counts])
                depth_rows.writerow([name] + [sum(pair) for pair in counts])
            kept += len(rows[0])
            del tables, rows
    return summaries, kept


def run(ctx):
    context, least = ctx.config["context"], ctx.config["min_coverage"]
    folder = ctx.folder(ctx.config["upstream_results"], "上游结果目录")
    design = methyl.read_design(ctx.file(ctx.config["samples"], "样本表"), "样本表")
    found = methyl.coverage_files(folder, context)
    files = methyl.design_files(design, found, "样本表")
    unused = [source.sample for source in found if source.sample not in design.groups]
    samples = list(design.groups)
    with tempfile.TemporaryDirectory(dir=ctx.out) as work:
        summaries, kept = write_matrices(ctx, methyl.SplitCalls(files, context, work), samples, least)
    if not kept:
        ctx.fail("没有位点在每个样本中的覆盖深度都达到 %d（各样本达到的位点数：%s）"
                 % (least, "、".join("%s %d" % (sample, summary.enough)
                                    for sample, summary in zip(samples, summaries))))
    with open(os.path.join(ctx.out, "samples.csv"), "w", encoding="utf-8", newline="") as handle:
        writer = csv.writer(handle, lineterminator="\n")
        writer.writerow(["sample_id", "group"])
        writer.writerows([sample, design.groups[sample]] for sample in samples)
    summary = [summary.row(sample, design.groups[sample]) for sample, summary in zip(samples, summaries)]
    rnaseq.write_table(os.path.join(ctx.out, "coverage_summary.tsv"),
                       ["sample", "group", "sites_covered", "mean_depth", "sites_min_coverage", "mean_methylation"],
                       summary)
    histogram = os.path.join(ctx.out, "depth_histogram_used.tsv")
    write_histogram(histogram, samples, summaries)
    rnaseq.run_r("methyl_coverage.R", [histogram, os.path.join(ctx.out, "coverage_histogram.pdf"), least], ctx.log)
    os.remove(histogram)

    joined = "，两条链的 CpG 合并为一个位点（正链 C 在 p、负链 C 在 p+1）" if context == "CpG" else ""
    origin = "上游样本表 libraries.tsv" if os.path.isfile(os.path.join(folder, "libraries.tsv")) else "结果目录中找到的覆盖文件"
    lines = ["运行：%s（%s）" % (ctx.prefix, ctx.job_id), "",
             "甲基化来源：%s；%s 语境%s；%d 个样本（样本表：%s）。" % (origin, context, joined, len(samples),
                                                              design.source),
             "每个样本覆盖深度都不低于 %d 的位点：%d 个；甲基化水平为甲基化读数 / 覆盖读数。" % (least, kept)]
    if unused:
        lines.append("不在样本表中、未计入的样本：%s。" % "、".join(unused))
    lines += [
             "", "| 样本 | 分组 | 覆盖位点 | 平均深度 | 深度 ≥ %d 的位点 | 平均甲基化水平 |" % least,
             "|---|---|---|---|---|---|"]
    lines += ["| %s | %s | %d | %s | %d | %s |" % tuple(row) for row in summary]
    lines += ["", "表：methylation_matrix.tsv、coverage_matrix.tsv、coverage_summary.tsv、samples.csv；"
                  "图：coverage_histogram.pdf。"]
    ctx.write_report("覆盖度质控", lines)
