"""Rank-based gene-set analysis of every comparison: all genes ranked by the
differential statistic, each set of the user's gene-to-term mapping tested
with limma's cameraPR on the ranks (scripts/rnaseq_gsea.R)."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import rnaseq, rnaseq_enrichment  # noqa: E402
from gfa_core.step_io import StepFailure, main, step_folder, write_report  # noqa: E402

STEP = "rnaseq_fgsea"


def parser():
    result = rnaseq.step_parser(STEP, "基因集排序检验（GSEA）")
    result.add_argument("--gene-sets", dest="gene_sets", required=True)
    rnaseq_enrichment.size_arguments(result)
    return result


def run(argv):
    args = parser().parse_args(argv)
    rnaseq_enrichment.check_sizes(args)
    terms = rnaseq.read_term_mapping(args.input_dir, args.gene_sets, "基因集文件")
    tables = rnaseq_enrichment.de_tables(args.workspace)
    statistics = []
    for comparison, rows in tables:
        for row in rows:
            try:
                value = float(row["stat"])
            except ValueError:
                continue
            if value == value and abs(value) != float("inf"):
                statistics.append([comparison, row["gene_id"], repr(value)])
    ranked = {row[1] for row in statistics}
    annotated = set().union(*(genes for _, genes in terms.values()))
    if not ranked & annotated:
        raise StepFailure("基因集文件中的基因编号与差异分析结果没有交集，请确认两者使用同一套注释")
    folder = step_folder(args.workspace, STEP)
    statistics_path = os.path.join(folder, "statistics.tsv")
    rnaseq.write_table(statistics_path, ["comparison", "gene_id", "stat"], statistics)
    mapping_path = os.path.join(folder, "gene_sets.tsv")
    rnaseq.write_term_mapping(mapping_path, terms)
    output = os.path.join(folder, "gsea.tsv")
    rnaseq.run_r("rnaseq_gsea.R", [statistics_path, mapping_path, args.min_size, args.max_size, output],
                 os.path.join(folder, "step.log"))
    result = rnaseq.read_table(output)

    lines = ["运行：%s（%s）" % (args.prefix, args.job_id), "",
             "方法：limma cameraPR（秩检验，考虑基因间相关），按差异分析的检验统计量为全部基因排序；"
             "基因集大小 %d 到 %d。" % (args.min_size, args.max_size)]
    for comparison, _ in tables:
        rows = [row for row in result if row["comparison"] == comparison]
        significant = [row for row in rows if float(row["padj"]) < args.padj_cutoff]
        lines += ["", "### %s" % comparison, "",
                  "检验基因集 %d 个，FDR < %g 的 %d 个。" % (len(rows), args.padj_cutoff, len(significant))]
        if significant:
            lines += ["", "| 基因集 | 名称 | 大小 | 方向 | FDR |", "|---|---|---|---|---|"]
            lines += ["| %s | %s | %s | %s | %s |" % (row["term_id"], row["term_name"], row["size"],
                                                     "上调" if row["direction"] == "up" else "下调",
                                                     row["padj"]) for row in significant[:10]]
    lines += ["", "全部结果：gsea.tsv。"]
    write_report(folder, "基因集排序检验", lines)


if __name__ == "__main__":
    main(run)
