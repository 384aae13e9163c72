"""The gene family an analysis step works on: the members that
identification (refined, when that step ran) settled on, and the files of
the genome preparation."""

import os

from gfa_core import seqio
from gfa_core.step_io import StepFailure, earlier_result

PREPARE = "genome_prepare"


def family_step(workspace):
    """"identify_refine" when it left a family, else "identify"."""
    if os.path.isfile(os.path.join(workspace, "identify_refine", "family.pep.fa")):
        return "identify_refine"
    return "identify"


def members(workspace):
    """[(id, protein)] of the family; an empty family is refused."""
    step = family_step(workspace)
    path = earlier_result(workspace, step, "family.pep.fa")
    with open(path, encoding="utf-8") as handle:
        if not handle.read().strip():
            raise StepFailure("基因家族为空：鉴定步骤没有找到任何成员，无法继续")
    return [(name, seq) for name, _, seq in seqio.read_fasta(path, "protein", "家族蛋白序列")]


def read_table(path):
    """Rows of a tab-separated file with a header line, as dicts."""
    with open(path, encoding="utf-8") as handle:
        lines = [line.rstrip("\n") for line in handle if line.strip()]
    if not lines:
        return []
    header = lines[0].split("\t")
    return [dict(zip(header, line.split("\t"))) for line in lines[1:]]


def gene_table(workspace):
    """gene -> {transcript, seqid, start, end, strand} of the preparation."""
    rows = read_table(earlier_result(workspace, PREPARE, "genes.tsv"))
    return {row["gene"]: dict(row, start=int(row["start"]), end=int(row["end"])) for row in rows}


def chromosome_lengths(workspace):
    rows = read_table_plain(earlier_result(workspace, PREPARE, "chromosomes.tsv"))
    return [(name, int(length)) for name, length in rows]


def read_table_plain(path):
    with open(path, encoding="utf-8") as handle:
        return [line.rstrip("\n").split("\t") for line in handle if line.strip()]
