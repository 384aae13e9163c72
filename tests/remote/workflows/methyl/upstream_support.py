"""What the methylation upstream tests share: where the bundle and the
catalogue are, running the upstream pipeline on two processors as the
runner's adapter does, and reading its tables and coverage files."""

import csv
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
PIPELINE = os.path.join(BUNDLE, "zelqa_upstream", "methyl_pipeline.py")
STAGE = "methylseq_upstream"
# Generous: only a hung tool reaches it.
RUN_TIMEOUT = 900
TOOLS = ("fastp", "bowtie2", "bowtie2-build", "bowtie2-inspect", "samtools")


def missing_tools():
    return [tool for tool in TOOLS if shutil.which(tool) is None]


def upstream_step():
    with open(os.path.join(CATALOG, "methylseq.json"), encoding="utf-8") as handle:
        workflow = json.load(handle)
    return next(step for step in workflow["nodes"] if step["id"] == STAGE)


def config(workspace, **given):
    """The step's catalogue defaults with the sheet and genome of the
    simulated experiment, and the settings `given` over them (None leaves
    a setting out)."""
    settings = dict(upstream_step()["configDefaults"], input="samplesheet.csv", fasta="genome.fa",
                    outdir=os.path.join(workspace, STAGE))
    settings.update(given)
    return {key: value for key, value in settings.items() if value is not None}


def run_pipeline(input_dir, workspace, settings):
    """Runs the upstream step on two of this process's processors; returns
    (completed process, CPU seconds of the step and its tools)."""
    config_file = os.path.join(os.path.dirname(os.path.abspath(workspace)), ".config-methyl.json")
    return stage_kit.run_upstream(PIPELINE, STAGE, input_dir, workspace, settings, config_file, timeout=RUN_TIMEOUT)


def table(path):
    with open(path, encoding="utf-8", newline="") as handle:
        return list(csv.DictReader(handle, delimiter="\t"))


def coverage(path, span=0):
    """(chromosome, 1-based position) -> (methylated, unmethylated) of a
    coverage file, its layout checked line by line; `span` 1 for the file
    with a CpG's strands summed, whose lines end at the CpG's G."""
    calls = {}
    with gzip.open(path, "rt", encoding="ascii") as handle:
        for line in handle:
            chrom, start, end, percentage, methylated, unmethylated = line.rstrip("\n").split("\t")
            methylated, unmethylated = int(methylated), int(unmethylated)
            assert int(end) == int(start) + span and methylated + unmethylated > 0, line
            assert abs(float(percentage) - 100.0 * methylated / (methylated + unmethylated)) < 1e-3, line
            assert (chrom, int(start)) not in calls, line
            calls[(chrom, int(start))] = (methylated, unmethylated)
    return calls
