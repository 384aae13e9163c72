"""What the single-cell upstream tests share: where the bundle and the
catalogue are, running the upstream pipeline on two processors as the
runner's adapter does, and reading a 10x matrix folder back."""

import gzip
import json
import os
import shutil
import sys

sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "chromatin"))
import stage_kit  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCES = os.path.join(HERE, "..", "..", "..", "..", "src", "remote", "workflows")
BUNDLE = os.environ.get("ZELQA_WORKFLOW_BUNDLE") or os.path.join(SOURCES, "bundle")
CATALOG = os.path.join(SOURCES, "catalog")
PIPELINE = os.path.join(BUNDLE, "zelqa_upstream", "singlecell_pipeline.py")
STAGE = "singlecell_upstream"
# Generous: only a hung tool reaches it.
RUN_TIMEOUT = 900


# The tools of each aligner the step runs.
TOOLS = {"star": ("STAR",), "kallisto": ("kallisto", "bustools")}


def missing_tools(*aligners):
    """The tools of the aligners (STAR's when none is named) this machine lacks."""
    return [tool for aligner in aligners or ("star",) for tool in TOOLS[aligner] if shutil.which(tool) is None]


def catalog_step(workflow, step_id):
    with open(os.path.join(CATALOG, workflow + ".json"), encoding="utf-8") as handle:
        document = json.load(handle)
    return next(step for step in document["nodes"] + document["extraNodes"] if step["id"] == step_id)


def upstream_step():
    return catalog_step("singlecell", STAGE)


def config(workspace, **given):
    """The step's catalogue defaults with the sheet, genome and annotation of
    the simulated experiment, and the settings `given` over them (None
    leaves a setting out)."""
    settings = dict(upstream_step()["configDefaults"], input="samplesheet.csv", fasta="genome.fa",
                    gtf="genes.gtf", outdir=os.path.join(workspace, STAGE))
    settings.update(given)
    return {key: value for key, value in settings.items() if value is not None}


def run_pipeline(input_dir, workspace, settings):
    """Runs the upstream step on two of this process's processors; returns
    (completed process, CPU seconds of the step and its tools)."""
    config_file = os.path.join(os.path.dirname(os.path.abspath(workspace)), ".config-singlecell.json")
    return stage_kit.run_upstream(PIPELINE, STAGE, input_dir, workspace, settings, config_file, timeout=RUN_TIMEOUT)


def read_10x(folder):
    """A 10x matrix folder as {(barcode, gene id): count}, with its barcodes
    and gene ids in file order; the header's sizes checked against them."""
    def lines(name):
        with gzip.open(os.path.join(folder, name), "rt", encoding="ascii") as handle:
            return [line.rstrip("\n") for line in handle]
    barcodes = lines("barcodes.tsv.gz")
    features = [line.split("\t") for line in lines("features.tsv.gz")]
    assert all(len(row) == 3 and row[2] == "Gene Expression" for row in features), features[:3]
    genes = [row[0] for row in features]
    body = [line for line in lines("matrix.mtx.gz") if not line.startswith("%")]
    rows, columns, entries = (int(part) for part in body[0].split())
    assert (rows, columns, entries) == (len(genes), len(barcodes), len(body) - 1), body[0]
    counts = {}
    for line in body[1:]:
        gene, cell, value = line.split()
        counts[(barcodes[int(cell) - 1], genes[int(gene) - 1])] = float(value)
    return counts, barcodes, genes


def truth_counts(truth):
    return {(barcode, gene): float(count) for barcode, row in zip(truth["barcodes"], truth["counts"])
            for gene, count in zip(truth["genes"], row) if count}
