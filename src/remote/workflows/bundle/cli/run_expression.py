"""Normalised expression tables: counts per million for every gene and, with
the gene lengths of the quantification step, transcripts per million; and
the mean of each group."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import rnaseq  # noqa: E402
from gfa_core.step_io import StepFailure, main, step_folder, write_report  # noqa: E402

STEP = "expression"


def parser():
    result = rnaseq.step_parser(STEP, "标准化表达量")
    rnaseq.sample_config_argument(result)
    rnaseq.count_table_argument(result)
    result.add_argument("--gene-lengths", dest="gene_lengths", default="")
    return result


def _lengths(args):
    """gene -> exon length: the user's table, else the quantification step's
    when the counts are its own; None without either."""
    if args.gene_lengths:
        path = rnaseq.input_file(args.input_dir, args.gene_lengths, "基因长度表")
        label = "基因长度表 %s" % args.gene_lengths
    elif not args.count_table:
        path = os.path.join(args.workspace, "rnaseq_quant", "gene_lengths.tsv")
        if not os.path.isfile(path):
            return None
        label = "定量结果 gene_lengths.tsv"
    else:
        return None
    table = rnaseq.read_count_table(path, label)
    if len(table.samples) != 1:
        raise StepFailure("%s 应有两列：基因与长度" % label)
    for gene, (length,) in table.counts.items():
        if length <= 0:
            raise StepFailure("%s 中基因 %s 的长度应为正数" % (label, gene))
    return {gene: values[0] for gene, values in table.counts.items()}


def _per_million(columns):
    totals = [sum(column) for column in columns]
    return [[1e6 * value / total if total else 0.0 for value in column]
            for column, total in zip(columns, totals)]


def _write(path, genes, names, columns, sheet):
    groups = sheet.groups
    header = ["gene_id"] + names + ["mean_%s" % group for group in groups]
    rows = []
    for index, gene in enumerate(genes):
        values = [column[index] for column in columns]
        means = []
        for group in groups:
            members = [values[names.index(name)] for name in sheet.members(group)]
            means.append(sum(members) / len(members))
        rows.append([gene] + ["%.4f" % value for value in values + means])
    rnaseq.write_table(path, header, rows)


def run(argv):
    args = parser().parse_args(argv)
    sheet = rnaseq.read_sample_sheet(args.input_dir, args.sample_config)
    label, counts, samples, notes = rnaseq.counts_for_run(args, sheet)
    lengths = _lengths(args)
    names = sheet.names
    genes = list(counts)
    raw = [[counts[gene][samples.index(name)] for gene in genes] for name in names]
    if not any(sum(column) for column in raw):
        raise StepFailure("%s 中所有计数都为 0" % label)
    folder = step_folder(args.workspace, STEP)
    _write(os.path.join(folder, "expression_cpm.tsv"), genes, names, _per_million(raw), sheet)
    lines = ["运行：%s（%s）" % (args.prefix, args.job_id), "",
             "计数来源：%s；%d 个基因，%d 个样本。" % (label, len(genes), len(names))] + notes + [
             "expression_cpm.tsv：每百万计数（CPM），末尾为各组均值。"]
    if lengths is not None:
        missing = [gene for gene in genes if gene not in lengths]
        if missing:
            raise StepFailure("基因长度表缺少基因 %s 等 %d 个" % (missing[0], len(missing)))
        per_base = [[value / lengths[gene] * 1000.0 for gene, value in zip(genes, column)] for column in raw]
        _write(os.path.join(folder, "expression_tpm.tsv"), genes, names, _per_million(per_base), sheet)
        lines.append("expression_tpm.tsv：按外显子长度校正的 TPM，末尾为各组均值。")
    else:
        lines.append("没有基因长度，未计算 TPM（可提供 gene_lengths，或使用本流程的定量结果）。")
    write_report(folder, "标准化表达量", lines)


if __name__ == "__main__":
    main(run)
