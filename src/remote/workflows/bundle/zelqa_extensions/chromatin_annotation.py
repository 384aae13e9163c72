"""Region annotation: each region's nearest gene by its transcription start
site on the gene's strand, the signed distance to that TSS, and its class:
promoter (within tss_upstream bp before or tss_downstream bp after a TSS),
gene body (inside a gene, away from its promoters) or distal.

Writes annotated_regions.tsv (one row per region, the region table's own
further columns kept), genes.tsv (every gene of the GTF, the background of
the enrichment stage) and annotation_summary.pdf (R's graphics)."""

import collections
import os

import chromatin_features
from gfa_core import rnaseq

CLASSES = ("promoter", "gene_body", "distal")
CLASS_NAMES = {"promoter": "启动子", "gene_body": "基因内", "distal": "远端"}
COLUMNS = ["region_id", "chrom", "start", "end", "gene_id", "gene_name", "gene_strand", "tss",
           "distance_to_tss", "class"]


def annotate(regions, index, upstream, downstream):
    """One row per region (the COLUMNS' values); a region on a sequence
    without genes has no nearest gene and is distal."""
    rows = []
    for region in regions:
        nearest = index.nearest(region.chrom, region.start, region.end)
        if index.promoter(region.chrom, region.start, region.end, upstream, downstream):
            kind = "promoter"
        elif index.in_gene(region.chrom, region.start, region.end):
            kind = "gene_body"
        else:
            kind = "distal"
        if nearest is None:
            gene_fields = ["", "", "", "", ""]
        else:
            gene, tss, distance = nearest
            gene_fields = [gene.id, gene.name, gene.strand, tss, distance]
        rows.append([region.id, region.chrom, region.start, region.end] + gene_fields + [kind])
    return rows


def annotate_file(ctx, setting, label, table_name):
    """Annotates the regions the setting names and writes `table_name`,
    genes.tsv, the summary figure and the stage's report."""
    config = ctx.config
    upstream, downstream = config.get("tss_upstream", 3000), config.get("tss_downstream", 3000)
    regions, extra = chromatin_features.read_regions(ctx.file(config.get(setting), label), label)
    genes = chromatin_features.read_genes(ctx.file(config.get("gtf"), "基因注释（GTF）"), "基因注释（GTF）")
    index = chromatin_features.GeneIndex(genes)
    region_chroms = {region.chrom for region in regions}
    if not region_chroms & index.chroms():
        ctx.fail("区域所在的序列（如 %s）在基因注释中都没有基因，请确认两者使用同一套基因组序列名"
                 % ", ".join(sorted(region_chroms)[:3]))
    rows = annotate(regions, index, upstream, downstream)
    rows = [row + [region.extra.get(name, "") for name in extra] for row, region in zip(rows, regions)]
    table = os.path.join(ctx.out, table_name)
    rnaseq.write_table(table, COLUMNS + extra, rows)
    rnaseq.write_table(os.path.join(ctx.out, "genes.tsv"),
                       ["gene_id", "gene_name", "chrom", "strand", "start", "end"],
                       [[gene.id, gene.name, gene.chrom, gene.strand, gene.start, gene.end]
                        for gene in sorted(genes.values(), key=lambda gene: (gene.chrom, gene.start, gene.id))])
    rnaseq.run_r("chromatin_annotation.R", [table, os.path.join(ctx.out, "annotation_summary.pdf"),
                                             upstream, downstream], ctx.log)
    counts = collections.Counter(row[9] for row in rows)
    without = sum(1 for row in rows if not row[4])
    lines = ["运行：%s（%s）" % (ctx.prefix, ctx.job_id), "",
             "区域 %d 个；基因注释中的基因 %d 个。最近基因按转录起始位点（TSS，区分正负链）确定，"
             "距离为负表示位于 TSS 上游。启动子范围：TSS 上游 %d bp 至下游 %d bp。"
             % (len(rows), len(genes), upstream, downstream), ""]
    lines += ["- %s：%d 个" % (CLASS_NAMES[kind], counts.get(kind, 0)) for kind in CLASSES]
    if genes.unstranded:
        lines += ["", "基因注释中 %d 个基因没有链方向，无法确定 TSS，未参与注释。" % genes.unstranded]
    if without:
        lines += ["", "%d 个区域所在序列没有注释基因，记为远端且无最近基因。" % without]
    lines += ["", "结果：%s、annotation_summary.pdf；genes.tsv 为注释中的全部基因。" % table_name]
    ctx.write_report("区域注释", lines)


def run(ctx):
    annotate_file(ctx, "regions", "区域文件", "annotated_regions.tsv")
