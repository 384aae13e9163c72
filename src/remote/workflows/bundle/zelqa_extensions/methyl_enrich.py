"""Functional enrichment of the genes nearest the differentially methylated
regions: the chromatin workflows' test (chromatin_enrich: one-sided
hypergeometric, Benjamini-Hochberg) on the annotation's annotated_dmr.tsv
and the user's gene-to-term file (`gene_sets`). Writes go_enrichment.tsv."""

import chromatin_enrich


def run(ctx):
    chromatin_enrich.enrich_file(ctx, "annotated_dmr", "annotated_dmr.tsv")
