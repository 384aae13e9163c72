"""Draws the combined figure of the family: the phylogenetic tree with,
in the tree's order, each member's conserved motifs, domains and gene
structure side by side. The tree is required; a panel whose step did not
run is left out and named in the report."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import arguments, family, newick, svg  # noqa: E402
from gfa_core.step_io import earlier_result, main, step_folder, write_report  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_structure import draw_gene  # noqa: E402

PANEL = 260


def optional_table(workspace, step, name):
    path = os.path.join(workspace, step, name)
    return family.read_table(path) if os.path.isfile(path) else None


def run(argv):
    p = arguments.parser(__doc__)
    args = p.parse_args(argv)
    lengths = {name: len(seq) for name, seq in family.members(args.workspace)}
    with open(earlier_result(args.workspace, "phylogeny", "tree.nwk"), encoding="utf-8") as handle:
        root = newick.parse(handle.read())
    motifs = optional_table(args.workspace, "motif", "motifs.tsv")
    domains = optional_table(args.workspace, "domain", "domains.tsv")
    structure = optional_table(args.workspace, "structure", "structure.tsv")
    panels = [p for p in (("motif", motifs), ("domain", domains), ("structure", structure)) if p[1] is not None]
    folder = step_folder(args.workspace, "combo")
    count = len(newick.leaves(root))
    title = "%s 家族综合图" % args.prefix
    drawing = svg.Drawing(380 + (PANEL + 30) * len(panels), 70 + 24 * count, title)
    drawing.text(20, 20, title, size=13)
    order, ys = newick.draw(drawing, root, 20, 40, 240, 24, label_size=10)
    longest = max(lengths.values())
    for index, (kind, rows) in enumerate(panels):
        left = 370 + (PANEL + 30) * index
        drawing.text(left, 36, {"motif": "保守基序", "domain": "结构域", "structure": "基因结构"}[kind], size=11)
        if kind == "structure":
            spans = {}
            for row in rows:
                spans.setdefault(row["protein"], []).append((row["feature"], int(row["start"]), int(row["end"])))
            gene_longest = max(max(e for _, _, e in parts) for parts in spans.values())
            for name in order:
                if name in spans:
                    draw_gene(drawing, left, ys[name], PANEL / float(gene_longest),
                              max(e for _, _, e in spans[name]), spans[name])
            continue
        key = "motif" if kind == "motif" else "domain"
        names = sorted({row[key] for row in rows}, key=lambda n: (len(n), n))
        scale = PANEL / float(longest)
        for name in order:
            y = ys[name]
            drawing.line(left, y, left + lengths.get(name, 0) * scale, y, stroke="#999999", stroke_width=2)
            for row in rows:
                if row["protein"] == name:
                    start, end = int(row["start"]), int(row["end"])
                    drawing.rect(left + (start - 1) * scale, y - 6, (end - start + 1) * scale, 12,
                                 svg.colour(names.index(row[key])))
    drawing.save(os.path.join(folder, "combo.svg"))
    left_out = [k for k, rows in (("motif", motifs), ("domain", domains), ("structure", structure)) if rows is None]
    write_report(folder, "家族综合图", ["- 面板：系统发育树%s" % "".join("、" + k for k, _ in panels),
                                    "- 未运行而略去的面板：%s" % (", ".join(left_out) or "无")])


if __name__ == "__main__":
    main(run)
