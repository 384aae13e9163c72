"""Finds collinear blocks within the genome, and with a second genome when
one is given, from all-against-all protein searches (BLAST or DIAMOND)
chained into blocks by this bundle's collinearity method (anchor chaining
in the manner of MCScanX), and classifies the duplications among the
family's genes as segmental, tandem, proximal or dispersed. Writes the
blocks, their anchors, the family's duplicated pairs and the figure."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import arguments, collinearity, family, synteny  # noqa: E402
from gfa_core.step_io import StepFailure, earlier_result, main, step_folder, write_report, write_text_atomic  # noqa: E402


def run(argv):
    p = arguments.parser(__doc__)
    p.add_argument("--compare-genome", dest="compare_genome", default="")
    p.add_argument("--compare-gff", dest="compare_gff", default="")
    p.add_argument("--compare-feature-type", dest="compare_feature_type", default="mRNA")
    # All against all over whole proteomes: DIAMOND's speed by default.
    p.add_argument("--blast-program", dest="blast_program", choices=["blastp", "diamond"], default="diamond")
    p.add_argument("--evalue", type=float, default=1e-10)
    p.add_argument("--max-hits", dest="max_hits", type=int, default=5)
    p.add_argument("--min-anchors", dest="min_anchors", type=int, default=5)
    p.add_argument("--max-gap", dest="max_gap", type=int, default=25)
    p.add_argument("--proximal-distance", dest="proximal_distance", type=int, default=10)
    args = p.parse_args(argv)
    if bool(args.compare_genome) != bool(args.compare_gff):
        raise StepFailure("比较基因组需要同时提供基因组序列和注释文件")
    if args.min_anchors < 2 or args.max_gap < 0 or args.max_hits < 1:
        raise StepFailure("共线性参数无效：最少锚点须至少为 2，最大间隔不能为负")
    members = [name for name, _ in family.members(args.workspace)]
    genes = family.gene_table(args.workspace)
    pep = earlier_result(args.workspace, family.PREPARE, "pep.fa")
    folder = step_folder(args.workspace, "synteny")
    log = os.path.join(folder, "tools.log")
    cpu = arguments.positive_cpu(args)
    work = os.path.join(folder, "search")
    os.makedirs(work, exist_ok=True)

    def homology(query, subject, name):
        return synteny.homology(args.blast_program, query, subject, os.path.join(work, name), args.evalue, cpu,
                                args.max_hits, log)

    def blocks(hits, genes_b, same):
        return synteny.blocks_between(hits, genes, genes_b, same, args.max_hits, args.max_gap, args.min_anchors)

    intra_hits = homology(pep, pep, "self")
    intra, ranks = blocks(intra_hits, genes, True)
    found = [dict(b, comparison="self") for b in intra]
    others = []
    if args.compare_genome:
        compare_pep, compare_genes, compare_lengths = synteny.prepare_genome(
            args.input_dir, args.compare_genome, args.compare_gff, args.compare_feature_type,
            os.path.join(folder, "compare_genome"))
        cross, _ = blocks(homology(pep, compare_pep, "compare"), compare_genes, False)
        found += [dict(b, comparison="compare") for b in cross]
        others.append(("compare", compare_lengths, compare_genes))
    synteny.write_blocks(folder, found)

    segmental = {pair for block in intra for pair in block["pairs"]}
    member_set = set(members)
    pairs = sorted({tuple(sorted((a, b))) for a, b, _ in intra_hits
                    if a != b and a in member_set and b in member_set})
    pair_rows = ["gene_a\tgene_b\tkind"] + ["%s\t%s\t%s" % (a, b, collinearity.classify_pair(
        a, b, ranks, segmental, args.proximal_distance)) for a, b in pairs]
    write_text_atomic(os.path.join(folder, "family_pairs.tsv"), "\n".join(pair_rows) + "\n")
    synteny.draw(family.chromosome_lengths(args.workspace), genes, others, found, member_set,
                 os.path.join(folder, "synteny.svg"), "%s 共线性" % args.prefix)
    kinds = {}
    for row in pair_rows[1:]:
        kind = row.split("\t")[2]
        kinds[kind] = kinds.get(kind, 0) + 1
    write_report(folder, "共线性分析", [
        "- 比对：%s；共线性：锚点动态规划串联（最少 %d 个锚点，最大间隔 %d 个基因）" % (
            args.blast_program, args.min_anchors, args.max_gap),
        "- 基因组内共线块：%d 个；与比较基因组的共线块：%d 个" % (
            len(intra), len(found) - len(intra)),
        "- 家族成员重复对：%s" % ("，".join("%s %d 对" % kv for kv in sorted(kinds.items())) or "无")])


if __name__ == "__main__":
    main(run)
