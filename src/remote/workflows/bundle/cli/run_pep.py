"""Computes the physical and chemical properties of the family's proteins
(length, molecular weight, theoretical isoelectric point, hydropathy and
aliphatic index), of the identified family or of a protein FASTA the user
names. Writes the property table."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import arguments, family, protparam, seqio  # noqa: E402
from gfa_core.step_io import StepFailure, input_file, main, step_folder, write_report, write_text_atomic  # noqa: E402


def run(argv):
    p = arguments.parser(__doc__)
    p.add_argument("--fasta", default="")
    p.add_argument("--decimals", type=int, default=2)
    args = p.parse_args(argv)
    if not 0 <= args.decimals <= 6:
        raise StepFailure("小数位数须在 0 到 6 之间")
    if args.fasta:
        path = input_file(args.input_dir, args.fasta, "蛋白序列文件")
        records = [(name, seq) for name, _, seq in seqio.read_fasta(path, "protein", "蛋白序列文件")]
    else:
        records = family.members(args.workspace)
    folder = step_folder(args.workspace, "pep")
    digits = "%%.%df" % args.decimals
    rows = ["protein\tlength\tmolecular_weight_da\tisoelectric_point\tgravy\taliphatic_index"]
    for name, sequence in records:
        sequence = sequence.rstrip("*")
        rows.append("\t".join([name, str(len(sequence)), digits % protparam.molecular_weight(sequence),
                               digits % protparam.isoelectric_point(sequence), digits % protparam.gravy(sequence),
                               digits % protparam.aliphatic_index(sequence)]))
    write_text_atomic(os.path.join(folder, "properties.tsv"), "\n".join(rows) + "\n")
    write_report(folder, "蛋白理化性质", ["- %d 条蛋白；等电点按 EMBOSS 的 pKa 值计算" % len(records)])


if __name__ == "__main__":
    main(run)
