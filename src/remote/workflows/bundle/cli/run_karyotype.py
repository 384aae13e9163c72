"""Places the family's genes on the chromosomes: a karyotype figure with
each member at its position and, when the synteny step ran, its duplicated
pairs joined by lines coloured by kind. Writes the positions table and the
figure."""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import arguments, family, svg  # noqa: E402
from gfa_core.step_io import StepFailure, main, step_folder, write_report, write_text_atomic  # noqa: E402

KIND_COLOURS = {"segmental": "#d62728", "tandem": "#1f77b4", "proximal": "#2ca02c", "dispersed": "#bbbbbb"}


def run(argv):
    p = arguments.parser(__doc__)
    p.add_argument("--show-dispersed", dest="show_dispersed", action=argparse.BooleanOptionalAction, default=False)
    args = p.parse_args(argv)
    members = [name for name, _ in family.members(args.workspace)]
    genes = family.gene_table(args.workspace)
    lengths = family.chromosome_lengths(args.workspace)
    missing = [name for name in members if name not in genes]
    if missing:
        raise StepFailure("基因组注释中找不到这些家族成员的位置：%s" % ", ".join(missing))
    folder = step_folder(args.workspace, "karyotype")
    rows = ["protein\tseqid\tstart\tend\tstrand"]
    rows += ["%s\t%s\t%d\t%d\t%s" % (n, genes[n]["seqid"], genes[n]["start"], genes[n]["end"], genes[n]["strand"])
             for n in sorted(members, key=lambda n: (genes[n]["seqid"], genes[n]["start"]))]
    write_text_atomic(os.path.join(folder, "positions.tsv"), "\n".join(rows) + "\n")
    pairs = []
    pairs_path = os.path.join(args.workspace, "synteny", "family_pairs.tsv")
    if os.path.isfile(pairs_path):
        pairs = [(r["gene_a"], r["gene_b"], r["kind"]) for r in family.read_table(pairs_path)
                 if args.show_dispersed or r["kind"] != "dispersed"]
    draw(lengths, genes, members, pairs, os.path.join(folder, "karyotype.svg"), "%s 染色体定位" % args.prefix)
    on = sorted({genes[n]["seqid"] for n in members})
    write_report(folder, "染色体定位", ["- %d 个成员分布于 %d 条染色体：%s" % (len(members), len(on), ", ".join(on)),
                                    "- 绘出的重复基因对：%d 对" % len(pairs)])


def draw(lengths, genes, members, pairs, path, title):
    longest = max(length for _, length in lengths) or 1
    scale = 420.0 / longest
    spacing = max(70, min(140, 900 // max(1, len(lengths))))
    drawing = svg.Drawing(120 + spacing * len(lengths), 540, title)
    drawing.text(20, 20, title, size=13)
    where = {}
    for index, (name, length) in enumerate(lengths):
        x = 60 + spacing * index
        drawing.rect(x - 8, 60, 16, length * scale, "#eeeeee", stroke="#777777", rx=8)
        drawing.text(x, 50, name, size=11, anchor="middle")
        where[name] = x
    for name in members:
        gene = genes[name]
        x, y = where[gene["seqid"]], 60 + gene["start"] * scale
        drawing.line(x - 8, y, x + 8, y, stroke="#d62728", stroke_width=2)
        drawing.text(x + 12, y + 4, name, size=9)
    for a, b, kind in pairs:
        ga, gb = genes.get(a), genes.get(b)
        if not ga or not gb:
            continue
        xa, ya = where[ga["seqid"]], 60 + ga["start"] * scale
        xb, yb = where[gb["seqid"]], 60 + gb["start"] * scale
        bend = (xa + xb) / 2.0 - 30 if xa == xb else (xa + xb) / 2.0
        drawing.path("M%.1f %.1f Q%.1f %.1f %.1f %.1f" % (xa, ya, bend, (ya + yb) / 2.0 + 20, xb, yb),
                     stroke=KIND_COLOURS.get(kind, "#888888"), stroke_width=1.5)
    for index, (kind, colour) in enumerate(sorted(KIND_COLOURS.items())):
        drawing.rect(20 + 110 * index, 515, 14, 4, colour)
        drawing.text(38 + 110 * index, 521, kind, size=10)
    drawing.save(path)


if __name__ == "__main__":
    main(run)
