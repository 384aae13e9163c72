"""Computes Ka, Ks and Ka/Ks of gene pairs: the family's duplicated pairs
from the synteny step, the members' orthologues from the orthologue step,
or the pairs of a table the user gives. Each pair's proteins are aligned
with MAFFT and carried back to a codon alignment of their coding
sequences (a coding sequence that does not translate to its protein is
refused); PAML's yn00, or codeml pairwise, estimates the rates. Pairs whose
Ks exceeds 2 are flagged as saturated. Writes the table and the figure."""

import math
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import arguments, family, kaks, orthology, seqio, svg  # noqa: E402
from gfa_core.step_io import (StepFailure, earlier_result, input_file, main, step_folder,  # noqa: E402
                              write_report, write_text_atomic)

SOURCES = {"synteny": "共线性步骤的家族重复对", "ortholog": "直系同源步骤的互为最佳命中对", "table": "用户给出的基因对表"}


def read_pairs(args):
    """[(gene a, gene b)] from the chosen source, each pair once."""
    if args.pair_source == "synteny":
        rows = family.read_table(earlier_result(args.workspace, "synteny", "family_pairs.tsv"))
        pairs = [(r["gene_a"], r["gene_b"]) for r in rows]
    elif args.pair_source == "ortholog":
        rows = family.read_table(earlier_result(args.workspace, "ortholog", "orthologs.tsv"))
        pairs = [(r["member"], r["ortholog"]) for r in rows if r.get("method") == "reciprocal_best_hit"]
    else:
        path = input_file(args.input_dir, args.pair_table, "基因对表")
        rows = family.read_table_plain(path)
        if rows and [c.strip().lower() for c in rows[0][:2]] == ["gene_a", "gene_b"]:
            rows = rows[1:]
        pairs = []
        for number, row in enumerate(rows, 1):
            cells = [c.strip() for c in row if c.strip()]
            if len(cells) < 2:
                raise StepFailure("基因对表第 %d 行不是两列（gene_a、gene_b）：%s" % (number, args.pair_table))
            pairs.append((cells[0], cells[1]))
    seen, unique = set(), []
    for a, b in pairs:
        if a != b and (a, b) not in seen and (b, a) not in seen:
            seen.add((a, b))
            unique.append((a, b))
    return unique


def sequences(args):
    """Coding sequences and the proteins they must translate to: this
    genome's from its preparation, the user's CDS file over them, and for
    orthologue pairs the other species' proteins the orthologue step read."""
    cds, proteins = {}, {}
    prepared = os.path.join(args.workspace, family.PREPARE)
    if os.path.isfile(os.path.join(prepared, "cds.fa")):
        cds.update((n, s) for n, _, s in seqio.read_fasta(os.path.join(prepared, "cds.fa"), "dna", "本物种编码序列"))
        proteins.update((n, s) for n, _, s in seqio.read_fasta(os.path.join(prepared, "pep.fa"), "protein",
                                                                "本物种蛋白序列"))
    if args.cds:
        path = input_file(args.input_dir, args.cds, "编码序列文件")
        cds.update((n, s) for n, _, s in seqio.read_fasta(path, "dna", "编码序列文件"))
    pooled = os.path.join(args.workspace, "ortholog", "search", "all.pep.fa")
    if args.pair_source == "ortholog" and os.path.isfile(pooled):
        for name, _, protein in seqio.read_fasta(pooled, "protein", "直系同源步骤的蛋白序列"):
            proteins.setdefault(orthology.split(name)[1], protein)
    return cds, proteins


def run(argv):
    p = arguments.parser(__doc__)
    p.add_argument("--pair-source", dest="pair_source", choices=sorted(SOURCES), default="synteny")
    p.add_argument("--pair-table", dest="pair_table", default="")
    p.add_argument("--cds", default="")
    p.add_argument("--method", choices=["yn00", "codeml"], default="yn00")
    args = p.parse_args(argv)
    if args.pair_source == "table" and not args.pair_table:
        raise StepFailure("基因对来源为 table 时须提供基因对表（pair_table）")
    pairs = read_pairs(args)
    if not pairs:
        raise StepFailure("没有可计算 Ka/Ks 的基因对（来源：%s）" % SOURCES[args.pair_source])
    cds, proteins = sequences(args)
    checked = {}
    for gene in sorted({g for pair in pairs for g in pair}):
        if gene not in cds:
            raise StepFailure("缺少基因 %s 的编码序列（请在编码序列文件 cds 中提供）" % gene)
        checked[gene] = kaks.coding_protein(gene, cds[gene], proteins.get(gene))
    folder = step_folder(args.workspace, "kaks")
    log = os.path.join(folder, "tools.log")
    work = os.path.join(folder, "pairs")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    rows = ["gene_a\tgene_b\tsource\tmethod\tKa\tKs\tKa_Ks\tsaturated\taligned_codons"]
    results, alignments = [], []
    for a, b in pairs:
        codons_a, codons_b = kaks.align_pair(a, checked[a][0], checked[a][1], b, checked[b][0], checked[b][1], work, log)
        alignments += [(a, codons_a), (b, codons_b)]
        rates = kaks.estimate(codons_a, codons_b, args.method, work, log)
        ka, ks = rates["Ka"], rates["Ks"]
        ratio = ka / ks if ks > 0 and not math.isnan(ka) else float("nan")
        saturated = math.isnan(ks) or ks > kaks.SATURATED_KS
        results.append((a, b, ka, ks, ratio, saturated))
        rows.append("%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%d" % (a, b, args.pair_source, args.method, _text(ka), _text(ks),
                                                            _text(ratio), "yes" if saturated else "no",
                                                            len(codons_a) // 3))
    write_text_atomic(os.path.join(folder, "kaks.tsv"), "\n".join(rows) + "\n")
    seqio.write_fasta(os.path.join(folder, "codon_alignments.fa"), alignments)
    draw(results, os.path.join(folder, "kaks.svg"), "%s Ka/Ks" % args.prefix)
    saturated = [r for r in results if r[5]]
    usable = [r for r in results if not r[5] and not math.isnan(r[4])]
    write_report(folder, "Ka/Ks 计算", [
        "- 基因对：%d 对（%s）；方法：MAFFT 蛋白比对回译为密码子比对，PAML %s" % (
            len(results), SOURCES[args.pair_source], "yn00（Yang & Nielsen 2000）" if args.method == "yn00"
            else "codeml 成对最大似然（runmode -2）"),
        "- Ka/Ks < 1（纯化选择）：%d 对；Ka/Ks > 1（正选择）：%d 对" % (
            sum(1 for r in usable if r[4] < 1), sum(1 for r in usable if r[4] > 1)),
        "- Ks > %g 的饱和基因对：%d 对（%s），其 Ka/Ks 不可靠" % (
            kaks.SATURATED_KS, len(saturated), "、".join("%s-%s" % r[:2] for r in saturated) or "无"),
    ])


KEYS = [("#1f77b4", "Ka/Ks < 1"), ("#d62728", "Ka/Ks > 1"), ("#999999", "Ks > %g" % kaks.SATURATED_KS)]


def _text(value):
    return "NA" if math.isnan(value) else "%.4f" % value


def draw(results, path, title):
    """Ka against Ks, one point per pair, with the line Ka = Ks; saturated
    pairs in grey at the right edge."""
    drawing = svg.Drawing(620, 520, title)
    drawing.text(20, 20, title, size=13)
    finite = [r for r in results if not math.isnan(r[2]) and not math.isnan(r[3])]
    top = max([kaks.SATURATED_KS * 1.25] + [max(min(r[2], 5.0), min(r[3], 5.0)) for r in finite]) or 1.0
    left, bottom, size = 70, 460, 400
    scale = size / top
    drawing.line(left, bottom, left + size, bottom)
    drawing.line(left, bottom, left, bottom - size)
    drawing.line(left, bottom, left + size, bottom - size, stroke="#999999", stroke_dasharray="4 3")
    drawing.line(left + kaks.SATURATED_KS * scale, bottom, left + kaks.SATURATED_KS * scale, bottom - size,
                 stroke="#cccccc", stroke_dasharray="2 3")
    drawing.text(left + size / 2, bottom + 36, "Ks", anchor="middle")
    drawing.text(left - 40, bottom - size / 2, "Ka", anchor="middle")
    for tick in range(0, int(top) + 1):
        drawing.text(left + tick * scale, bottom + 16, str(tick), size=9, anchor="middle")
        drawing.text(left - 8, bottom - tick * scale + 3, str(tick), size=9, anchor="end")
    for a, b, ka, ks, ratio, saturated in finite:
        colour = KEYS[2][0] if saturated else (KEYS[1][0] if ratio > 1 else KEYS[0][0])
        x, y = left + min(ks, top) * scale, bottom - min(ka, top) * scale
        drawing.circle(x, y, 5, colour)
        drawing.text(x + 7, y - 4, "%s-%s" % (a, b), size=8)
    for row, (colour, label) in enumerate(KEYS):
        drawing.circle(496, 60 + 16 * row, 5, colour)
        drawing.text(506, 64 + 16 * row, label, size=10)
    drawing.save(path)


if __name__ == "__main__":
    main(run)
