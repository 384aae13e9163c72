"""Over-representation of any gene-to-term mapping among a gene list: the
user's own list against the user's universe (or every annotated gene), or,
without a list, the differential genes of this run."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import rnaseq, rnaseq_enrichment  # noqa: E402
from gfa_core.step_io import StepFailure, main, step_folder  # noqa: E402

STEP = "enrichment"
TITLE = "基因集富集分析"


def parser():
    result = rnaseq.step_parser(STEP, TITLE)
    result.add_argument("--term-mapping", dest="term_mapping", required=True)
    result.add_argument("--gene-list", dest="gene_list", default="")
    result.add_argument("--universe", default="")
    result.add_argument("--direction", choices=sorted(rnaseq_enrichment.DIRECTIONS), default="all")
    rnaseq_enrichment.size_arguments(result)
    return result


def run(argv):
    args = parser().parse_args(argv)
    rnaseq_enrichment.check_sizes(args)
    terms = rnaseq.read_term_mapping(args.input_dir, args.term_mapping, "注释文件")
    annotated = sorted(set().union(*(genes for _, genes in terms.values())))
    if args.gene_list:
        selected = rnaseq.read_gene_list(args.input_dir, args.gene_list, "基因列表")
        universe = (rnaseq.read_gene_list(args.input_dir, args.universe, "背景基因列表")
                    if args.universe else annotated)
        missing = [gene for gene in selected if gene not in set(universe)]
        if len(missing) == len(selected):
            raise StepFailure("基因列表中的基因都不在背景基因中，请确认基因编号一致")
        jobs = [("gene_list", "gene_list", "list", selected, universe)]
        note = "基因列表：%s（%d 个基因）；背景：%s。" % (
            args.gene_list, len(selected), args.universe or "注释中的全部基因")
    else:
        if args.universe:
            raise StepFailure("背景基因列表只与基因列表一起使用；未给基因列表时使用差异分析的检验基因作为背景")
        jobs = [("gene_list",) + item
                for item in rnaseq_enrichment.de_gene_lists(args.workspace, args.direction)]
        note = "基因列表：差异分析的差异基因；背景为其中得到检验且有注释的基因。"
    mappings = {"gene_list": (terms, "注释文件")}
    rnaseq_enrichment.check_overlap(jobs, mappings)
    folder = step_folder(args.workspace, STEP)
    result = rnaseq_enrichment.over_representation(
        folder, jobs, mappings, args, os.path.join(folder, "step.log"))
    rnaseq_enrichment.write_result_report(folder, TITLE, args, mappings, jobs, result, [note])


if __name__ == "__main__":
    main(run)
