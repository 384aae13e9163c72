"""Merging the per-sample profiles of a profile result into tables (our own
code, in the standardised form taxpasta writes; taxpasta itself is not
installed): the Kraken 2 reports (read counts) or the MetaPhlAn profiles
(percent) of `input` (its profile/<profiler>/ folder, a <profiler>/ folder
or the folder itself).

- abundance.tsv: every taxon of any sample (taxonomy_id, name, rank,
  lineage, then one column per sample) with what it holds itself: the reads
  Kraken 2 assigned to it directly (the unclassified reads as taxonomy id 0),
  or for MetaPhlAn its percent less its children's. Summed along the
  lineages these give every clade's value without counting a read twice,
  which is how the preparation stage sums it to a rank.
- <profiler>_<rank>.tsv for phylum … species: the same columns for the taxa
  of that rank with their clade's value (Kraken 2's clade reads, MetaPhlAn's
  percent)."""

import os

import metagenome

import numpy as np  # noqa: F401  (after metagenome: the thread limits)


def rank_table(ctx, merged, rank):
    """The clade values of the taxa at `rank`, written as <profiler>_<rank>.tsv;
    answers (taxa, share of each sample's whole that reached the rank)."""
    lineages, values, _ = metagenome.sum_to_rank(merged.lineages, merged.direct, rank)
    known = {}
    for taxid, parts, row_rank in zip(merged.taxonomy_ids, merged.lineages, merged.ranks):
        if row_rank == rank and parts:
            known.setdefault(metagenome.lineage_text(parts), taxid)
    names = metagenome.taxon_names(lineages)
    order = metagenome.by_abundance(values, names)
    ids = [known.get(metagenome.lineage_text(parts)) or metagenome.lineage_text(parts) for parts in lineages]
    metagenome.write_standard_table(os.path.join(ctx.out, "%s_%s.tsv" % (merged.tool, rank)), merged.samples,
                                    [ids[i] for i in order], [names[i] for i in order], [rank] * len(order),
                                    [lineages[i] for i in order], [values[i] for i in order])
    reached = values.sum(axis=0) / merged.totals() if len(lineages) else values.sum(axis=0)
    return len(lineages), reached


def run(ctx):
    metagenome.start(ctx)
    tool = ctx.config.get("profiler") or "kraken2"
    if tool not in metagenome.PROFILERS:
        ctx.fail("合并不支持分类软件 %s（支持：%s）" % (tool, "、".join(metagenome.PROFILERS)))
    folder = ctx.folder(ctx.config.get("input"), "分类结果目录（设置项 input）")
    place, files = metagenome.profile_files(folder, tool)
    suffixes, _, what, _ = metagenome.PROFILERS[tool]
    if not files:
        ctx.fail("分类结果目录 %s 中没有%s（%s 结尾的文件，在 profile/%s/、%s/ 或目录本身中）"
                 % (ctx.config.get("input"), what, "、".join(suffixes), tool, tool))
    merged = metagenome.merge_profiles(files, tool)
    order = metagenome.by_abundance(merged.clade, merged.names)
    metagenome.write_standard_table(os.path.join(ctx.out, "abundance.tsv"), merged.samples,
                                    [merged.taxonomy_ids[i] for i in order], [merged.names[i] for i in order],
                                    [merged.ranks[i] for i in order], [merged.lineages[i] for i in order],
                                    [merged.direct[i] for i in order])
    lines = ["运行：%s（%s）" % (ctx.prefix, ctx.job_id), "",
             "合并 %s 中 %d 个样本的%s（本系统按 taxpasta 的标准化表格式合并，未运行 taxpasta）：%s。"
             % (os.path.relpath(place, folder) if place != folder else "分类结果目录", len(files), what,
                "、".join(merged.samples)),
             "abundance.tsv：全部 %d 个类群（taxonomy_id、name、rank、lineage，每个样本一列），数值为%s；沿 lineage "
             "相加即得各类群的总量，不会重复计数。"
             % (len(merged.names), "直接归到该类群的读段数（未分类读段为 taxonomy_id 0）" if merged.counts
                else "该类群的相对丰度（%）减去其下级类群之和"), ""]
    lines.append("| 分类等级 | 文件 | 类群数 | 各样本归到该等级的比例 |")
    lines.append("|---|---|---|---|")
    for rank in metagenome.RANKS:
        count, reached = rank_table(ctx, merged, rank)
        lines.append("| %s | %s_%s.tsv | %d | %s |" % (rank, tool, rank, count,
                                                      "、".join("%.1f%%" % (100 * value) for value in reached)))
    if merged.counts:
        unclassified = [merged.direct[i] for i, rank in enumerate(merged.ranks) if rank == "unclassified"]
        totals = merged.totals()
        share = sum(unclassified) / totals if unclassified else [0.0] * len(totals)
        lines += ["", "未分类读段比例：%s。" % "、".join("%s %.1f%%" % (sample, 100 * value)
                                                     for sample, value in zip(merged.samples, share))]
    ctx.write_report("合并分类结果", lines)
