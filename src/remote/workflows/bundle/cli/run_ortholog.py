"""Finds the family members' orthologues in other species: one
all-against-all protein search (DIAMOND or BLAST) over this genome's
proteins and the other species' proteomes, reciprocal best hits between
every two species, and orthogroups clustered by MCL on the bit scores
normalised by each protein's score against itself. Writes the members'
orthologues, the orthogroups, every reciprocal best hit and the figure."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import arguments, family, orthology, seqio, svg  # noqa: E402
from gfa_core.step_io import (StepFailure, earlier_result, input_file, main, step_folder,  # noqa: E402
                              write_report, write_text_atomic)


def file_list(text):
    return [name.strip() for name in (text or "").split(",") if name.strip()]


def run(argv):
    p = arguments.parser(__doc__)
    p.add_argument("--proteomes", default="")
    p.add_argument("--species-name", dest="species_name", default="")
    p.add_argument("--blast-program", dest="blast_program", choices=["blastp", "diamond"], default="diamond")
    p.add_argument("--evalue", type=float, default=1e-5)
    p.add_argument("--max-hits", dest="max_hits", type=int, default=25)
    p.add_argument("--inflation", type=float, default=1.5)
    args = p.parse_args(argv)
    names = file_list(args.proteomes)
    if not names:
        raise StepFailure("缺少其他物种的蛋白组文件（proteomes，逗号分隔的输入文件名）")
    if not 1.1 <= args.inflation <= 10:
        raise StepFailure("MCL 膨胀系数须在 1.1 到 10 之间：%g" % args.inflation)
    if args.max_hits < 1 or args.evalue <= 0:
        raise StepFailure("比对参数无效：每条蛋白的最多命中数须至少为 1，E 值须大于 0")
    members = [name for name, _ in family.members(args.workspace)]
    own = args.species_name or args.prefix
    proteomes = [(own, [(n, s) for n, _, s in seqio.read_fasta(
        earlier_result(args.workspace, family.PREPARE, "pep.fa"), "protein", "本物种蛋白序列")])]
    for name in names:
        label = orthology.species_label(name)
        if label in [species for species, _ in proteomes]:
            raise StepFailure("物种名称重复（蛋白组文件名去掉扩展名后相同）：%s" % name)
        path = input_file(args.input_dir, name, "蛋白组文件")
        proteomes.append((label, [(n, s) for n, _, s in seqio.read_fasta(path, "protein", "蛋白组文件 %s " % name)]))
    folder = step_folder(args.workspace, "ortholog")
    log = os.path.join(folder, "tools.log")
    cpu = arguments.positive_cpu(args)
    work = os.path.join(folder, "search")
    os.makedirs(work, exist_ok=True)
    pooled = os.path.join(work, "all.pep.fa")
    orthology.pooled_fasta(pooled, proteomes)
    scores = orthology.all_against_all(args.blast_program, pooled, os.path.join(work, "all"), args.evalue, cpu,
                                       args.max_hits, log)
    everyone = [orthology.joined(species, gene) for species, proteins in proteomes for gene, _ in proteins]
    clusters = orthology.mcl_clusters(orthology.normalised_edges(scores), everyone, args.inflation,
                                      os.path.join(work, "graph"), cpu, log)
    group_of, grouped = {}, {}
    group_rows = ["orthogroup\tgenes\tspecies\tfamily_members\tmembers"]
    member_set = set(members)
    number = 0
    for cluster in clusters:
        if len(cluster) < 2:
            continue
        number += 1
        group = "OG%04d" % number
        grouped[group] = cluster
        for name in cluster:
            group_of[name] = group
        in_family = [orthology.split(n)[1] for n in cluster if orthology.split(n)[0] == own
                     and orthology.split(n)[1] in member_set]
        group_rows.append("%s\t%d\t%d\t%s\t%s" % (group, len(cluster), len({orthology.split(n)[0] for n in cluster}),
                                                  ",".join(in_family), ",".join(cluster)))
    write_text_atomic(os.path.join(folder, "orthogroups.tsv"), "\n".join(group_rows) + "\n")

    species = [label for label, _ in proteomes]
    rbh_rows = ["species_a\tgene_a\tspecies_b\tgene_b\tbitscore\tidentity"]
    member_rbh = {}
    for i, first in enumerate(species):
        for second in species[i + 1:]:
            for a, b, bits, identity in orthology.reciprocal_best_hits(scores, first, second):
                rbh_rows.append("%s\t%s\t%s\t%s\t%.1f\t%.1f" % (first, a, second, b, bits, identity))
                if first == own and a in member_set:
                    member_rbh[(a, second)] = (b, bits, identity)
    write_text_atomic(os.path.join(folder, "reciprocal_best_hits.tsv"), "\n".join(rbh_rows) + "\n")

    rows = ["member\tspecies\tortholog\tmethod\tbitscore\tidentity\torthogroup"]
    found = {}
    for member in members:
        group = group_of.get(orthology.joined(own, member), "")
        for other in species[1:]:
            hit = member_rbh.get((member, other))
            if hit:
                rows.append("%s\t%s\t%s\treciprocal_best_hit\t%.1f\t%.1f\t%s" % (member, other, hit[0], hit[1], hit[2],
                                                                               group))
                found.setdefault(member, {})[other] = hit[0]
            mates = [orthology.split(n)[1] for n in grouped.get(group, [])
                     if orthology.split(n)[0] == other and (not hit or orthology.split(n)[1] != hit[0])]
            rows += ["%s\t%s\t%s\torthogroup\t\t\t%s" % (member, other, mate, group) for mate in mates]
    write_text_atomic(os.path.join(folder, "orthologs.tsv"), "\n".join(rows) + "\n")
    draw(members, species[1:], found, {m: group_of.get(orthology.joined(own, m), "") for m in members},
         os.path.join(folder, "orthologs.svg"), "%s 家族成员的直系同源基因" % args.prefix)
    write_report(folder, "直系同源分析", [
        "- 物种：%s（本物种 %s）；比对：%s 全部蛋白互相比对（E 值 ≤ %g）" % (
            "、".join(species), own, args.blast_program, args.evalue),
        "- 直系同源：两物种间互为最佳命中（RBH）；直系同源群：MCL（膨胀系数 %g）聚类按自身比对得分归一化的得分图" % args.inflation,
        "- 有直系同源基因的家族成员：%d / %d；直系同源群 %d 个" % (len(found), len(members), number),
    ])


def draw(members, others, found, groups, path, title):
    """A grid: one row per member, one column per other species, the
    reciprocal best hit's name in each filled cell."""
    drawing = svg.Drawing(200 + 150 * max(1, len(others)), 80 + 22 * len(members), title)
    drawing.text(20, 20, title, size=13)
    for column, species in enumerate(others):
        drawing.text(190 + 150 * column + 70, 50, species, size=11, anchor="middle")
    for row, member in enumerate(members):
        y = 60 + 22 * row
        drawing.text(20, y + 15, member)
        drawing.text(110, y + 15, groups.get(member, ""), size=9, fill="#777777")
        for column, species in enumerate(others):
            partner = found.get(member, {}).get(species)
            drawing.rect(190 + 150 * column, y + 2, 140, 18, "#9ecae1" if partner else "#f0f0f0", stroke="#ffffff")
            if partner:
                drawing.text(190 + 150 * column + 70, y + 15, partner, size=9, anchor="middle")
    drawing.save(path)


if __name__ == "__main__":
    main(run)
