"""The methylation run's report: the chromatin report's page
(chromatin_report.gather) over the methylation stages, with the upstream
result's libraries, its QC tables and a link to its own QC page."""

import csv
import html
import os

import chromatin
import chromatin_report
import methyl

from gfa_core.step_io import StepFailure

STAGES = ["coverage_qc", "sample_qc", "heatmap", "dmr", "annotation", "enrich"]
CONTEXT_COLUMNS = ("cpg", "chg", "chh")
QC_FOLDER = "qc"
# A QC table longer than this is linked, not shown.
QC_MOST_ROWS = 200


def _table(rows):
    return "<table>%s</table>" % "".join(
        "<tr>%s</tr>" % "".join("<%s>%s</%s>" % (tag, html.escape(cell), tag) for cell in row)
        for tag, row in [("th", rows[0])] + [("td", row) for row in rows[1:]])


def _read_tsv(path):
    try:
        with open(path, encoding="utf-8", errors="replace", newline="") as handle:
            return [row for row in csv.reader(handle, delimiter="\t") if row]
    except OSError:
        return []


def upstream_section(ctx, folder):
    """The libraries of the upstream result (group and CpG calls), its QC
    tables (qc/*.tsv) and its QC page."""
    stage = os.path.basename(folder)
    parts = ["<h2>上游流程</h2>"]
    try:
        libraries = methyl.read_libraries(folder)
    except StepFailure as failure:
        parts.append("<p>%s</p>" % html.escape(str(failure)))
        libraries = []
    if libraries:
        shown = ("library", "group") + CONTEXT_COLUMNS
        rows = [[library[column] if column in ("library", "group") else
                 os.path.relpath(library[column], folder) if library[column] else "" for column in shown]
                for library in libraries]
        parts.append(_table([["文库", "分组", "CpG", "CHG", "CHH"]] + [[cell or "-" for cell in row] for row in rows]))
    qc = os.path.join(folder, QC_FOLDER)
    if os.path.isdir(qc):
        for name in sorted(os.listdir(qc)):
            path = os.path.join(qc, name)
            if not name.endswith(".tsv") or not os.path.isfile(path):
                continue
            rows = _read_tsv(path)
            link = '<a href="../%s/%s/%s">%s</a>' % (html.escape(stage, True), QC_FOLDER, html.escape(name, True),
                                                    html.escape(name))
            parts.append("<h3>质控：%s</h3>" % link)
            if 1 < len(rows) <= QC_MOST_ROWS:
                parts.append(_table(rows))
    if os.path.isfile(os.path.join(folder, "report.html")):
        parts.append('<p>质控报告：<a href="../%s/report.html">%s/report.html</a></p>'
                     % (html.escape(stage, True), html.escape(stage)))
    return "\n".join(parts)


def run(ctx):
    chromatin_report.gather(ctx, STAGES, chromatin.LIBRARY_TABLE, upstream_section)
