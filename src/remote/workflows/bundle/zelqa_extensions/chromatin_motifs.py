"""Known-motif enrichment: the sequences of `size` bp centred on each region
(on a narrowPeak's summit where the file gives one) against background
sequences of the same size drawn at random from the genome, away from the
regions, and matched to the regions' GC content. Each well-known motif of
assets/known_motifs.tsv (published IUPAC consensus, made a position weight
matrix) is scanned on both strands by scripts/chromatin_motifs.R, which
tests whether more region sequences than background ones hold a site
(one-sided Fisher's exact test, Benjamini-Hochberg across motifs).
Writes known_motifs.tsv."""

import bisect
import os
import random
import shutil

import chromatin_features
from gfa_core import rnaseq

MOTIFS = os.path.join(rnaseq.BUNDLE_ROOT, "assets", "known_motifs.tsv")
# The same background for the same regions and genome on every run.
SEED = 20261015
# Background sequences per region sequence within each GC bin, and the
# pool drawn from the genome to fill the bins.
BACKGROUND_PER_TARGET = 3
CANDIDATES_PER_TARGET = 30
CANDIDATES_LEAST = 6000
CANDIDATES_MOST = 600000
GC_BIN = 0.05
# Sequences with more unknown bases than this are left out.
MOST_N = 0.05
# A site scores at least this share of the way from the matrix's lowest to
# its highest score.
RELATIVE_SCORE = 0.85
LEAST_BACKGROUND = 50


def gc_bin(sequence):
    known = sum(sequence.count(base) for base in "ACGT")
    gc = (sequence.count("G") + sequence.count("C")) / known if known else 0.0
    return min(int(gc / GC_BIN), int(1 / GC_BIN) - 1)


def usable(sequence):
    return len(sequence) > 0 and sequence.count("N") <= MOST_N * len(sequence) and \
        sum(sequence.count(base) for base in "ACGT") + sequence.count("N") == len(sequence)


def windows(regions, lengths, size, ctx):
    """chrom -> sorted [(start, region id)] of the windows centred on the
    regions; windows that run off their sequence are counted, not kept."""
    missing = sorted({region.chrom for region in regions if region.chrom not in lengths})
    if missing:
        example = next(region for region in regions if region.chrom == missing[0])
        ctx.fail("基因组序列中没有区域所在的序列：%s（区域 %s）" % (", ".join(missing[:3]), example.id))
    kept, outside = {}, 0
    for region in regions:
        start = region.centre() - size // 2
        if start < 0 or start + size > lengths[region.chrom]:
            outside += 1
            continue
        kept.setdefault(region.chrom, []).append((start, region.id))
    for rows in kept.values():
        rows.sort()
    return kept, outside


def candidate_starts(lengths, targets, size, count, rng):
    """chrom -> sorted background starts drawn uniformly over the genome,
    none overlapping a region's window."""
    eligible = {chrom: length for chrom, length in lengths.items() if length >= size}
    total = sum(length - size + 1 for length in eligible.values())
    starts = {}
    if total <= 0:
        return starts
    for chrom in sorted(eligible):
        span = eligible[chrom] - size + 1
        wanted = int(round(count * span / total))
        taken = targets.get(chrom, [])
        begins = [start for start, _ in taken]
        chosen = set()
        for _ in range(wanted):
            start = rng.randrange(span)
            index = bisect.bisect_right(begins, start + size - 1)
            if index > 0 and begins[index - 1] + size > start:
                continue
            chosen.add(start)
        starts[chrom] = sorted(chosen)
    return starts


def sequences(fasta, targets, candidates, size):
    """(region sequences [(id, sequence)], background pool [sequence])."""
    found, pool = [], []
    for chrom, text in chromatin_features.fasta_sequences(fasta):
        found += [(region_id, text[start:start + size]) for start, region_id in targets.get(chrom, [])]
        pool += [text[start:start + size] for start in candidates.get(chrom, [])]
    return found, pool


def matched_background(targets, pool, rng):
    """Background sequences drawn from the pool so that each GC bin holds
    BACKGROUND_PER_TARGET times as many as the regions have there."""
    bins = {}
    for sequence in pool:
        if usable(sequence):
            bins.setdefault(gc_bin(sequence), []).append(sequence)
    wanted = {}
    for _, sequence in targets:
        key = gc_bin(sequence)
        wanted[key] = wanted.get(key, 0) + BACKGROUND_PER_TARGET
    chosen = []
    for key in sorted(wanted):
        available = bins.get(key, [])
        chosen += rng.sample(available, min(wanted[key], len(available)))
    return chosen


def gc_percent(seqs):
    known = sum(sum(sequence.count(base) for base in "ACGT") for sequence in seqs)
    gc = sum(sequence.count("G") + sequence.count("C") for sequence in seqs)
    return 100.0 * gc / known if known else 0.0


def run(ctx):
    config = ctx.config
    size = config.get("size", 200)
    regions, _ = chromatin_features.read_regions(ctx.file(config.get("regions"), "区域文件"), "区域文件")
    fasta = ctx.file(config.get("fasta"), "基因组序列（FASTA）")
    lengths = chromatin_features.fasta_lengths(fasta, "基因组序列（FASTA）")
    targets, outside = windows(regions, lengths, size, ctx)
    rng = random.Random(SEED)
    count = min(CANDIDATES_MOST, max(CANDIDATES_LEAST, CANDIDATES_PER_TARGET * len(regions)))
    candidates = candidate_starts(lengths, targets, size, count, rng)
    found, pool = sequences(fasta, targets, candidates, size)
    kept = [(region_id, sequence) for region_id, sequence in found if usable(sequence)]
    if not kept:
        ctx.fail("没有可检验的区域序列：%d 个区域的 %d bp 窗口都超出序列边界或含过多未知碱基（N）"
                 % (len(regions), size))
    background = matched_background(kept, pool, rng)
    if len(background) < LEAST_BACKGROUND:
        ctx.fail("基因组中可作背景的序列不足（%d 条，至少需要 %d 条），基因组相对区域宽度过小"
                 % (len(background), LEAST_BACKGROUND))
    work = os.path.join(ctx.out, ".motif_inputs")
    os.makedirs(work)
    table = os.path.join(work, "sequences.tsv")
    rnaseq.write_table(table, ["set", "id", "sequence"],
                       [["target", region_id, sequence] for region_id, sequence in kept]
                       + [["background", "bg%d" % number, sequence]
                          for number, sequence in enumerate(background, 1)])
    result = os.path.join(ctx.out, "known_motifs.tsv")
    rnaseq.run_r("chromatin_motifs.R", [table, MOTIFS, RELATIVE_SCORE, result], ctx.log)
    shutil.rmtree(work)
    rows = rnaseq.read_table(result)
    significant = [row for row in rows if float(row["padj"]) < 0.05]
    lines = ["运行：%s（%s）" % (ctx.prefix, ctx.job_id), "",
             "已知基序富集（自有扫描）：以区域中心（narrowPeak 给出峰顶时以峰顶）为准截取 %d bp，"
             "与从基因组随机抽取、避开区域并按 GC 含量匹配的背景序列比较；每个基序按其发表的 IUPAC "
             "共有序列构成位置权重矩阵，在两条链上扫描，相对得分不低于 %.2f 记为命中；"
             "单侧 Fisher 精确检验，Benjamini-Hochberg 校正。" % (size, RELATIVE_SCORE), "",
             "区域序列 %d 条（GC %.1f%%），背景序列 %d 条（GC %.1f%%）。"
             % (len(kept), gc_percent([sequence for _, sequence in kept]), len(background),
                gc_percent(background))]
    if outside or len(kept) < len(found):
        lines.append("未检验的区域：%d 个窗口超出序列边界，%d 个含过多未知碱基。"
                     % (outside, len(found) - len(kept)))
    lines += ["", "校正后 p < 0.05 的基序 %d 个。" % len(significant)]
    if significant:
        lines += ["", "| 基序 | 因子 | 区域命中 | 背景命中 | 富集倍数 | 校正后 p |", "|---|---|---|---|---|---|"]
        lines += ["| %s | %s | %s%% | %s%% | %s | %s |" % (row["motif"], row["factor"], row["target_percent"],
                                                        row["background_percent"], row["fold_enrichment"],
                                                        row["padj"]) for row in significant[:10]]
    lines += ["", "全部结果：known_motifs.tsv（基序来源见其 source 列）。"]
    ctx.write_report("基序富集", lines)
