"""Extracts the promoters of the family's genes: the stretch of genome
upstream of each transcript's start (or of its start codon), read on the
gene's strand and cut short at the chromosome's end. Writes the promoter
sequences and their positions."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import arguments, family, gff, seqio  # noqa: E402
from gfa_core.step_io import StepFailure, earlier_result, input_file, main, step_folder, write_report, write_text_atomic  # noqa: E402


def run(argv):
    p = arguments.parser(__doc__)
    p.add_argument("--genome", default="")
    p.add_argument("--upstream", type=int, default=2000)
    p.add_argument("--origin", choices=["transcript", "cds"], default="transcript")
    args = p.parse_args(argv)
    if not 50 <= args.upstream <= 10000:
        raise StepFailure("启动子长度须在 50 到 10000 bp 之间")
    members = family.members(args.workspace)
    if args.genome:
        genome_path = input_file(args.input_dir, args.genome, "基因组序列文件")
    else:
        genome_path = earlier_result(args.workspace, family.PREPARE, "genome.fa")
    genome = {name: seq for name, _, seq in seqio.read_fasta(genome_path, "dna", "基因组序列文件")}
    genes = family.gene_table(args.workspace)
    chosen = None
    if args.origin == "cds":
        annotation = earlier_result(args.workspace, family.PREPARE, "annotation.gff3")
        chosen = gff.transcripts(gff.read_gff3(annotation, "基因组注释文件"), "mRNA", "基因组注释文件")
    folder = step_folder(args.workspace, "promoter")
    records, rows = [], ["protein\tseqid\tstart\tend\tstrand\tlength"]
    for name, _ in members:
        gene = genes.get(name)
        if gene is None:
            raise StepFailure("基因组注释中找不到家族成员 %s 的位置" % name)
        chromosome = genome.get(gene["seqid"])
        if chromosome is None:
            raise StepFailure("基因组序列中没有染色体 %s" % gene["seqid"])
        start, end = gene["start"], gene["end"]
        if chosen is not None:
            cds = chosen[gene["transcript"]]["cds"]
            start, end = cds[0][0], cds[-1][1]
        if gene["strand"] == "+":
            lo, hi = max(1, start - args.upstream), start - 1
            sequence = chromosome[lo - 1:hi]
        else:
            lo, hi = end + 1, min(len(chromosome), end + args.upstream)
            sequence = seqio.reverse_complement(chromosome[lo - 1:hi])
        if not sequence:
            raise StepFailure("家族成员 %s 位于染色体端部，没有上游序列" % name)
        records.append((name, "%s:%d-%d(%s)" % (gene["seqid"], lo, hi, gene["strand"]), sequence))
        rows.append("%s\t%s\t%d\t%d\t%s\t%d" % (name, gene["seqid"], lo, hi, gene["strand"], len(sequence)))
    seqio.write_fasta(os.path.join(folder, "promoters.fa"), records)
    write_text_atomic(os.path.join(folder, "promoters.tsv"), "\n".join(rows) + "\n")
    short = [r[0] for r in records if len(r[2]) < args.upstream]
    write_report(folder, "启动子提取", [
        "- %d 条启动子，起点前 %d bp（以%s为起点）" % (len(records), args.upstream,
                                            "转录起始" if args.origin == "transcript" else "起始密码子"),
        "- 因染色体端部而变短：%s" % (", ".join(short) or "无")])


if __name__ == "__main__":
    main(run)
