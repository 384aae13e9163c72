"""The files that a run's sample sheets name, for the plan to list among
its inputs.

The runner's plan asks this module, from the plan's copy of the bundle,
which files the chosen steps' sample sheets name (a sheet given as an
argument, or as the setting of a configured step), so that it reads each
sheet with the very code the steps read it with. A sheet may name only
files of the input folder; a sheet that names anything else, or a file that
is missing or empty, refuses the plan with the text the step would give.
Python 3.9 and the standard library only.
"""

import functools

from gfa_core import rnaseq
from gfa_core.step_io import StepFailure
from zelqa_upstream import chromatin_pipeline, mag_pipeline, metagenome_pipeline, methyl_pipeline, singlecell_pipeline

# The arguments that name a sample sheet, with the reader of its files.
SHEET_ARGUMENTS = {"sample_config": rnaseq.sheet_files}
# The configured steps whose settings name a sample sheet: step → (setting,
# reader of its files). The chromatin, methylation, single-cell and
# metagenome profiling and assembly upstream steps read theirs with the
# pipeline's own reader, in their assay's format.
SHEET_SETTINGS = {
    assay + "_upstream": ("input", functools.partial(chromatin_pipeline.sheet_files, assay=assay))
    for assay in chromatin_pipeline.ASSAYS}
SHEET_SETTINGS[methyl_pipeline.STAGE] = ("input", methyl_pipeline.sheet_files)
SHEET_SETTINGS[singlecell_pipeline.STAGE] = ("input", singlecell_pipeline.sheet_files)
SHEET_SETTINGS[metagenome_pipeline.STAGE] = ("input", metagenome_pipeline.sheet_files)
SHEET_SETTINGS[mag_pipeline.STAGE] = ("input", mag_pipeline.sheet_files)


def _sheets(arguments, configs):
    """(sheet, reader) for each sheet the steps' values may name."""
    for step in list(dict.fromkeys(list(arguments) + list(configs))):
        for key, reader in SHEET_ARGUMENTS.items():
            yield (arguments.get(step) or {}).get(key), reader
        if step in SHEET_SETTINGS:
            key, reader = SHEET_SETTINGS[step]
            yield (configs.get(step) or {}).get(key), reader


def named_files(input_dir, arguments, configs=None):
    """The files the sheets of `arguments` and `configs` (step → name →
    value, file values in the input folder's view) name: one record per
    sheet, sample, field and file, in the order of the steps and the
    sheets."""
    found, seen = [], set()
    for sheet, reader in _sheets(arguments, configs or {}):
        if not isinstance(sheet, str) or not sheet:
            continue
        for sample, field, path in reader(input_dir, sheet):
            # a library sequenced in several runs names a file per run
            if (sheet, sample, field, path) not in seen:
                seen.add((sheet, sample, field, path))
                found.append({"sheet": sheet, "sample": sample, "field": field, "path": path})
    return found


def answer(input_dir, arguments, configs=None):
    """{"files": [...]}, or {"error": the step's text} for a sheet it refuses."""
    try:
        return {"files": named_files(input_dir, arguments, configs)}
    except StepFailure as failure:
        return {"error": str(failure)}
