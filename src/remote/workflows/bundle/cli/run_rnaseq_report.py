"""The run's report: what every RNA-seq step of this workspace found, in the
workflow's order, in one Markdown document with a machine-readable summary."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import reports, rnaseq  # noqa: E402
from gfa_core.step_io import (StepFailure, main, step_folder, write_json_atomic,  # noqa: E402
                              write_text_atomic)

STEP = "rnaseq_report"
ORDER = ["rnaseq_qc", "rnaseq_align", "rnaseq_quant", "rnaseq_sample_qc", "rnaseq_de",
         "rnaseq_go_enrich", "rnaseq_kegg_enrich", "rnaseq_wgcna", "expression", "rnaseq_fgsea",
         "rnaseq_candidate_family", "rnaseq_enrich", "enrichment"]
# Summary tables that the report's overview reads, by step.
TABLES = {"rnaseq_qc": "qc_summary.tsv", "rnaseq_align": "align_summary.tsv",
          "rnaseq_quant": "quant_summary.tsv", "rnaseq_de": "de_summary.tsv"}


def parser():
    return rnaseq.step_parser(STEP, "RNA-seq 分析报告")


def run(argv):
    args = parser().parse_args(argv)
    if not os.path.isdir(args.workspace):
        raise StepFailure("工作目录不存在：%s" % args.workspace)
    present = reports.finished_steps(args.workspace, ORDER)
    if not present:
        raise StepFailure("工作目录中还没有任何 RNA-seq 步骤的结果，请先运行分析步骤")
    summary = {"prefix": args.prefix, "job": args.job_id, "steps": present, "tables": {}}
    for step, name in TABLES.items():
        path = os.path.join(args.workspace, step, name)
        if os.path.isfile(path):
            summary["tables"][step] = rnaseq.read_table(path)

    parts = ["# RNA-seq 分析报告：%s" % args.prefix, "", "任务：%s" % args.job_id, "",
             "已完成的步骤：%s。" % "、".join(present)]
    differential = summary["tables"].get("rnaseq_de")
    if differential:
        parts += ["", "差异基因概览："]
        parts += ["- %s vs %s：上调 %s，下调 %s（检验基因 %s）"
                  % (row["treated"], row["control"], row["up"], row["down"], row["tested"])
                  for row in differential]
    for step in present:
        with open(os.path.join(args.workspace, step, "report.md"), encoding="utf-8") as handle:
            parts += ["", reports.demote(handle.read()), "", "（结果目录：%s/）" % step]
    folder = step_folder(args.workspace, STEP)
    write_text_atomic(os.path.join(folder, "report.md"), "\n".join(parts) + "\n")
    write_json_atomic(os.path.join(folder, "summary.json"), summary)


if __name__ == "__main__":
    main(run)
