"""Annotation of the differentially methylated regions: the chromatin
workflows' nearest-TSS annotation (chromatin_annotation) on the DMR table
(or a BED of regions). Writes annotated_dmr.tsv (nearest gene, signed
distance to its TSS, class, and the DMR table's own columns such as diff
and direction), genes.tsv (the enrichment's background) and
annotation_summary.pdf."""

import chromatin_annotation


def run(ctx):
    chromatin_annotation.annotate_file(ctx, "dmr", "差异甲基化区域表", "annotated_dmr.tsv")
