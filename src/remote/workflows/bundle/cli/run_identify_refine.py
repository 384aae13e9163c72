"""Refines the identified family: keeps the candidates whose family domain
is complete enough, drops proteins identical to a member kept before them,
and applies the user's lists of ids to add (from the identification's
candidates) or remove. Writes the refined
family and the reason for each removal; later steps use it in place of
the identification's family."""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import arguments, family, seqio  # noqa: E402
from gfa_core.step_io import (StepFailure, earlier_result, input_file, main, step_folder,  # noqa: E402
                              write_report, write_text_atomic)


def read_ids(input_dir, name, what):
    path = input_file(input_dir, name, what)
    with open(path, encoding="utf-8", errors="replace") as handle:
        ids = [line.split()[0] for line in handle if line.strip() and not line.startswith("#")]
    if not ids:
        raise StepFailure("%s中没有基因编号" % what)
    return ids


def run(argv):
    p = arguments.parser(__doc__)
    p.add_argument("--min-domain-coverage", dest="min_domain_coverage", type=float, default=0.8)
    p.add_argument("--remove-identical", dest="remove_identical", action=argparse.BooleanOptionalAction, default=True)
    p.add_argument("--include-ids", dest="include_ids", default="")
    p.add_argument("--exclude-ids", dest="exclude_ids", default="")
    args = p.parse_args(argv)
    if not 0 <= args.min_domain_coverage <= 1:
        raise StepFailure("结构域覆盖度阈值须在 0 到 1 之间")
    candidates = {row["protein"]: row for row in family.read_table(
        earlier_result(args.workspace, "identify", "candidates.tsv"))}
    proteome = {name: seq for name, _, seq in seqio.read_fasta(
        earlier_result(args.workspace, "identify", "candidates.pep.fa"), "protein", "候选蛋白序列")}
    family_ids = [name for name, row in candidates.items() if row["in_family"] == "yes"]
    removed, kept, seen = [], [], {}
    for name in sorted(family_ids):
        coverage = float(candidates[name]["hmm_coverage"] or 0)
        if coverage < args.min_domain_coverage:
            removed.append((name, "结构域不完整（覆盖度 %.2f）" % coverage))
        elif args.remove_identical and proteome[name] in seen:
            removed.append((name, "与 %s 序列完全相同" % seen[proteome[name]]))
        else:
            seen.setdefault(proteome[name], name)
            kept.append(name)
    if args.exclude_ids:
        excluded = set(read_ids(args.input_dir, args.exclude_ids, "排除名单"))
        removed += [(name, "在排除名单中") for name in kept if name in excluded]
        kept = [name for name in kept if name not in excluded]
    if args.include_ids:
        for name in read_ids(args.input_dir, args.include_ids, "补充名单"):
            if name not in proteome:
                raise StepFailure("补充名单中的 %s 不在鉴定的候选中" % name)
            if name not in kept:
                kept.append(name)
    if not kept:
        raise StepFailure("精修后基因家族为空，请放宽结构域覆盖度阈值或检查名单")
    folder = step_folder(args.workspace, "identify_refine")
    kept.sort()
    write_text_atomic(os.path.join(folder, "removed.tsv"), "protein\treason\n" + "".join(
        "%s\t%s\n" % pair for pair in removed))
    write_text_atomic(os.path.join(folder, "family_ids.txt"), "".join(name + "\n" for name in kept))
    seqio.write_fasta(os.path.join(folder, "family.pep.fa"), [(name, proteome[name]) for name in kept])
    write_report(folder, "家族成员精修", ["- 保留 %d 个，去除 %d 个" % (len(kept), len(removed))] + [
        "- 去除 %s：%s" % pair for pair in removed])


if __name__ == "__main__":
    main(run)
