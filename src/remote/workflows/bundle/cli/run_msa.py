"""Aligns the family's proteins (or a protein FASTA the user names) on
its own: MAFFT (automatic strategy or L-INS-i and the others), MUSCLE or
Clustal Omega. Writes the aligned FASTA, the per-column conservation and
the alignment figure."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import alignment, arguments, family, seqio  # noqa: E402
from gfa_core.step_io import StepFailure, input_file, main, step_folder, write_report, write_text_atomic  # noqa: E402

NAMES = {"mafft": "MAFFT", "muscle": "MUSCLE", "clustalo": "Clustal Omega"}


def run(argv):
    p = arguments.parser(__doc__)
    p.add_argument("--fasta", default="")
    p.add_argument("--tool", choices=list(alignment.TOOLS), default="mafft")
    p.add_argument("--mafft-strategy", dest="mafft_strategy", choices=sorted(alignment.MAFFT_STRATEGIES),
                   default="auto")
    args = p.parse_args(argv)
    if args.fasta:
        path = input_file(args.input_dir, args.fasta, "蛋白序列文件")
        records = [(name, seq) for name, _, seq in seqio.read_fasta(path, "protein", "蛋白序列文件")]
    else:
        records = family.members(args.workspace)
    if len(records) < 2:
        raise StepFailure("多序列比对至少需要 2 条序列，当前只有 %d 条" % len(records))
    folder = step_folder(args.workspace, "msa")
    log = os.path.join(folder, "tools.log")
    source = os.path.join(folder, "input.pep.fa")
    # Aligners stop at a stop codon's "*" or keep it as a residue; the
    # alignment is of the proteins proper.
    seqio.write_fasta(source, [(name, seq.rstrip("*")) for name, seq in records])
    out = os.path.join(folder, "alignment.fasta")
    alignment.align(args.tool, source, out, arguments.positive_cpu(args), log, args.mafft_strategy)
    rows = alignment.read_aligned(out, "比对结果")
    order = [name for name, _ in records]
    rows.sort(key=lambda row: order.index(row[0]) if row[0] in order else len(order))
    write_text_atomic(os.path.join(folder, "conservation.tsv"), conservation_table(rows))
    alignment.draw_alignment(rows, os.path.join(folder, "alignment.svg"), "%s 多序列比对" % args.prefix)
    how = NAMES[args.tool] + ("（%s）" % args.mafft_strategy if args.tool == "mafft" else "")
    width = len(rows[0][1])
    conserved = sum(1 for column in zip(*[row for _, row in rows]) if len(set(column)) == 1 and column[0] != "-")
    write_report(folder, "多序列比对", [
        "- %d 条序列，比对软件：%s" % (len(rows), how),
        "- 比对长度 %d 列，其中完全一致的 %d 列" % (width, conserved)])


def conservation_table(rows):
    lines = ["column\tconsensus\tidentity\tentropy_bits\tgap_fraction"]
    for index, column in enumerate(zip(*[row for _, row in rows]), 1):
        entropy, identity, gaps, top = alignment.column_conservation(column)
        lines.append("%d\t%s\t%.4f\t%.4f\t%.4f" % (index, top, identity, entropy, gaps))
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    main(run)
