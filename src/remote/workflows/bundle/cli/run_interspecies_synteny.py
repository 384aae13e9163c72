"""Finds collinear blocks between this genome and one or more other
species' genomes: each other genome prepared like the first, its proteins
searched against this genome's (DIAMOND or BLAST), and the hits chained
into blocks by the collinearity method the synteny step uses. Writes the
blocks, their anchors, the family members' partners inside blocks and the
figure of the genomes as rows joined by their blocks."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import arguments, family, orthology, synteny  # noqa: E402
from gfa_core.step_io import StepFailure, earlier_result, main, step_folder, write_report, write_text_atomic  # noqa: E402


def file_list(text):
    return [name.strip() for name in (text or "").split(",") if name.strip()]


def run(argv):
    p = arguments.parser(__doc__)
    p.add_argument("--genomes", default="")
    p.add_argument("--gffs", default="")
    p.add_argument("--feature-type", dest="feature_type", default="mRNA")
    p.add_argument("--species-name", dest="species_name", default="")
    p.add_argument("--blast-program", dest="blast_program", choices=["blastp", "diamond"], default="diamond")
    p.add_argument("--evalue", type=float, default=1e-10)
    p.add_argument("--max-hits", dest="max_hits", type=int, default=5)
    p.add_argument("--min-anchors", dest="min_anchors", type=int, default=5)
    p.add_argument("--max-gap", dest="max_gap", type=int, default=25)
    args = p.parse_args(argv)
    genomes, gffs = file_list(args.genomes), file_list(args.gffs)
    if not genomes:
        raise StepFailure("缺少其他物种的基因组序列（genomes，逗号分隔的输入文件名）")
    if len(genomes) != len(gffs):
        raise StepFailure("基因组序列（%d 个）与注释文件（%d 个）的数目不一致，须一一对应" % (len(genomes), len(gffs)))
    if args.min_anchors < 2 or args.max_gap < 0 or args.max_hits < 1:
        raise StepFailure("共线性参数无效：最少锚点须至少为 2，最大间隔不能为负")
    labels = [orthology.species_label(name) for name in genomes]
    own = args.species_name or args.prefix
    repeated = sorted({label for label in labels if labels.count(label) > 1 or label == own})
    if repeated:
        raise StepFailure("物种名称重复（基因组文件名去掉扩展名后相同）：%s" % "、".join(repeated))
    members = [name for name, _ in family.members(args.workspace)]
    genes = family.gene_table(args.workspace)
    pep = earlier_result(args.workspace, family.PREPARE, "pep.fa")
    folder = step_folder(args.workspace, "interspecies_synteny")
    log = os.path.join(folder, "tools.log")
    cpu = arguments.positive_cpu(args)
    work = os.path.join(folder, "search")
    os.makedirs(work, exist_ok=True)
    found, others = [], []
    for label, genome, gff in zip(labels, genomes, gffs):
        other_pep, other_genes, other_lengths = synteny.prepare_genome(
            args.input_dir, genome, gff, args.feature_type, os.path.join(folder, "genomes", label))
        hits = synteny.homology(args.blast_program, pep, other_pep, os.path.join(work, label), args.evalue, cpu,
                                args.max_hits, log)
        blocks, _ = synteny.blocks_between(hits, genes, other_genes, False, args.max_hits, args.max_gap,
                                           args.min_anchors)
        found += [dict(b, comparison=label) for b in blocks]
        others.append((label, other_lengths, other_genes))
    synteny.write_blocks(folder, found)
    member_set = set(members)
    pair_rows = ["member\tspecies\tgene\tblock\tchrom_a\tchrom_b"]
    for block in found:
        pair_rows += ["%s\t%s\t%s\t%s\t%s\t%s" % (a, block["comparison"], b, block["id"], block["chrom_a"],
                                                  block["chrom_b"]) for a, b in block["pairs"] if a in member_set]
    write_text_atomic(os.path.join(folder, "family_pairs.tsv"), "\n".join(pair_rows) + "\n")
    synteny.draw(family.chromosome_lengths(args.workspace), genes, others, found, member_set,
                 os.path.join(folder, "synteny.svg"), "%s 物种间共线性" % args.prefix, label_a=own)
    in_blocks = sorted({row.split("\t")[0] for row in pair_rows[1:]})
    write_report(folder, "物种间共线性", [
        "- 物种：%s（本物种）与 %s；比对：%s；共线性：锚点动态规划串联（最少 %d 个锚点，最大间隔 %d 个基因）" % (
            own, "、".join(labels), args.blast_program, args.min_anchors, args.max_gap),
        "- 共线块：%s" % "；".join("%s %d 个" % (label, sum(1 for b in found if b["comparison"] == label))
                              for label in labels),
        "- 位于共线块内的家族成员：%s" % ("、".join(in_blocks) or "无"),
    ])


if __name__ == "__main__":
    main(run)
