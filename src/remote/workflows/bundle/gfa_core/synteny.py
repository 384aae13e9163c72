"""Collinear blocks between genomes, as the synteny steps find them: a
further genome prepared like the first, protein homology between two
proteomes, the collinearity chaining (gfa_core/collinearity.py) on each
chromosome pair, the blocks' tables and the figure of the genomes as rows
with the blocks joining them."""

import os

from gfa_core import collinearity, family, prepare, search, svg
from gfa_core.step_io import write_text_atomic


class _Genome:
    """The preparation's options for a genome given by its files."""

    def __init__(self, input_dir, genome, gff, feature_type, folder):
        self.input_dir = input_dir
        self.genome = genome
        self.gff = gff
        self.proteome = ""
        self.feature_type = feature_type
        self.min_length = 30
        self.folder = folder


def prepare_genome(input_dir, genome, gff, feature_type, folder):
    """A further genome prepared like the first, in its own folder:
    (proteins' FASTA, {gene: {seqid, start, end, ...}}, [(chromosome, length)])."""
    options = _Genome(input_dir, genome, gff, feature_type, folder)
    os.makedirs(folder, exist_ok=True)
    for stage in ("organize", "normalize_gff", "longest_transcript", "extract_pep", "filter_fasta"):
        prepare.run_stage(stage, options, lambda name: os.path.join(folder, name), folder)
    rows = family.read_table(os.path.join(folder, "genes.tsv"))
    genes = {r["gene"]: dict(r, start=int(r["start"]), end=int(r["end"])) for r in rows}
    lengths = [(name, int(length)) for name, length in family.read_table_plain(os.path.join(folder, "chromosomes.tsv"))]
    return os.path.join(folder, "pep.fa"), genes, lengths


def homology(program, query, subject, prefix, evalue, cpu, max_hits, log):
    """[(gene a, gene b, bit score)] of `query`'s proteins against `subject`'s."""
    return [(h["qseqid"], h["sseqid"], h["bitscore"])
            for h in search.blast(program, query, subject, prefix, evalue, cpu, max_hits * 4, log)]


def blocks_between(hits, genes_a, genes_b, same, max_hits, max_gap, min_anchors):
    """Blocks [{chrom_a, chrom_b, orientation, pairs}] between two gene
    orders (or within one, `same`), and genome a's ranks."""
    ranks_a, ranks_b = collinearity.ranks(genes_a), collinearity.ranks(genes_b)
    names_a = {v: k for k, v in ranks_a.items()}
    names_b = {v: k for k, v in ranks_b.items()}
    found = []
    for (chrom_a, chrom_b), points in sorted(collinearity.anchors(hits, ranks_a, ranks_b, same, max_hits).items()):
        for orientation, chain in collinearity.chains(points, max_gap, min_anchors):
            pairs = [(names_a[(chrom_a, i)], names_b[(chrom_b, j)]) for i, j in chain]
            found.append({"chrom_a": chrom_a, "chrom_b": chrom_b, "orientation": orientation, "pairs": pairs})
    return found, ranks_a


def write_blocks(folder, blocks):
    """blocks.tsv and anchors.tsv of blocks that each carry their
    `comparison`; numbers the blocks ("block1", ...) into their `id`."""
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


def _rows(lengths, y, width, left=60):
    total = sum(length for _, length in lengths) or 1
    gap = 20
    scale = (width - left - 40 - gap * (len(lengths) - 1)) / float(total)
    place, x = {}, left
    for name, length in lengths:
        place[name] = (x, scale, y)
        x += length * scale + gap
    return place


def draw(lengths_a, genes_a, others, blocks, members, path, title, label_a=""):
    """Genome a as the top row with the blocks within it as arcs above, and
    each further genome of `others` [(comparison, lengths, genes)] as a row
    below, joined to the top row by its blocks; the members marked on top."""
    width, spacing = 1000, 190
    drawing = svg.Drawing(width, 170 + spacing * len(others), title)
    drawing.text(20, 20, title, size=13)
    top = _rows(lengths_a, 90, width)
    rows = [(top, lengths_a, label_a, False)]
    below = {}
    for index, (comparison, lengths, _) in enumerate(others):
        below[comparison] = _rows(lengths, 90 + spacing * (index + 1), width)
        rows.append((below[comparison], lengths, comparison if len(others) > 1 or label_a else "", True))
    genes_of = {comparison: genes for comparison, _, genes in others}
    for place, lengths, label, lower in rows:
        for name, length in lengths:
            x, scale, y = place[name]
            drawing.rect(x, y - 6, length * scale, 12, "#dddddd", stroke="#888888", rx=5)
            drawing.text(x, y + 24 if lower else y - 12, name, size=10)
        if label:
            drawing.text(8, place[lengths[0][0]][2] + 4, label, size=10, fill="#555555")
    for index, block in enumerate(blocks):
        pairs = block["pairs"]
        colour = svg.colour(index)
        xa0, xa1 = _span(top, genes_a, [a for a, _ in pairs])
        if block["comparison"] in below:
            bottom = below[block["comparison"]]
            xb0, xb1 = _span(bottom, genes_of[block["comparison"]], [b for _, b in pairs])
            y = bottom[block["chrom_b"]][2]
            drawing.path("M%.1f 96 L%.1f 96 L%.1f %d L%.1f %d Z" % (xa0, xa1, xb1, y - 6, xb0, y - 6),
                         stroke="none", fill=colour, fill_opacity="0.35")
        else:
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
