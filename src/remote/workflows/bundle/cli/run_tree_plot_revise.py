"""Draws the phylogeny step's tree (or a Newick file the user names) again
with the user's choices: rectangular or circular, with or without leaf
labels, support values at or above a threshold, leaves coloured by a
group table and the tree rooted on an outgroup. The topology and the
leaves stay those of the tree. Writes the tree as drawn and its figure."""

import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import arguments, newick, tree_figure  # noqa: E402
from gfa_core.step_io import (StepFailure, earlier_result, input_file, main, step_folder,  # noqa: E402
                              write_report, write_text_atomic)


def read_groups(path, leaves):
    """leaf -> group of a "leaf<TAB>group" table; a table naming none of
    the tree's leaves is refused."""
    groups = {}
    with open(path, encoding="utf-8", errors="replace") as handle:
        for number, line in enumerate(handle, 1):
            if line.startswith("#") or not line.strip():
                continue
            fields = line.rstrip("\r\n").split("\t")
            if len(fields) < 2 or not fields[0].strip() or not fields[1].strip():
                raise StepFailure("分组表第 %d 行应为“序列名<TAB>分组”" % number)
            groups[fields[0].strip()] = fields[1].strip()
    named = {leaf: group for leaf, group in groups.items() if leaf in leaves}
    if not named:
        raise StepFailure("分组表中没有树上的序列名（如 %s）" % sorted(leaves)[0])
    if len(set(named.values())) > 20:
        raise StepFailure("分组表有 %d 个分组，超过可区分的 20 种颜色" % len(set(named.values())))
    return named, sorted(set(groups) - set(leaves))


def run(argv):
    p = arguments.parser(__doc__)
    p.add_argument("--tree", default="")
    p.add_argument("--layout", choices=["rectangular", "circular"], default="rectangular")
    p.add_argument("--labels", action=argparse.BooleanOptionalAction, default=True)
    p.add_argument("--supports", action=argparse.BooleanOptionalAction, default=True)
    p.add_argument("--support-min", dest="support_min", type=float, default=0)
    p.add_argument("--groups", default="")
    p.add_argument("--outgroup", default="")
    args = p.parse_args(argv)
    if args.support_min < 0:
        raise StepFailure("支持率阈值不能为负")
    if args.tree:
        path, origin = input_file(args.input_dir, args.tree, "树文件"), args.tree
    else:
        path, origin = earlier_result(args.workspace, "phylogeny", "tree.nwk"), "系统发育树步骤的结果"
    with open(path, encoding="utf-8", errors="replace") as handle:
        root = newick.parse(handle.read())
    leaves = newick.leaves(root)
    if len(leaves) < 3:
        raise StepFailure("树中至少需要 3 条序列")
    repeated = sorted({leaf for leaf in leaves if leaves.count(leaf) > 1})
    if repeated or "" in leaves:
        raise StepFailure("树中序列名为空或重复：%s" % ", ".join(repeated or ["（空）"]))
    outgroup = [name for name in re.split(r"[\s,;]+", args.outgroup.strip()) if name]
    if outgroup:
        root = tree_figure.reroot(root, outgroup)
    groups, unknown = read_groups(input_file(args.input_dir, args.groups, "分组表"), set(leaves)) if args.groups \
        else ({}, [])
    folder = step_folder(args.workspace, "tree_plot_revise")
    write_text_atomic(os.path.join(folder, "tree_revised.nwk"), tree_figure.to_newick(root) + "\n")
    tree_figure.draw(root, os.path.join(folder, "tree_revised.svg"), "%s 家族系统发育树" % args.prefix,
                     layout=args.layout, labels=args.labels, supports=args.supports, support_min=args.support_min,
                     groups=groups)
    write_report(folder, "修改进化树图", [
        "- 树：%s，%d 条序列" % (origin, len(leaves)),
        "- 布局：%s；序列名：%s；支持率：%s" % (
            "矩形" if args.layout == "rectangular" else "环形", "显示" if args.labels else "不显示",
            "显示不低于 %g 的值" % args.support_min if args.supports else "不显示"),
        "- 根：%s" % ("以外类群 %s 定根" % ", ".join(outgroup) if outgroup else "保持原树"),
        "- 分组着色：%s" % ("%d 条序列分为 %d 组%s" % (len(groups), len(set(groups.values())),
                                                "；分组表中不在树上的：%s" % ", ".join(unknown[:20]) if unknown else "")
                            if groups else "无")])


if __name__ == "__main__":
    main(run)
