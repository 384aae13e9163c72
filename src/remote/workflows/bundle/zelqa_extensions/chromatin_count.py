"""Counts per region and library: featureCounts over the regions (as SAF),
fragments of paired-end reads counted once, the strandedness the settings
give. Control libraries (input, IgG) are left out.

counts.tsv: region id, then one column per library; samples.csv:
sample_id,group, which the later stages read; regions.bed: the regions
counted, for the stages that need their places."""

import csv
import fnmatch
import os

import chromatin

from gfa_core import rnaseq

SUMMARY_FIELDS = ("Assigned", "Unassigned_NoFeatures", "Unassigned_Ambiguity", "Unassigned_MultiMapping")


def read_regions(ctx, path):
    """(id, chrom, start, end) per region; the id is the BED's name, or the
    region's place when the file has no names."""
    intervals = chromatin.read_bed(path, "区域文件")
    if not intervals:
        ctx.fail("区域文件中没有区域：%s" % os.path.basename(path))
    regions, seen = [], set()
    for chrom, start, end, rest in intervals:
        name = rest[0] if rest and rest[0] and rest[0] != "." else "%s:%d-%d" % (chrom, start + 1, end)
        if name in seen:
            ctx.fail("区域文件中区域 %s 重复" % name)
        seen.add(name)
        regions.append((name, chrom, start, end))
    return regions


def bams_from_pattern(ctx, base, pattern, where):
    if pattern.startswith("/") or ".." in pattern.split("/"):
        ctx.fail("BAM 文件匹配须为%s内的相对模式：%s" % (where, pattern))
    found = []
    inside = os.path.realpath(base).rstrip("/") + "/"
    for folder, names, files in os.walk(base):
        names[:] = sorted(name for name in names if not name.startswith("."))
        for name in sorted(files):
            relative = os.path.relpath(os.path.join(folder, name), base)
            if name.endswith(".bam") and fnmatch.fnmatch(relative, pattern):
                if not os.path.realpath(os.path.join(folder, name)).startswith(inside):
                    ctx.fail("BAM 文件经链接指向%s之外：%s" % (where, relative))
                found.append((name[:-4], os.path.join(folder, name)))
    if not found:
        ctx.fail("%s中没有与 %s 匹配的 BAM 文件" % (where, pattern))
    names = [name for name, _ in found]
    repeated = sorted({name for name in names if names.count(name) > 1})
    if repeated:
        ctx.fail("多个 BAM 文件同名，无法区分样本：%s" % "、".join(repeated))
    return found


def library_bams(ctx):
    """(library, BAM) pairs: bam_pattern matched in the upstream result (or the
    input folder without one), else the upstream's library table."""
    upstream = ctx.config.get("upstream_results") or ""
    pattern = ctx.config.get("bam_pattern") or ""
    folder = ctx.folder(upstream, "上游结果目录") if upstream else ""
    if pattern:
        if folder:
            return bams_from_pattern(ctx, folder, pattern, "上游结果目录"), []
        return bams_from_pattern(ctx, ctx.input_dir, pattern, "输入文件夹"), []
    if not folder:
        ctx.fail("没有 BAM：请选择上游步骤，或用 bam_pattern 给出输入文件夹中的 BAM 文件")
    libraries = chromatin.read_libraries(folder)
    controls = sorted({library.control for library in libraries if library.control})
    pairs = [(library.library, library.bam) for library in libraries]
    for name, path in pairs:
        if not path and name not in controls:
            ctx.fail("%s 中文库 %s 没有 BAM" % (chromatin.LIBRARY_TABLE, name))
    return pairs, controls


def check_bams(ctx, pairs, chromosomes):
    """Every BAM is a BAM with an index, and names every contig the regions lie on."""
    first = None
    for name, path in pairs:
        if not os.path.isfile(path):
            ctx.fail("样本 %s 的 BAM 不存在：%s" % (name, path))
        if chromatin.bam_index(path) is None:
            ctx.fail("样本 %s 的 BAM 缺少索引（.bai）：%s；请先用 samtools index 建立索引" % (name, os.path.basename(path)))
        references = chromatin.bam_references(path, "样本 %s 的 BAM" % name)
        names = {reference for reference, _ in references}
        missing = sorted(chromosomes - names)
        if missing:
            ctx.fail("样本 %s 的 BAM 中没有区域所在的序列 %s（BAM 中的序列：%s）；BAM 与区域应来自同一参考基因组"
                     % (name, "、".join(missing[:5]), "、".join(sorted(names)[:5]) or "无"))
        if first is None:
            first = (name, references)
        elif references != first[1]:
            ctx.fail("样本 %s 与 %s 的 BAM 参考序列不同；各样本应比对到同一参考基因组" % (name, first[0]))


def run(ctx):
    regions = read_regions(ctx, ctx.file(ctx.config["peaks"], "区域文件"))
    design = chromatin.read_design(ctx.file(ctx.config["samples"], "样本表"), "样本表")
    pairs, controls = library_bams(ctx)
    controls = sorted(set(controls) | set(design.controls))
    pairs = [(name, path) for name, path in pairs if name not in controls]
    available = dict(pairs)
    unknown = [sample for sample in design.groups if sample not in available and sample not in controls]
    if unknown:
        ctx.fail("样本表中的样本 %s 没有对应的 BAM（已有：%s）" % ("、".join(unknown), "、".join(available) or "无"))
    chosen = [(sample, available[sample]) for sample in design.groups if sample in available]
    left_out = [name for name in available if name not in design.groups]
    if len(chosen) < 1:
        ctx.fail("样本表中没有可计数的样本")
    check_bams(ctx, chosen, {chrom for _, chrom, _, _ in regions})

    saf = os.path.join(ctx.out, "regions.saf")
    with open(saf, "w", encoding="utf-8") as handle:
        handle.write("GeneID\tChr\tStart\tEnd\tStrand\n")
        handle.writelines("%s\t%s\t%d\t%d\t+\n" % (name, chrom, start + 1, end) for name, chrom, start, end in regions)
    raw = os.path.join(ctx.out, "featurecounts.txt")
    argv = ["featureCounts", "-F", "SAF", "-a", saf, "-o", raw, "-T", max(1, min(ctx.cpu, len(chosen))),
            "-s", ctx.config["strandedness"]]
    if ctx.config["paired_end"]:
        argv += ["-p", "--countReadPairs"]
    ctx.run_tool(argv + [path for _, path in chosen])
    table = rnaseq.read_count_table(raw, "featureCounts 的结果", integers=True, feature="区域")
    counts_path = os.path.join(ctx.out, "counts.tsv")
    with open(counts_path, "w", encoding="utf-8") as handle:
        handle.write("region_id\t%s\n" % "\t".join(name for name, _ in chosen))
        for name, _, _, _ in regions:
            handle.write("%s\t%s\n" % (name, "\t".join("%d" % value for value in table.counts[name])))
    with open(os.path.join(ctx.out, "samples.csv"), "w", encoding="utf-8", newline="") as handle:
        writer = csv.writer(handle, lineterminator="\n")
        writer.writerow(["sample_id", "group"])
        writer.writerows([name, design.groups[name]] for name, _ in chosen)
    with open(os.path.join(ctx.out, "regions.bed"), "w", encoding="utf-8") as handle:
        handle.writelines("%s\t%d\t%d\t%s\n" % (chrom, start, end, name) for name, chrom, start, end in regions)

    summary = {}
    with open(raw + ".summary", encoding="utf-8") as handle:
        rows = list(csv.reader(handle, delimiter="\t"))
    for row in rows[1:]:
        summary[row[0]] = [int(value) for value in row[1:]]
    for path in (saf, raw, raw + ".summary"):
        os.remove(path)
    unit = "片段" if ctx.config["paired_end"] else "读段"
    lines = ["运行：%s（%s）" % (ctx.prefix, ctx.job_id), "",
             "用 featureCounts 统计 %d 个区域上每个文库的%s数（链特异性 %d）。"
             % (len(regions), unit, ctx.config["strandedness"]),
             "样本表：%s。" % design.source]
    if controls:
        lines.append("对照文库（input / IgG）不参与计数：%s。" % "、".join(controls))
    if left_out:
        lines.append("样本表未列出的文库未计数：%s。" % "、".join(left_out))
    lines += ["", "| 样本 | 分组 | 计入区域 | 区域外 | 区域内占比 |", "|---|---|---|---|---|"]
    for index, (name, _) in enumerate(chosen):
        assigned = summary.get("Assigned", [0] * len(chosen))[index]
        outside = summary.get("Unassigned_NoFeatures", [0] * len(chosen))[index]
        total = sum(values[index] for values in summary.values())
        lines.append("| %s | %s | %d | %d | %.1f%% |" % (name, design.groups[name], assigned, outside,
                                                         100.0 * assigned / total if total else 0.0))
    lines += ["", "结果：counts.tsv（每个区域一行，每个样本一列）、samples.csv（样本与分组）。"]
    ctx.write_report("区域计数", lines)
