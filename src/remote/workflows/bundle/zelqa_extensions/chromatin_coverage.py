"""Signal around gene TSSs and around the centres of the regions: deepTools
computeMatrix (reference point, `flank` bp on either side, genes oriented by
their strand) over each library's bigWig, plotProfile and plotHeatmap.

The bigWigs come from the upstream result folder's libraries.tsv; a library
there with a BAM but no bigWig, or a folder holding only indexed BAMs, gets
one from bamCoverage (CPM, 10 bp bins). Writes coverage_profile.pdf,
coverage_heatmap.pdf, coverage_matrix.tsv (the mean signal per position for
each library and set of regions) and deepTools' own matrix
(coverage_matrix.gz)."""

import gzip
import json
import math
import os
import subprocess

import chromatin
import chromatin_features
from gfa_core.step_io import require_tool

# Bins across each flank, about; the bin size divides the flank.
BINS_PER_FLANK = 30
LEAST_FLANK = 50
BIGWIG_BIN = 10
GROUPS = (("tss", "TSS"), ("regions", "regions"))
# Records read to tell paired-end BAMs from single-end ones.
LAYOUT_SAMPLE = 1000
# deepTools' worker processes cost more than they save below these sizes.
PARALLEL_MIN_BAM_BYTES = 100 * 1024 * 1024
PARALLEL_MIN_REGIONS = 5000


def bin_size(flank):
    """The divisor of `flank` nearest flank / BINS_PER_FLANK."""
    aim = max(1, flank // BINS_PER_FLANK)
    divisors = [size for size in range(1, flank + 1) if flank % size == 0]
    return min(divisors, key=lambda size: (abs(size - aim), size))


def _suffix(name, suffixes):
    for suffix in suffixes:
        if name.endswith(suffix):
            return name[:-len(suffix)]
    return None


def libraries(ctx, folder):
    """[(library, bigwig or None, bam or None)] of the upstream result
    folder: its libraries.tsv, or else the bigWigs and BAMs it holds."""
    if os.path.isfile(os.path.join(folder, chromatin.LIBRARY_TABLE)):
        found = [(row.library, row.bigwig or None, row.bam or None) for row in chromatin.read_libraries(folder)]
    else:
        names = sorted(os.listdir(folder))
        bigwigs = {_suffix(name, (".bigWig", ".bigwig", ".bw")): name for name in names}
        bams = {_suffix(name, (".bam",)): name for name in names}
        bigwigs.pop(None, None)
        bams.pop(None, None)
        # File names become sample labels on deepTools' command line: the library table's rule for names.
        found = [(chromatin.check_name(library, "文库"),
                  os.path.join(folder, bigwigs[library]) if library in bigwigs else None,
                  os.path.join(folder, bams[library]) if library in bams else None)
                 for library in sorted(set(bigwigs) | set(bams))]
        if not found:
            ctx.fail("上游结果目录中没有 libraries.tsv，也没有 bigWig 或 BAM 文件：%s" % folder)
    for library, bigwig, bam in found:
        if bigwig:
            if not os.path.isfile(bigwig) or os.path.getsize(bigwig) == 0:
                ctx.fail("文库 %s 的 bigWig 文件不存在或为空：%s" % (library, bigwig))
        elif bam:
            if not os.path.isfile(bam):
                ctx.fail("文库 %s 的 BAM 文件不存在：%s" % (library, bam))
            if chromatin.bam_index(bam) is None:
                ctx.fail("文库 %s 的 BAM 文件没有索引（.bai）：%s" % (library, bam))
        else:
            ctx.fail("文库 %s 既没有 bigWig 也没有 BAM" % library)
    return found


def paired(bam):
    """Whether the first reads of the BAM are paired."""
    process = subprocess.Popen([require_tool("samtools"), "view", bam], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    flags = []
    try:
        for line in process.stdout:
            flags.append(int(line.split(b"\t", 2)[1]))
            if len(flags) >= LAYOUT_SAMPLE:
                break
    finally:
        process.stdout.close()
        process.kill()
        process.wait()
    return bool(flags) and sum(1 for flag in flags if flag & 1) * 2 > len(flags)


def tss_bed(ctx, path):
    """Each gene's own TSS as a 1 bp interval with its strand (BED6)."""
    genes = chromatin_features.read_genes(ctx.file(ctx.config.get("gtf"), "基因注释（GTF）"), "基因注释（GTF）")
    with open(path, "w", encoding="utf-8") as handle:
        for gene in sorted(genes.values(), key=lambda gene: (gene.chrom, gene.five_prime(), gene.id)):
            position = gene.five_prime()
            handle.write("%s\t%d\t%d\t%s\t0\t%s\n" % (gene.chrom, position - 1, position, gene.id, gene.strand))
    return len(genes)


def regions_bed(ctx, path):
    regions, _ = chromatin_features.read_regions(ctx.file(ctx.config.get("regions"), "区域文件"), "区域文件")
    with open(path, "w", encoding="utf-8") as handle:
        for region in regions:
            centre = region.centre()
            handle.write("%s\t%d\t%d\t%s\t0\t.\n" % (region.chrom, centre, centre + 1, region.id))
    return len(regions)


def profile_table(path, labels):
    """[(group, position, mean per library)] of deepTools' matrix at `path`:
    the mean over the group's regions of each bin (a missing value left
    out), the position the bin's centre relative to the reference point
    (bp). The matrix is read a row at a time."""
    with gzip.open(path, "rt", encoding="utf-8") as handle:
        first = handle.readline()
        if not first.startswith("@"):
            raise ValueError("not a deepTools matrix")
        header = json.loads(first[1:])
        size = header["bin size"][0]
        upstream = header["upstream"][0]
        groups = header["group_boundaries"]
        columns = header["sample_boundaries"][-1]
        sums = [[0.0] * columns for _ in labels]
        counts = [[0] * columns for _ in labels]
        group = 0
        for number, line in enumerate(handle):
            while number >= groups[group + 1]:
                group += 1
            values = line.rstrip("\n").split("\t")[6:]
            for column, value in enumerate(values):
                if value not in ("nan", "NaN", ""):
                    sums[group][column] += float(value)
                    counts[group][column] += 1
    samples = header["sample_boundaries"]
    bins = samples[1] - samples[0]
    table = []
    for group, label in enumerate(labels):
        for column in range(bins):
            means = []
            for sample in range(len(samples) - 1):
                at = samples[sample] + column
                means.append(sums[group][at] / counts[group][at] if counts[group][at] else math.nan)
            table.append((label, -upstream + size * column + size / 2.0, means))
    return table


def run(ctx):
    config = ctx.config
    flank = config.get("flank", 3000)
    if flank < LEAST_FLANK:
        ctx.fail("两侧长度至少为 %d bp（当前 %d）" % (LEAST_FLANK, flank))
    if not config.get("regions") and not config.get("gtf"):
        ctx.fail("请提供区域文件或基因注释（GTF）：两者都没有时无处绘制信号")
    folder = ctx.folder(config.get("upstream_results"), "上游结果目录")
    found = libraries(ctx, folder)
    work = os.path.join(ctx.out, "bigwig")
    beds, labels, counts = [], [], []
    for key, label in GROUPS:
        if not config.get("gtf" if key == "tss" else "regions"):
            continue
        path = os.path.join(ctx.out, "tss_points.bed" if key == "tss" else "region_centres.bed")
        count = (tss_bed if key == "tss" else regions_bed)(ctx, path)
        beds.append(path)
        labels.append(label)
        counts.append(count)
    bigwigs = []
    for library, bigwig, bam in found:
        if not bigwig:
            os.makedirs(work, exist_ok=True)
            bigwig = os.path.join(work, "%s.bw" % library)
            workers = ctx.cpu if os.path.getsize(bam) >= PARALLEL_MIN_BAM_BYTES else 1
            argv = ["bamCoverage", "-b", bam, "-o", bigwig, "--binSize", BIGWIG_BIN, "--normalizeUsing", "CPM",
                    "--numberOfProcessors", workers]
            ctx.run_tool(argv + (["--extendReads"] if paired(bam) else []))
        bigwigs.append(bigwig)
    size = bin_size(flank)
    matrix = os.path.join(ctx.out, "coverage_matrix.gz")
    names = [library for library, _, _ in found]
    ctx.run_tool(["computeMatrix", "reference-point", "--referencePoint", "center", "-S"] + bigwigs
                 + ["-R"] + beds + ["-a", flank, "-b", flank, "--binSize", size, "--missingDataAsZero",
                                    "--samplesLabel"] + names
                 + ["--numberOfProcessors", ctx.cpu if sum(counts) >= PARALLEL_MIN_REGIONS else 1, "-o", matrix])
    ctx.run_tool(["plotProfile", "-m", matrix, "-o", os.path.join(ctx.out, "coverage_profile.pdf"),
                  "--refPointLabel", "centre", "--regionsLabel"] + labels
                 + ["--plotTitle", "Mean signal"])
    ctx.run_tool(["plotHeatmap", "-m", matrix, "-o", os.path.join(ctx.out, "coverage_heatmap.pdf"),
                  "--refPointLabel", "centre", "--regionsLabel"] + labels)
    table = profile_table(matrix, labels)
    with open(os.path.join(ctx.out, "coverage_matrix.tsv"), "w", encoding="utf-8") as handle:
        handle.write("set\tposition\t%s\n" % "\t".join(names))
        for label, position, means in table:
            handle.write("%s\t%g\t%s\n" % (label, position, "\t".join(
                "NA" if math.isnan(value) else "%.6g" % value for value in means)))
    made = sum(1 for _, bigwig, _ in found if not bigwig)
    lines = ["运行：%s（%s）" % (ctx.prefix, ctx.job_id), "",
             "deepTools computeMatrix（reference-point，两侧各 %d bp，%d bp 一格；基因按其链定向）、"
             "plotProfile 与 plotHeatmap。文库 %d 个：%s。" % (flank, size, len(names), "、".join(names))]
    lines += ["- %s：%d 个（%s）" % (label, count, "基因 TSS" if label == "TSS" else "区域中心")
              for label, count in zip(labels, counts)]
    if made:
        lines.append("%d 个文库只有 BAM，已用 bamCoverage 生成 bigWig（CPM 标准化，%d bp 一格）。"
                     % (made, BIGWIG_BIN))
    lines += ["", "结果：coverage_profile.pdf（平均信号曲线）、coverage_heatmap.pdf（热图）、"
              "coverage_matrix.tsv（每个位置的平均信号，位置为相对 TSS 或区域中心的 bp）、"
              "coverage_matrix.gz（deepTools 矩阵）。"]
    ctx.write_report("信号图", lines)
