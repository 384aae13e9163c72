"""Functional enrichment of the genes the annotation assigned to the regions
(each region's nearest gene): the RNA-seq workflow's over-representation
test (one-sided hypergeometric, Benjamini-Hochberg) on the user's gene-to-term
file. The background is every gene of the annotation's GTF (its genes.tsv)
that the file annotates, or, for a table without genes.tsv beside it, every
gene the file annotates. Writes go_enrichment.tsv: the terms whose adjusted
p-value is at most `pvalue_cutoff`."""

import os
import types

from gfa_core import rnaseq, rnaseq_enrichment

SOURCE = "gene_sets"
# Term sizes tested, as in the RNA-seq enrichment steps' defaults.
MIN_SIZE = 5
MAX_SIZE = 500


def gene_columns(ctx, path, table_name):
    rows = rnaseq.read_table(path)
    if not rows or "gene_id" not in rows[0]:
        ctx.fail("注释结果应为区域注释步骤的 %s（含 gene_id 列）：%s" % (table_name, os.path.basename(path)))
    return rows


def enrich_file(ctx, setting, table_name):
    """The test on the nearest genes of the annotation table the setting
    names (the annotation stage's `table_name`); writes go_enrichment.tsv
    and the stage's report."""
    config = ctx.config
    cutoff = config.get("pvalue_cutoff", 0.05)
    path = ctx.file(config.get(setting), "注释结果")
    rows = gene_columns(ctx, path, table_name)
    label = "基因-条目对应文件"
    terms = rnaseq.read_term_mapping(ctx.input_dir, config.get("gene_sets"), label)
    mapped = set().union(*(genes for _, genes in terms.values()))
    genes_file = os.path.join(os.path.dirname(path), "genes.tsv")
    all_genes = rnaseq.read_table(genes_file) if os.path.isfile(genes_file) else None
    # The file may name genes by id or by name: the one it shares more with.
    by_name = sum(1 for row in rows if row.get("gene_name") in mapped) > \
        sum(1 for row in rows if row.get("gene_id") in mapped)
    key = "gene_name" if by_name else "gene_id"
    selected = sorted({row.get(key) for row in rows if row.get(key)})
    if not selected:
        ctx.fail("注释结果中没有区域分配到基因")
    if not set(selected) & mapped:
        ctx.fail("%s中的基因与注释结果的基因（gene_id 或 gene_name）没有交集，请确认两者使用同一套注释" % label)
    if all_genes is not None:
        universe = sorted({row.get(key) for row in all_genes if row.get(key)})
        background = "背景为基因注释（GTF）中的全部基因里、在对应文件中有条目的基因。"
    else:
        universe = sorted(mapped | set(selected))
        background = "背景为对应文件中有条目的全部基因（注释结果旁没有 genes.tsv）。"
    args = types.SimpleNamespace(min_size=MIN_SIZE, max_size=MAX_SIZE, padj_cutoff=cutoff,
                                 prefix=ctx.prefix, job_id=ctx.job_id)
    jobs = [(SOURCE, "regions", "all", selected, universe)]
    result = rnaseq_enrichment.over_representation(ctx.out, jobs, {SOURCE: (terms, label)}, args, ctx.log)
    # The setting bounds what the result lists; the report counts every term tested.
    tested = os.path.join(ctx.out, "enrichment.tsv")
    with open(tested, encoding="utf-8") as handle:
        header = handle.readline().rstrip("\n").split("\t")
    rnaseq.write_table(os.path.join(ctx.out, "go_enrichment.tsv"), header,
                       [[row[column] for column in header] for row in result if float(row["padj"]) <= cutoff])
    os.remove(tested)
    lines = ["运行：%s（%s）" % (ctx.prefix, ctx.job_id), "",
             "区域的最近基因（区域注释的结果）在用户提供的基因-条目对应文件上做超几何检验（单侧），"
             "Benjamini-Hochberg 校正，条目大小 %d 到 %d；基因按 %s 对应。%s"
             % (MIN_SIZE, MAX_SIZE, key, background),
             "%s：%d 个条目。" % (label, len(terms))]
    lines += rnaseq_enrichment.report_lines(result, jobs, cutoff)
    lines += ["", "全部结果：go_enrichment.tsv。"]
    ctx.write_report("功能富集", lines)


def run(ctx):
    enrich_file(ctx, "annotated_regions", "annotated_regions.tsv")
