"""Pathway (KEGG) over-representation among the differentially expressed
genes, on the user's gene-to-pathway mapping: no annotation is fetched."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import rnaseq_enrichment  # noqa: E402
from gfa_core.step_io import main  # noqa: E402

parser, run = rnaseq_enrichment.mapping_step(
    "rnaseq_kegg_enrich", [("KEGG", "--pathway-mapping", "pathway_mapping", "通路注释文件")], "KEGG 通路富集分析")

if __name__ == "__main__":
    main(run)
