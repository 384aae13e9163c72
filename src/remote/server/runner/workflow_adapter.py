"""Runs one step of a confirmed workflow plan inside its task."""
# The task-side entry point (Python 3.9, standard library only). The runner
# starts it once per stage, in the task's output folder, as
#   adapter.py PLAN INPUT [REFERENCE ...] STEP
# with PLAN the plan's snapshot, INPUT the registered input source and each
# REFERENCE the task's view of one external reference file, in the plan's
# order. It unpacks the plan's bundle once (checked against its digest), fills
# the step's managed arguments, rewrites the sample sheets it is given into the
# task's view, runs the step's entry point, checks that the step left every
# result its contract promises, and records the progress; after the last step
# it lists every result file with its size and SHA-256 in "workflow-result.json".
import hashlib
import json
import os
import shutil
import subprocess
import sys
import threading
import time
import zipfile

STATE_FOLDER = ".zelqa"
PROGRESS_FILE = "workflow-progress.json"
RESULT_FILE = "workflow-result.json"
ERROR_TAIL = 4000
REPORT_NAMES = ("report.md", "report.html", "summary.json")
RESULT_SUFFIXES = (".tsv", ".csv", ".json", ".svg", ".png", ".pdf", ".bed", ".txt", ".html", ".md")
# Files that may name other files by path: sample sheets and configurations.
SHEET_SUFFIXES = (".csv", ".tsv", ".txt", ".yaml", ".yml", ".json", ".config", ".conf")
SHEET_MOST = 16 * 1024 * 1024
SHEET_FOLDER = "sheets"
CONFIGURED_ARGUMENTS = [{"key": key, "flags": [flag], "managed": True, "required": True}
                        for key, flag in (("stage", "--stage"), ("input_dir", "--input-dir"),
                                          ("workspace", "--workspace"), ("config_file", "--config-file"),
                                          ("prefix", "--prefix"), ("job_id", "--job-id"))]


class StepError(Exception):
    """A failure of the run, recorded in the result before the stage ends."""


class InvalidResult(StepError):
    """A step that ended well but left out a result its contract promises."""


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        for piece in iter(lambda: handle.read(1 << 20), b""):
            digest.update(piece)
    return digest.hexdigest()


def write_json(path, value):
    """Replaces a record whole, so a reader never sees half of it."""
    temporary = "%s.tmp-%d" % (path, os.getpid())
    with open(temporary, "w", encoding="utf-8") as handle:
        json.dump(value, handle, sort_keys=True, ensure_ascii=False, indent=1)
        handle.flush()
        os.fsync(handle.fileno())
    os.replace(temporary, path)


def read_json(path, default):
    try:
        with open(path, encoding="utf-8") as handle:
            return json.load(handle)
    except (OSError, ValueError):
        return default


def unpack(plan, plan_folder, workspace):
    """The bundle's code in the task, unpacked once from the plan's copy after its digest is checked."""
    kernel = os.path.join(workspace, STATE_FOLDER, "kernel")
    marker = os.path.join(workspace, STATE_FOLDER, "kernel.sha256")
    try:
        with open(marker, encoding="ascii") as handle:
            if handle.read().strip() == plan["bundleDigest"] and os.path.isdir(kernel):
                return kernel
    except OSError:
        pass
    archive = os.path.join(plan_folder, "kernel.zip")
    if sha256_of(archive) != plan["bundleDigest"]:
        raise StepError("流程源码与计划不一致，未运行")
    staging = kernel + ".unpack-%d" % os.getpid()
    shutil.rmtree(staging, ignore_errors=True)
    os.makedirs(staging, 0o700)
    with zipfile.ZipFile(archive) as bundle:
        for entry in bundle.infolist():
            parts = [part for part in entry.filename.split("/") if part]
            if entry.filename.startswith("/") or ".." in parts or "\\" in entry.filename:
                raise StepError("流程源码包含越界路径，未运行")
        bundle.extractall(staging)
    shutil.rmtree(kernel, ignore_errors=True)
    os.rename(staging, kernel)
    with open(marker, "w", encoding="ascii") as handle:
        handle.write(plan["bundleDigest"] + "\n")
    return kernel


def view(value, input_dir, workspace, references):
    """A parameter value in the task's view: input-relative, output-relative and reference paths resolved."""
    if isinstance(value, str):
        if value.startswith("@input:"):
            return os.path.join(input_dir, value[len("@input:"):])
        if value.startswith("@output:"):
            return os.path.join(workspace, value[len("@output:"):])
        return references.get(value, value)
    if isinstance(value, list):
        return [view(item, input_dir, workspace, references) for item in value]
    if isinstance(value, dict):
        return {key: view(item, input_dir, workspace, references) for key, item in value.items()}
    return value


def server_views(plan, input_base, references):
    """The server paths a sample sheet may name, each with its view in this task: the input source's folder and
    every external reference file."""
    folder, relative = plan["input"]["folder"], plan["input"]["path"]
    source_root = folder[:len(folder) - len(relative)].rstrip("/") if relative else folder.rstrip("/")
    views = [(source_root + "/", input_base.rstrip("/") + "/")]
    targets = {item["target"]: item["path"] for item in plan["externalFiles"]}
    views += [(targets[target], path) for target, path in references.items() if target in targets]
    # The longest first, so that a reference inside the source folder keeps its own view.
    return sorted((pair for pair in views if pair[0] != pair[1]), key=lambda pair: len(pair[0]), reverse=True)


def rewrite_sheet(path, views, copies):
    """A copy of the sheet at `path` with each server path in the task's view, or None when it names none."""
    if not path.lower().endswith(SHEET_SUFFIXES) or not views or os.path.islink(path) or not os.path.isfile(path) \
            or os.path.getsize(path) > SHEET_MOST:
        return None
    with open(path, "rb") as handle:
        data = handle.read()
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return None
    changed = text
    for server, task in views:
        changed = changed.replace(server, task)
    if changed == text:
        return None
    os.makedirs(copies, 0o700, exist_ok=True)
    copy = os.path.join(copies, "%s-%s" % (hashlib.sha256(path.encode("utf-8")).hexdigest()[:12],
                                           os.path.basename(path)))
    with open(copy, "w", encoding="utf-8") as handle:
        handle.write(changed)
    return copy


def sheets_in_view(value, input_dir, views, copies):
    """The value with every file of the input folder that names server paths replaced by its rewritten copy."""
    if isinstance(value, str) and value:
        path = value if os.path.isabs(value) else os.path.join(input_dir, value)
        inside = os.path.normpath(path) == path and path.startswith(input_dir.rstrip("/") + "/")
        copy = rewrite_sheet(path, views, copies) if inside else None
        return copy if copy is not None else value
    if isinstance(value, list):
        return [sheets_in_view(item, input_dir, views, copies) for item in value]
    if isinstance(value, dict):
        return {key: sheets_in_view(item, input_dir, views, copies) for key, item in value.items()}
    return value


def text_of(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    return str(value)


def arguments(step, plan, input_dir, workspace, references, job, views=()):
    """The step's command line: managed arguments filled by the run, the user's from the plan."""
    copies = os.path.join(workspace, STATE_FOLDER, SHEET_FOLDER, step["id"])
    values = sheets_in_view(view(plan["parameters"].get(step["id"]) or {}, input_dir, workspace, references),
                            input_dir, views, copies)
    config = sheets_in_view(view(plan["configs"].get(step["id"]) or {}, input_dir, workspace, references),
                            input_dir, views, copies)
    managed = {"input_dir": input_dir, "input": input_dir, "workspace": workspace, "prefix": plan["prefix"],
               "job_id": job, "run_id": job, "cpu": plan["resources"]["cpu"], "stage": step["id"],
               "output": os.path.join(workspace, step["id"]), "rscript": "Rscript",
               "log_file": os.path.join(workspace, STATE_FOLDER, "logs", step["id"] + ".log")}
    if config or step.get("configured"):
        path = os.path.join(workspace, STATE_FOLDER, "configs", step["id"] + ".json")
        os.makedirs(os.path.dirname(path), 0o700, exist_ok=True)
        write_json(path, config)
        managed["config_file"] = path
    os.makedirs(os.path.dirname(managed["log_file"]), 0o700, exist_ok=True)
    line = []
    declared = step.get("arguments") or []
    if not declared and "config_file" in managed:
        # A stage driven by its configuration declares no arguments: it is told which stage it is, where the
        # input, the workspace and its settings are, and the run's prefix and job, in the stage runner's flags.
        declared = CONFIGURED_ARGUMENTS
    for argument in declared:
        flags = argument.get("flags") or []
        if not flags:
            continue
        flag = flags[0]
        if argument.get("managed"):
            if argument["key"] not in managed:
                if argument.get("required"):
                    raise StepError("%s：无法填写参数 %s" % (step.get("name") or step["id"], argument["key"]))
                continue
            value = managed[argument["key"]]
        else:
            value = values.get(argument["key"])
        action = argument.get("action")
        if value is None or value == "" or value == []:
            continue
        if action == "boolean_optional":
            line.append(flag if value else "--no-" + flag[2:])
        elif action == "store_true":
            if value:
                line.append(flag)
        elif action == "store_false":
            if not value:
                line.append(flag)
        elif isinstance(value, list):
            if action == "append":
                for item in value:
                    line += [flag, text_of(item)]
            else:
                line += [flag] + [text_of(item) for item in value]
        else:
            line += [flag, text_of(value)]
    return line


def command(step, kernel):
    entry = os.path.join(kernel, step["entry"])
    if entry.endswith(".py"):
        return [sys.executable, "-B", entry]
    if entry.endswith(".R"):
        return ["Rscript", "--vanilla", entry]
    if entry.endswith(".nf"):
        return ["nextflow", "run", entry]
    raise StepError("%s：不支持的入口 %s" % (step.get("name") or step["id"], step["entry"]))


def run(argv, workspace):
    """Runs the step with its output on ours; the end of its error output is kept for the record."""
    tail = []
    child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=None, stderr=subprocess.PIPE, cwd=workspace)

    def forward():
        for piece in iter(lambda: child.stderr.read1(4096), b""):
            sys.stderr.buffer.write(piece)
            sys.stderr.buffer.flush()
            tail.append(piece)
            while sum(len(item) for item in tail) > ERROR_TAIL and len(tail) > 1:
                tail.pop(0)

    reader = threading.Thread(target=forward)
    reader.start()
    code = child.wait()
    reader.join()
    return code, b"".join(tail).decode("utf-8", "replace")[-ERROR_TAIL:]


def missing_outputs(step, workspace):
    """The results the step's contract promises that its folder lacks; a link stands for nothing."""
    folder = os.path.join(workspace, step["id"])
    return [name for name in step.get("requiredOutputs") or []
            if os.path.islink(os.path.join(folder, name)) or not os.path.exists(os.path.join(folder, name))]


def kind_of(path):
    name = os.path.basename(path)
    if name in REPORT_NAMES or "report" in name.lower():
        return "report"
    if name.lower().endswith(RESULT_SUFFIXES):
        return "result"
    return "other"


def result_files(workspace):
    """Every file the steps left in the output, with its size and digest; the run's own records excluded."""
    files = []
    for folder, names, entries in os.walk(workspace):
        relative = os.path.relpath(folder, workspace)
        if relative == STATE_FOLDER or relative.startswith(STATE_FOLDER + os.sep):
            names[:] = []
            continue
        names.sort()
        for name in sorted(entries):
            path = os.path.join(folder, name)
            inner = os.path.normpath(os.path.join(relative, name))
            if inner in (PROGRESS_FILE, RESULT_FILE) or ".tmp-" in name or os.path.islink(path) \
                    or not os.path.isfile(path):
                continue
            files.append({"path": inner.replace(os.sep, "/"), "size": os.path.getsize(path),
                          "sha256": sha256_of(path), "kind": kind_of(inner)})
    return files


def main(argv):
    if len(argv) < 3:
        sys.stderr.write("usage: adapter.py PLAN INPUT [REFERENCE ...] STEP\n")
        return 2
    plan_path, input_base, references, step_id = argv[0], argv[1], argv[2:-1], argv[-1]
    workspace = os.getcwd()
    with open(plan_path, encoding="utf-8") as handle:
        plan = json.load(handle)
    job = plan["task"]
    progress_path = os.path.join(workspace, PROGRESS_FILE)
    progress = read_json(progress_path, {"steps": {}})
    result = {"workflow": plan["workflow"], "plan": plan["id"], "task": job, "steps": plan["steps"]}
    step = next((item for item in plan["stepObjects"] if item["id"] == step_id), None)
    started = time.time()
    try:
        if step is None or step_id not in plan["steps"]:
            raise StepError("计划中没有这个步骤：" + step_id)
        mapped = {item["target"]: path for item, path in zip(plan["externalFiles"], references)}
        input_dir = os.path.join(input_base, plan["input"]["path"]) if plan["input"]["path"] else input_base
        kernel = unpack(plan, os.path.dirname(plan_path), workspace)
        progress["steps"][step_id] = {"state": "running", "started": started}
        write_json(progress_path, progress)
        views = server_views(plan, input_base, mapped)
        line = command(step, kernel) + arguments(step, plan, input_dir, workspace, mapped, job, views)
        code, tail = run(line, workspace)
        if code != 0:
            raise StepError("%s 未完成（退出码 %d）：%s" % (step.get("name") or step_id, code, tail.strip()))
        lacking = missing_outputs(step, workspace)
        if lacking:
            raise InvalidResult("%s 已结束，但缺少约定的结果文件：%s" % (step.get("name") or step_id, "、".join(lacking)))
    except (StepError, OSError, ValueError, KeyError) as error:
        state = "invalid_result" if isinstance(error, InvalidResult) else "failed"
        progress["steps"][step_id] = {"state": "invalid" if state == "invalid_result" else "failed",
                                      "started": started, "finished": time.time()}
        write_json(progress_path, progress)
        completed = [name for name in plan["steps"] if progress["steps"].get(name, {}).get("state") == "done"]
        write_json(os.path.join(workspace, RESULT_FILE), dict(result, state=state, error=str(error),
                                                              failedStep=step_id, completed=completed, files=[]))
        sys.stderr.write(str(error) + "\n")
        return 1
    progress["steps"][step_id] = {"state": "done", "started": started, "finished": time.time()}
    write_json(progress_path, progress)
    if step_id == plan["steps"][-1]:
        completed = [name for name in plan["steps"] if progress["steps"].get(name, {}).get("state") == "done"]
        state = "complete" if completed == plan["steps"] else "partial"
        write_json(os.path.join(workspace, RESULT_FILE), dict(result, state=state, completed=completed,
                                                              files=result_files(workspace)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
