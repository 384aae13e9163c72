"""Checks the proposed sub-families of the family against the phylogeny
step's tree: a sub-family is confirmed when its members make up one side
of an edge of the (unrooted) tree, and that edge's support is reported; a
sub-family that does not is listed with the members of other sub-families
that break it (those inside the smallest side that holds it). The
sub-families come from the user's table or from the reference
classification step. Writes the table and the tree figure coloured by
sub-family."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import arguments, family, newick, subfamilies, svg  # noqa: E402
from gfa_core.step_io import (StepFailure, earlier_result, input_file, main, step_folder,  # noqa: E402
                              write_report, write_text_atomic)


def proposed(args):
    """({member: sub-family}, where it came from)."""
    if args.subfamily_table:
        path = input_file(args.input_dir, args.subfamily_table, "亚家族划分表")
        return subfamilies.read_table(path, "亚家族划分表"), "用户的亚家族划分表"
    path = os.path.join(args.workspace, "reference_classification", "classification.tsv")
    if not os.path.isfile(path):
        raise StepFailure("缺少亚家族划分：请提供亚家族划分表（subfamily_table），或先运行参考分类步骤")
    return {r["member"]: r["subfamily"] for r in family.read_table(path)}, "参考分类步骤的结果"


def run(argv):
    p = arguments.parser(__doc__)
    p.add_argument("--subfamily-table", dest="subfamily_table", default="")
    args = p.parse_args(argv)
    with open(earlier_result(args.workspace, "phylogeny", "tree.nwk"), encoding="utf-8") as handle:
        root = newick.parse(handle.read())
    subfamily_of, source = proposed(args)
    everyone = frozenset(newick.leaves(root))
    absent = sorted(set(subfamily_of) - everyone)
    if absent:
        raise StepFailure("亚家族划分中的 %s 不在系统发育树中" % "、".join(absent[:5]))
    sides = []
    for side, support in newick.splits(root):
        sides += [(side, support), (everyone - side, support)]
    labels = sorted(set(subfamily_of.values()))
    rows = ["subfamily\tmembers\tcount\tmonophyletic\tsupport\tintruders"]
    broken = []
    for label in labels:
        group = frozenset(m for m, value in subfamily_of.items() if value == label)
        monophyletic, support, intruders = subfamilies.check(group, everyone, sides)
        rows.append("%s\t%s\t%d\t%s\t%s\t%s" % (label, ",".join(sorted(group)), len(group),
                                                "yes" if monophyletic else "no", support, ",".join(intruders)))
        if not monophyletic:
            broken.append("%s（被 %s 打断）" % (label, "、".join(intruders)))
    folder = step_folder(args.workspace, "subfamily_confirm")
    write_text_atomic(os.path.join(folder, "subfamilies.tsv"), "\n".join(rows) + "\n")
    unassigned = sorted(everyone - set(subfamily_of))
    colours = {name: svg.colour(labels.index(value)) for name, value in subfamily_of.items()}
    newick.coloured_figure(root, colours, labels, set(), os.path.join(folder, "subfamilies.svg"),
                           "%s 亚家族确认" % args.prefix)
    write_report(folder, "亚家族确认", [
        "- 亚家族划分：%s，%d 个亚家族；系统发育树：系统发育步骤的 tree.nwk" % (source, len(labels)),
        "- 单系（成员恰为树上一条边的一侧）：%d 个；非单系：%s" % (len(labels) - len(broken), "；".join(broken) or "无"),
        "- 未划分的成员：%s" % ("、".join(unassigned) or "无"),
    ])


if __name__ == "__main__":
    main(run)
