"""Gene-level read counts with featureCounts (subread): counts.tsv with one
column per sample, the genes' exon lengths, and featureCounts' summary."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import rnaseq  # noqa: E402
from gfa_core.step_io import (StepFailure, earlier_result, main, run_tool,  # noqa: E402
                              step_folder, write_report)

STEP = "rnaseq_quant"
STRANDS = {"unstranded": 0, "forward": 1, "reverse": 2}


def parser():
    result = rnaseq.step_parser(STEP, "featureCounts 基因定量")
    rnaseq.sample_config_argument(result)
    result.add_argument("--annotation-gtf", dest="annotation_gtf", required=True)
    result.add_argument("--strandedness", choices=sorted(STRANDS), default="unstranded")
    result.add_argument("--feature-type", dest="feature_type", default="exon")
    result.add_argument("--attribute", default="gene_id")
    result.add_argument("--min-mapq", dest="min_mapq", type=int, default=10)
    return result


def _read_featurecounts(path, bams):
    """featureCounts' table: its BAM columns are matched back to samples."""
    with open(path, encoding="utf-8") as handle:
        lines = [line.rstrip("\n").split("\t") for line in handle if not line.startswith("#")]
    header = lines[0]
    columns = [header.index(bam) for bam in bams]
    return [(row[0], row[5], [row[column] for column in columns]) for row in lines[1:]]


def run(argv):
    args = parser().parse_args(argv)
    if not 0 <= args.min_mapq <= 255:
        raise StepFailure("min_mapq 应在 0 到 255 之间")
    sheet = rnaseq.read_sample_sheet(args.input_dir, args.sample_config)
    annotation = rnaseq.input_file(args.input_dir, args.annotation_gtf, "基因注释 GTF")
    rnaseq.read_gtf(annotation, "基因注释 %s" % args.annotation_gtf)
    bams = [earlier_result(args.workspace, "rnaseq_align", "%s.bam" % name) for name in sheet.names]

    folder = step_folder(args.workspace, STEP)
    log = os.path.join(folder, "step.log")
    raw = os.path.join(folder, "featurecounts.txt")
    argv = ["featureCounts", "-T", args.cpu, "-a", annotation, "-F", "GTF", "-o", raw,
            "-t", args.feature_type, "-g", args.attribute, "-s", STRANDS[args.strandedness],
            "-Q", args.min_mapq]
    if sheet.paired:
        argv += ["-p", "--countReadPairs"]
    run_tool(argv + bams, log)
    table = _read_featurecounts(raw, bams)
    if not table:
        raise StepFailure("featureCounts 没有得到任何基因：注释中没有 %s 记录或缺少属性 %s"
                          % (args.feature_type, args.attribute))
    rnaseq.write_table(os.path.join(folder, "counts.tsv"), ["gene_id"] + sheet.names,
                       [[gene] + counts for gene, _, counts in table])
    rnaseq.write_table(os.path.join(folder, "gene_lengths.tsv"), ["gene_id", "length"],
                       [[gene, length] for gene, length, _ in table])

    assigned = {}
    with open(raw + ".summary", encoding="utf-8") as handle:
        rows = [line.rstrip("\n").split("\t") for line in handle]
    for row in rows[1:]:
        for name, value in zip(sheet.names, row[1:]):
            assigned.setdefault(name, {})[row[0]] = int(value)
    summary = []
    for name in sheet.names:
        total = sum(assigned[name].values())
        rate = 100.0 * assigned[name].get("Assigned", 0) / total if total else 0.0
        summary.append([name, assigned[name].get("Assigned", 0), total, "%.2f" % rate])
    rnaseq.write_table(os.path.join(folder, "quant_summary.tsv"),
                       ["sample", "assigned", "total", "assigned_rate"], summary)
    lines = ["运行：%s（%s）" % (args.prefix, args.job_id), "",
             "featureCounts：%d 个基因，特征 %s，按 %s 汇总，链特异性 %s，最低比对质量 %d。"
             % (len(table), args.feature_type, args.attribute, args.strandedness, args.min_mapq),
             "", "| 样本 | 计入基因的%s | 计入率 %% |" % ("读段对" if sheet.paired else "读段"),
             "|---|---|---|"]
    lines += ["| %s | %s | %s |" % (row[0], row[1], row[3]) for row in summary]
    lines += ["", "计数表：counts.tsv；基因外显子长度：gene_lengths.tsv。"]
    write_report(folder, "基因定量", lines)


if __name__ == "__main__":
    main(run)
