"""Places the family's members among a reference family whose
sub-families are known: the members' and the references' proteins aligned
with MAFFT, one tree built with FastTree or IQ-TREE, and each member given
the sub-family of the reference nearest to it along the tree's branches.
Writes the classification, the alignment, the tree and its figure with
the leaves coloured by sub-family."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import alignment as msa, arguments, family, newick, phylo, seqio, subfamilies, svg  # noqa: E402
from gfa_core.step_io import StepFailure, input_file, main, step_folder, write_report, write_text_atomic  # noqa: E402


def run(argv):
    p = arguments.parser(__doc__)
    p.add_argument("--reference", default="")
    p.add_argument("--reference-table", dest="reference_table", default="")
    phylo.add_tree_arguments(p, "fasttree")
    args = p.parse_args(argv)
    phylo.check_bootstrap(args.method, args.bootstrap)
    references = seqio.read_fasta(input_file(args.input_dir, args.reference, "参考家族序列文件"), "protein",
                                  "参考家族序列文件")
    subfamily_of = subfamilies.read_table(input_file(args.input_dir, args.reference_table, "参考亚家族表"),
                                        "参考亚家族表")
    names = [name for name, _, _ in references]
    unknown = sorted(set(subfamily_of) - set(names))
    if unknown:
        raise StepFailure("参考亚家族表中的 %s 不在参考家族序列文件中" % "、".join(unknown[:5]))
    unlabelled = [name for name in names if name not in subfamily_of]
    if unlabelled:
        raise StepFailure("参考序列 %s 没有在参考亚家族表中给出亚家族" % "、".join(unlabelled[:5]))
    if len(set(subfamily_of.values())) < 2:
        raise StepFailure("参考亚家族表至少需要 2 个亚家族")
    members = family.members(args.workspace)
    clash = sorted({name for name, _ in members} & set(names))
    if clash:
        raise StepFailure("参考序列与家族成员同名：%s" % "、".join(clash[:5]))
    folder = step_folder(args.workspace, "reference_classification")
    log = os.path.join(folder, "tools.log")
    cpu = arguments.positive_cpu(args)
    proteins = os.path.join(folder, "members_and_references.pep.fa")
    seqio.write_fasta(proteins, list(members) + [(name, seq) for name, _, seq in references])
    alignment = os.path.join(folder, "alignment.fasta")
    msa.align("mafft", proteins, alignment, cpu, log, args.mafft_strategy)
    tree = os.path.join(folder, "tree.nwk")
    method = phylo.build_tree(args.method, alignment, tree, os.path.join(folder, "iqtree"), args.model,
                              args.bootstrap, args.seed, cpu, log)
    with open(tree, encoding="utf-8") as handle:
        root = newick.parse(handle.read())
    rows = ["member\tsubfamily\tnearest_reference\tdistance\tnext_subfamily\tnext_reference\tnext_distance"]
    assigned = {}
    for name, _ in members:
        best, runner_up = subfamilies.nearest(root, name, subfamily_of)
        (label, reference, distance), (other, other_reference, other_distance) = best, runner_up
        assigned[name] = label
        rows.append("%s\t%s\t%s\t%.4f\t%s\t%s\t%s" % (name, label, reference, distance, other or "",
                                                      other_reference or "",
                                                      "" if other_distance is None else "%.4f" % other_distance))
    write_text_atomic(os.path.join(folder, "classification.tsv"), "\n".join(rows) + "\n")
    labels = sorted(set(subfamily_of.values()))
    colours = {name: svg.colour(labels.index(label)) for name, label in list(subfamily_of.items()) + list(
        assigned.items())}
    newick.coloured_figure(root, colours, labels, set(assigned), os.path.join(folder, "classification_tree.svg"),
                           "%s 家族成员的参考亚家族分类" % args.prefix)
    counts = {label: sum(1 for value in assigned.values() if value == label) for label in labels}
    write_report(folder, "参考分类", [
        "- 参考序列：%d 条，%d 个亚家族；比对：MAFFT（%s）；建树：%s" % (
            len(names), len(labels), args.mafft_strategy, method),
        "- 规则：每个成员取树上沿枝长距离最近的参考序列的亚家族；表中同时列出最近的另一亚家族参考序列及其距离",
        "- 分类结果：%s" % "；".join("%s %d 个" % (label, counts[label]) for label in labels),
    ])


if __name__ == "__main__":
    main(run)
