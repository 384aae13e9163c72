"""The older whole-analysis entries of the single-cell and spatial workflows
("原有兼容入口"): each runs the workflow's own stages in sequence, as the
stage runner runs them one by one, or, for the enrichment entries, the
over-representation test of the RNA-seq steps. A step of DIRECT is one stage
of the stage runner under this entry's name (the metagenome merge), run by it
as it stands.

    python3 -B run_omics.py --stage ID --input-dir D --workspace W
        [--config-file F] [--prefix P] [--job-id J]

F holds the entry's settings (its schema in the bundle's catalogue). The
stages run in a workspace of their own inside the entry's result folder
(W/<entry>/stages/<stage id>/), each given its catalogue defaults, the
entry's settings it takes, and the results of the stages before it where
its automatic inputs name them; so an entry never replaces a result of a
stage the run selected on its own. The result folder is built beside
W/<entry> and renamed into place when every stage has ended well.
Python 3.9 and the standard library only (the stages bring their own).
"""

import json
import os
import shutil
import signal
import sys
import types

BUNDLE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, BUNDLE_ROOT)
sys.path.insert(0, os.path.join(BUNDLE_ROOT, "zelqa_extensions"))

from gfa_core import rnaseq, rnaseq_enrichment  # noqa: E402
from gfa_core.step_io import StepFailure, input_file, main, write_report, write_text_atomic  # noqa: E402
import run_stage  # noqa: E402

# Entry -> (the stages it runs: (stage id, {stage setting: entry setting}),
# the results it keeps: file -> the stage that made it).
COMPOSITES = {
    "singlecell_analyze": (
        (("singlecell_prepare", {"matrix": "input"}),
         ("singlecell_qc", {"min_genes": "min_genes", "max_mito_percent": "max_mito_percent"}),
         ("singlecell_normalize", {}), ("singlecell_pca", {}), ("singlecell_embedding", {}),
         ("singlecell_cluster", {"resolution": "resolution"}), ("singlecell_markers", {})),
        {"adata.h5ad": "singlecell_cluster", "markers.tsv": "singlecell_markers"}),
    "spatial_analyze": (
        (("spatial_prepare", {"matrix": "input"}), ("spatial_qc", {}), ("spatial_normalize", {}),
         ("spatial_pca", {}), ("spatial_embedding", {}), ("spatial_cluster", {"resolution": "resolution"}),
         ("spatial_markers", {}), ("spatial_neighbors", {}), ("spatial_domains", {})),
        {"adata.h5ad": "spatial_domains", "markers.tsv": "spatial_markers"}),
    "singlecell_annotate": (
        (("singlecell_annotation", {"adata": "input", "marker_file": "marker_file"}),),
        {"adata.h5ad": "singlecell_annotation", "cell_types.tsv": "singlecell_annotation"}),
    "singlecell_pseudobulk": (
        (("singlecell_bulk", {"adata": "input", "sample_key": "sample_key", "groupby": "groupby"}),),
        {"pseudobulk_counts.tsv": "singlecell_bulk", "pseudobulk_samples.tsv": "singlecell_bulk"}),
    "singlecell_de": (
        (("singlecell_group_de", {"counts": "input", "samples": "samples", "control": "control",
                                  "treatment": "treatment"}),),
        {"differential.tsv": "singlecell_group_de"}),
}
ENRICH = ("singlecell_enrich", "spatial_enrich")
# Entries that are one stage of the stage runner, its registry row under the
# same id: run as the stage runner runs it, into <workspace>/<entry>.
DIRECT = ("metagenome_merge",)
# Entries of the catalogue that name this program and run elsewhere.
ELSEWHERE = {"singlecell_upstream": "zelqa_upstream/singlecell_pipeline.py"}
# The enrichment entries' test: the RNA-seq steps' term sizes, and the
# adjusted p-value that makes a gene of the table a hit.
MIN_SIZE = 5
MAX_SIZE = 500
PADJ_CUTOFF = 0.05
SOURCE = "gene_sets"


def parser():
    return run_stage.parser("run_omics.py", "单细胞与空间转录组的一体化分析入口")


# ---------------------------------------------------------------- stages

def stage_settings(step, given, done, stages):
    """A stage's settings: its catalogue defaults, the entry's settings it
    takes, and for each automatic input not given the first earlier stage's
    result it names (or its fallback)."""
    settings = dict(step.get("configDefaults") or {})
    settings.update({key: value for key, value in given.items() if value not in (None, "")})
    for key, source in (step.get("autoInputs") or {}).items():
        if key in given and given[key] not in (None, ""):
            continue
        made = next((name for name in source.get("steps") or [] if name in done), None)
        if made is not None:
            artifact = source.get("artifact") or "."
            settings[key] = os.path.normpath(os.path.join(stages, made, artifact))
        elif "fallback" in source:
            settings[key] = source["fallback"]
        else:
            settings.pop(key, None)
    return settings


def run_stages(stage, workflow, config, args, out):
    """The entry's stages one after another in out/stages/; the results it
    keeps copied into `out`. Returns (stage id, name, its files) per stage."""
    plan, keep = COMPOSITES[stage]
    stages = os.path.join(out, "stages")
    os.makedirs(stages)
    done, ran = [], []
    for sub, mapping in plan:
        step = run_stage.catalog_step(sub, workflow)
        given = {key: config.get(setting) for key, setting in mapping.items()}
        settings_file = os.path.join(out, ".settings-%s.json" % sub)
        with open(settings_file, "w", encoding="utf-8") as handle:
            json.dump(stage_settings(step, given, done, stages), handle)
        try:
            run_stage.run(["--stage", sub, "--input-dir", args.input_dir, "--workspace", stages,
                           "--config-file", settings_file, "--prefix", args.prefix, "--job-id", args.job_id])
        except StepFailure as failure:
            raise StepFailure("%s：%s" % (step.get("name") or sub, failure))
        finally:
            os.remove(settings_file)
        done.append(sub)
        ran.append((sub, step.get("name") or sub, sorted(os.listdir(os.path.join(stages, sub)))))
    for name, made_by in keep.items():
        shutil.copyfile(os.path.join(stages, made_by, name), os.path.join(out, name))
    return ran


def gathered_reports(out, ran):
    """The stages' own report.md pages, in run order, under one title each."""
    parts = []
    for sub, name, files in ran:
        if "report.md" in files:
            with open(os.path.join(out, "stages", sub, "report.md"), encoding="utf-8") as handle:
                parts.append(handle.read().strip())
    return parts


# ---------------------------------------------------------------- enrichment

def first_column(header, names):
    return next((name for name in names if name in header), None)


def enrichment_jobs(rows, header, label):
    """(source, comparison, direction, hits) of a gene table: a marker table
    (group, gene, logfoldchange, padj) gives each group's up-regulated
    markers; a differential table (gene, log2FoldChange, padj) its up and
    down genes; any other table with gene and padj its significant genes."""
    gene = first_column(header, ("gene", "gene_id", "names", "gene_name"))
    padj = first_column(header, ("padj", "pvals_adj", "p_adj", "fdr", "FDR", "qval"))
    if gene is None or padj is None:
        raise StepFailure("%s须含基因列（gene）与校正后 p 值列（padj）" % label)
    change = first_column(header, ("logfoldchange", "log2FoldChange", "log2fc", "logFC"))

    def significant(row):
        try:
            return float(row[padj]) <= PADJ_CUTOFF
        except (TypeError, ValueError):
            return False

    def fold(row):
        try:
            return float(row[change])
        except (TypeError, ValueError):
            return 0.0
    jobs = []
    if "group" in header and change is not None:
        for group in sorted({row["group"] for row in rows}, key=lambda g: (len(g), g)):
            hits = sorted({row[gene] for row in rows if row["group"] == group and significant(row) and fold(row) > 0})
            jobs.append(("group %s" % group, "up", hits))
    elif change is not None:
        for direction, sign in (("up", 1), ("down", -1)):
            jobs.append(("differential", direction,
                         sorted({row[gene] for row in rows if significant(row) and sign * fold(row) > 0})))
    else:
        jobs.append(("genes", "all", sorted({row[gene] for row in rows if significant(row)})))
    return gene, jobs


def enrich(config, args, out):
    label = "基因表"
    path = input_file(args.input_dir, config.get("input") or "", label)
    rows = rnaseq.read_table(path)
    if not rows:
        raise StepFailure("%s为空：%s" % (label, config.get("input")))
    mapping_label = "基因-条目对应文件"
    terms = rnaseq.read_term_mapping(args.input_dir, config.get("gene_sets"), mapping_label)
    mapped = set().union(*(genes for _, genes in terms.values()))
    gene_column, found = enrichment_jobs(rows, list(rows[0]), label)
    listed = {row[gene_column] for row in rows if row.get(gene_column)}
    universe = sorted(mapped | listed)
    jobs = [(SOURCE, comparison, direction, hits, universe) for comparison, direction, hits in found]
    if not any(hits for _, _, _, hits, _ in jobs):
        raise StepFailure("%s中没有校正后 p ≤ %g 的基因，无法做富集检验" % (label, PADJ_CUTOFF))
    test = types.SimpleNamespace(min_size=MIN_SIZE, max_size=MAX_SIZE, padj_cutoff=PADJ_CUTOFF,
                                 prefix=args.prefix, job_id=args.job_id)
    log = os.path.join(out, "stage.log")
    result = rnaseq_enrichment.over_representation(out, [job for job in jobs if job[3]], {SOURCE: (terms,
                                                                                             mapping_label)},
                                                   test, log)
    shutil.rmtree(os.path.join(out, "ora_inputs"), ignore_errors=True)
    lines = ["运行：%s（%s）" % (args.prefix, args.job_id), "",
             "%s中校正后 p ≤ %g 的基因（标志基因表按各群上调的基因，差异表按上调与下调）在用户提供的基因-条目对应文件上"
             "做超几何检验（单侧），Benjamini-Hochberg 校正，条目大小 %d 到 %d；背景为对应文件与基因表中的全部基因。"
             % (label, PADJ_CUTOFF, MIN_SIZE, MAX_SIZE),
             "%s：%d 个条目。" % (mapping_label, len(terms))]
    lines += rnaseq_enrichment.report_lines(result, jobs, PADJ_CUTOFF)
    lines += ["", "全部结果：enrichment.tsv。"]
    write_report(out, "功能富集", lines)


# ---------------------------------------------------------------- the entry

def build(workspace, stage, make):
    """make(folder) fills a folder beside W/<stage>, renamed into place only
    when it returns: a failure, or the step being stopped, leaves no result
    folder and an earlier one as it was."""
    final = os.path.join(workspace, stage)
    out = os.path.join(workspace, ".%s.partial-%d" % (stage, os.getpid()))
    previous = signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        make(out)
        run_stage.publish(out, final)
    finally:
        signal.signal(signal.SIGTERM, previous)
        if os.path.isdir(out):
            shutil.rmtree(out, ignore_errors=True)


def run(argv):
    args = parser().parse_args(argv)
    stage = args.stage
    if stage in ELSEWHERE:
        raise StepFailure("步骤 %s 由 %s 运行，不经本入口" % (stage, ELSEWHERE[stage]))
    if stage in DIRECT:
        run_stage.run(argv)
        return
    if stage not in COMPOSITES and stage not in ENRICH:
        raise StepFailure("本入口不运行步骤 %s" % stage)
    workflow = stage.split("_", 1)[0]
    step = run_stage.catalog_step(stage, workflow)
    config = run_stage.checked_settings(args.config_file, step.get("configSchema") or {}, stage)
    if not os.path.isdir(args.input_dir):
        raise StepFailure("输入文件夹不存在：%s" % args.input_dir)
    if not os.path.isdir(args.workspace):
        raise StepFailure("工作目录不存在：%s" % args.workspace)
    args.input_dir, args.workspace = os.path.abspath(args.input_dir), os.path.abspath(args.workspace)
    title = step.get("name") or stage

    def make(out):
        if stage in ENRICH:
            enrich(config, args, out)
            return
        ran = run_stages(stage, workflow, config, args, out)
        rnaseq.write_table(os.path.join(out, "summary.tsv"), ["stage", "name", "files"],
                           [[sub, name, ",".join(files)] for sub, name, files in ran])
        body = "\n\n".join(gathered_reports(out, ran))
        write_text_atomic(os.path.join(out, "report.md"), "# %s\n\n运行：%s（%s）；依次运行：%s。结果见 stages/ 各步骤文件夹。\n\n%s\n"
                          % (title, args.prefix, args.job_id, "、".join(name for _, name, _ in ran), body))

    build(args.workspace, stage, make)


if __name__ == "__main__":
    main(run)
