"""Finds conserved motifs in the family's proteins with GLAM2 (gapped local
alignment of motifs, from the MEME suite's authors): the best motif is
taken, its sites masked with glam2mask, and the search repeated until the
asked number of motifs is found or no motif covers enough members. Writes
the motif table, GLAM2's own reports and the motif figure."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import arguments, family, glam2, seqio, svg  # noqa: E402
from gfa_core.step_io import StepFailure, main, run_tool, step_folder, write_report, write_text_atomic  # noqa: E402


def run(argv):
    p = arguments.parser(__doc__)
    p.add_argument("--motif-count", dest="motif_count", type=int, default=10)
    p.add_argument("--min-width", dest="min_width", type=int, default=6)
    p.add_argument("--max-width", dest="max_width", type=int, default=30)
    p.add_argument("--min-sites", dest="min_sites", type=float, default=0.5,
                   help="share of members a motif must occur in")
    p.add_argument("--iterations", type=int, default=2000)
    p.add_argument("--seed", type=int, default=1)
    args = p.parse_args(argv)
    if not 1 <= args.motif_count <= 50 or not 2 <= args.min_width <= args.max_width <= 300:
        raise StepFailure("基序数量须在 1 到 50 之间，宽度范围须满足 2 ≤ 最小宽度 ≤ 最大宽度 ≤ 300")
    members = family.members(args.workspace)
    if len(members) < 2:
        raise StepFailure("寻找保守基序至少需要 2 个家族成员")
    folder = step_folder(args.workspace, "motif")
    log = os.path.join(folder, "tools.log")
    current = os.path.join(folder, "family.pep.fa")
    seqio.write_fasta(current, members)
    needed = max(2, int(round(args.min_sites * len(members))))
    motifs = []
    for number in range(1, args.motif_count + 1):
        report = os.path.join(folder, "glam2_motif%d.txt" % number)
        run_tool(["glam2", "-o", report, "-r", "5", "-n", args.iterations, "-a", args.min_width,
                  "-b", args.max_width, "-w", min(max(12, args.min_width), args.max_width),
                  "-z", needed, "-s", args.seed, "p", current], log)
        found = glam2.read_sites(report)
        if found is None or len(found[2]) < needed or found[1] < args.min_width:
            break
        motifs.append(found)
        masked = os.path.join(folder, "masked%d.fa" % number)
        run_tool(["glam2mask", "-o", masked, report, current], log)
        current = masked
    for name in os.listdir(folder):
        if name.startswith("masked"):
            os.remove(os.path.join(folder, name))
    if not motifs:
        raise StepFailure("没有找到覆盖至少 %d 个成员的保守基序" % needed)
    rows = ["motif\tprotein\tstart\tend\tsite\tscore"]
    for index, (score, _, sites) in enumerate(motifs, 1):
        for name, start, end, site in sites:
            rows.append("motif%d\t%s\t%d\t%d\t%s\t%.1f" % (index, name, start, end, site, score))
    write_text_atomic(os.path.join(folder, "motifs.tsv"), "\n".join(rows) + "\n")
    boxes = [(name, index, start, end) for index, (_, _, sites) in enumerate(motifs) for name, start, end, _ in sites]
    svg.protein_figure(members, boxes, ["motif%d" % (i + 1) for i in range(len(motifs))],
                       os.path.join(folder, "motif.svg"), "%s 保守基序分布" % args.prefix)
    write_report(folder, "保守基序", ["- 工具：GLAM2（逐个寻找并屏蔽），找到 %d 个基序" % len(motifs)] + [
        "- motif%d：%d 列，%d 个成员" % (i, columns, len(sites)) for i, (_, columns, sites) in enumerate(motifs, 1)])


if __name__ == "__main__":
    main(run)
