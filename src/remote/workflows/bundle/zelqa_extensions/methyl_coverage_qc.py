"""Coverage QC of the methylation calls: each sample's coverage file of the
chosen context read (for CpG with the two strands of each CpG joined), the
sites covered at min_coverage in every sample kept, their methylation
(beta = methylated / covered) and coverage written as site-by-sample
matrices for the later stages, with a per-sample summary and a histogram
of the depths drawn in R."""

import csv
import os

import methyl

from gfa_core import rnaseq

# Depths from this one on share the histogram's last bar.
HISTOGRAM_DEPTH = 100


def kept_sites(tables, least):
    """The sites covered at `least` in every sample, by chromosome (in the
    order the first sample meets them) and position."""
    chromosomes = {}
    for key in tables[0]:
        chromosomes.setdefault(key[0], len(chromosomes))
    kept = [key for key, (methylated, unmethylated) in tables[0].items() if methylated + unmethylated >= least]
    for calls in tables[1:]:
        kept = [key for key in kept if sum(calls.get(key, (0, 0))) >= least]
    return sorted(kept, key=lambda key: (chromosomes[key[0]], key[1]))


def beta(methylated, unmethylated):
    return methylated / (methylated + unmethylated)


def summary_row(sample, group, calls, least):
    depths = [methylated + unmethylated for methylated, unmethylated in calls.values()]
    covered = [depth for depth in depths if depth > 0]
    enough = [beta(*counts) for counts in calls.values() if sum(counts) >= least]
    return [sample, group, len(covered), "%.2f" % (sum(covered) / len(covered)) if covered else "0",
            len(enough), "%.4f" % (sum(enough) / len(enough)) if enough else "NA"]


def write_histogram(path, samples, tables):
    """How many sites each sample covers at each depth, the deepest together."""
    bins = [[0] * len(samples) for _ in range(HISTOGRAM_DEPTH)]
    for column, calls in enumerate(tables):
        for methylated, unmethylated in calls.values():
            depth = methylated + unmethylated
            if depth > 0:
                bins[min(depth, HISTOGRAM_DEPTH) - 1][column] += 1
    rnaseq.write_table(path, ["depth"] + samples, [[depth] + row for depth, row in enumerate(bins, 1)])


def run(ctx):
    context, least = ctx.config["context"], ctx.config["min_coverage"]
    folder = ctx.folder(ctx.config["upstream_results"], "上游结果目录")
    design = methyl.read_design(ctx.file(ctx.config["samples"], "样本表"), "样本表")
    found = methyl.coverage_files(folder, context)
    files = methyl.design_files(design, found, "样本表")
    unused = [source.sample for source in found if source.sample not in design.groups]
    samples = list(design.groups)
    tables = methyl.sample_calls(files, context)
    sites = kept_sites(tables, least)
    if not sites:
        ctx.fail("没有位点在每个样本中的覆盖深度都达到 %d（各样本达到的位点数：%s）"
                 % (least, "、".join("%s %d" % (sample, sum(1 for counts in calls.values() if sum(counts) >= least))
                                    for sample, calls in zip(samples, tables))))
    names = [methyl.site_name(key, context) for key in sites]
    rnaseq.write_table(os.path.join(ctx.out, "methylation_matrix.tsv"), ["site"] + samples,
                       [[name] + ["%.4f" % beta(*calls[key]) for calls in tables] for name, key in zip(names, sites)])
    rnaseq.write_table(os.path.join(ctx.out, "coverage_matrix.tsv"), ["site"] + samples,
                       [[name] + [sum(calls[key]) for calls in tables] for name, key in zip(names, sites)])
    with open(os.path.join(ctx.out, "samples.csv"), "w", encoding="utf-8", newline="") as handle:
        writer = csv.writer(handle, lineterminator="\n")
        writer.writerow(["sample_id", "group"])
        writer.writerows([sample, design.groups[sample]] for sample in samples)
    summary = [summary_row(sample, design.groups[sample], calls, least) for sample, calls in zip(samples, tables)]
    rnaseq.write_table(os.path.join(ctx.out, "coverage_summary.tsv"),
                       ["sample", "group", "sites_covered", "mean_depth", "sites_min_coverage", "mean_methylation"],
                       summary)
    histogram = os.path.join(ctx.out, "depth_histogram_used.tsv")
    write_histogram(histogram, samples, tables)
    rnaseq.run_r("methyl_coverage.R", [histogram, os.path.join(ctx.out, "coverage_histogram.pdf"), least], ctx.log)
    os.remove(histogram)

    joined = "，两条链的 CpG 合并为一个位点（正链 C 在 p、负链 C 在 p+1）" if context == "CpG" else ""
    origin = "上游样本表 libraries.tsv" if os.path.isfile(os.path.join(folder, "libraries.tsv")) else "结果目录中找到的覆盖文件"
    lines = ["运行：%s（%s）" % (ctx.prefix, ctx.job_id), "",
             "甲基化来源：%s；%s 语境%s；%d 个样本（样本表：%s）。" % (origin, context, joined, len(samples),
                                                              design.source),
             "每个样本覆盖深度都不低于 %d 的位点：%d 个；甲基化水平为甲基化读数 / 覆盖读数。" % (least, len(sites))]
    if unused:
        lines.append("不在样本表中、未计入的样本：%s。" % "、".join(unused))
    lines += [
             "", "| 样本 | 分组 | 覆盖位点 | 平均深度 | 深度 ≥ %d 的位点 | 平均甲基化水平 |" % least,
             "|---|---|---|---|---|---|"]
    lines += ["| %s | %s | %d | %s | %d | %s |" % tuple(row) for row in summary]
    lines += ["", "表：methylation_matrix.tsv、coverage_matrix.tsv、coverage_summary.tsv、samples.csv；"
                  "图：coverage_histogram.pdf。"]
    ctx.write_report("覆盖度质控", lines)
