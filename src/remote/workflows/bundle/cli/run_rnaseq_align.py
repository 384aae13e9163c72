"""Spliced alignment with HISAT2: an index of the genome, the annotation's
introns as known splice sites, and one sorted, indexed BAM per sample."""

import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import rnaseq  # noqa: E402
from gfa_core.step_io import StepFailure, main, run_tool, step_folder, write_report  # noqa: E402

STEP = "rnaseq_align"
# HISAT2's own --max-intronlen, used when the annotation has no intron to go by.
HISAT2_MAX_INTRON = 500000


def parser():
    result = rnaseq.step_parser(STEP, "HISAT2 比对到参考基因组")
    rnaseq.sample_config_argument(result)
    result.add_argument("--genome-fasta", dest="genome_fasta", required=True)
    result.add_argument("--annotation-gtf", dest="annotation_gtf", required=True)
    result.add_argument("--use-splice-sites", dest="use_splice_sites",
                        action=argparse.BooleanOptionalAction, default=True)
    result.add_argument("--max-intron-length", dest="max_intron_length", type=int, default=0)
    return result


def _reads(args, sheet, name):
    """The cleaned reads of the quality-control step when it ran in this
    workspace, else the sample's own reads."""
    clean = os.path.join(args.workspace, "rnaseq_qc", "clean")
    r1 = os.path.join(clean, "%s_R1.fastq.gz" % name)
    if os.path.isfile(r1):
        r2 = os.path.join(clean, "%s_R2.fastq.gz" % name)
        if sheet.paired and not os.path.isfile(r2):
            raise StepFailure("质控结果缺少样本 %s 的 R2 读段，请重新运行读段质控" % name)
        return r1, (r2 if sheet.paired else None), True
    r1, r2, _ = rnaseq.sample_reads(args.input_dir, sheet, name)
    return r1, r2, False


def _overall_rate(path):
    with open(path, encoding="utf-8", errors="replace") as handle:
        text = handle.read()
    total = re.search(r"Total (?:pairs|reads): (\d+)", text)
    rate = re.search(r"Overall alignment rate: ([0-9.]+)%", text)
    return (int(total.group(1)) if total else 0), (float(rate.group(1)) if rate else 0.0)


def _intron_limit(asked, genes):
    """The --max-intronlen to pass (None: HISAT2's own) and the report's
    sentence on it. Unless the user set one, the annotation's longest intron
    with half again as margin: the tool's own limit lets reads of a compact
    genome splice across genes."""
    if asked:
        return asked, "最大内含子长度：%d bp（用户设定）。" % asked
    longest = max((right - left - 1 for _, left, right, _ in rnaseq.splice_sites(genes)), default=0)
    if longest <= 0:
        return None, "最大内含子长度：注释中没有内含子，使用 HISAT2 自身的默认值（%d bp）。" % HISAT2_MAX_INTRON
    limit = max(20, (longest * 3 + 1) // 2)
    return limit, "最大内含子长度：%d bp，为注释中最长内含子（%d bp）的 1.5 倍。" % (limit, longest)


def run(argv):
    args = parser().parse_args(argv)
    if args.max_intron_length != 0 and args.max_intron_length < 20:
        raise StepFailure("max_intron_length 应不小于 20（0 表示按注释自动确定）")
    sheet = rnaseq.read_sample_sheet(args.input_dir, args.sample_config)
    genome = rnaseq.input_file(args.input_dir, args.genome_fasta, "参考基因组 FASTA")
    chromosomes = rnaseq.fasta_names(genome, "参考基因组 %s" % args.genome_fasta)
    annotation = rnaseq.input_file(args.input_dir, args.annotation_gtf, "基因注释 GTF")
    genes = rnaseq.read_gtf(annotation, "基因注释 %s" % args.annotation_gtf)
    unplaced = sorted({gene["chrom"] for gene in genes.values()} - set(chromosomes))
    if len(unplaced) == len({gene["chrom"] for gene in genes.values()}):
        raise StepFailure("注释中的序列名与参考基因组均不一致（如 %s），请确认两者来自同一版本" % unplaced[0])
    reads = {name: _reads(args, sheet, name) for name in sheet.names}

    folder = step_folder(args.workspace, STEP)
    log = os.path.join(folder, "step.log")
    index_folder = os.path.join(folder, "index")
    os.makedirs(index_folder, exist_ok=True)
    index = os.path.join(index_folder, "genome")
    run_tool(["hisat2-build", "-p", args.cpu, genome, index], log)
    sites = os.path.join(folder, "splice_sites.txt")
    with open(sites, "w", encoding="utf-8") as handle:
        for chrom, left, right, strand in rnaseq.splice_sites(genes):
            if chrom in chromosomes:
                handle.write("%s\t%d\t%d\t%s\n" % (chrom, left, right, strand))

    intron_limit, intron_note = _intron_limit(args.max_intron_length, genes)
    rows = []
    for name in sheet.names:
        r1, r2, cleaned = reads[name]
        summary = os.path.join(folder, "%s.hisat2.txt" % name)
        bam = os.path.join(folder, "%s.bam" % name)
        hisat2 = ["hisat2", "-p", args.cpu, "-x", index, "--new-summary", "--summary-file", summary,
                  "--rg-id", name, "--rg", "SM:%s" % name]
        if intron_limit:
            hisat2 += ["--max-intronlen", intron_limit]
        hisat2 += ["-1", r1, "-2", r2] if r2 else ["-U", r1]
        if args.use_splice_sites and os.path.getsize(sites) > 0:
            hisat2 += ["--known-splicesite-infile", sites]
        sort = ["samtools", "sort", "-@", max(0, args.cpu - 1), "-o", bam,
                "-T", os.path.join(folder, ".%s.sort" % name), "-"]
        rnaseq.pipe_tools(hisat2, sort, log)
        run_tool(["samtools", "index", bam], log)
        total, rate = _overall_rate(summary)
        rows.append([name, total, "%.2f" % rate, "clean" if cleaned else "raw"])

    rnaseq.write_table(os.path.join(folder, "align_summary.tsv"),
                       ["sample", "input_reads", "overall_alignment_rate", "reads_used"], rows)
    lines = ["运行：%s（%s）" % (args.prefix, args.job_id), "",
             "HISAT2 比对：参考基因组 %d 条序列，注释 %d 个基因，已知剪接位点 %s。"
             % (len(chromosomes), len(genes), "已使用" if args.use_splice_sites else "未使用"), intron_note]
    if unplaced:
        lines.append("注释中有 %d 条序列不在基因组中，其上的基因不会有比对：%s"
                     % (len(unplaced), ", ".join(unplaced[:10])))
    if any(row[3] == "raw" for row in rows):
        lines.append("未找到读段质控的结果，直接使用了样本配置中的原始读段。")
    lines += ["", "| 样本 | 输入读段（对） | 总比对率 % |", "|---|---|---|"]
    lines += ["| %s | %s | %s |" % tuple(row[:3]) for row in rows]
    low = [row[0] for row in rows if float(row[2]) < 50.0]
    if low:
        lines += ["", "比对率低于 50% 的样本：%s，请检查物种与参考基因组是否一致。" % ", ".join(low)]
    write_report(folder, "序列比对", lines)


if __name__ == "__main__":
    main(run)
