"""Expression of a gene family or any list of candidate genes the user
names: their normalised expression in every sample, their differential
results when the run has them, and a heat map."""

import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import rnaseq  # noqa: E402
from gfa_core.step_io import StepFailure, main, step_folder, write_report, write_text_atomic  # noqa: E402

STEP = "rnaseq_candidate_family"


def parser():
    result = rnaseq.step_parser(STEP, "候选基因家族表达")
    rnaseq.sample_config_argument(result)
    rnaseq.count_table_argument(result)
    result.add_argument("--gene-list", dest="gene_list", required=True)
    return result


def _colour(z):
    """Blue (low) to white to red (high) for a z-score clipped at +-2."""
    t = max(-2.0, min(2.0, z)) / 2.0
    if t >= 0:
        return "#%02x%02x%02x" % (255, int(255 * (1 - t)), int(255 * (1 - t)))
    return "#%02x%02x%02x" % (int(255 * (1 + t)), int(255 * (1 + t)), 255)


def _escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


def heatmap_svg(genes, names, matrix):
    """Row-scaled log2(CPM+1) as an SVG heat map."""
    cell, left, top = 18, 140, 90
    width, height = left + cell * len(names) + 20, top + cell * len(genes) + 20
    parts = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" '
             'font-size="10">' % (width, height)]
    for column, name in enumerate(names):
        x = left + column * cell + cell / 2
        parts.append('<text transform="translate(%.1f,%d) rotate(-60)">%s</text>' % (x, top - 4, _escape(name)))
    for row, (gene, values) in enumerate(zip(genes, matrix)):
        mean = sum(values) / len(values)
        spread = math.sqrt(sum((value - mean) ** 2 for value in values) / len(values)) or 1.0
        y = top + row * cell
        parts.append('<text x="%d" y="%d" text-anchor="end">%s</text>' % (left - 4, y + 13, _escape(gene)))
        for column, value in enumerate(values):
            parts.append('<rect x="%d" y="%d" width="%d" height="%d" fill="%s"/>'
                         % (left + column * cell, y, cell, cell, _colour((value - mean) / spread)))
    parts.append("</svg>")
    return "\n".join(parts) + "\n"


def run(argv):
    args = parser().parse_args(argv)
    sheet = rnaseq.read_sample_sheet(args.input_dir, args.sample_config)
    wanted = rnaseq.read_gene_list(args.input_dir, args.gene_list, "候选基因列表")
    label, counts, samples, notes = rnaseq.counts_for_run(args, sheet)
    found = [gene for gene in wanted if gene in counts]
    missing = [gene for gene in wanted if gene not in counts]
    if not found:
        raise StepFailure("候选基因列表中的基因都不在计数表中（如 %s），请确认基因编号一致" % wanted[0])
    names = sheet.names
    totals = {name: sum(values[samples.index(name)] for values in counts.values()) or 1.0 for name in names}
    log_cpm = [[math.log2(1e6 * counts[gene][samples.index(name)] / totals[name] + 1) for name in names]
               for gene in found]

    differential = []
    summary = os.path.join(args.workspace, "rnaseq_de", "de_summary.tsv")
    if os.path.isfile(summary):
        for row in rnaseq.read_table(summary):
            path = os.path.join(args.workspace, "rnaseq_de", "de_%s.tsv" % row["comparison"])
            if os.path.isfile(path):
                differential.append((row["comparison"],
                                     {r["gene_id"]: r for r in rnaseq.read_table(path)}))
    folder = step_folder(args.workspace, STEP)
    header = ["gene_id"] + ["log2cpm_%s" % name for name in names]
    for comparison, _ in differential:
        header += ["log2fc_%s" % comparison, "padj_%s" % comparison, "regulation_%s" % comparison]
    rows = []
    for gene, values in zip(found, log_cpm):
        row = [gene] + ["%.4f" % value for value in values]
        for _, table in differential:
            entry = table.get(gene, {})
            row += [entry.get("log2FoldChange", "NA"), entry.get("padj", "NA"), entry.get("regulation", "")]
        rows.append(row)
    rnaseq.write_table(os.path.join(folder, "candidate_expression.tsv"), header, rows)
    write_text_atomic(os.path.join(folder, "candidate_heatmap.svg"), heatmap_svg(found, names, log_cpm))

    lines = ["运行：%s（%s）" % (args.prefix, args.job_id), "",
             "候选基因 %d 个，其中 %d 个在计数表（%s）中。" % (len(wanted), len(found), label)] + notes
    if missing:
        lines.append("不在计数表中的基因：%s%s" % (", ".join(missing[:20]), " …" if len(missing) > 20 else ""))
    for comparison, table in differential:
        changed = [gene for gene in found if table.get(gene, {}).get("regulation")]
        lines.append("%s：差异表达的候选基因 %d 个%s" % (
            comparison, len(changed), "（%s）" % ", ".join(changed[:20]) if changed else ""))
    if not differential:
        lines.append("本次运行没有差异分析结果，表中只有表达量。")
    lines += ["", "表：candidate_expression.tsv（log2(CPM+1)）；图：candidate_heatmap.svg（按行标准化）。"]
    write_report(folder, "候选基因家族表达", lines)


if __name__ == "__main__":
    main(run)
