"""The quality of each bin of an assembly and binning result (or a folder of
bins as FASTA): completeness and contamination from single-copy marker
genes (Prodigal, HMMER 3 hmmsearch against the marker set the user names),
CheckM's single-set form, and the MIMAG-style tier by the user's bounds;
the table, the markers' copies per bin and a figure."""

import os
import shutil

import metagenome
from zelqa_upstream import mag_quality
from zelqa_upstream.upstream_kit import write_tsv

TIER_COLOURS = {"high": "#1b7837", "medium": "#e08214", "low": "#b2182b"}
TIER_NAMES = {"high": "高", "medium": "中", "low": "低"}


def figure(ctx, rows, least, most):
    """Completeness against contamination, one point per bin, the bounds drawn."""
    with metagenome.figure(ctx, "mag_quality") as fig:
        axis = fig.add_subplot(1, 1, 1)
        for name, colour in TIER_COLOURS.items():
            chosen = [row for row in rows if row["quality"] == name]
            if chosen:
                axis.scatter([row["completeness"] for row in chosen], [row["contamination"] for row in chosen],
                             s=[max(12.0, min(200.0, row["length"] / 2.0e4)) for row in chosen], c=colour,
                             alpha=0.8, edgecolors="none", label="%s (%d)" % (name, len(chosen)))
        axis.axvline(least, color="#777777", linestyle="--", linewidth=0.8)
        axis.axhline(most, color="#777777", linestyle="--", linewidth=0.8)
        axis.set_xlim(-2, 102)
        axis.set_ylim(bottom=-1, top=max([most * 1.5] + [row["contamination"] * 1.1 for row in rows]))
        axis.set_xlabel("Completeness (%)")
        axis.set_ylabel("Contamination (%)")
        axis.set_title("MAG quality (single-copy markers)")
        axis.legend(frameon=False, fontsize=8)


def run(ctx):
    metagenome.start(ctx)
    least, most = ctx.config["min_completeness"], ctx.config["max_contamination"]
    folder = ctx.folder(ctx.config["mag_results"], "MAG 结果目录（mag_results）")
    hmm_value = ctx.config.get("marker_hmms") or ""
    if not hmm_value:
        ctx.fail("缺少单拷贝标记基因 HMM 文件（marker_hmms）")
    hmm = ctx.file(hmm_value, "单拷贝标记基因 HMM 文件（marker_hmms）")
    markers, gathering = mag_quality.marker_set(hmm, "单拷贝标记基因 HMM 文件 %s" % os.path.basename(hmm_value))
    paths = mag_quality.bin_files(folder)
    if not paths:
        ctx.fail("MAG 结果目录中没有分箱 FASTA（bins/ 下或目录中的 .fa、.fasta、.fna 文件）：%s"
                 % ctx.config["mag_results"])
    bins = {}
    for path in paths:
        name = mag_quality.bin_name(path)
        if name in bins:
            ctx.fail("MAG 结果目录中分箱名称重复：%s" % name)
        bins[name] = path
    scratch = os.path.join(ctx.out, ".work")
    genes = os.path.join(ctx.out, "genes")
    os.makedirs(scratch)
    os.makedirs(genes)
    cpu = max(1, min(ctx.cpu, 8))
    rows, counts = mag_quality.assess(bins, hmm, markers, gathering, least, most, cpu, scratch, genes,
                                      lambda argv: ctx.run_tool(argv))
    shutil.rmtree(scratch)
    write_tsv(os.path.join(ctx.out, "mag_quality.tsv"), mag_quality.QUALITY_HEADER,
              mag_quality.quality_rows(rows, len(markers)))
    write_tsv(os.path.join(ctx.out, "marker_copies.tsv"), ["marker"] + [row["bin"] for row in rows],
              [[marker] + [counts[row["bin"]].get(marker, 0) for row in rows] for marker in markers])
    figure(ctx, rows, least, most)
    tiers = {name: sum(1 for row in rows if row["quality"] == name) for name in TIER_COLOURS}
    lines = ["运行：%s（%s）" % (ctx.prefix, ctx.job_id), "",
             "分箱：%d 个（%s）；标记基因集：%s，%d 个模型。"
             % (len(rows), ctx.config["mag_results"], hmm_value, len(markers)), ""]
    lines += ["- " + line for line in mag_quality.method_lines(markers, gathering, os.path.basename(hmm_value),
                                                                least, most)]
    lines += ["", "质量分级：%s。" % "，".join("%s %d 个" % (TIER_NAMES[name], tiers[name]) for name in TIER_COLOURS), "",
              "| 分箱 | 长度 | 完整度 | 污染度 | 分级 |", "|---|---|---|---|---|"]
    lines += ["| %s | %d | %.1f%% | %.1f%% | %s |" % (row["bin"], row["length"], row["completeness"],
                                                      row["contamination"], TIER_NAMES[row["quality"]]) for row in rows]
    lines += ["", "表：mag_quality.tsv（各分箱的长度、GC、N50、蛋白数、完整度与污染度（%）、分级）、"
              "marker_copies.tsv（各标记在各分箱中的拷贝数）；基因：genes/（Prodigal 蛋白、核酸与 GFF）；"
              "图：mag_quality.pdf / .svg。"]
    ctx.write_report("MAG 质量评估", lines)
