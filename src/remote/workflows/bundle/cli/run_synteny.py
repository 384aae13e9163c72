"""Finds collinear blocks within the genome, and with a second genome when
one is given, from all-against-all protein searches (BLAST or DIAMOND)
chained into blocks by this bundle's collinearity method (anchor chaining
in the manner of MCScanX), and classifies the duplications among the
family's genes as segmental, tandem, proximal or dispersed. Writes the
blocks, their anchors, the family's duplicated pairs and the figure."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import arguments, collinearity, family, prepare, search, svg  # noqa: E402
from gfa_core.step_io import StepFailure, earlier_result, main, step_folder, write_report, write_text_atomic  # noqa: E402


class _Compare:
    def __init__(self, args, folder):
        self.input_dir = args.input_dir
        self.genome = args.compare_genome
        self.gff = args.compare_gff
        self.proteome = ""
        self.feature_type = args.compare_feature_type
        self.min_length = 30
        self.folder = folder


def prepare_compare(args, folder):
    """The second genome prepared like the first, in its own folder."""
    options = _Compare(args, os.path.join(folder, "compare_genome"))
    os.makedirs(options.folder, exist_ok=True)
    for stage in ("organize", "normalize_gff", "longest_transcript", "extract_pep", "filter_fasta"):
        prepare.run_stage(stage, options, lambda name: os.path.join(options.folder, name), options.folder)
    rows = family.read_table(os.path.join(options.folder, "genes.tsv"))
    genes = {r["gene"]: dict(r, start=int(r["start"]), end=int(r["end"])) for r in rows}
    return os.path.join(options.folder, "pep.fa"), genes


def homology(args, query, subject, prefix, cpu, log):
    return [(h["qseqid"], h["sseqid"], h["bitscore"])
            for h in search.blast(args.blast_program, query, subject, prefix, args.evalue, cpu, args.max_hits * 4, log)]


def blocks_between(hits, genes_a, genes_b, same, args):
    ranks_a, ranks_b = collinearity.ranks(genes_a), collinearity.ranks(genes_b)
    names_a = {v: k for k, v in ranks_a.items()}
    names_b = {v: k for k, v in ranks_b.items()}
    found = []
    for (chrom_a, chrom_b), points in sorted(collinearity.anchors(hits, ranks_a, ranks_b, same, args.max_hits).items()):
        for orientation, chain in collinearity.chains(points, args.max_gap, args.min_anchors):
            pairs = [(names_a[(chrom_a, i)], names_b[(chrom_b, j)]) for i, j in chain]
            found.append({"chrom_a": chrom_a, "chrom_b": chrom_b, "orientation": orientation, "pairs": pairs})
    return found, ranks_a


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

    intra_hits = homology(args, pep, pep, os.path.join(work, "self"), cpu, log)
    intra, ranks = blocks_between(intra_hits, genes, genes, True, args)
    blocks = [dict(b, comparison="self") for b in intra]
    compare_genes = None
    if args.compare_genome:
        compare_pep, compare_genes = prepare_compare(args, folder)
        cross_hits = homology(args, pep, compare_pep, os.path.join(work, "compare"), cpu, log)
        cross, _ = blocks_between(cross_hits, genes, compare_genes, False, args)
        blocks += [dict(b, comparison="compare") for b in cross]

    rows = ["block\tcomparison\tchrom_a\tchrom_b\torientation\tanchors\tfirst_a\tlast_a\tfirst_b\tlast_b"]
    anchor_rows = ["block\tcomparison\tgene_a\tgene_b"]
    for number, block in enumerate(blocks, 1):
        pairs = block["pairs"]
        block["id"] = "block%d" % number
        rows.append("%s\t%s\t%s\t%s\t%s\t%d\t%s\t%s\t%s\t%s" % (
            block["id"], block["comparison"], block["chrom_a"], block["chrom_b"], block["orientation"], len(pairs),
            pairs[0][0], pairs[-1][0], pairs[0][1], pairs[-1][1]))
        anchor_rows += ["%s\t%s\t%s\t%s" % (block["id"], block["comparison"], a, b) for a, b in pairs]
    write_text_atomic(os.path.join(folder, "blocks.tsv"), "\n".join(rows) + "\n")
    write_text_atomic(os.path.join(folder, "anchors.tsv"), "\n".join(anchor_rows) + "\n")

    segmental = {pair for block in intra for pair in block["pairs"]}
    member_set = set(members)
    pairs = sorted({tuple(sorted((a, b))) for a, b, _ in intra_hits
                    if a != b and a in member_set and b in member_set})
    pair_rows = ["gene_a\tgene_b\tkind"] + ["%s\t%s\t%s" % (a, b, collinearity.classify_pair(
        a, b, ranks, segmental, args.proximal_distance)) for a, b in pairs]
    write_text_atomic(os.path.join(folder, "family_pairs.tsv"), "\n".join(pair_rows) + "\n")
    draw(family.chromosome_lengths(args.workspace), genes, compare_genes, blocks, member_set,
         os.path.join(folder, "synteny.svg"), "%s 共线性" % args.prefix,
         os.path.join(folder, "compare_genome", "chromosomes.tsv"))
    kinds = {}
    for row in pair_rows[1:]:
        kind = row.split("\t")[2]
        kinds[kind] = kinds.get(kind, 0) + 1
    write_report(folder, "共线性分析", [
        "- 比对：%s；共线性：锚点动态规划串联（最少 %d 个锚点，最大间隔 %d 个基因）" % (
            args.blast_program, args.min_anchors, args.max_gap),
        "- 基因组内共线块：%d 个；与比较基因组的共线块：%d 个" % (
            len(intra), len(blocks) - len(intra)),
        "- 家族成员重复对：%s" % ("，".join("%s %d 对" % kv for kv in sorted(kinds.items())) or "无")])


def _rows(lengths, y, width, left=60):
    total = sum(length for _, length in lengths) or 1
    gap = 20
    scale = (width - left - 40 - gap * (len(lengths) - 1)) / float(total)
    place, x = {}, left
    for name, length in lengths:
        place[name] = (x, scale, y)
        x += length * scale + gap
    return place


def draw(lengths_a, genes_a, genes_b, blocks, members, path, title, compare_lengths):
    drawing = svg.Drawing(1000, 360, title)
    drawing.text(20, 20, title, size=13)
    top = _rows(lengths_a, 90, 1000)
    rows = [(top, lengths_a)]
    bottom = None
    if genes_b is not None:
        lengths_b = [(name, int(length)) for name, length in family.read_table_plain(compare_lengths)]
        bottom = _rows(lengths_b, 280, 1000)
        rows.append((bottom, lengths_b))
    for place, lengths in rows:
        for name, length in lengths:
            x, scale, y = place[name]
            drawing.rect(x, y - 6, length * scale, 12, "#dddddd", stroke="#888888", rx=5)
            drawing.text(x, y + 24 if place is bottom else y - 12, name, size=10)
    for index, block in enumerate(blocks):
        pairs = block["pairs"]
        colour = svg.colour(index)
        if block["comparison"] == "compare" and bottom:
            xa0, xa1 = _span(top, genes_a, [a for a, _ in pairs])
            xb0, xb1 = _span(bottom, genes_b, [b for _, b in pairs])
            drawing.path("M%.1f 96 L%.1f 96 L%.1f 274 L%.1f 274 Z" % (xa0, xa1, xb1, xb0),
                         stroke="none", fill=colour, fill_opacity="0.35")
        else:
            xa0, xa1 = _span(top, genes_a, [a for a, _ in pairs])
            xb0, xb1 = _span(top, genes_a, [b for _, b in pairs])
            middle = (xa0 + xb0) / 2.0
            drawing.path("M%.1f 84 Q%.1f %.1f %.1f 84" % ((xa0 + xa1) / 2, middle, 84 - min(60, abs(xb0 - xa0) / 3 + 10),
                                                      (xb0 + xb1) / 2), stroke=colour, stroke_width=3)
    for name in sorted(members):
        gene = genes_a.get(name)
        if gene:
            x, scale, y = top[gene["seqid"]]
            gx = x + gene["start"] * scale
            drawing.line(gx, y - 8, gx, y + 8, stroke="#d62728", stroke_width=2)
            drawing.text(gx, y + 20, name, size=8, anchor="middle", fill="#d62728")
    drawing.save(path)


def _span(place, genes, names):
    xs = []
    for name in names:
        gene = genes[name]
        x, scale, _ = place[gene["seqid"]]
        xs += [x + gene["start"] * scale, x + gene["end"] * scale]
    return min(xs), max(xs)


if __name__ == "__main__":
    main(run)
