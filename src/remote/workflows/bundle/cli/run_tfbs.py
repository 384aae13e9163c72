"""Scans the family's promoters for cis-acting elements: the element set
the bundle ships (or the user's table of element, IUPAC consensus and
function), matched exactly on both strands. Writes every site with its
distance upstream of the start, the count of each element per gene and the
figure of the sites along the promoters."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import arguments, family, promoter_figure, seqio  # noqa: E402
from gfa_core.step_io import StepFailure, earlier_result, input_file, main, step_folder, write_report, write_text_atomic  # noqa: E402

ELEMENTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "assets", "cis_elements.tsv")
IUPAC = {"A": "A", "C": "C", "G": "G", "T": "T", "R": "[AG]", "Y": "[CT]", "S": "[CG]", "W": "[AT]",
         "K": "[GT]", "M": "[AC]", "B": "[CGT]", "D": "[AGT]", "H": "[ACT]", "V": "[ACG]", "N": "[ACGT]"}


def read_elements(path):
    elements = []
    with open(path, encoding="utf-8") as handle:
        for number, line in enumerate(handle, 1):
            columns = line.rstrip("\n").split("\t")
            if number == 1 and columns[0].lower() == "element":
                continue
            if not line.strip():
                continue
            if len(columns) < 2 or not columns[1] or set(columns[1].upper()) - set(IUPAC):
                raise StepFailure("顺式元件表第 %d 行无效：须为 元件名、IUPAC 序列、功能 三列" % number)
            consensus = columns[1].upper()
            elements.append((columns[0], consensus, columns[2] if len(columns) > 2 else ""))
    if not elements:
        raise StepFailure("顺式元件表为空")
    return elements


def scan(sequence, elements):
    """[(element, index, strand, site, function)] of every exact match; a
    palindrome counts once."""
    hits = []
    for name, consensus, function in elements:
        forward = re.compile("(?=(%s))" % "".join(IUPAC[c] for c in consensus))
        reverse_consensus = seqio.reverse_complement(consensus)
        reverse = re.compile("(?=(%s))" % "".join(IUPAC[c] for c in reverse_consensus))
        seen = set()
        for strand, pattern in (("+", forward), ("-", reverse)):
            for match in pattern.finditer(sequence):
                if match.start() in seen:
                    continue
                seen.add(match.start())
                hits.append((name, match.start(), strand, match.group(1), function))
    return sorted(hits, key=lambda h: (h[1], h[0]))


def run(argv):
    p = arguments.parser(__doc__)
    p.add_argument("--elements", default="")
    args = p.parse_args(argv)
    family.members(args.workspace)
    table = input_file(args.input_dir, args.elements, "顺式元件表") if args.elements else ELEMENTS
    elements = read_elements(table)
    promoters = seqio.read_fasta(earlier_result(args.workspace, "promoter", "promoters.fa"), "dna", "启动子序列")
    folder = step_folder(args.workspace, "tfbs")
    rows = ["protein\telement\tupstream\tstrand\tsite\tfunction"]
    counts = {}
    found = []
    for name, _, sequence in promoters:
        hits = scan(sequence, elements)
        found.append((name, len(sequence), hits))
        for element, index, strand, site, function in hits:
            rows.append("%s\t%s\t%d\t%s\t%s\t%s" % (name, element, len(sequence) - index, strand, site, function))
            counts[(name, element)] = counts.get((name, element), 0) + 1
    write_text_atomic(os.path.join(folder, "tfbs.tsv"), "\n".join(rows) + "\n")
    names = [e[0] for e in elements]
    write_text_atomic(os.path.join(folder, "counts.tsv"), "protein\t%s\n" % "\t".join(names) + "".join(
        "%s\t%s\n" % (name, "\t".join(str(counts.get((name, e), 0)) for e in names)) for name, _, _ in found))
    promoter_figure.draw(found, names, os.path.join(folder, "tfbs.svg"), "%s 启动子顺式元件" % args.prefix)
    write_report(folder, "顺式元件", ["- 元件 %d 种，启动子 %d 条，位点 %d 个" % (
        len(elements), len(found), len(rows) - 1)])


if __name__ == "__main__":
    main(run)
