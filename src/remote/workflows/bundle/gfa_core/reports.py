"""What the runs' reports share: which steps of a workspace have finished
(their folder holds a report.md) and a step's report placed inside the
run's. Python 3.9 and the standard library only."""

import os


def finished_steps(workspace, order):
    """The steps of `order` whose report.md is in the workspace, in that order."""
    return [step for step in order if os.path.isfile(os.path.join(workspace, step, "report.md"))]


def demote(text):
    """A step's report inside the run's: its headings one level down."""
    return "\n".join("#" + line if line.startswith("#") else line for line in text.strip().splitlines())
