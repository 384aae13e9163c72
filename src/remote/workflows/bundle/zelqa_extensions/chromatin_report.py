"""The run's report: every finished stage of this workflow in the workspace,
in the workflow's order, in one HTML page: each stage's own report, its
figures and tables linked, and the upstream pipeline's libraries and QC
page when the run has them."""

import csv
import html
import os
import re

import chromatin

from gfa_core import reports
from gfa_core.step_io import StepFailure

STAGES = ["regions", "count", "sample_qc", "differential", "annotation", "motifs", "coverage", "enrich"]
UPSTREAM = "upstream"
SHOWN = (".svg", ".png")
# Files a stage keeps for itself, not results to read.
HIDDEN = ("stage.log", "report.md")
STYLE = """body{font-family:sans-serif;max-width:60em;margin:2em auto;padding:0 1em;color:#222}
table{border-collapse:collapse;margin:0.5em 0}td,th{border:1px solid #ccc;padding:0.2em 0.6em;text-align:left}
th{background:#f3f3f3}section{border-top:1px solid #ddd;margin-top:1.5em}img{max-width:100%}
.files li{font-family:monospace}"""


def markdown_html(text):
    """The Markdown the stages write (headings, paragraphs, lists, tables) as
    HTML; every text escaped."""
    out, table, items = [], [], []

    def flush():
        if table:
            rows = [row for row in table if not re.match(r"^\|[\s:|-]+\|$", row)]
            cells = [[html.escape(cell.strip()) for cell in row.strip().strip("|").split("|")] for row in rows]
            out.append("<table>" + "".join(
                "<tr>%s</tr>" % "".join("<%s>%s</%s>" % (tag, cell, tag) for cell in row)
                for tag, row in [("th", cells[0])] + [("td", row) for row in cells[1:]]) + "</table>")
            table.clear()
        if items:
            out.append("<ul>%s</ul>" % "".join("<li>%s</li>" % html.escape(item) for item in items))
            items.clear()

    for line in text.splitlines():
        if line.startswith("|"):
            if items:
                flush()
            table.append(line)
            continue
        if line.startswith("- "):
            if table:
                flush()
            items.append(line[2:])
            continue
        flush()
        heading = re.match(r"^(#{1,6})\s+(.*)$", line)
        if heading:
            level = min(6, len(heading.group(1)))
            out.append("<h%d>%s</h%d>" % (level, html.escape(heading.group(2)), level))
        elif line.strip():
            out.append("<p>%s</p>" % html.escape(line))
    flush()
    return "\n".join(out)


def stage_files(folder):
    return sorted(name for name in os.listdir(folder)
                  if name not in HIDDEN and not name.startswith(".") and os.path.isfile(os.path.join(folder, name)))


def file_list(stage, names):
    links = "".join('<li><a href="../%s/%s">%s</a></li>' % (html.escape(stage, True), html.escape(name, True),
                                                           html.escape(name)) for name in names)
    shown = "".join('<p><img src="../%s/%s" alt="%s"></p>' % (html.escape(stage, True), html.escape(name, True),
                                                            html.escape(name))
                    for name in names if name.endswith(SHOWN))
    return '<ul class="files">%s</ul>%s' % (links, shown)


def upstream_section(ctx, folder):
    """The upstream result's libraries and a link to its own QC page."""
    parts = ["<h2>上游流程</h2>"]
    try:
        libraries = chromatin.read_libraries(folder)
    except StepFailure as failure:
        parts.append("<p>%s</p>" % html.escape(str(failure)))
        libraries = []
    if libraries:
        parts.append("<table><tr><th>文库</th><th>分组</th><th>重复</th><th>对照</th><th>峰文件</th></tr>%s</table>" % "".join(
            "<tr>%s</tr>" % "".join("<td>%s</td>" % html.escape(value) for value in (
                library.library, library.group, library.replicate, library.control or "-",
                os.path.relpath(library.peaks, folder) if library.peaks else "-"))
            for library in libraries))
    stage = os.path.basename(folder)
    if os.path.isfile(os.path.join(folder, "report.html")):
        parts.append('<p>质控报告：<a href="../%s/report.html">%s/report.html</a></p>'
                     % (html.escape(stage, True), html.escape(stage)))
    return "\n".join(parts)


def gather(ctx, stages, upstream_table, upstream_section):
    """Writes report.html and steps.tsv: the upstream result when its
    folder holds `upstream_table` (shown by `upstream_section(ctx, folder)`;
    None when the workflow's upstream leaves no such result), then each
    finished stage of `stages` (suffixes of the workflow's step ids) in that
    order."""
    title = ctx.config.get("title") or ctx.stage
    order = ["%s_%s" % (ctx.workflow, suffix) for suffix in stages]
    present = reports.finished_steps(ctx.workspace, order)
    upstream = os.path.join(ctx.workspace, "%s_%s" % (ctx.workflow, UPSTREAM))
    has_upstream = bool(upstream_table) and os.path.isfile(os.path.join(upstream, upstream_table))
    if not present and not has_upstream:
        ctx.fail("工作目录中还没有本流程任何步骤的结果，请先运行分析步骤")
    sections = []
    if has_upstream:
        sections.append(upstream_section(ctx, upstream))
    for stage in present:
        folder = os.path.join(ctx.workspace, stage)
        with open(os.path.join(folder, "report.md"), encoding="utf-8") as handle:
            body = markdown_html(reports.demote(handle.read()))
        sections.append("%s\n<p>结果目录：%s/</p>\n%s" % (body, html.escape(stage), file_list(stage, stage_files(folder))))
    finished = ([os.path.basename(upstream)] if has_upstream else []) + present
    page = ["<!DOCTYPE html>", '<html lang="zh-CN"><head><meta charset="utf-8">',
            "<title>%s</title><style>%s</style></head><body>" % (html.escape(title), STYLE),
            "<h1>%s</h1>" % html.escape(title),
            "<p>运行：%s（任务 %s）</p>" % (html.escape(ctx.prefix), html.escape(ctx.job_id)),
            "<p>已完成的步骤：%s。</p>" % html.escape("、".join(finished))]
    page += ["<section>%s</section>" % section for section in sections]
    page.append("</body></html>")
    with open(os.path.join(ctx.out, "report.html"), "w", encoding="utf-8") as handle:
        handle.write("\n".join(page) + "\n")
    summary = os.path.join(ctx.out, "steps.tsv")
    with open(summary, "w", encoding="utf-8", newline="") as handle:
        writer = csv.writer(handle, delimiter="\t", lineterminator="\n")
        writer.writerow(["step", "folder"])
        writer.writerows([stage, stage + "/"] for stage in finished)


def run(ctx):
    gather(ctx, STAGES, chromatin.LIBRARY_TABLE, upstream_section)
