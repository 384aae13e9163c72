"""Preparing the abundance table the later stages read, from `profiles`:
- a folder of Kraken 2 reports or of MetaPhlAn profiles (a profile result's
  profile/<profiler>/, a <profiler>/ folder, or the folder itself; Kraken 2's
  read counts are taken when both are there), merged as metagenome_merge
  merges them;
- a merged table in the standardised form (taxonomy_id, name, rank, lineage
  "k__…|p__…", samples: what each taxon holds itself, as metagenome_merge
  writes it);
- a MetaPhlAn merged table (clades "k__…|…|s__…" in the first column, every
  level's percent);
- a plain table (taxa × samples), taken at the rank it has.
The taxa are summed to `rank` along their lineages. Reads that reach no
taxon of that rank (unclassified, or classified only above it) are left out
of the table, since "unclassified" is no taxon a richness or a distance
should count; each sample's share of them is in the report. Taxa present
(above 0) in fewer than `min_prevalence` of the samples, and taxa absent
from every sample, are left out. Writes abundance.tsv (counts when counts
were given), relative_abundance.tsv (each sample summing to 1), lineage.tsv
and metadata.tsv (the sheet's rows for the table's samples)."""

import os

import metagenome

import numpy as np


def from_folder(ctx, folder):
    """(form, lineages, values, unassigned, totals, counts) of the profiles
    in a folder."""
    for tool in ("kraken2", "metaphlan"):
        place, files = metagenome.profile_files(folder, tool)
        if files:
            merged = metagenome.merge_profiles(files, tool)
            lineages, values, unassigned = metagenome.sum_to_rank(merged.lineages, merged.direct, ctx.config["rank"])
            form = "%s：%s 中 %d 个样本" % (metagenome.PROFILERS[tool][2], os.path.basename(place.rstrip("/")) or place,
                                         len(files))
            return form, merged.samples, lineages, values, unassigned, merged.totals(), merged.counts
    ctx.fail("分类结果 %s 中没有 Kraken 2 报告（*.kraken2.report 等）或 MetaPhlAn 谱（*.metaphlan.tsv 等）"
             % ctx.config.get("profiles"))


def from_table(ctx, path):
    """The same of a table file."""
    rank = ctx.config["rank"]
    table = metagenome.read_abundance(path, "分类结果表")
    base = os.path.basename(path)
    if "lineage" in table.annotations:
        lineages = []
        for number_, text in enumerate(table.annotations["lineage"], start=2):
            parts = metagenome.parse_lineage(text) if text else []
            if parts is None:
                ctx.fail("分类结果表 %s 第 %d 行的 lineage 不是“k__…|p__…|…”的形式：%s" % (base, number_, text))
            lineages.append(parts)
        summed_lineages, values, unassigned = metagenome.sum_to_rank(lineages, table.values, rank)
        form = "标准化合并表 %s（沿 lineage 汇总）" % base
        return (form, table.samples, summed_lineages, values, unassigned, table.values.sum(axis=0),
                table.counts_like())
    if "rank" in table.annotations:
        ctx.fail("分类结果表 %s 有 rank 列但没有 lineage 列，无法汇总到 %s" % (base, rank))
    clades = [metagenome.parse_lineage(taxon) for taxon in table.taxa]
    unclassified = [metagenome.is_unclassified(taxon) for taxon in table.taxa]
    if all(parts or gone for parts, gone in zip(clades, unclassified)) and any(clades):
        # Each level's percent: the clades at the rank are taken as they are.
        prefix = metagenome.RANK_PREFIX[rank]
        rows = [index for index, parts in enumerate(clades) if parts and parts[-1][0] == prefix]
        lineages = [[(p, metagenome.metaphlan_name(name)) for p, name in clades[index]] for index in rows]
        values = table.values[rows, :] if rows else np.zeros((0, len(table.samples)))
        gone = [index for index, flag in enumerate(unclassified) if flag]
        top = [index for index, parts in enumerate(clades) if parts and len(parts) == 1]
        totals = table.values[top + gone, :].sum(axis=0)
        form = "MetaPhlAn 合并表 %s（取 %s 一级的类群）" % (base, rank)
        return form, table.samples, lineages, values, totals - values.sum(axis=0), totals, table.counts_like()
    keep = [index for index, flag in enumerate(unclassified) if not flag]
    lineages = [[(metagenome.RANK_PREFIX[rank], table.taxa[index])] for index in keep]
    values = table.values[keep, :]
    totals = table.values.sum(axis=0)
    form = "丰度表 %s（无 lineage，按表中的类群原样使用，视为 %s 一级）" % (base, rank)
    return form, table.samples, lineages, values, totals - values.sum(axis=0), totals, table.counts_like()


def run(ctx):
    metagenome.start(ctx)
    rank = ctx.config.get("rank") or "species"
    ctx.config["rank"] = rank
    least = float(ctx.config.get("min_prevalence") or 0.0)
    where = ctx.place(ctx.config.get("profiles"), "分类结果（设置项 profiles）")
    if os.path.isdir(where):
        read = from_folder(ctx, where)
    else:
        read = from_table(ctx, ctx.file(ctx.config.get("profiles"), "分类结果（设置项 profiles）"))
    form, samples, lineages, values, unassigned, totals, counts = read
    metadata = metagenome.load_metadata(ctx, samples)

    names = metagenome.taxon_names(lineages)
    present = (values > 0).sum(axis=1) if len(names) else np.zeros(0)
    absent = [i for i in range(len(names)) if present[i] == 0]
    rare = [i for i in range(len(names)) if 0 < present[i] < least * len(samples)]
    kept = [i for i in metagenome.by_abundance(values, names) if present[i] > 0 and present[i] >= least * len(samples)]
    if not kept:
        ctx.fail("按最低出现比例 %g 过滤后没有类群（%s 一级共 %d 个）" % (least, rank, len(names)))
    table = metagenome.Abundance([names[i] for i in kept], list(samples), values[kept, :])
    relative = metagenome.relative_abundance(table, "过滤后的丰度表")

    metagenome.write_abundance(os.path.join(ctx.out, "abundance.tsv"), table)
    metagenome.write_abundance(os.path.join(ctx.out, "relative_abundance.tsv"), relative)
    metagenome.write_table(os.path.join(ctx.out, "lineage.tsv"), ["taxon", "rank", "lineage"],
                           ([names[i], rank, metagenome.lineage_text(lineages[i])] for i in kept))
    metagenome.write_metadata(os.path.join(ctx.out, "metadata.tsv"), metadata)

    with np.errstate(divide="ignore", invalid="ignore"):
        share = np.where(totals > 0, unassigned / np.where(totals > 0, totals, 1), 0.0)
    dropped = values[[i for i in range(len(names)) if i not in set(kept)], :].sum(axis=0) \
        if len(kept) < len(names) else np.zeros(len(samples))
    lines = ["运行：%s（%s）" % (ctx.prefix, ctx.job_id), "",
             "输入：%s；%d 个样本。" % (form, len(samples)),
             "汇总到 %s 一级：%d 个类群；在少于 %g 的样本中出现的 %d 个类群%s被过滤，保留 %d 个。"
             % (rank, len(names), least, len(rare), "与在所有样本中均为 0 的 %d 个类群" % len(absent) if absent else "",
                len(kept)),
             "abundance.tsv 为%s，relative_abundance.tsv 为每个样本之和为 1 的相对丰度（按保留的类群计算）。"
             % ("读段数" if counts else "输入的丰度（未换算为读段数）"),
             "",
             "未归到 %s 一级任何类群的部分（未分类的读段，以及只分类到更高等级的读段）不作为一个类群列入丰度表："
             "它不是一个物种，计入会改变丰富度与样本间距离。各样本中其所占比例与被过滤类群的丰度如下。" % rank, "",
             "| 样本 | 分组 | 总量 | 未归到该等级 | 被过滤类群 |", "|---|---|---|---|---|"]
    for index, sample in enumerate(samples):
        lines.append("| %s | %s | %s | %.1f%% | %s |" % (sample, metadata.groups[index], metagenome.number(totals[index]),
                                                       100 * share[index], metagenome.number(dropped[index])))
    if metadata.unused:
        lines += ["", "样本信息表中另有 %d 个样本不在丰度表中，未列入 metadata.tsv：%s。"
                  % (len(metadata.unused), "、".join(metadata.unused))]
    ctx.write_report("整理丰度表", lines)
