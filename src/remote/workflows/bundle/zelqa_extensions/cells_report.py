"""The run's report of a single-cell or spatial run: the chromatin report's
page (chromatin_report.gather) over every other step of the workflow, in
its run order as the bundle's catalogue gives it; each step's report, its
tables linked and its figures (PNG) shown. The metagenome report
(mg_report) gathers its workflow's steps the same way."""

import json
import os

import chromatin_report

from gfa_core.step_io import StepFailure

CATALOG = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "zelqa", "catalog.json")


def stage_suffixes(ctx):
    """The workflow's steps in run order, the report itself left out, as
    suffixes of "<workflow>_"."""
    try:
        with open(CATALOG, encoding="utf-8") as handle:
            catalog = json.load(handle)
    except (OSError, ValueError) as error:
        raise StepFailure("无法读取流程目录：%s" % error)
    for workflow in catalog.get("workflows") or []:
        if workflow.get("id") == ctx.workflow:
            prefix = ctx.workflow + "_"
            return [step[len(prefix):] for step in workflow.get("order") or []
                    if step.startswith(prefix) and step != ctx.stage]
    raise StepFailure("流程目录中没有流程：%s" % ctx.workflow)


def run(ctx):
    chromatin_report.gather(ctx, stage_suffixes(ctx), None, None)
