"""The files that a run's sample sheets name, for the plan to list among
its inputs.

The runner's plan asks this module, from the plan's copy of the bundle,
which files the chosen steps' sample sheets name, so that it reads each
sheet with the very code the steps read it with. A sheet may name only
files of the input folder; a sheet that names anything else, or a file that
is missing or empty, refuses the plan with the text the step would give.
Python 3.9 and the standard library only.
"""

from gfa_core import rnaseq
from gfa_core.step_io import StepFailure

# The arguments that name a sample sheet, with the reader of its files.
SHEET_ARGUMENTS = {"sample_config": rnaseq.sheet_files}


def named_files(input_dir, arguments):
    """The files the sheets of `arguments` (step → argument → value, file
    values in the input folder's view) name: one record per sheet, sample
    and field, in the order of the steps and the sheets."""
    found, seen = [], set()
    for step in arguments:
        for key, reader in SHEET_ARGUMENTS.items():
            sheet = (arguments[step] or {}).get(key)
            if not isinstance(sheet, str) or not sheet:
                continue
            for sample, field, path in reader(input_dir, sheet):
                if (sheet, sample, field) not in seen:
                    seen.add((sheet, sample, field))
                    found.append({"sheet": sheet, "sample": sample, "field": field, "path": path})
    return found


def answer(input_dir, arguments):
    """{"files": [...]}, or {"error": the step's text} for a sheet it refuses."""
    try:
        return {"files": named_files(input_dir, arguments)}
    except StepFailure as failure:
        return {"error": str(failure)}
