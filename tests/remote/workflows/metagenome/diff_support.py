"""What the tests of the differential, network, functional and older-entry
steps add to mg_kit: the older entries' program (cli/run_omics.py) run as
the runner runs it, and small tables written from values the test chose."""

import json
import os
import subprocess
import sys

import mg_kit
from mg_kit import bundle, write

stage_kit = mg_kit.stage_kit
# Generous: only a hang reaches it.
ENTRY_TIMEOUT = 600


def run_entry(stage, input_dir, workspace, settings):
    """(exit status, standard error) of an older entry (cli/run_omics.py)
    run as the runner does, on two processors."""
    os.makedirs(workspace, exist_ok=True)
    settings_file = os.path.join(os.path.dirname(os.path.abspath(workspace)), ".settings-%s.json" % stage)
    with open(settings_file, "w", encoding="utf-8") as handle:
        json.dump(settings, handle)
    cpus = sorted(os.sched_getaffinity(0))[:stage_kit.STAGE_CPUS]
    try:
        done = subprocess.run([sys.executable, "-B", os.path.join(bundle(), "cli", "run_omics.py"), "--stage", stage,
                               "--input-dir", input_dir, "--workspace", workspace, "--config-file", settings_file,
                               "--prefix", "t", "--job-id", "j1"],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=ENTRY_TIMEOUT,
                              preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    finally:
        os.remove(settings_file)
    return done.returncode, done.stderr


def write_abundance(folder, name, taxa, samples, matrix):
    """An abundance table: taxon, then one column per sample (matrix taxa x samples)."""
    lines = ["\t".join(["taxon"] + list(samples))]
    lines += ["\t".join([taxon] + ["%g" % value for value in row]) for taxon, row in zip(taxa, matrix)]
    return write(folder, name, "\n".join(lines) + "\n")


def write_sheet(folder, name, groups):
    """A metadata sheet (CSV: sample,group) from sample -> group."""
    return write(folder, name, "sample,group\n" + "".join("%s,%s\n" % item for item in groups.items()))
