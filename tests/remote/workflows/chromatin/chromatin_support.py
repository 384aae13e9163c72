"""What the chromatin tests share: where the bundle and the catalogue are,
running the upstream pipeline on two processors with the tools of this
machine, and reading its tables."""

import csv
import json
import os
import shutil
import tempfile

import stage_kit

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCES = os.path.join(HERE, "..", "..", "..", "..", "src", "remote", "workflows")
BUNDLE = os.environ.get("ZELQA_WORKFLOW_BUNDLE") or os.path.join(SOURCES, "bundle")
CATALOG = os.path.join(SOURCES, "catalog")
PIPELINE = os.path.join(BUNDLE, "zelqa_upstream", "chromatin_pipeline.py")
# Generous: only a hung tool reaches it.
RUN_TIMEOUT = 900

# Picard's JVM sizes its heap and compilers for a long run by default, which
# costs more than the small test libraries; the tests' picard keeps both small.
PICARD = """#!/bin/sh
exec %s -Xmx512m -XX:+UseSerialGC -XX:TieredStopAtLevel=1 -XX:-UsePerfData "$@"
"""
_tools = []


def tools_path():
    """PATH with the tests' picard first (Bioconda's name for it, over
    Debian's PicardCommandLine)."""
    path = os.environ.get("PATH", "")
    if not _tools:
        folder = tempfile.mkdtemp(prefix="chromatin-tools-")
        _tools.append(folder)
        found = shutil.which("picard") or shutil.which("PicardCommandLine")
        if found:
            with open(os.path.join(folder, "picard"), "w", encoding="utf-8") as handle:
                handle.write(PICARD % found)
            os.chmod(os.path.join(folder, "picard"), 0o755)
    return _tools[0] + os.pathsep + path


def remove_tools():
    for folder in _tools:
        shutil.rmtree(folder, ignore_errors=True)
    del _tools[:]


def missing_tools():
    return [tool for tool in ("fastp", "bowtie2", "bowtie2-build", "samtools", "macs2", "bamCoverage", "bedtools")
            if shutil.which(tool) is None] + \
        ([] if shutil.which("picard") or shutil.which("PicardCommandLine") else ["picard"])


def upstream_step(assay):
    with open(os.path.join(CATALOG, assay + ".json"), encoding="utf-8") as handle:
        workflow = json.load(handle)
    return next(step for step in workflow["nodes"] if step["id"] == assay + "_upstream")


def run_pipeline(assay, input_dir, workspace, config):
    """Runs the upstream step as the runner's adapter does, on two of this
    process's processors; returns (completed process, CPU seconds)."""
    return stage_kit.run_upstream(PIPELINE, assay + "_upstream", input_dir, workspace, config,
                                  os.path.join(workspace, ".config-%s.json" % assay),
                                  env=dict(os.environ, PATH=tools_path()), timeout=RUN_TIMEOUT)


def table(path):
    with open(path, encoding="utf-8", newline="") as handle:
        return list(csv.DictReader(handle, delimiter="\t"))
