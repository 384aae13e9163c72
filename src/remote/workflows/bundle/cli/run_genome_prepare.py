"""Prepares a genome for the gene-family analysis: checks the genome FASTA
and its GFF3, sorts the annotation, keeps the longest transcript of every
gene and writes its protein and coding sequences, the gene positions and
the chromosome lengths into the step's folder."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import arguments, prepare  # noqa: E402
from gfa_core.step_io import main, step_folder, write_report  # noqa: E402


def add_inputs(parser):
    parser.add_argument("--genome", default="")
    parser.add_argument("--gff", default="")
    parser.add_argument("--proteome", default="")
    parser.add_argument("--feature-type", dest="feature_type", default="mRNA")
    parser.add_argument("--min-length", dest="min_length", type=int, default=30)


def run(argv):
    parser = arguments.parser(__doc__)
    add_inputs(parser)
    args = parser.parse_args(argv)
    folder = step_folder(args.workspace, "genome_prepare")
    options = prepare.Options(args)
    for stage in prepare.STAGE_NAMES:
        prepare.run_stage(stage, options, lambda name: os.path.join(folder, name), folder)
    with open(os.path.join(folder, "pep.fa"), encoding="utf-8") as handle:
        proteins = sum(1 for line in handle if line.startswith(">"))
    write_report(folder, "基因组准备", ["- 蛋白序列：%d 条（每个基因取最长转录本）" % proteins,
                                      "- 特征类型：%s" % options.feature_type])


if __name__ == "__main__":
    main(run)
