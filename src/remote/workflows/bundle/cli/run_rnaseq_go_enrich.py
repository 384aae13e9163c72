"""GO over-representation among the differentially expressed genes, on the
user's gene-to-GO mapping: no annotation is fetched."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import rnaseq_enrichment  # noqa: E402
from gfa_core.step_io import main  # noqa: E402

parser, run = rnaseq_enrichment.mapping_step(
    "rnaseq_go_enrich", [("GO", "--go-mapping", "go_mapping", "GO 注释文件")], "GO 富集分析")

if __name__ == "__main__":
    main(run)
