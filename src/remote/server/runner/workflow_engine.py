"""The fixed workflow contracts: plans, confirmation, results."""
# A module of the workflow runner (Python 3.9, standard library only). It
# turns the user's choice of a workflow's steps, parameters and input folder
# into a plan that names everything the run depends on by its digest; only the
# user confirms a plan, and the confirmed plan becomes one task whose stages
# run the bundle's code through the adapter. The builder attaches CATALOG,
# ADAPTER_SOURCE and ENGINE_HASH.
import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import time
import base64

import conda_runtime
import environment_probe
import environment_store
import scheduler_backend
import server_workspace
import workflow_environments
import workflow_preflight
import workspace_context
from runner_base import fail, json_text as canonical

CATALOG = None
ADAPTER_SOURCE = ""
ENGINE_HASH = ""

PLAN_MEMBERS = ("workflow", "source", "input", "steps", "prefix", "parameters", "configs", "preferences", "context",
                "cpu", "memoryMb", "timeoutSeconds")
MEMBERS = {
    "workflow_bundle_status": (),
    "workflow_validate": PLAN_MEMBERS,
    "workflow_inspect": ("source", "input"),
    "workflow_readiness": ("workflow", "steps"),
    "workflow_environment": ("workflow", "image", "step"),
    "workflow_plan": PLAN_MEMBERS,
    "workflow_confirm": ("id", "digest", "intent"),
    "workflow_resume": ("id", "digest"),
    "workflow_plans": (),
    "workflow_result": ("id", "file", "offset"),
}
DEPTH_MOST = 16
LIST_MOST = 5000
TEXT_MOST = 16384
STEPS_MOST = 100
INSPECT_MOST = 300
FIRST_LINE_MOST = 1024
EXTERNAL_MOST = 256
PLANS_SHOWN = 200
RESULT_PAGE = 200
PREVIEW_MOST = 8 * 1024 * 1024
TEXT_PREVIEW = 65536
ERROR_TAIL = 1000
ROOM_EXTRA = 128 * 1024 * 1024
# Reading the sample sheets of a plan takes a moment; only a hung reader reaches this.
SHEET_SECONDS = 120
VALIDATE_RESOURCES = (1, 2048, 86400)
PLAN_RESOURCES = (20, 51200, 86400)
PREFIX = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]{0,79}\Z")
COMMAND_PIECES = ("\0", "\r", "\n", "`", "$(", ";", "&", "|", ">", "<")
# Keys that would choose what runs instead of the workflow's own code. A bare
# "profiles" is a step's data (the metagenome preparation's taxonomic
# profiles); a pipeline's configuration profile is caught by its prefix.
RUNNING_KEYS = re.compile(
    r"^(program|programs|script|scripts|container|containers|image|images|executable|command|commands|entry|"
    r"entrypoint|interpreter|binary|rscript|nextflow|config|configs|profile)\Z"
    r"|_(script|scripts|executable|container|image|binary|command|interpreter|config|configs)\Z"
    r"|^(custom_config|config_profile|nextflow_)")
# Settings the run fills itself: a pipeline's results go to its step's folder.
FILLED_CONFIG = ("outdir",)
TEXT_SUFFIXES = (".txt", ".tsv", ".csv", ".md", ".json", ".html", ".log")
MEDIA = {".png": "image/png", ".jpg": "image/jpeg", ".jpeg": "image/jpeg", ".gif": "image/gif",
         ".svg": "image/svg+xml", ".webp": "image/webp", ".pdf": "application/pdf"}
FINISHED = ("complete", "partial", "failed", "invalid_result", "cancelled", "interrupted", "succeeded")
PLAN_ALIAS = "zelqa_plan"
INPUT_ALIAS = "zelqa_input"
RESULT_FILE = "workflow-result.json"
PROGRESS_FILE = "workflow-progress.json"

NOT_OBJECT = "参数须为对象"
UNKNOWN_MEMBERS = "无法识别参数："
ALLOWED_MEMBERS = "；允许参数："
UNSUPPORTED = "不支持的一体化分析流程操作"
COMMAND_TEXT = "参数不能包含命令片段或多行脚本"
RUNNING_KEY = "运行方式由一体化分析流程决定，不能替换程序或脚本"
REMOTE_ADDRESS = "文件参数请使用服务器上的路径，不直接读取远程地址"
TOO_DEEP = "参数层级过深"
TOO_LONG_LIST = "参数列表过长"
TOO_LONG_TEXT = "参数文本过长"
BAD_PARAMETERS = "参数格式不正确"
OUTSIDE_INPUT = "文件参数须指向已登记输入文件夹内的相对路径："
NO_CATALOG = "流程目录无效"
NO_WORKFLOW = "流程不存在"
NO_STEP = "步骤不存在："
UNSELECTED_STEP = "参数所属的步骤未被选择："
NO_CODE = "缺少源码，无法运行"
BAD_STEPS = "请选择 1 至 100 个不重复的流程步骤"
UNKNOWN_ARGUMENT = "：未声明的参数 "
MANAGED_ARGUMENT = "：由流程自动填写的参数不能修改 "
MISSING_ARGUMENT = "：缺少必填参数 "
WRONG_TYPE = "：参数类型不正确 "
NOT_A_CHOICE = "：参数取值不在可选范围内 "
NO_CONFIG = "：此步骤没有配置项"
MANAGED_CONFIG = "：由流程自动填写的配置不能修改 "
UNKNOWN_CONFIG = "：未声明的配置项 "
MISSING_CONFIG = "：缺少必填配置 "
CONFIG_TYPE = "：配置项类型不正确 "
CONFIG_CHOICE = "：配置项取值不在可选范围内 "
CONFIG_RANGE = "：配置项超出允许范围 "
CONFIG_PATTERN = "：配置项格式不正确 "
BAD_RESOURCE = "计算资源参数无效："
BAD_PREFIX = "结果前缀应为 1 至 80 个字符：字母或数字开头，其后为字母、数字、“.”、“_”或“-”"
UNREGISTERED_SOURCE = "输入来源尚未登记："
NO_INPUT = "输入文件夹不存在或不可读取"
LINKED_INPUT = "输入路径不能经过符号链接"
SPECIAL_INPUT = "输入文件夹只能包含普通文件和文件夹"
NO_ENGINE = "固定执行组件未准备完成"
NO_ENVIRONMENT = "先选择并检查此流程的运行环境"
NOT_READY_STEP = "尚不能运行："
NOT_READY_TAIL = "。请先检查并配置所选步骤。"
NO_BUNDLE = "流程源码尚未准备完成，请重新检查运行环境"
LINKED_CODE_FOLDER = "流程源码目录不能被重定向"
LINKED_CODE = "流程源码不能是链接"
TOO_MANY_EXTERNAL = "外部参考文件过多"
NO_SHEET_CHECK = "无法检查样本配置中的文件，请重新生成计划"
SHEET_OUTSIDE = "样本配置中的文件不在输入文件夹中："
BAD_EXTERNAL = "外部参考文件不存在、不可读取或经过链接："
NO_ROOM = "任务副本和结果准备空间不足，原文件未改动"
CHOOSE_CONDA = "请选择已配置的 Conda 环境"
DIRECT_ENVIRONMENT = "正式分析必须使用已登记的固定流程环境"
IMAGE_MISSING = "此镜像尚未安装到当前账号，请先配置环境"
REGISTERED = "运行环境已登记；所选步骤所需软件以执行时检查为准"
NO_INTENT = "缺少真实用户任务指令"
NO_PLAN = "计划不存在"
DIGEST_MISMATCH = "计划版本不匹配，请刷新后重新确认"
IDENTITY_CHANGED = "执行版本或服务器身份变化，请重新生成计划"
SNAPSHOT_CHANGED = "计划快照已变化，请重新生成计划"
INPUT_CHANGED = "输入文件发生变化，请重新生成计划"
EXTERNAL_CHANGED = "外部参考文件发生变化，请重新生成计划"
BINDING_CHANGED = "运行环境已变化，请重新生成计划"
STEP_ENVIRONMENT_CHANGED = "步骤环境已变化，请重新生成计划"
NOT_CONFIRMED = "计划尚未由用户确认"
TASK_MISMATCH = "固化任务必须与本人确认的完整计划一致"
NOT_FINISHED = "任务尚未结束，请先查看进度或日志"
NO_RESULT = "结果记录缺失，请查看任务日志；不会将缺失的结果视为已完成"
RESULT_CHANGED = "结果文件发生变化，不能使用旧结果摘要"
NO_SUCH_FILE = "结果中没有这个文件"
NO_PREVIEW = "此文件类型或大小不能直接查看，请导出后打开"
BAD_OFFSET = "结果分页位置无效"
UNKNOWN_TASK = "Unknown task"
RAN = "所选步骤已执行，结果与日志已保存"
UNFINISHED = "执行未完成，查看日志了解原因"
MISSING_OUTPUTS = "步骤已结束，但缺少约定的结果文件："
STOPPED_ONLY = "只有已停止的任务可以续跑"
PROBE_CACHE = ("CREATE TABLE IF NOT EXISTS workflow_probe_cache (scope TEXT NOT NULL, workflow TEXT NOT NULL, "
               "step TEXT NOT NULL, image TEXT NOT NULL, identity TEXT, state TEXT NOT NULL, detail TEXT, probe TEXT, "
               "checked REAL NOT NULL, PRIMARY KEY (scope, workflow, step, image))")
TABLE = ("CREATE TABLE IF NOT EXISTS workflow_plans (id TEXT PRIMARY KEY, digest TEXT NOT NULL, plan TEXT NOT NULL, "
         "confirmed INTEGER NOT NULL DEFAULT 0, created REAL, scope TEXT)")


def digest_of(value):
    return hashlib.sha256(canonical(value).encode("utf-8")).hexdigest()


# The catalogue --------------------------------------------------------------------

def catalog():
    if not isinstance(CATALOG, dict) or not isinstance(CATALOG.get("workflows"), list):
        fail(NO_CATALOG)
    return CATALOG


def workflow_of(name):
    for entry in catalog()["workflows"]:
        if isinstance(entry, dict) and isinstance(name, str) and entry.get("id") == name:
            return entry
    fail(NO_WORKFLOW)


def steps_of(workflow):
    """Every step object of the workflow by id: its nodes first, then its extra nodes."""
    found = {}
    for member in ("nodes", "extraNodes"):
        for step in workflow.get(member) or []:
            if isinstance(step, dict) and isinstance(step.get("id"), str):
                found.setdefault(step["id"], step)
    return found


def default_steps(r, name):
    return list(workflow_of(name).get("defaultSteps") or [])


def select_steps(workflow, chosen):
    """The chosen steps (the defaults when none are named), each with code, in the workflow's run order."""
    if chosen is None:
        chosen = list(workflow.get("defaultSteps") or [])
    if not isinstance(chosen, list) or not 1 <= len(chosen) <= STEPS_MOST \
            or any(not isinstance(step, str) for step in chosen) or len(set(chosen)) != len(chosen):
        fail(BAD_STEPS)
    known = steps_of(workflow)
    for step in chosen:
        if step not in known:
            fail(NO_STEP + step[:80])
        if not known[step].get("entryPresent") or not known[step].get("entry"):
            fail(known[step].get("name", step) + NO_CODE)
    order = workflow.get("order") or []
    return sorted(chosen, key=lambda step: order.index(step) if step in order else len(order))


# Values -----------------------------------------------------------------------

def check_members(action, body):
    if not isinstance(body, dict):
        fail(NOT_OBJECT)
    allowed = MEMBERS[action]
    unknown = sorted(key for key in body if key not in allowed)
    if unknown:
        fail(UNKNOWN_MEMBERS + ", ".join(unknown) + ALLOWED_MEMBERS + ", ".join(sorted(allowed)))
    return body


# The checks of a value in the order they are made: where a value fails several, the first of this order is
# the one reported, wherever in the value each failure lies.
VALUE_CHECKS = (TOO_DEEP, TOO_LONG_LIST, TOO_LONG_TEXT, COMMAND_TEXT, RUNNING_KEY, OUTSIDE_INPUT, REMOTE_ADDRESS,
                BAD_PARAMETERS)


def _failure(check, shown=""):
    return VALUE_CHECKS.index(check), check + shown


def _value_failures(value, depth, keys_checked=True):
    """Every (place in VALUE_CHECKS, text) that `value` fails; no level past the depth limit is entered."""
    if depth > DEPTH_MOST:
        yield _failure(TOO_DEEP)
        return
    if isinstance(value, str):
        if len(value) > TEXT_MOST:
            yield _failure(TOO_LONG_TEXT)
        if any(piece in value for piece in COMMAND_PIECES):
            yield _failure(COMMAND_TEXT)
        for mark in ("@input:", "@output:"):
            if value.startswith(mark) and relative_failure(value[len(mark):]):
                yield _failure(OUTSIDE_INPUT, value[:200])
        if "://" in value:
            yield _failure(REMOTE_ADDRESS)
    elif isinstance(value, list):
        if len(value) > LIST_MOST:
            yield _failure(TOO_LONG_LIST)
        for item in value:
            yield from _value_failures(item, depth + 1)
    elif isinstance(value, dict):
        for key, item in value.items():
            if not isinstance(key, str):
                yield _failure(BAD_PARAMETERS)
                continue
            yield from _value_failures(key, depth + 1)
            if keys_checked and RUNNING_KEYS.search(key.lower()):
                yield _failure(RUNNING_KEY)
            yield from _value_failures(item, depth + 1)
    elif value is not None and not isinstance(value, (bool, int, float)):
        yield _failure(BAD_PARAMETERS)


def check_values(*failures):
    """Refuses with the first failure in the order of VALUE_CHECKS among all the given failures."""
    first = min((failure for found in failures for failure in found), key=lambda failure: failure[0], default=None)
    if first is not None:
        fail(first[1])


def check_value(value, depth=0):
    """A parameter value: bounded, no command fragments, no key that picks a program, no path out of its folder,
    no remote address."""
    check_values(_value_failures(value, depth))
    return value


def relative_failure(text):
    """True unless `text` is a relative path that stays inside its folder: no absolute start, no "..", no empty
    name."""
    parts = [part for part in text.split("/") if part not in ("", ".")]
    return not text or text.startswith("/") or ".." in parts or not parts


def _is_type(value, name):
    if name == "string":
        return isinstance(value, str)
    if name == "integer":
        return isinstance(value, int) and not isinstance(value, bool)
    if name == "number":
        return isinstance(value, (int, float)) and not isinstance(value, bool)
    if name == "boolean":
        return isinstance(value, bool)
    if name == "array":
        return isinstance(value, list)
    if name == "object":
        return isinstance(value, dict)
    if name == "null":
        return value is None
    return False


def check_arguments(step, given):
    """A command-line step's parameters: declared, the user's own, of their type and choice; every required
    one present once the declared defaults apply. Answers the full set of the user's arguments."""
    name = step.get("name") or step["id"]
    if given is None:
        given = {}
    if not isinstance(given, dict):
        fail(name + WRONG_TYPE + "parameters")
    declared = {argument["key"]: argument for argument in step.get("arguments") or []}
    defaults = step.get("parameterDefaults") or {}
    for key, value in given.items():
        argument = declared.get(key)
        if argument is None:
            fail(name + UNKNOWN_ARGUMENT + key[:80])
        if argument.get("managed"):
            fail(name + MANAGED_ARGUMENT + key)
        check_value(value)
        kind = argument.get("type", "string")
        items = value if kind == "array" and isinstance(value, list) else [value]
        if value is not None and not _is_type(value, kind):
            fail(name + WRONG_TYPE + key)
        choices = argument.get("choices")
        if choices and value is not None and any(item not in choices for item in items):
            fail(name + NOT_A_CHOICE + key)
    answer = {}
    for key, argument in declared.items():
        if argument.get("managed"):
            continue
        if key in given:
            value = given[key]
        elif key in defaults:
            value = defaults[key]
        else:
            value = argument.get("default")
        if argument.get("required") and (value is None or value == "" or value == []):
            fail(name + MISSING_ARGUMENT + key)
        answer[key] = value
    return answer


def _property_value(name, key, schema, value):
    types = schema.get("type")
    if isinstance(types, str):
        types = [types]
    if types and not any(_is_type(value, kind) for kind in types):
        fail(name + CONFIG_TYPE + key)
    if "enum" in schema and value not in schema["enum"]:
        fail(name + CONFIG_CHOICE + key)
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        if "minimum" in schema and value < schema["minimum"] or "maximum" in schema and value > schema["maximum"]:
            fail(name + CONFIG_RANGE + key)
    if isinstance(value, str) and isinstance(schema.get("pattern"), str) and value != "" \
            and not value.startswith("@output:"):
        # A file in the input folder is named by its path there, which the pattern describes.
        shown = value[len("@input:"):] if value.startswith("@input:") else value
        if re.search(schema["pattern"], shown) is None:
            fail(name + CONFIG_PATTERN + key)
    if isinstance(value, dict) and isinstance(schema.get("properties"), dict):
        check_properties(name, schema, value, schema.get("additionalProperties") is False)


def check_properties(name, schema, given, closed):
    properties = schema.get("properties") or {}
    for key, value in given.items():
        if key not in properties:
            if closed:
                fail(name + UNKNOWN_CONFIG + key[:80])
            continue
        if value is None and "null" not in (properties[key].get("type") or []):
            continue
        _property_value(name, key, properties[key], value)


def check_config(workflow, step, given, selected, settled=None):
    """A configured stage's settings: the schema's rules over the user's values, the step's defaults below them,
    "@auto" filled from the selected steps' results, and every required key non-empty at the end."""
    name = step.get("name") or step["id"]
    schema = step.get("configSchema")
    if given is None:
        given = {}
    if not isinstance(given, dict):
        fail(name + CONFIG_TYPE + "configs")
    if not isinstance(schema, dict):
        if given:
            fail(name + NO_CONFIG)
        return {}
    check_value(given)
    for key in FILLED_CONFIG:
        if key in given:
            fail(name + MANAGED_CONFIG + key)
    closed = schema.get("additionalProperties") is False or step.get("extensionStage") is True
    check_properties(name, schema, given, closed)
    merged = dict(step.get("configDefaults") or {})
    merged.update(given)
    for key in FILLED_CONFIG:
        if key in (schema.get("properties") or {}):
            merged[key] = "@output:" + step["id"]
    automatic = step.get("autoInputs") or {}
    known = steps_of(workflow)
    for key in list(merged):
        if merged[key] != "@auto":
            continue
        rule = automatic.get(key) or {}
        source = next((other for other in rule.get("steps") or [] if other in selected), None)
        if source is None:
            if "fallback" in rule:
                merged[key] = rule["fallback"]
            else:
                del merged[key]
        elif rule.get("fromConfig"):
            # The supplying step's own setting, as the user left it for that step.
            supplier = (settled or {}).get(source)
            if supplier is None:
                supplier = (known.get(source) or {}).get("configDefaults") or {}
            value = supplier.get(rule["fromConfig"])
            merged[key] = value if value not in (None, "@auto") else rule.get("fallback", "")
        else:
            artifact = rule.get("artifact") or "."
            merged[key] = "@output:" + source + ("" if artifact == "." else "/" + artifact)
    contract = step.get("contract") or {}
    for key in list(schema.get("required") or []) + list(contract.get("required_config") or []):
        if merged.get(key) in (None, "", []):
            fail(name + MISSING_CONFIG + key)
    return merged


def _resource(body, key, default, least, most):
    value = body.get(key, default)
    if isinstance(value, bool) or not isinstance(value, int) or not least <= value <= most:
        fail(BAD_RESOURCE + key)
    return value


def resources(body, defaults):
    # The defaults never ask for more than this machine admits, or the task would wait for admission forever.
    cpu, memory, seconds = defaults
    processors = os.cpu_count() or 1
    return {"cpu": _resource(body, "cpu", min(cpu, processors), 1, processors),
            "memoryMb": _resource(body, "memoryMb", scheduler_backend.default_memory_mb(memory), 128, 1048576),
            "timeoutSeconds": _resource(body, "timeoutSeconds", seconds, 10, 604800)}


def check_choices(body, defaults):
    """The whole of a plan request, checked before anything is read or written: the workflow, its steps in run
    order, each step's parameters or settings, the prefix and the resources."""
    workflow = workflow_of(body.get("workflow"))
    selected = select_steps(workflow, body.get("steps"))
    known = steps_of(workflow)
    parameters, configs = body.get("parameters") or {}, body.get("configs") or {}
    if not isinstance(parameters, dict) or not isinstance(configs, dict):
        fail(BAD_PARAMETERS)
    # Every value is inert before any of them is read as an argument, the checks made in their order over
    # the parameters and the settings together; the keys below a step's parameters are the catalogue's own
    # argument names, which the argument check holds to the declaration.
    failures = []
    for mapping, keys_checked in ((parameters, False), (configs, True)):
        for step, values in mapping.items():
            if values is not None and not isinstance(values, dict):
                fail(BAD_PARAMETERS)
            failures.append(_value_failures(step, 0))
            for key, item in (values or {}).items():
                failures.append(_value_failures(key, 0))
                if keys_checked and isinstance(key, str) and RUNNING_KEYS.search(key.lower()):
                    failures.append([_failure(RUNNING_KEY)])
                failures.append(_value_failures(item, 2))
    check_values(*failures)
    for step in list(parameters) + list(configs):
        if step not in selected:
            fail(UNSELECTED_STEP + str(step)[:80])
    arguments, settings = {}, {}
    for step in selected:
        arguments[step] = check_arguments(known[step], parameters.get(step))
        settings[step] = check_config(workflow, known[step], configs.get(step), selected, settings)
    prefix = body.get("prefix", "zelqa")
    if not isinstance(prefix, str) or not PREFIX.match(prefix):
        fail(BAD_PREFIX)
    preferences = body.get("preferences")
    if preferences is not None:
        check_value(preferences)
    return {"workflow": workflow, "steps": selected, "parameters": arguments, "configs": settings, "prefix": prefix,
            "resources": resources(body, defaults), "preferences": preferences}


# Paths ------------------------------------------------------------------------

def beneath(base, relative):
    """`relative` resolved beneath `base` one component at a time; no component may be a link."""
    if relative in (None, "", "."):
        parts = []
    elif not isinstance(relative, str) or "\0" in relative or relative.startswith("/"):
        fail(NO_INPUT)
    else:
        parts = [part for part in relative.split("/") if part not in ("", ".")]
        if ".." in parts:
            fail(NO_INPUT)
    path = base
    for part in [""] + parts:
        path = os.path.join(path, part) if part else path
        try:
            info = os.lstat(path)
        except OSError:
            fail(NO_INPUT)
        if stat.S_ISLNK(info.st_mode):
            fail(LINKED_INPUT)
    return path, "/".join(parts)


def input_folder(r, body, register=False):
    """The registered source and the folder inside it: (source name, relative path, absolute folder).

    Without a source, an absolute `input` names the data folder itself (the page and the agent give the
    server path the user named); it gets a source of its own, named by its path, which a plan (`register`)
    records among the sources so that its task can mount it and its confirmation can check it again."""
    name = body.get("source")
    sources = r.get_config("sources") or {}
    given = body.get("input")
    if name is None and isinstance(given, str) and given.startswith("/"):
        folder, _ = beneath("/", given.lstrip("/"))
        folder = os.path.normpath(folder)
        if not os.path.isdir(folder) or not os.access(folder, os.R_OK | os.X_OK):
            fail(NO_INPUT)
        # Named as a workspace analysis names its input folders.
        name = server_workspace.path_source(folder)
        if register and sources.get(name) != folder:
            with r.writing() as db:
                sources = r.get_config("sources") or {}
                if sources.get(name) != folder:
                    r.set_config("sources", dict(sources, **{name: folder}), db)
                    r.audit("workflow.input_registered", {"source": name, "path": folder}, db)
        return name, "", folder
    if not isinstance(name, str) or name not in sources:
        fail(UNREGISTERED_SOURCE + str(name)[:80])
    folder, relative = beneath(sources[name], body.get("input"))
    if not os.path.isdir(folder) or not os.access(folder, os.R_OK | os.X_OK):
        fail(NO_INPUT)
    return name, relative, folder


def file_sha256(path):
    return conda_runtime.file_sha256(path)


def walk_files(folder, most=None):
    """The regular files below `folder` by relative path, in name order; links and special files refused."""
    found = []
    pending = [""]
    while pending:
        relative = pending.pop()
        current = os.path.join(folder, relative) if relative else folder
        for name in sorted(os.listdir(current), reverse=True):
            path = os.path.join(current, name)
            inner = relative + "/" + name if relative else name
            info = os.lstat(path)
            if stat.S_ISLNK(info.st_mode):
                fail(LINKED_INPUT)
            if stat.S_ISDIR(info.st_mode):
                pending.append(inner)
            elif stat.S_ISREG(info.st_mode):
                found.append((inner, path, info))
            else:
                fail(SPECIAL_INPUT)
    found.sort()
    return found if most is None else found[:most]


# What a file's signature holds besides its content's digest: while all of it and the size and modification time
# are as recorded, the content is the one hashed. A rewrite moves the change time even when the modification time
# is put back, and another file in its place has another inode or change time.
IDENTITY_KEYS = ("inode", "device", "ctimeNs")
SIGNATURE_KEYS = ("path", "size", "mtimeNs", "sha256")
# A file changed this recently may change again within the same tick of the file system's clock (a second or two
# on some), unseen by its times: it keeps no identity, so that confirmation reads it again.
SETTLED_NS = 2 * 10 ** 9


def _identity(info):
    return {"inode": info.st_ino, "device": info.st_dev, "ctimeNs": info.st_ctime_ns}


def _same_file(item, info):
    """Whether a recorded signature names this very file, unchanged since it was hashed."""
    return all(key in item for key in IDENTITY_KEYS) and item.get("size") == info.st_size \
        and item.get("mtimeNs") == info.st_mtime_ns and {key: item[key] for key in IDENTITY_KEYS} == _identity(info)


def _signature(where, info, **named):
    """A file's signature at planning: size, modification time, digest, and the identity it was hashed under
    when nothing changed it while it was read and it had settled before."""
    digest = file_sha256(where)
    after = os.lstat(where)
    signed = dict(named, size=info.st_size, mtimeNs=info.st_mtime_ns, sha256=digest)
    if _identity(after) == _identity(info) and after.st_size == info.st_size \
            and after.st_mtime_ns == info.st_mtime_ns and time.time_ns() - info.st_ctime_ns >= SETTLED_NS:
        signed.update(_identity(info))
    return signed


class Progress:
    """The bytes hashed so far of those a plan reads, told to `report` (done, total) at most once a second."""

    def __init__(self, total, report=None):
        self.total, self.report, self.done, self.told = total, report, 0, 0.0

    def add(self, size):
        self.done += size
        now = time.monotonic()
        if self.report is not None and (now - self.told >= 1.0 or self.done >= self.total):
            self.told = now
            self.report(self.done, self.total)


def signatures(folder, progress=None):
    """Every input file's signature: size, modification time, content digest and identity."""
    answer = []
    for inner, path, info in walk_files(folder):
        answer.append(_signature(path, info, path=inner))
        if progress is not None:
            progress.add(info.st_size)
    return answer


def inputs_unchanged(folder, recorded):
    """Whether the input folder holds just the files a plan recorded, each with its recorded size, modification
    time and content. Names, sizes and times are compared before anything is read, so a file added, removed or
    resized is refused at once; a file still the very one the plan hashed keeps its recorded digest unread, any
    other is read, and the first whose content differs ends the check."""
    found = walk_files(folder)
    if [inner for inner, _, _ in found] != [item.get("path") for item in recorded]:
        return False
    pairs = list(zip(found, recorded))
    if any(info.st_size != item.get("size") or info.st_mtime_ns != item.get("mtimeNs")
           for (_, _, info), item in pairs):
        return False
    return all(_same_file(item, info) or file_sha256(path) == item.get("sha256") for (_, path, info), item in pairs)


# Asks the plan's bundle which files the steps' sample sheets name, with the steps' own reader of them.
SHEET_READER = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
from gfa_core import sheets
values = json.loads(sys.stdin.read())
sys.stdout.write(json.dumps(sheets.answer(sys.argv[2], values["parameters"], values["configs"]), ensure_ascii=False))
"""


def _sheet_view(value, folder):
    """A parameter as the steps see it beside the input folder; a step's result is not there before the run."""
    if value.startswith("@input:"):
        return os.path.join(folder, value[len("@input:"):])
    return None if value.startswith("@output:") else value


def sheet_files(r, kernel, folder, parameters, configs, inputs):
    """Every file the chosen steps' sample sheets name (given as arguments or in their settings), with its
    signature among the input folder's; a sheet that names a file out of the folder, or one missing, refuses
    the plan with the step's own text."""
    def viewed(chosen):
        return {step: {key: _sheet_view(value, folder) for key, value in (values or {}).items()
                       if isinstance(value, str)} for step, values in chosen.items()}

    asked = {"parameters": viewed(parameters), "configs": viewed(configs)}
    try:
        done = subprocess.run([sys.executable, "-I", "-B", "-c", SHEET_READER, kernel, folder],
                              input=canonical(asked).encode("utf-8"), stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, timeout=SHEET_SECONDS, env=r.child_environment(),
                              check=False)
        answer = json.loads(done.stdout.decode("utf-8")) if done.returncode == 0 else None
    except (OSError, subprocess.SubprocessError, ValueError):
        answer = None
    if not isinstance(answer, dict):
        fail(NO_SHEET_CHECK)
    if "error" in answer:
        fail(str(answer["error"]))
    signed = {item["path"]: item for item in inputs}
    listed = []
    for item in answer.get("files") or []:
        signature = signed.get(item.get("path"))
        if signature is None:
            fail(SHEET_OUTSIDE + str(item.get("path"))[:200])
        listed.append(dict(signature, sheet=item["sheet"], sample=item["sample"], field=item["field"]))
    return listed


def external_paths(parameters, configs):
    """Absolute server paths among the values, each once."""
    found = []

    def visit(value):
        if isinstance(value, str) and value.startswith("/"):
            if value not in found:
                found.append(value)
        elif isinstance(value, list):
            for item in value:
                visit(item)
        elif isinstance(value, dict):
            for item in value.values():
                visit(item)

    visit(parameters)
    visit(configs)
    return found


def external_files(parameters, configs, progress=None):
    """Reference files outside the input folder named by the values, each once, with their signatures."""
    found = external_paths(parameters, configs)
    if len(found) > EXTERNAL_MOST:
        fail(TOO_MANY_EXTERNAL)
    answer = []
    for path in found:
        info, target = _external(path)
        answer.append(_signature(path, info, path=path, target=target))
        if progress is not None:
            progress.add(info.st_size)
    return answer


def _external(path):
    """A reference file reached through no link, regular and readable: its status and its place in the task."""
    parts = [part for part in path.split("/") if part]
    if ".." in parts or "\0" in path:
        fail(BAD_EXTERNAL + path[:200])
    current = "/"
    for part in parts:
        current = os.path.join(current, part)
        try:
            info = os.lstat(current)
        except OSError:
            fail(BAD_EXTERNAL + path[:200])
        if stat.S_ISLNK(info.st_mode):
            fail(BAD_EXTERNAL + path[:200])
    if not parts or not stat.S_ISREG(info.st_mode) or not os.access(path, os.R_OK):
        fail(BAD_EXTERNAL + path[:200])
    return info, "/input/refs/%s/%s" % (hashlib.sha256(path.encode("utf-8")).hexdigest()[:20], parts[-1])


def external_now(item):
    """A reference file's signature now, its recorded digest kept while it is still the file the plan hashed; one
    resized or touched since differs by that alone and is not read."""
    info, target = _external(item["path"])
    if _same_file(item, info):
        digest = item["sha256"]
    elif info.st_size == item.get("size") and info.st_mtime_ns == item.get("mtimeNs"):
        digest = file_sha256(item["path"])
    else:
        digest = None
    return {"path": item["path"], "target": target, "size": info.st_size, "mtimeNs": info.st_mtime_ns,
            "sha256": digest}


# The bundle on this server -----------------------------------------------------

def bundle_path(r):
    """"kernel.zip" under the catalogue's bundle digest, reached through no link."""
    digest = catalog().get("bundleSha256")
    if not isinstance(digest, str) or not re.match(r"^[0-9a-f]{64}\Z", digest):
        fail(NO_BUNDLE)
    folder = r.root()
    for part in ("workflow-code", digest):
        folder = os.path.join(folder, part)
        if os.path.islink(folder):
            fail(LINKED_CODE_FOLDER)
    path = os.path.join(folder, "kernel.zip")
    if os.path.islink(path):
        fail(LINKED_CODE)
    return path


def bundle_status(r, body=None):
    """Where this server keeps the bundle, its digest there, and whether it is the catalogue's."""
    path = bundle_path(r)
    try:
        actual = file_sha256(path) if stat.S_ISREG(os.lstat(path).st_mode) else None
    except OSError:
        actual = None
    return {"path": path, "sha256": actual, "ready": actual == catalog()["bundleSha256"]}


def bundle_digest(r):
    """The digest of the bundle this server holds for the catalogue; None while it is missing or different."""
    try:
        status = bundle_status(r)
    except RuntimeError:
        return None
    return status["sha256"] if status["ready"] else None


def require_bundle(r):
    status = bundle_status(r)
    if not status["ready"]:
        fail(NO_BUNDLE)
    return status


# Environments ------------------------------------------------------------------

def environment_entry(r, name):
    entry = (r.get_config("workflowEnvironments") or {}).get(name)
    return entry if isinstance(entry, dict) else {}


def step_image(entry, step):
    return (entry.get("stageImages") or {}).get(step) or entry.get("image")


def identity(r, image):
    """What a task binds to: a Conda environment's lock and package digests, a container image's digest."""
    if isinstance(image, str) and conda_runtime.CONDA_REF.match(image):
        current = conda_runtime.binding(r, image)
        return {key: current[key] for key in ("lockSha256", "packageDigest", "generation")}
    return {"image": image}


def step_readiness(r, workflow, step, entry, probes=None):
    """A step's readiness in the environment registered for it; what the probe found goes into `probes`."""
    image = step_image(entry, step["id"])
    present = bool(step.get("entryPresent"))
    need = workflow_environments.requirements(step["id"]) \
        if step["id"] in workflow_environments.DEPENDENCIES.get("steps", {}) else {}
    answer = {"step": step["id"], "name": step.get("name"), "image": image}
    if not present:
        answer.update(state="missing_source", detail="")
    elif image is None:
        answer.update(state="missing_environment", detail="")
    elif conda_runtime.CONDA_REF.match(image):
        try:
            prefix = conda_runtime.resolve(r, image)
        except RuntimeError as error:
            answer.update(state="missing_environment", detail=str(error))
            return answer
        found = environment_probe.readiness(r, prefix, need)
        answer.update(state=found["state"], detail=found["detail"])
        if probes is not None:
            probes[step["id"]] = found["probe"]
    else:
        # A container's contents are checked when the step runs in it.
        answer.update(state="unchecked", detail="")
    return answer


def readiness(r, body):
    check_members("workflow_readiness", body)
    workflow = workflow_of(body.get("workflow"))
    chosen = body.get("steps")
    steps = select_steps(workflow, chosen) if chosen is not None else \
        [step for step in workflow.get("order") or [] if step in steps_of(workflow)]
    entry = environment_entry(r, workflow["id"])
    known = steps_of(workflow)
    probes = {}
    answers = [step_readiness(r, workflow, known[step], entry, probes) for step in steps]
    _cache_probes(r, workflow["id"], answers, probes)
    return {"workflow": workflow["id"], "image": entry.get("image"), "readOnly": True,
            "cacheWrites": "server probe-cache; no installation or package changes",
            "steps": answers}


def _cache_probes(r, workflow, answers, probes):
    """The last readiness of each step in its environment, with what the probe found and the environment's
    identity at that time, so that a later look can tell whether the environment changed since."""
    checked = time.time()
    rows = []
    for answer in answers:
        if answer["image"] is None:
            continue
        try:
            bound = identity(r, answer["image"])
        except RuntimeError:
            bound = None
        rows.append((environment_store.scope(r), workflow, answer["step"], answer["image"], canonical(bound),
                     answer["state"], answer["detail"], canonical(probes.get(answer["step"])), checked))
    db = r.database()
    with db:
        db.execute(PROBE_CACHE)
        db.executemany("INSERT OR REPLACE INTO workflow_probe_cache (scope, workflow, step, image, identity, state, "
                       "detail, probe, checked) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", rows)


def register_environment(r, body, actor):
    """The choice of an environment for a workflow, or one of its steps: the user's, or the agent's of an image
    already on the server."""
    check_members("workflow_environment", body)
    workflow = workflow_of(body.get("workflow"))
    step = body.get("step")
    if step is not None and step not in steps_of(workflow):
        fail(NO_STEP + str(step)[:80])
    image = body.get("image")
    if image == conda_runtime.HOST_REF:
        fail(DIRECT_ENVIRONMENT)
    if isinstance(image, str) and conda_runtime.CONDA_REF.match(image):
        if image not in (r.get_config("images") or []):
            fail(CHOOSE_CONDA)
        conda_runtime.verify(r, image)
    elif isinstance(image, str) and re.match(r"^(?:[A-Za-z0-9][A-Za-z0-9._/:-]{0,254}@)?sha256:[0-9a-f]{64}\Z",
                                             image):
        if image not in (r.get_config("images") or []):
            if not _image_present(r, image):
                fail(IMAGE_MISSING)
            with r.writing() as db:
                approved = r.get_config("images") or []
                if image not in approved:
                    r.set_config("images", approved + [image], db)
                    r.audit("workflow.image_approved_by_user" if actor == "user"
                            else "workflow.image_registered_by_agent", {"workflow": workflow["id"], "image": image}, db)
    else:
        fail(CHOOSE_CONDA)
    require_bundle(r)
    versions = {image: identity(r, image)}
    with r.writing() as db:
        environments = r.get_config("workflowEnvironments") or {}
        entry = dict(environments.get(workflow["id"]) or {})
        if step is None:
            entry["image"] = image
        else:
            entry["stageImages"] = dict(entry.get("stageImages") or {}, **{step: image})
            entry.setdefault("image", image)
        entry["versions"] = dict(entry.get("versions") or {}, **versions)
        environments[workflow["id"]] = entry
        r.set_config("workflowEnvironments", environments, db)
        r.audit("workflow.environment_ready", {"workflow": workflow["id"], "step": step, "image": image}, db)
    return {"ready": True, "versions": versions, "message": REGISTERED}


def _image_present(r, image):
    try:
        done = subprocess.run(["podman", "image", "inspect", image], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60,
                              env=r.child_environment())
    except (OSError, subprocess.SubprocessError):
        return False
    return done.returncode == 0


# Validate and inspect ---------------------------------------------------------

def validate(r, body):
    check_members("workflow_validate", body)
    choices = check_choices(body, VALIDATE_RESOURCES)
    _, _, folder = input_folder(r, body)
    if body.get("context") is not None:
        workspace_context.normalise(body["context"])
    return {"valid": True, "fileCount": len(walk_files(folder)), "steps": choices["steps"]}


def inspect(r, body):
    check_members("workflow_inspect", body)
    _, relative, folder = input_folder(r, body)
    files = []
    for inner, path, info in walk_files(folder, INSPECT_MOST):
        entry = {"path": inner, "size": info.st_size}
        if inner.lower().endswith((".csv", ".tsv", ".txt")):
            fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
            with os.fdopen(fd, "rb") as handle:
                head = handle.read(FIRST_LINE_MOST)
            entry["firstLine"] = head.split(b"\n", 1)[0].rstrip(b"\r").decode("utf-8", "replace")
        files.append(entry)
    return {"source": body.get("source"), "input": relative, "files": files, "readOnly": True}


# Plans --------------------------------------------------------------------------

def ensure_table(r):
    db = r.database()
    with db:
        db.execute(TABLE)
    return db


def runner_identity(r):
    return {"uid": os.getuid(), "server": r.server_key(), "root": os.path.realpath(r.root())}


def adapter_bytes():
    if not isinstance(ADAPTER_SOURCE, str) or not ADAPTER_SOURCE or not ENGINE_HASH:
        fail(NO_ENGINE)
    return ADAPTER_SOURCE.encode("utf-8")


def _room(path):
    info = os.statvfs(path)
    return info.f_bavail * info.f_frsize - max(1 << 30, info.f_blocks * info.f_frsize // 100)


def _reading(folder, parameters, configs):
    """The bytes a plan reads to sign its inputs and reference files."""
    inputs = sum(info.st_size for _, _, info in walk_files(folder))
    return inputs + sum(_external(path)[0].st_size for path in external_paths(parameters, configs)[:EXTERNAL_MOST])


def plan_bytes(r, body):
    """What making the plan of `body` reads, known from the files' sizes alone; None when the plan would be
    refused before (its own refusal then comes from making it)."""
    try:
        choices = check_choices(body, PLAN_RESOURCES)
        _, _, folder = input_folder(r, body)
        return _reading(folder, choices["parameters"], choices["configs"])
    except (OSError, RuntimeError, ValueError, TypeError, KeyError):
        return None


def plan(r, body, actor, report=None):
    """A plan of the user's choices, with everything its run depends on named by digest; stored unconfirmed.
    `report` is told the bytes hashed so far and the bytes to hash, at most once a second."""
    check_members("workflow_plan", body)
    adapter = adapter_bytes()
    choices = check_choices(body, PLAN_RESOURCES)
    workflow, steps = choices["workflow"], choices["steps"]
    context = workspace_context.normalise(body.get("context")) if body.get("context") is not None else None
    entry = environment_entry(r, workflow["id"])
    if not entry.get("image"):
        fail(NO_ENVIRONMENT)
    known = steps_of(workflow)
    for step in steps:
        ready = step_readiness(r, workflow, known[step], entry)
        if ready["state"] != "ready":
            fail((known[step].get("name") or step) + NOT_READY_STEP + (ready["detail"] or ready["state"])
                 + NOT_READY_TAIL)
    bundle = require_bundle(r)
    source, relative, folder = input_folder(r, body, register=True)
    progress = None
    if report is not None:
        progress = Progress(_reading(folder, choices["parameters"], choices["configs"]), report)
    inputs = signatures(folder, progress)
    named = sheet_files(r, bundle["path"], folder, choices["parameters"], choices["configs"], inputs)
    external = external_files(choices["parameters"], choices["configs"], progress)
    needed = sum(item["size"] for item in inputs) + os.path.getsize(bundle["path"]) + ROOM_EXTRA
    if needed > _room(r.workspace() if os.path.isdir(r.workspace()) else r.root()):
        fail(NO_ROOM)
    environments = {step: step_image(entry, step) for step in steps}
    bindings = {image: identity(r, image) for image in dict.fromkeys(environments.values())}
    plan_id = os.urandom(16).hex()
    value = {
        "id": plan_id, "task": "wf-" + plan_id, "workflow": workflow["id"], "name": workflow.get("name"),
        "context": context, "preferences": choices["preferences"], "prefix": choices["prefix"],
        "catalogVersion": catalog().get("version"), "engineHash": ENGINE_HASH, "catalogDigest": digest_of(catalog()),
        "bundleDigest": bundle["sha256"], "runner": runner_identity(r),
        "adapterDigest": hashlib.sha256(adapter).hexdigest(), "environment": entry.get("image"),
        "environments": environments, "versions": entry.get("versions") or {}, "bindings": bindings,
        "input": {"source": source, "path": relative, "folder": folder, "files": inputs, "sheetFiles": named},
        "externalFiles": external, "snapshot": {"source": "import_" + plan_id},
        "pathMap": {"/input/" + PLAN_ALIAS: "snapshot", "/input/" + INPUT_ALIAS: source},
        "steps": steps, "stepObjects": [step_object(known[step]) for step in steps],
        "parameters": choices["parameters"], "configs": choices["configs"],
        "parameterOrigin": "model_proposal" if actor == "agent" else "user", "validationMode": "execution_only",
        "resources": choices["resources"], "created": time.time()}
    text = canonical(value).encode("utf-8")
    digest = hashlib.sha256(text).hexdigest()
    _snapshot(r, value, text, adapter, bundle["path"])
    db = ensure_table(r)
    with db:
        db.execute("INSERT INTO workflow_plans (id, digest, plan, confirmed, created, scope) VALUES (?, ?, ?, 0, ?, ?)",
                   (plan_id, digest, canonical(value), value["created"], environment_store.scope(r)))
        r.audit("workflow.plan_created", {"id": plan_id, "digest": digest, "workflow": workflow["id"],
                                          "steps": steps, "actor": actor}, db)
    return {"id": plan_id, "plan": value, "digest": digest, "confirmed": False, "state": "awaiting_confirmation"}


def step_object(step):
    """What the adapter needs of a step to run it: its entry, the entry's digest and its declared arguments."""
    return {"id": step["id"], "name": step.get("name"), "kind": step.get("kind"), "entry": step.get("entry"),
            "sourceSha256": step.get("sourceSha256"), "arguments": step.get("arguments") or [],
            "configured": isinstance(step.get("configSchema"), dict),
            "requiredOutputs": list((step.get("contract") or {}).get("required_outputs") or [])}


def _snapshot(r, value, text, adapter, kernel):
    """The plan, the adapter and the bundle copied into a fresh receive folder, registered as the plan's source."""
    files = {"plan.json": text, "adapter.py": adapter}
    size = len(text) + len(adapter) + os.path.getsize(kernel)
    folder = r.import_prepare({"id": value["id"], "bytes": size, "context": value["context"]})["path"]
    for name, data in files.items():
        r.write_whole(os.path.join(folder, name), data)
    shutil.copyfile(kernel, os.path.join(folder, "kernel.zip"), follow_symlinks=False)
    listed = [{"name": name, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()}
              for name, data in files.items()]
    listed.append({"name": "kernel.zip", "size": os.path.getsize(kernel), "sha256": value["bundleDigest"]})
    r.import_finish({"id": value["id"], "files": listed})


def _plan_row(r, plan_id):
    if not isinstance(plan_id, str) or not re.match(r"^[0-9a-f]{32}\Z", plan_id):
        fail(NO_PLAN)
    row = ensure_table(r).execute("SELECT * FROM workflow_plans WHERE id = ? AND scope = ?",
                                  (plan_id, environment_store.scope(r))).fetchone()
    if row is None:
        fail(NO_PLAN)
    return row


def _stored(row):
    return json.loads(row["plan"])


def task_spec(value):
    """The task a confirmed plan becomes: one stage per step, each in its environment, the adapter the entry."""
    mounts = {PLAN_ALIAS: value["snapshot"]["source"], INPUT_ALIAS: value["input"]["source"]}
    sources = list(dict.fromkeys(mounts.values()))
    if len(sources) != len(mounts):
        mounts = {PLAN_ALIAS: value["snapshot"]["source"]}
        sources = [value["snapshot"]["source"]]
    plan_folder = "/input/" + PLAN_ALIAS
    input_folder_view = "/input/" + (INPUT_ALIAS if INPUT_ALIAS in mounts else PLAN_ALIAS)
    argv = ["python3", plan_folder + "/adapter.py", plan_folder + "/plan.json", input_folder_view]
    argv += [item["target"] for item in value["externalFiles"]]
    spec = {"id": value["task"], "image": value["environments"][value["steps"][0]], "argv": argv,
            "cpu": value["resources"]["cpu"], "memoryMb": value["resources"]["memoryMb"],
            "timeoutSeconds": value["resources"]["timeoutSeconds"], "sources": sources, "mounts": mounts,
            "files": [{"source": item["path"], "target": item["target"]} for item in value["externalFiles"]],
            "pipeline": [{"step": step, "image": value["environments"][step]} for step in value["steps"]],
            "workflow": value["workflow"], "title": value.get("name") or value["workflow"]}
    if value.get("context") is not None:
        spec["context"] = value["context"]
    return spec


def _verify_plan(r, row, value):
    """Everything the plan named is still what it was; each difference asks for a new plan."""
    if digest_of(value) != row["digest"]:
        fail(DIGEST_MISMATCH)
    if value.get("engineHash") != ENGINE_HASH or value.get("catalogDigest") != digest_of(catalog()) \
            or value.get("runner") != runner_identity(r):
        fail(IDENTITY_CHANGED)
    sources = r.get_config("sources") or {}
    snapshot = sources.get(value["snapshot"]["source"])
    if not isinstance(snapshot, str):
        fail(SNAPSHOT_CHANGED)
    expected = {"plan.json": row["digest"], "adapter.py": value["adapterDigest"], "kernel.zip": value["bundleDigest"]}
    try:
        present = {inner: file_sha256(path) for inner, path, _ in walk_files(snapshot)}
    except (OSError, RuntimeError):
        fail(SNAPSHOT_CHANGED)
    if present != expected:
        fail(SNAPSHOT_CHANGED)
    if value["input"]["source"] not in sources:
        fail(INPUT_CHANGED)
    # A file still the very one the plan hashed is not read again; a plan stored without the files' identities
    # has each read whole.
    recorded = value["input"]["files"]
    try:
        folder, _ = beneath(sources[value["input"]["source"]], value["input"]["path"])
        unchanged = folder == value["input"]["folder"] and inputs_unchanged(folder, recorded)
    except (OSError, RuntimeError):
        fail(INPUT_CHANGED)
    if not unchanged:
        fail(INPUT_CHANGED)
    # Each file a sample sheet named is one of those inputs, as the plan read it.
    now = {item["path"]: {key: item.get(key) for key in SIGNATURE_KEYS} for item in recorded}
    for item in value["input"].get("sheetFiles") or []:
        if now.get(item["path"]) != {key: item.get(key) for key in SIGNATURE_KEYS}:
            fail(INPUT_CHANGED)
    for item in value["externalFiles"]:
        try:
            again = external_now(item)
        except (OSError, RuntimeError):
            fail(EXTERNAL_CHANGED)
        if again != {key: item.get(key) for key in SIGNATURE_KEYS + ("target",)}:
            fail(EXTERNAL_CHANGED)
    try:
        bindings = {image: identity(r, image) for image in value["bindings"]}
    except RuntimeError:
        fail(BINDING_CHANGED)
    if bindings != value["bindings"]:
        fail(BINDING_CHANGED)
    entry = environment_entry(r, value["workflow"])
    if entry.get("image") != value["environment"]:
        fail(BINDING_CHANGED)
    if any(step_image(entry, step) != image for step, image in value["environments"].items()):
        fail(STEP_ENVIRONMENT_CHANGED)


def confirm(r, body):
    """The user's confirmation: the plan checked whole against what it named, then run as one task."""
    check_members("workflow_confirm", body)
    intent = body.get("intent")
    if not isinstance(intent, dict) or intent.get("source") != "user" or intent.get("executionRequested") is not True:
        fail(NO_INTENT)
    row = _plan_row(r, body.get("id"))
    if body.get("digest") != row["digest"]:
        fail(DIGEST_MISMATCH)
    value = _stored(row)
    _verify_plan(r, row, value)
    db = r.database()
    with db:
        if not row["confirmed"]:
            db.execute("UPDATE workflow_plans SET confirmed = 1 WHERE id = ?", (row["id"],))
            r.audit("workflow.confirmed", {"id": row["id"], "digest": row["digest"], "intent": intent}, db)
    answer = r.submit(task_spec(value))
    r.write_whole(os.path.join(r.jobdir(value["task"]), "task-intent.json"), canonical(intent).encode("utf-8"))
    answer = dict(answer, plan=row["id"], digest=row["digest"], state="queued")
    return answer


def plan_of_task(r, job):
    """The stored plan (row, value) whose task is `job`, or (None, None)."""
    if not isinstance(job, str) or not re.match(r"^wf-[0-9a-f]{32}\Z", job):
        return None, None
    row = ensure_table(r).execute("SELECT * FROM workflow_plans WHERE id = ?", (job[3:],)).fetchone()
    return (row, _stored(row)) if row is not None else (None, None)


def check_task(r, spec):
    """A workflow task must be exactly the task of a plan its user confirmed."""
    row, value = plan_of_task(r, spec.get("id"))
    if row is None or not row["confirmed"] or row["scope"] != environment_store.scope(r) \
            or digest_of(value) != row["digest"] or task_spec(value) != spec:
        fail(TASK_MISMATCH)


def own_plan_of_task(r, job):
    """The plan of this account's task `job`: (row, value); others' tasks are unknown here."""
    row, value = plan_of_task(r, job)
    if row is None or row["scope"] != environment_store.scope(r):
        fail(UNKNOWN_TASK)
    return row, value


def resume(r, body):
    check_members("workflow_resume", body)
    job = body.get("id")
    row, value = own_plan_of_task(r, job)
    if body.get("digest") != row["digest"]:
        fail(DIGEST_MISMATCH)
    if not row["confirmed"]:
        fail(NOT_CONFIRMED)
    if not scheduler_backend.allocation() and scheduler_backend.cluster(r):
        return workflow_preflight.resume(r, body)
    return r.resume(job)


def _progress(folder):
    record = _read_json(os.path.join(folder, "output", PROGRESS_FILE))
    steps = record.get("steps") if isinstance(record, dict) else None
    return steps if isinstance(steps, dict) else {}


def plans(r, body):
    check_members("workflow_plans", body)
    rows = list(workflow_preflight.pending(r))
    db = ensure_table(r)
    for row in db.execute("SELECT * FROM workflow_plans WHERE scope = ? ORDER BY created DESC LIMIT ?",
                          (environment_store.scope(r), PLANS_SHOWN)).fetchall():
        value = _stored(row)
        entry = {"plan": value, "digest": row["digest"], "confirmed": bool(row["confirmed"]),
                 "created": row["created"], "task": None}
        job = r.database().execute("SELECT state, detail FROM jobs WHERE id = ?", (value["task"],)).fetchone()
        if job is not None:
            try:
                folder = r.jobdir(value["task"])
                progress, batch = _progress(folder), scheduler_backend.folder_job(folder)
            except Exception:
                progress, batch = {}, None
            entry["task"] = {"id": value["task"], "state": job["state"], "detail": job["detail"],
                             "progress": progress, "schedulerJobId": batch}
        rows.append(entry)
    return rows


# Results ------------------------------------------------------------------------

def _read_json(path):
    # A link in place of a run's record is a changed result, never followed.
    return scheduler_backend.read_json(path, RESULT_CHANGED)


def _result_files(output, record):
    """The result's listed files, each checked to be still the file that was recorded."""
    files = record.get("files") if isinstance(record, dict) else None
    if not isinstance(files, list):
        return None
    checked = []
    for item in files:
        if not isinstance(item, dict) or not isinstance(item.get("path"), str):
            return None
        try:
            path, _ = beneath(output, item["path"])
            info = os.lstat(path)
        except (OSError, RuntimeError):
            return None
        if not stat.S_ISREG(info.st_mode) or info.st_size != item.get("size") \
                or file_sha256(path) != item.get("sha256"):
            return None
        checked.append(dict(item, full=path))
    return checked


def _recorded_error(record):
    error = record.get("error") if isinstance(record, dict) else None
    return error[-ERROR_TAIL:] if isinstance(error, str) and error else UNFINISHED


def _missing_promised(output, value, completed):
    """The results the contracts of the completed steps promise that the output no longer holds."""
    lacking = []
    for step in value.get("stepObjects") or []:
        if step["id"] not in completed:
            continue
        for name in step.get("requiredOutputs") or []:
            try:
                path, _ = beneath(os.path.join(output, step["id"]), name)
            except RuntimeError:
                lacking.append(step["id"] + "/" + name)
                continue
            if not os.path.exists(path):
                lacking.append(step["id"] + "/" + name)
    return lacking


def final_state(r, job, spec):
    """The state of a workflow task whose stages all ran, from the result its adapter recorded."""
    output = os.path.join(r.jobdir(job), "output")
    record = _read_json(os.path.join(output, RESULT_FILE))
    if not isinstance(record, dict):
        return "failed", UNFINISHED
    if record.get("state") in ("complete", "partial"):
        if _result_files(output, record) is None:
            return "invalid_result", RESULT_CHANGED
        _, value = plan_of_task(r, job)
        completed = record.get("completed") if isinstance(record.get("completed"), list) else []
        lacking = _missing_promised(output, value or {}, completed)
        if lacking:
            return "invalid_result", (MISSING_OUTPUTS + "、".join(lacking))[-ERROR_TAIL:]
        return record["state"], RAN
    if record.get("state") == "invalid_result":
        return "invalid_result", _recorded_error(record)
    return "failed", _recorded_error(record)


def stage_failed(r, job, spec, step, detail):
    """The state of a workflow task whose stage `step` ended badly: what its adapter recorded for that step
    (a missing promised result is an invalid result, else the step's own error); without such a record, the
    runner's own account of the stop."""
    output = os.path.join(r.jobdir(job), "output")
    try:
        record = _read_json(os.path.join(output, RESULT_FILE))
    except RuntimeError:
        record = None
    if not isinstance(record, dict) or record.get("failedStep") != step or record.get("task") != job:
        return "failed", detail
    if record.get("state") == "invalid_result":
        return "invalid_result", _recorded_error(record)
    return "failed", _recorded_error(record)


def _rank(item):
    kind = item.get("kind")
    return ({"report": 0, "result": 1}.get(kind, 2), item["path"])


def result(r, body):
    check_members("workflow_result", body)
    job = body.get("id")
    _, value = own_plan_of_task(r, job)
    row = r.database().execute("SELECT state, detail FROM jobs WHERE id = ?", (job,)).fetchone()
    if row is None:
        fail(UNKNOWN_TASK)
    if row["state"] not in FINISHED:
        fail(NOT_FINISHED)
    output = os.path.join(r.jobdir(job), "output")
    record = _read_json(os.path.join(output, RESULT_FILE))
    if not isinstance(record, dict):
        # A task stopped before its adapter recorded anything has no results to list; a finished one must.
        if row["state"] in ("complete", "partial", "succeeded"):
            fail(NO_RESULT)
        record = {"files": []}
    files = _result_files(output, record)
    if files is None:
        fail(RESULT_CHANGED)
    files.sort(key=_rank)
    offset = body.get("offset", 0)
    if isinstance(offset, bool) or not isinstance(offset, int) or offset < 0:
        fail(BAD_OFFSET)
    page = files[offset:offset + RESULT_PAGE]
    answer = {"id": job, "state": row["state"], "detail": row["detail"], "workflow": value["workflow"],
              "steps": value["steps"], "parameters": value["parameters"], "configs": value["configs"],
              "resultState": record.get("state"), "total": len(files), "offset": offset,
              "nextOffset": offset + RESULT_PAGE if offset + RESULT_PAGE < len(files) else None,
              "files": [{key: item[key] for key in item if key != "full"} for item in page]}
    if body.get("file") is not None:
        chosen = next((item for item in files if item["path"] == body["file"]), None)
        if chosen is None:
            fail(NO_SUCH_FILE)
        answer["preview"] = _preview(chosen)
    return answer


def _preview(item):
    suffix = os.path.splitext(item["path"])[1].lower()
    fd = os.open(item["full"], os.O_RDONLY | os.O_NOFOLLOW)
    with os.fdopen(fd, "rb") as handle:
        if suffix in MEDIA and item["size"] <= PREVIEW_MOST:
            return {"path": item["path"], "mime": MEDIA[suffix],
                    "base64": base64.b64encode(handle.read()).decode("ascii")}
        if suffix in TEXT_SUFFIXES:
            data = handle.read(TEXT_PREVIEW)
            return {"path": item["path"], "text": data.decode("utf-8", "replace"),
                    "truncated": item["size"] > TEXT_PREVIEW}
    fail(NO_PREVIEW)


# The engine's actions ------------------------------------------------------------
# Each is reached from the runner's dispatch table, and from the compute
# node's preparation for the plan, the confirmation and the resume.

def _entry(r, request, run):
    # The runner's entry has refused the user's decisions to the agent.
    with r.acting(request.actor):
        return run()


def workflow_bundle_status(r, request):
    return _entry(r, request, lambda: bundle_status(r, check_members(request.action, request.body)))


def workflow_validate(r, request):
    return _entry(r, request, lambda: validate(r, request.body))


def workflow_inspect(r, request):
    return _entry(r, request, lambda: inspect(r, request.body))


def workflow_readiness(r, request):
    return _entry(r, request, lambda: readiness(r, request.body))


def workflow_environment(r, request):
    return _entry(r, request, lambda: register_environment(r, request.body, request.actor))


def workflow_plan(r, request, report=None):
    return _entry(r, request, lambda: plan(r, request.body, request.actor, report))


def workflow_confirm(r, request):
    return _entry(r, request, lambda: confirm(r, request.body))


def workflow_resume(r, request):
    return _entry(r, request, lambda: resume(r, request.body))


def workflow_plans(r, request):
    return _entry(r, request, lambda: plans(r, request.body))


def workflow_result(r, request):
    return _entry(r, request, lambda: result(r, request.body))


def workflow_deferred_plan(r, request):
    return _entry(r, request, lambda: workflow_preflight.start(r, request.body))


def unknown_action(r, request):
    """A workflow action the engine does not know."""
    return _entry(r, request, lambda: fail(UNSUPPORTED))
