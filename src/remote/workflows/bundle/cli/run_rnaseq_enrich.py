"""GO and pathway over-representation in one step, on whichever of the two
mappings the user supplies."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import rnaseq_enrichment  # noqa: E402
from gfa_core.step_io import main  # noqa: E402

parser, run = rnaseq_enrichment.mapping_step(
    "rnaseq_enrich", [("GO", "--go-mapping", "go_mapping", "GO 注释文件"),
     ("KEGG", "--pathway-mapping", "pathway_mapping", "通路注释文件")], "GO 与通路联合富集")

if __name__ == "__main__":
    main(run)
