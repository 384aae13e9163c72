"""Differentially methylated loci (DMLs) and regions (DMRs) between the
control and treatment groups of the sample sheet, with DSS: a BSseq object
from each sample's CpG calls (the two strands of a CpG merged), DMLtest
(with smoothing when the setting asks), callDML and callDMR at the
threshold of `min_delta` and `pvalue_cutoff`.

Each group needs at least two samples: DSS can test without replicates by
borrowing the variance of neighbouring sites once smoothed, but such a test
has no biological replicate behind it, so it is refused rather than offered.

Writes dml.tsv, dmr.tsv and dmr.bed. diff is treatment - control; the
direction says whether the treatment is hyper- or hypomethylated there."""

import os
import tempfile

import methyl
from gfa_core import rnaseq

DML_COLUMNS = ["chrom", "pos", "mean_control", "mean_treatment", "diff", "stat", "pvalue", "fdr",
               "postprob_over_delta", "direction"]
DMR_COLUMNS = ["dmr_id", "chrom", "start", "end", "length", "n_cpg", "mean_control", "mean_treatment", "diff",
               "area_stat", "direction"]
LEAST_REPLICATES = 2
# DSS tests in worker processes only from this many shared CpGs: below it
# forking costs more than it saves.
PARALLEL_MIN_SITES = 200_000


def direction(diff):
    return "hyper" if diff > 0 else "hypo"


def _number(text):
    return "%.6g" % float(text)


def group_members(ctx, groups, control, treatment):
    """The samples of the control and treatment groups, in the sheet's order."""
    if not control or not treatment:
        ctx.fail("缺少对照组或处理组的名称")
    if control == treatment:
        ctx.fail("对照组与处理组相同：%s" % control)
    present = sorted({group for group in groups.values() if group})
    if not present:
        ctx.fail("样本分组表没有写明样本的分组（需要 group 列）")
    members = {}
    for role, group in (("对照组", control), ("处理组", treatment)):
        if group not in present:
            ctx.fail("样本分组表中没有%s“%s”（表中的分组：%s）" % (role, group, "、".join(present)))
        members[group] = [sample for sample in groups if groups[sample] == group]
        if len(members[group]) < LEAST_REPLICATES:
            ctx.fail("%s“%s”只有 %d 个样本；差异甲基化检验需要每组至少 %d 个生物学重复"
                     % (role, group, len(members[group]), LEAST_REPLICATES))
    return members[control], members[treatment]


def write_counts(work, files, calls):
    """Each sample's CpGs as DSS reads them (chr, pos, N coverage, X
    methylated; sites without coverage left out), chromosome by chromosome
    in name order; the files' paths and how many CpGs all samples cover."""
    paths = [os.path.join(work, "counts.%d.tsv" % number) for number in range(len(files))]
    shared = 0
    handles = [open(path, "w", encoding="utf-8") for path in paths]
    try:
        for handle in handles:
            handle.write("chr\tpos\tN\tX\n")
        for chromosome in sorted(calls.chromosomes):
            tables = calls.chromosome(chromosome)
            shared += len(methyl.shared_rows(tables, 1)[0])
            for handle, (sites, methylated, unmethylated) in zip(handles, tables):
                handle.writelines("%s\t%d\t%d\t%d\n" % (chromosome, site, meth + unmeth, meth)
                                  for site, meth, unmeth in zip(sites, methylated, unmethylated) if meth + unmeth > 0)
    finally:
        for handle in handles:
            handle.close()
    return paths, shared


def run(ctx):
    config = ctx.config
    control, treatment = (config.get("control") or "").strip(), (config.get("treatment") or "").strip()
    delta, cutoff, smoothing = config.get("min_delta", 0.1), config.get("pvalue_cutoff", 0.001), \
        config.get("smoothing", True)
    folder = ctx.folder(config.get("upstream_results"), "上游结果目录")
    design = methyl.read_design(ctx.file(config.get("sample_groups"), "样本分组表"), "样本分组表")
    controls, treated = group_members(ctx, design.groups, control, treatment)
    # Only the two groups' samples need calls; other samples of the sheet may be absent.
    chosen = methyl.Design(groups={sample: design.groups[sample] for sample in controls + treated},
                           source=design.source)
    files = methyl.design_files(chosen, methyl.coverage_files(folder, "CpG"), "样本分组表")
    with tempfile.TemporaryDirectory(dir=ctx.out) as work:
        # Count files are named by number: a sample called "samples" or "dml" must not overwrite the others.
        paths, shared = write_counts(work, files, methyl.SplitCalls(files, "CpG", work))
        sheet = [["sample", "role", "path"]]
        for source, path in zip(files, paths):
            sheet.append([source.sample, "control" if source.sample in controls else "treatment", path])
        if not shared:
            ctx.fail("两组样本没有共同覆盖的 CpG 位点，无法比较")
        samples_path = os.path.join(work, "samples.tsv")
        rnaseq.write_table(samples_path, sheet[0], sheet[1:])
        raw_dml, raw_dmr = os.path.join(work, "dml.tsv"), os.path.join(work, "dmr.tsv")
        cores = max(1, ctx.cpu) if shared >= PARALLEL_MIN_SITES else 1
        rnaseq.run_r("methyl_dmr.R", [samples_path, "true" if smoothing else "false", delta, cutoff, cores,
                                      raw_dml, raw_dmr], ctx.log)
        dml_rows = [[row["chr"], row["pos"], _number(row["mu2"]), _number(row["mu1"]), _number(row["diff"]),
                     _number(row["stat"]), "%.4g" % float(row["pval"]), "%.4g" % float(row["fdr"]),
                     _number(row["postprob.overThreshold"]) if "postprob.overThreshold" in row else "",
                     direction(float(row["diff"]))] for row in rnaseq.read_table(raw_dml)]
        regions = sorted(rnaseq.read_table(raw_dmr), key=lambda row: (row["chr"], int(row["start"])))
    dmr_rows = []
    for number, row in enumerate(regions, 1):
        # DSS gives the first and last CpG's C (1-based); the region holds
        # the last CpG's G too, written 0-based half-open as in BED.
        start, end = int(row["start"]) - 1, int(row["end"]) + 1
        diff = float(row["diff.Methy"])
        dmr_rows.append(["DMR_%d" % number, row["chr"], start, end, end - start, row["nCG"],
                         _number(row["meanMethy2"]), _number(row["meanMethy1"]), _number(diff),
                         _number(row["areaStat"]), direction(diff)])
    rnaseq.write_table(os.path.join(ctx.out, "dml.tsv"), DML_COLUMNS, dml_rows)
    rnaseq.write_table(os.path.join(ctx.out, "dmr.tsv"), DMR_COLUMNS, dmr_rows)
    with open(os.path.join(ctx.out, "dmr.bed"), "w", encoding="utf-8") as handle:
        for row in dmr_rows:
            score = min(1000, int(round(abs(float(row[8])) * 1000)))
            handle.write("%s\t%d\t%d\t%s\t%d\t.\t%s\n" % (row[1], row[2], row[3], row[0], score, row[10]))
    hyper = sum(1 for row in dmr_rows if row[10] == "hyper")
    lines = ["运行：%s（%s）" % (ctx.prefix, ctx.job_id), "",
             "DSS 比较处理组“%s”（%s）与对照组“%s”（%s）：DMLtest%s，callDML 与 callDMR 的差异阈值 %g、"
             "P 值阈值 %g。diff = 处理组 − 对照组的甲基化水平；hyper 表示处理组甲基化更高，hypo 表示更低。"
             % (treatment, "、".join(treated), control, "、".join(controls),
                "（按相邻位点平滑）" if smoothing else "（不平滑）", delta, cutoff),
             "两组共同覆盖的 CpG 位点 %d 个。" % shared, "",
             "- 差异甲基化位点（DML）：%d 个" % len(dml_rows),
             "- 差异甲基化区域（DMR）：%d 个（高甲基化 %d，低甲基化 %d）" % (len(dmr_rows), hyper, len(dmr_rows) - hyper),
             "", "结果：dml.tsv（pos 为 CpG 正链 C 的位置，从 1 计）、dmr.tsv、dmr.bed（区域起点从 0 计，与 BED 相同）。"]
    ctx.write_report("差异甲基化", lines)
