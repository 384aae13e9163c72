"""Builds the family's phylogeny: a multiple alignment of the members'
proteins with MAFFT, then a maximum-likelihood tree with IQ-TREE (model
selected by ModelFinder unless given, ultrafast bootstrap) or FastTree.
Writes the alignment, the Newick tree and the tree figure."""

import os
import re
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import alignment as msa, arguments, family, newick, seqio, svg  # noqa: E402
from gfa_core.step_io import StepFailure, main, run_tool, step_folder, write_report  # noqa: E402


def run(argv):
    p = arguments.parser(__doc__)
    p.add_argument("--method", choices=["iqtree", "fasttree"], default="iqtree")
    p.add_argument("--mafft-strategy", dest="mafft_strategy", choices=sorted(msa.MAFFT_STRATEGIES), default="auto")
    p.add_argument("--model", default="MFP")
    p.add_argument("--bootstrap", type=int, default=1000)
    p.add_argument("--seed", type=int, default=12345)
    args = p.parse_args(argv)
    if args.method == "iqtree" and args.bootstrap and args.bootstrap < 1000:
        raise StepFailure("IQ-TREE 超快自展次数至少为 1000（或设为 0 不做自展）")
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
    if args.method == "iqtree":
        work = os.path.join(folder, "iqtree")
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        command = ["iqtree2", "-s", alignment, "-m", args.model, "-T", cpu, "--seed", args.seed,
                   "--prefix", os.path.join(work, "family"), "--quiet"]
        if args.bootstrap:
            command += ["-B", args.bootstrap]
        run_tool(command, log)
        shutil.copyfile(os.path.join(work, "family.treefile"), tree)
        model, criterion = model_used(os.path.join(work, "family.iqtree"))
        how = "由 ModelFinder 按 %s 选出" % criterion if criterion else "按所给模型"
        method = "IQ-TREE（模型 %s，%s；%s）" % (
            model, how, "超快自展 %d 次" % args.bootstrap if args.bootstrap else "不做自展")
    else:
        program = "FastTree" if shutil.which("FastTree") else "fasttree"
        run_tool([program, "-quiet", "-lg", "-gamma", alignment], log, tree)
        method = "FastTree（LG+Γ）"
    with open(tree, encoding="utf-8") as handle:
        root = newick.parse(handle.read())
    draw_tree(root, os.path.join(folder, "tree.svg"), "%s 家族系统发育树" % args.prefix)
    write_report(folder, "系统发育分析", [
        "- 成员：%d 个；比对：MAFFT（%s）" % (len(members), args.mafft_strategy),
        "- 建树：%s" % method,
    ])


def model_used(report):
    """The model IQ-TREE fitted, from its report, and the criterion when
    ModelFinder chose it."""
    try:
        with open(report, encoding="utf-8", errors="replace") as handle:
            text = handle.read()
    except OSError:
        text = ""
    chosen = re.search(r"^Best-fit model according to (\w+): (\S+)", text, re.M)
    if chosen:
        return chosen.group(2), chosen.group(1)
    fitted = re.search(r"^Model of substitution: (\S+)", text, re.M)
    if fitted:
        return fitted.group(1), None
    raise StepFailure("IQ-TREE 的结果中没有写出所用的替换模型")


def draw_tree(root, path, title):
    count = len(newick.leaves(root))
    drawing = svg.Drawing(700, 40 + 24 * count, title)
    drawing.text(20, 20, title, size=13)
    newick.draw(drawing, root, 20, 30, 520, 24)
    drawing.save(path)


if __name__ == "__main__":
    main(run)
