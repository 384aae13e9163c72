"""Read quality control and trimming with fastp: one cleaned pair of FASTQ
files per sample, fastp's own reports, and a summary table."""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import rnaseq  # noqa: E402
from gfa_core.step_io import StepFailure, main, run_tool, step_folder, write_report  # noqa: E402

STEP = "rnaseq_qc"
# fastp uses at most 16 worker threads.
FASTP_THREADS = 16


def parser():
    result = rnaseq.step_parser(STEP, "fastp 读段质控与修剪")
    rnaseq.sample_config_argument(result)
    result.add_argument("--qualified-quality", dest="qualified_quality", type=int, default=15)
    result.add_argument("--length-required", dest="length_required", type=int, default=36)
    result.add_argument("--trim-front", dest="trim_front", type=int, default=0)
    result.add_argument("--detect-adapter", dest="detect_adapter",
                        action=argparse.BooleanOptionalAction, default=True)
    return result


def _summary(path):
    with open(path, encoding="utf-8") as handle:
        document = json.load(handle)
    before = document["summary"]["before_filtering"]
    after = document["summary"]["after_filtering"]
    return before, after, document.get("duplication", {}).get("rate", 0.0)


def run(argv):
    args = parser().parse_args(argv)
    if not 0 <= args.qualified_quality <= 60:
        raise StepFailure("qualified_quality 应在 0 到 60 之间")
    if args.length_required < 1 or args.trim_front < 0:
        raise StepFailure("length_required 应为正整数，trim_front 不能为负")
    sheet = rnaseq.read_sample_sheet(args.input_dir, args.sample_config)
    reads = {name: rnaseq.sample_reads(args.input_dir, sheet, name) for name in sheet.names}
    folder = step_folder(args.workspace, STEP)
    clean = os.path.join(folder, "clean")
    os.makedirs(clean, exist_ok=True)
    log = os.path.join(folder, "step.log")

    rows = []
    for name in sheet.names:
        r1, r2, _ = reads[name]
        argv = ["fastp", "-i", r1, "-o", os.path.join(clean, "%s_R1.fastq.gz" % name),
                "-j", os.path.join(folder, "%s.fastp.json" % name),
                "-h", os.path.join(folder, "%s.fastp.html" % name),
                "-w", min(args.cpu, FASTP_THREADS), "-q", args.qualified_quality,
                "-l", args.length_required, "-R", "%s fastp report" % name]
        if r2:
            argv += ["-I", r2, "-O", os.path.join(clean, "%s_R2.fastq.gz" % name)]
            if args.detect_adapter:
                argv.append("--detect_adapter_for_pe")
        elif not args.detect_adapter:
            argv.append("--disable_adapter_trimming")
        if args.trim_front:
            argv += ["-f", args.trim_front] + (["-F", args.trim_front] if r2 else [])
        run_tool(argv, log)
        before, after, duplication = _summary(os.path.join(folder, "%s.fastp.json" % name))
        rows.append([name, before["total_reads"], after["total_reads"],
                     "%.4f" % before["q30_rate"], "%.4f" % after["q30_rate"],
                     "%.4f" % after["gc_content"], "%.4f" % duplication])
        if after["total_reads"] == 0:
            raise StepFailure("样本 %s 质控后没有剩余读段，请检查质量阈值与读段长度" % name)

    rnaseq.write_table(os.path.join(folder, "qc_summary.tsv"),
                       ["sample", "reads_before", "reads_after", "q30_before", "q30_after",
                        "gc_content", "duplication_rate"], rows)
    lines = ["运行：%s（%s）" % (args.prefix, args.job_id), "",
             "fastp 质控：质量阈值 Q%d，最短读段 %d bp，%s。"
             % (args.qualified_quality, args.length_required,
                "双端" if sheet.paired else "单端"), "",
             "| 样本 | 质控前读段 | 质控后读段 | 质控后 Q30 |", "|---|---|---|---|"]
    lines += ["| %s | %s | %s | %s |" % (row[0], row[1], row[2], row[4]) for row in rows]
    lines += ["", "清洗后的读段在 clean/，每个样本的 fastp 报告为 <样本>.fastp.html。"]
    write_report(folder, "读段质控", lines)


if __name__ == "__main__":
    main(run)
