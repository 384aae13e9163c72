"""Gathers the gene-family analysis into one report: the reports of the
steps that ran, in the workflow's order, with the list of each step's
tables and figures, as Markdown and as an HTML page that shows the
figures."""

import html
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import arguments, family  # noqa: E402
from gfa_core.step_io import StepFailure, main, step_folder, write_text_atomic  # noqa: E402

STEPS = ["genome_prepare", "identify", "identify_refine", "phylogeny", "motif", "domain", "structure", "combo",
         "promoter", "tfbs", "synteny", "karyotype", "pep", "subfamily_confirm", "sequence_extract_by_id",
         "msa_region_plot", "tree_plot_revise", "promoter_plot_revise", "reference_classification",
         "interspecies_synteny", "ortholog", "ppi", "kaks", "annotation", "msa"]


def run(argv):
    p = arguments.parser(__doc__)
    p.add_argument("--title", default="基因家族分析报告")
    args = p.parse_args(argv)
    members = family.members(args.workspace)
    sections = []
    for step in STEPS:
        folder = os.path.join(args.workspace, step)
        report = os.path.join(folder, "report.md")
        if not os.path.isfile(report):
            continue
        with open(report, encoding="utf-8") as handle:
            text = handle.read().strip()
        files = sorted(name for name in os.listdir(folder)
                       if name.endswith((".tsv", ".svg", ".fa", ".fasta", ".nwk", ".txt")))
        sections.append((step, text, files))
    if not sections:
        raise StepFailure("没有可汇总的分析结果，请先运行分析步骤")
    folder = step_folder(args.workspace, "gene_family_report")
    lines = ["# %s" % args.title, "", "家族成员 %d 个：%s" % (len(members), ", ".join(n for n, _ in members)), ""]
    for step, text, files in sections:
        lines += ["## " + step, "", text.split("\n", 1)[-1].strip(), "",
                  "结果文件：" + ", ".join("%s/%s" % (step, f) for f in files), ""]
    write_text_atomic(os.path.join(folder, "report.md"), "\n".join(lines) + "\n")
    page = ['<!DOCTYPE html><html lang="zh"><head><meta charset="utf-8"><title>%s</title></head><body>'
            % html.escape(args.title), "<h1>%s</h1>" % html.escape(args.title)]
    for step, text, files in sections:
        page.append("<h2>%s</h2><pre>%s</pre>" % (html.escape(step), html.escape(text)))
        page += ['<img src="../%s/%s" alt="%s">' % (step, html.escape(f), html.escape(f))
                 for f in files if f.endswith(".svg")]
    page.append("</body></html>")
    write_text_atomic(os.path.join(folder, "report.html"), "\n".join(page) + "\n")


if __name__ == "__main__":
    main(run)
