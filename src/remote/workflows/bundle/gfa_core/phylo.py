"""Trees as the family's steps build them from a multiple alignment of
proteins (gfa_core.alignment): a maximum-likelihood tree with
IQ-TREE (model selected by ModelFinder unless given, ultrafast bootstrap)
or FastTree."""

import os
import re
import shutil

from gfa_core import alignment
from gfa_core.step_io import StepFailure, run_tool


def add_tree_arguments(parser, method):
    """The settings of a family's alignment and tree; `method` is the tree
    builder a step uses unless told."""
    parser.add_argument("--method", choices=["iqtree", "fasttree"], default=method)
    parser.add_argument("--mafft-strategy", dest="mafft_strategy", choices=sorted(alignment.MAFFT_STRATEGIES),
                        default="auto")
    parser.add_argument("--model", default="MFP")
    parser.add_argument("--bootstrap", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=12345)


def check_bootstrap(method, bootstrap):
    if method == "iqtree" and bootstrap and bootstrap < 1000:
        raise StepFailure("IQ-TREE 超快自展次数至少为 1000（或设为 0 不做自展）")


def build_tree(method, alignment, tree, work, model, bootstrap, seed, cpu, log):
    """Writes the Newick tree of `alignment` to `tree`; answers the words
    that say how it was built."""
    if method == "iqtree":
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        command = ["iqtree2", "-s", alignment, "-m", model, "-T", cpu, "--seed", seed,
                   "--prefix", os.path.join(work, "family"), "--quiet"]
        if bootstrap:
            command += ["-B", bootstrap]
        run_tool(command, log)
        shutil.copyfile(os.path.join(work, "family.treefile"), tree)
        model, criterion = model_used(os.path.join(work, "family.iqtree"))
        how = "由 ModelFinder 按 %s 选出" % criterion if criterion else "按所给模型"
        return "IQ-TREE（模型 %s，%s；%s）" % (
            model, how, "超快自展 %d 次" % bootstrap if bootstrap else "不做自展")
    program = "FastTree" if shutil.which("FastTree") else "fasttree"
    run_tool([program, "-quiet", "-lg", "-gamma", alignment], log, tree)
    return "FastTree（LG+Γ）"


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
