"""The command line of a step program: the arguments the runner fills
(input folder, workspace, prefix, job id, processors) and the step's own,
read so that a bad value ends the step like any other refusal."""

import argparse

from gfa_core.step_io import StepFailure


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise StepFailure("参数错误：%s" % message)


def parser(description, cpu=True):
    result = _Parser(description=description, allow_abbrev=False)
    result.add_argument("--input-dir", dest="input_dir", default="")
    result.add_argument("--workspace", required=True)
    result.add_argument("--prefix", default="zelqa")
    result.add_argument("--job-id", dest="job_id", default="unknown")
    if cpu:
        result.add_argument("--cpu", type=int, default=1)
    return result


def positive_cpu(args):
    return max(1, int(getattr(args, "cpu", 1) or 1))
