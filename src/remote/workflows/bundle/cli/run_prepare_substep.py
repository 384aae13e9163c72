"""Runs one stage of the genome preparation on its own (`--stage`): it
reads what it needs from the folders of the earlier preparation substeps,
the newest first, or from the user's input files, and writes into
"prepare_<stage>" of the workspace."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import arguments, prepare  # noqa: E402
from gfa_core.step_io import StepFailure, main, step_folder, write_report  # noqa: E402

from run_genome_prepare import add_inputs  # noqa: E402


def finder(workspace, stage):
    earlier = prepare.STAGE_NAMES[:prepare.STAGE_NAMES.index(stage)]

    def find(name):
        for previous in reversed(earlier):
            path = os.path.join(workspace, "prepare_" + previous, name)
            if os.path.isfile(path):
                return path
        path = os.path.join(workspace, prepare.PREPARED_STEP, name)
        if os.path.isfile(path):
            return path
        raise StepFailure("缺少 %s：请先运行更早的准备步骤或基因组准备" % name)
    return find


def run(argv):
    parser = arguments.parser(__doc__)
    parser.add_argument("--stage", required=True, choices=prepare.STAGE_NAMES)
    add_inputs(parser)
    args = parser.parse_args(argv)
    folder = step_folder(args.workspace, "prepare_" + args.stage)
    prepare.run_stage(args.stage, prepare.Options(args), finder(args.workspace, args.stage), folder)
    write_report(folder, "基因组准备：%s" % args.stage, ["- 结果：%s" % ", ".join(sorted(
        name for name in os.listdir(folder) if not name.startswith(".") and name != "report.md"))])


if __name__ == "__main__":
    main(run)
