"""Builds the family's phylogeny: a multiple alignment of the members'
proteins with MAFFT, then a maximum-likelihood tree with IQ-TREE (model
selected by ModelFinder unless given, ultrafast bootstrap) or FastTree.
Writes the alignment, the Newick tree and the tree figure."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import alignment as msa, arguments, family, newick, phylo, seqio, svg  # noqa: E402
from gfa_core.step_io import StepFailure, main, step_folder, write_report  # noqa: E402


def run(argv):
    p = arguments.parser(__doc__)
    phylo.add_tree_arguments(p, "iqtree")
    args = p.parse_args(argv)
    phylo.check_bootstrap(args.method, args.bootstrap)
    members = family.members(args.workspace)
    if len(members) < 3:
        raise StepFailure("构建系统发育树至少需要 3 个家族成员，当前只有 %d 个" % len(members))
    folder = step_folder(args.workspace, "phylogeny")
    log = os.path.join(folder, "tools.log")
    cpu = arguments.positive_cpu(args)
    pep = os.path.join(folder, "family.pep.fa")
    seqio.write_fasta(pep, members)
    alignment = os.path.join(folder, "alignment.fasta")
    msa.align("mafft", pep, alignment, cpu, log, args.mafft_strategy)
    tree = os.path.join(folder, "tree.nwk")
    method = phylo.build_tree(args.method, alignment, tree, os.path.join(folder, "iqtree"), args.model,
                              args.bootstrap, args.seed, cpu, log)
    with open(tree, encoding="utf-8") as handle:
        root = newick.parse(handle.read())
    draw_tree(root, os.path.join(folder, "tree.svg"), "%s 家族系统发育树" % args.prefix)
    write_report(folder, "系统发育分析", [
        "- 成员：%d 个；比对：MAFFT（%s）" % (len(members), args.mafft_strategy),
        "- 建树：%s" % method,
    ])


def draw_tree(root, path, title):
    count = len(newick.leaves(root))
    drawing = svg.Drawing(700, 40 + 24 * count, title)
    drawing.text(20, 20, title, size=13)
    newick.draw(drawing, root, 20, 30, 520, 24)
    drawing.save(path)


if __name__ == "__main__":
    main(run)
