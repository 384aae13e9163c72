"""Enrichment of gene sets for the RNA-seq steps: the gene lists that the
differential-expression step called, the over-representation test run by
scripts/rnaseq_ora.R, and the report lines of its result."""

import os

from gfa_core import rnaseq
from gfa_core.step_io import StepFailure, earlier_result, step_folder, write_report

DIRECTIONS = {"all": ("up", "down"), "up": ("up",), "down": ("down",)}


def size_arguments(parser):
    parser.add_argument("--min-size", dest="min_size", type=int, default=5)
    parser.add_argument("--max-size", dest="max_size", type=int, default=500)
    parser.add_argument("--padj-cutoff", dest="padj_cutoff", type=float, default=0.05)


def check_sizes(args):
    if args.min_size < 1 or args.max_size < args.min_size:
        raise StepFailure("min_size 应为正整数且不大于 max_size")
    if not 0 < args.padj_cutoff <= 1:
        raise StepFailure("padj_cutoff 应在 0 到 1 之间")


def de_tables(workspace):
    """(comparison, rows) of every comparison the differential step made."""
    summary = earlier_result(workspace, "rnaseq_de", "de_summary.tsv")
    tables = []
    for row in rnaseq.read_table(summary):
        path = earlier_result(workspace, "rnaseq_de", "de_%s.tsv" % row["comparison"])
        tables.append((row["comparison"], rnaseq.read_table(path)))
    if not tables:
        raise StepFailure("差异分析结果中没有比较")
    return tables


def de_gene_lists(workspace, direction):
    """(comparison, direction, selected genes, universe): the universe is
    every gene the differential test could judge."""
    lists = []
    for comparison, rows in de_tables(workspace):
        universe = [row["gene_id"] for row in rows if row["padj"] not in ("", "NA")]
        selected = [row["gene_id"] for row in rows if row["regulation"] in DIRECTIONS[direction]]
        lists.append((comparison, direction, selected, universe))
    return lists


def _write_lines(path, values):
    with open(path, "w", encoding="utf-8") as handle:
        handle.write("".join("%s\n" % value for value in values))


def check_overlap(jobs, mappings):
    """A mapping that names none of the universe's genes is refused: the
    gene ids do not match."""
    for source, (terms, label) in mappings.items():
        annotated = set().union(*(genes for _, genes in terms.values()))
        for _, _, _, _, universe in [job for job in jobs if job[0] == source]:
            if not annotated & set(universe):
                raise StepFailure("%s中的基因编号与分析结果的基因编号没有交集，请确认两者使用同一套注释"
                                  % label)


def over_representation(folder, jobs, mappings, args, log):
    """Runs the test for every (source, comparison, direction, selected,
    universe) job against mappings[source] and returns the rows of
    enrichment.tsv."""
    check_overlap(jobs, mappings)
    work = os.path.join(folder, "ora_inputs")
    os.makedirs(work, exist_ok=True)
    mapping_files = {}
    for source, (terms, _) in mappings.items():
        mapping_files[source] = os.path.join(work, "%s.mapping.tsv" % source)
        rnaseq.write_term_mapping(mapping_files[source], terms)
    rows = []
    for number, (source, comparison, direction, selected, universe) in enumerate(jobs, 1):
        genes_path = os.path.join(work, "%d.genes.txt" % number)
        universe_path = os.path.join(work, "%d.universe.txt" % number)
        _write_lines(genes_path, selected)
        _write_lines(universe_path, universe)
        rows.append([number, source, comparison, direction, genes_path, universe_path,
                     mapping_files[source]])
    manifest = os.path.join(work, "jobs.tsv")
    rnaseq.write_table(manifest, ["job", "source", "comparison", "direction", "genes", "universe",
                                  "mapping"], rows)
    output = os.path.join(folder, "enrichment.tsv")
    rnaseq.run_r("rnaseq_ora.R", [manifest, args.min_size, args.max_size, output], log)
    return rnaseq.read_table(output)


def report_lines(result, jobs, padj_cutoff, top=10):
    lines = []
    for source, comparison, direction, selected, universe in jobs:
        rows = [row for row in result if row["source"] == source and row["comparison"] == comparison
                and row["direction"] == direction]
        significant = [row for row in rows if float(row["padj"]) < padj_cutoff]
        lines += ["", "### %s · %s · %s" % (source, comparison, direction), "",
                  "输入基因 %d 个，背景 %d 个；检验条目 %d 个，校正后 p < %g 的条目 %d 个。"
                  % (len(selected), len(universe), len(rows), padj_cutoff, len(significant))]
        if not selected:
            lines.append("没有符合条件的基因，未做富集检验。")
        if significant:
            lines += ["", "| 条目 | 名称 | 命中/大小 | 富集倍数 | 校正后 p |", "|---|---|---|---|---|"]
            lines += ["| %s | %s | %s/%s | %s | %s |" % (row["term_id"], row["term_name"], row["overlap"],
                                                        row["term_size"], row["fold_enrichment"], row["padj"])
                      for row in significant[:top]]
    return lines


def write_result_report(folder, title, args, mappings, jobs, result, notes=()):
    lines = ["运行：%s（%s）" % (args.prefix, args.job_id), "",
             "超几何检验（单侧）与 Benjamini-Hochberg 校正，条目大小 %d 到 %d。"
             % (args.min_size, args.max_size)]
    lines += ["%s：%d 个条目。" % (label, len(terms)) for terms, label in mappings.values()]
    lines += list(notes)
    lines += report_lines(result, jobs, args.padj_cutoff)
    lines += ["", "全部结果：enrichment.tsv。"]
    write_report(folder, title, lines)


def mapping_step(step, sources, title):
    """The parser and body of a step that tests the differential genes
    against one or more mappings the user supplies. `sources` lists
    (source, flag, key, label); with several, each is optional but one is
    needed."""

    def parser():
        result = rnaseq.step_parser(step, title)
        for _, flag, key, _ in sources:
            result.add_argument(flag, dest=key, required=len(sources) == 1,
                                default=None if len(sources) == 1 else "")
        result.add_argument("--direction", choices=sorted(DIRECTIONS), default="all")
        size_arguments(result)
        return result

    def run(argv):
        args = parser().parse_args(argv)
        check_sizes(args)
        mappings = {}
        for source, _, key, label in sources:
            if getattr(args, key):
                mappings[source] = (rnaseq.read_term_mapping(args.input_dir, getattr(args, key), label),
                                    label)
        if not mappings:
            raise StepFailure("请至少提供一个注释文件：%s" % "、".join(source[3] for source in sources))
        lists = de_gene_lists(args.workspace, args.direction)
        jobs = [(source,) + gene_list for source in mappings for gene_list in lists]
        check_overlap(jobs, mappings)
        folder = step_folder(args.workspace, step)
        result = over_representation(folder, jobs, mappings, args, os.path.join(folder, "step.log"))
        write_result_report(folder, title, args, mappings, jobs, result,
                            ["背景为差异分析中得到检验的、且有注释的基因。"])

    return parser, run
