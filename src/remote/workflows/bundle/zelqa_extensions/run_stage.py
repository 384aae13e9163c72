"""The downstream stage runner of the chromatin workflows (ATAC-seq, ChIP-seq,
CUT&RUN), the methylation workflow, the single-cell and spatial workflows
and the metagenome workflow: one program for every stage, told which stage
to run.

    python3 -B run_stage.py --stage ID --input-dir D --workspace W
        --config-file F [--prefix P] --job-id J

F is the JSON object of the stage's settings, paths already resolved by the
runner; a plain relative path in a setting names a file of the input folder
D. The registry stages.json maps the stage id to its module and action; the
settings are checked against the stage's schema in the bundle's catalogue
(zelqa/catalog.json): an unknown setting, a value of the wrong type or
outside its bounds is refused, whatever checked it before.

The stage module's run(ctx) writes into ctx.out, a temporary folder beside
the stage's result folder W/<stage id>; only when the stage ends well, with
every result its registry row names, is the folder renamed into place, so a
failure leaves nothing half-written. A stage that cannot go on calls
ctx.fail(text): exit status 2 and one line "错误：..." on standard error.
Python 3.9 and the standard library only (a stage module may import what
its own environment provides, as the single-cell ones do).
"""

import argparse
import importlib
import json
import math
import os
import shutil
import sys
from dataclasses import dataclass, field
from typing import Any, Dict, List

EXTENSIONS = os.path.dirname(os.path.abspath(__file__))
BUNDLE_ROOT = os.path.dirname(EXTENSIONS)
sys.path.insert(0, BUNDLE_ROOT)
sys.path.insert(0, EXTENSIONS)

from gfa_core.step_io import StepFailure, input_file, main, run_tool, write_report  # noqa: E402

REGISTRY = os.path.join(EXTENSIONS, "stages.json")
CATALOG = os.path.join(BUNDLE_ROOT, "zelqa", "catalog.json")
WORKFLOWS = ("atacseq", "chipseq", "cutandrun", "methylseq", "singlecell", "spatial", "metagenome")
# A setting the runner could not fill from an earlier step.
UNRESOLVED = "@auto"
SETTINGS_MOST = 1024 * 1024
TYPE_NAMES = {"string": "文本", "integer": "整数", "number": "数字", "boolean": "是或否", "array": "列表",
              "object": "对象"}


@dataclass
class StageContext:
    """What a stage module is given. `out` is where it writes (renamed to
    `final` when it ends well); `config` holds every setting of the schema,
    missing ones at their schema default, unresolved ones as empty."""
    stage: str
    workflow: str
    action: str
    config: Dict[str, Any]
    input_dir: str
    workspace: str
    out: str
    final: str
    cpu: int
    prefix: str = ""
    job_id: str = "unknown"
    outputs: List[str] = field(default_factory=list)

    def fail(self, text):
        raise StepFailure(text)

    @property
    def log(self):
        """The stage's log of the tools it ran, kept with its results."""
        return os.path.join(self.out, "stage.log")

    def write_report(self, title, lines):
        """The stage's short report (report.md), which the run's report gathers."""
        write_report(self.out, title, lines)

    def run_tool(self, argv, stdout_path=None):
        return run_tool(argv, self.log, stdout_path)

    def file(self, value, what):
        """A file a setting names: a relative path inside the input folder,
        or an absolute one the runner resolved (an earlier step's result)."""
        return input_file(self.input_dir, value, what)

    def place(self, value, what):
        """Where a setting points, not yet known to exist: an absolute path as
        the runner resolved it, or a relative one inside the input folder
        that no link leads out of."""
        if not value:
            self.fail("缺少%s" % what)
        if os.path.isabs(value):
            return value
        if ".." in value.split("/"):
            self.fail("%s须为输入文件夹内的相对路径：%s" % (what, value))
        path = os.path.join(self.input_dir, value)
        base = os.path.realpath(self.input_dir)
        if not os.path.realpath(path).startswith(base.rstrip("/") + "/"):
            self.fail("%s经链接指向输入文件夹之外：%s" % (what, value))
        return path

    def folder(self, value, what):
        """A folder a setting names, resolved as `file` does."""
        path = self.place(value, what)
        if not os.path.isdir(path):
            self.fail("%s不存在：%s" % (what, value))
        return path

    def earlier(self, stage_suffix):
        """The result folder of another stage of this workflow in this run, or None."""
        path = os.path.join(self.workspace, "%s_%s" % (self.workflow, stage_suffix))
        return path if os.path.isdir(path) else None


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise StepFailure("运行参数有误：%s" % message)


def parser(prog="run_stage.py", description="流程的下游步骤"):
    """The six arguments the runner fills for a step of a configured entry."""
    result = _Parser(prog=prog, description=description)
    result.add_argument("--stage", required=True)
    result.add_argument("--input-dir", dest="input_dir", required=True)
    result.add_argument("--workspace", required=True)
    result.add_argument("--config-file", dest="config_file", default="")
    result.add_argument("--prefix", default="")
    result.add_argument("--job-id", dest="job_id", default="unknown")
    return result


def read_json(path, what):
    try:
        with open(path, encoding="utf-8") as handle:
            return json.load(handle)
    except (OSError, ValueError) as error:
        raise StepFailure("无法读取%s：%s" % (what, error))


def registry_row(stage):
    rows = read_json(REGISTRY, "步骤登记表")
    row = rows.get(stage) if isinstance(rows, dict) else None
    if not isinstance(row, dict):
        raise StepFailure("未知的步骤：%s" % stage)
    return row


def catalog_step(stage, workflow):
    catalog = read_json(CATALOG, "流程目录")
    for entry in catalog.get("workflows") or []:
        if entry.get("id") != workflow:
            continue
        for step in (entry.get("nodes") or []) + (entry.get("extraNodes") or []):
            if step.get("id") == stage:
                return step
    raise StepFailure("流程目录中没有步骤：%s" % stage)


def _has_type(value, name):
    if name == "string":
        return isinstance(value, str)
    if name == "integer":
        return isinstance(value, int) and not isinstance(value, bool)
    if name == "number":
        return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)
    if name == "boolean":
        return isinstance(value, bool)
    if name == "array":
        return isinstance(value, list)
    if name == "object":
        return isinstance(value, dict)
    return name == "null" and value is None


def checked_settings(path, schema, stage):
    """The settings of the file at `path` after the schema's rules; each
    fault refused by the setting's name."""
    if not path:
        raise StepFailure("缺少步骤设置文件")
    if not os.path.isfile(path):
        raise StepFailure("步骤设置文件不存在：%s" % path)
    if os.path.getsize(path) > SETTINGS_MOST:
        raise StepFailure("步骤设置文件过大：%s" % path)
    settings = read_json(path, "步骤设置文件")
    if not isinstance(settings, dict):
        raise StepFailure("步骤设置文件应为 JSON 对象：%s" % path)
    properties = schema.get("properties") or {}
    for key in sorted(settings):
        if key not in properties:
            raise StepFailure("设置项 %s 不属于步骤 %s" % (key, stage))
    config = {}
    for key, rule in properties.items():
        value = settings.get(key, rule.get("default"))
        if value == UNRESOLVED:
            value = [] if rule.get("type") == "array" else ""
        if value is None:
            config[key] = None
            continue
        types = rule.get("type") or []
        types = [types] if isinstance(types, str) else types
        if types and not any(_has_type(value, name) for name in types):
            raise StepFailure("设置项 %s 应为%s" % (key, "或".join(TYPE_NAMES.get(name, name) for name in types)))
        if "enum" in rule and value not in rule["enum"]:
            raise StepFailure("设置项 %s 的取值 %s 无效，可选：%s"
                              % (key, json.dumps(value, ensure_ascii=False),
                                 "、".join(json.dumps(item, ensure_ascii=False) for item in rule["enum"])))
        if _has_type(value, "number"):
            if "minimum" in rule and value < rule["minimum"]:
                raise StepFailure("设置项 %s 不应小于 %s" % (key, rule["minimum"]))
            if "maximum" in rule and value > rule["maximum"]:
                raise StepFailure("设置项 %s 不应大于 %s" % (key, rule["maximum"]))
        if isinstance(value, list) and any(not isinstance(item, (str, int, float)) or isinstance(item, bool)
                                           for item in value):
            raise StepFailure("设置项 %s 的列表只能含文本或数字" % key)
        config[key] = value
    for key in schema.get("required") or []:
        if config.get(key) in (None, "", []):
            raise StepFailure("缺少必填设置：%s（%s）" % (key, properties.get(key, {}).get("label", key)))
    return config


def _remove(path):
    if os.path.islink(path) or os.path.isfile(path):
        os.remove(path)
    elif os.path.isdir(path):
        shutil.rmtree(path)


def publish(building, final):
    """Put the finished folder in place of any earlier result of the stage."""
    old = None
    if os.path.lexists(final):
        old = "%s.old-%d" % (final, os.getpid())
        os.rename(final, old)
    os.rename(building, final)
    if old:
        _remove(old)


def run_checked(args, workflow, action, outputs, body):
    """Run `body(ctx)` as the stage args.stage of `workflow`: its settings
    checked against the catalogue's schema, its results written into a
    temporary folder and renamed into place only when every one of
    `outputs` is there. The entries of other workflows run theirs with it."""
    step = catalog_step(args.stage, workflow)
    config = checked_settings(args.config_file, step.get("configSchema") or {}, args.stage)
    if not os.path.isdir(args.input_dir):
        raise StepFailure("输入文件夹不存在：%s" % args.input_dir)
    if not os.path.isdir(args.workspace):
        raise StepFailure("工作目录不存在：%s" % args.workspace)
    final = os.path.join(args.workspace, args.stage)
    building = os.path.join(args.workspace, ".%s.tmp-%d" % (args.stage, os.getpid()))
    _remove(building)
    os.makedirs(building)
    ctx = StageContext(stage=args.stage, workflow=workflow, action=action, config=config,
                       input_dir=os.path.abspath(args.input_dir), workspace=os.path.abspath(args.workspace),
                       out=building, final=final, cpu=len(os.sched_getaffinity(0)), prefix=args.prefix,
                       job_id=args.job_id, outputs=list(outputs or []))
    try:
        body(ctx)
        missing = [name for name in ctx.outputs if not os.path.exists(os.path.join(building, name))]
        if missing:
            raise StepFailure("步骤 %s 未生成结果：%s" % (args.stage, "、".join(missing)))
        publish(building, final)
    finally:
        if os.path.lexists(building):
            _remove(building)


def run(argv):
    args = parser().parse_args(argv)
    row = registry_row(args.stage)
    workflow = args.stage.split("_", 1)[0]
    if workflow not in WORKFLOWS:
        raise StepFailure("步骤 %s 不属于本程序运行的流程" % args.stage)
    run_checked(args, workflow, row.get("action", ""), row.get("outputs"),
                lambda ctx: importlib.import_module(row["module"]).run(ctx))


if __name__ == "__main__":
    main(run)
