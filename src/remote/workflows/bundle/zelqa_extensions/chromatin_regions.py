"""Consensus regions: the libraries' peaks merged with bedtools (peaks of any
library within merge_distance of each other become one region), keeping the
regions that at least min_samples libraries share.

regions.bed: chrom, start, end, id, the number of libraries with a peak
there, "."; the id is the region's place ("chr1:1001-1500", one-based, both
ends included), so the same region keeps its id in every run."""

import os

import chromatin

MERGED = "merged.bed"


def peak_sources(ctx):
    """(library, peak file) pairs: the upstream's libraries with peaks, or the
    files peak_files names (the library named after the file)."""
    upstream = ctx.config.get("upstream_results") or ""
    if upstream:
        folder = ctx.folder(upstream, "上游结果目录")
        pairs = [(library.library, library.peaks) for library in chromatin.read_libraries(folder) if library.peaks]
        if not pairs:
            ctx.fail("上游结果的 %s 中没有带峰文件的文库" % chromatin.LIBRARY_TABLE)
        for name, path in pairs:
            if not os.path.isfile(path):
                ctx.fail("文库 %s 的峰文件不存在：%s" % (name, os.path.relpath(path, folder)))
        return pairs
    files = ctx.config.get("peak_files") or []
    if not files:
        ctx.fail("没有峰文件：请选择上游步骤，或在 peak_files 中给出各样本的峰文件")
    pairs = []
    for value in files:
        path = ctx.file(str(value), "峰文件")
        name = os.path.basename(path)
        for suffix in (".gz", ".narrowPeak", ".broadPeak", ".bed", "_peaks"):
            if name.endswith(suffix):
                name = name[: -len(suffix)]
        if name in (pair[0] for pair in pairs):
            ctx.fail("两个峰文件对应同一个样本名 %s：%s" % (name, value))
        pairs.append((chromatin.check_name(name, "峰文件的样本"), path))
    return pairs


def run(ctx):
    minimum = ctx.config["min_samples"]
    distance = ctx.config["merge_distance"]
    sources = peak_sources(ctx)
    if minimum > len(sources):
        ctx.fail("最少样本数 %d 大于峰文件的数目 %d" % (minimum, len(sources)))
    peaks, counts = [], []
    for index, (name, path) in enumerate(sources):
        intervals = chromatin.read_bed(path, "文库 %s 的峰文件" % name)
        if not intervals:
            ctx.fail("文库 %s 的峰文件中没有峰：%s" % (name, os.path.basename(path)))
        counts.append(len(intervals))
        peaks += [(chrom, start, end, index) for chrom, start, end, _ in intervals]
    peaks.sort()
    combined = os.path.join(ctx.out, "all_peaks.bed")
    with open(combined, "w", encoding="utf-8") as handle:
        handle.writelines("%s\t%d\t%d\t%d\n" % peak for peak in peaks)
    merged = os.path.join(ctx.out, MERGED)
    ctx.run_tool(["bedtools", "merge", "-i", combined, "-d", distance, "-c", "4", "-o", "count_distinct"],
                 stdout_path=merged)
    regions, total = [], 0
    with open(merged, encoding="utf-8") as handle:
        for line in handle:
            chrom, start, end, libraries = line.rstrip("\n").split("\t")
            total += 1
            if int(libraries) >= minimum:
                regions.append((chrom, int(start), int(end), int(libraries)))
    os.remove(combined)
    os.remove(merged)
    if not regions:
        ctx.fail("合并后的 %d 个区域都没有出现在至少 %d 个文库中；可降低最少样本数" % (total, minimum))
    with open(os.path.join(ctx.out, "regions.bed"), "w", encoding="utf-8") as handle:
        for chrom, start, end, libraries in regions:
            handle.write("%s\t%d\t%d\t%s:%d-%d\t%d\t.\n" % (chrom, start, end, chrom, start + 1, end, libraries))
    widths = sorted(end - start for _, start, end, _ in regions)
    lines = ["运行：%s（%s）" % (ctx.prefix, ctx.job_id), "",
             "用 bedtools merge 合并 %d 个文库的峰（相距不超过 %d bp 的峰合并为一个区域），"
             "保留至少在 %d 个文库中有峰的区域。" % (len(sources), distance, minimum),
             "合并得到 %d 个区域，保留 %d 个；区域宽度中位数 %d bp。" % (total, len(regions), widths[len(widths) // 2]),
             "", "| 文库 | 峰数 |", "|---|---|"]
    lines += ["| %s | %d |" % (name, count) for (name, _), count in zip(sources, counts)]
    lines += ["", "结果：regions.bed（第 5 列为有峰的文库数）。"]
    ctx.write_report("一致区域", lines)
