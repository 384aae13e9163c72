"""What the upstream pipelines of this bundle share: their command line, the
settings read from the published parameter schema (and the refusal by name
of those a pipeline has no use for), the sample sheet's read files, fastp,
a given Bowtie 2 index, the tools run side by side within the run's
processors and memory, and the result folder put in place at once.
Python 3.9 and the standard library only.
"""

import argparse
import concurrent.futures
import csv
import gzip
import html
import json
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core.step_io import StepFailure, input_file, require_tool, write_text_atomic  # noqa: E402

SAMPLE_NAME = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]*$")
FASTQ_SUFFIXES = (".fastq.gz", ".fq.gz", ".fastq", ".fq")


def parser(description):
    result = argparse.ArgumentParser(description=description)
    result.add_argument("--stage", required=True)
    result.add_argument("--input-dir", dest="input_dir", required=True)
    result.add_argument("--workspace", required=True)
    result.add_argument("--config-file", dest="config_file", required=True)
    result.add_argument("--prefix", default="")
    result.add_argument("--job-id", dest="job_id", default="unknown")
    return result


# ---------------------------------------------------------------- settings

def load_defaults(path, key):
    with open(path, encoding="utf-8") as handle:
        return json.load(handle)[key]


def read_config(path):
    try:
        with open(path, encoding="utf-8") as handle:
            config = json.load(handle)
    except (OSError, ValueError) as error:
        raise StepFailure("无法读取步骤设置 %s：%s" % (path, error))
    if not isinstance(config, dict):
        raise StepFailure("步骤设置须为 JSON 对象：%s" % path)
    return config


def number(config, key, kind, least=None, most=None, above=None):
    value = config.get(key)
    if value is None:
        return None
    ok = isinstance(value, (int, float)) and not isinstance(value, bool) and (kind is float or value == int(value))
    if not ok or (least is not None and value < least) or (most is not None and value > most) \
            or (above is not None and value <= above):
        raise StepFailure("参数 %s 的取值无效：%r" % (key, value))
    return kind(value)


def flag(config, key, default):
    value = config.get(key)
    if value is None:
        return default
    if not isinstance(value, bool):
        raise StepFailure("参数 %s 须为 true 或 false：%r" % (key, value))
    return value


def text(config, key):
    value = config.get(key)
    if value is None or value == "":
        return ""
    if not isinstance(value, str):
        raise StepFailure("参数 %s 须为文本：%r" % (key, value))
    return value


def sheet_and_genome(config, input_dir):
    """The sample sheet and the genome FASTA every upstream run needs: each
    file checked inside the input folder, with the name the user gave."""
    found = {}
    for key, setting, missing, what in (("sheet", "input", "缺少样本表（input）", "样本表"),
                                        ("fasta", "fasta", "缺少参考基因组 FASTA（fasta）", "参考基因组 FASTA")):
        given = text(config, setting)
        if not given:
            raise StepFailure(missing)
        found[key] = input_file(input_dir, given, what)
        found[key + "_name"] = given
    return found


def same_value(value, default):
    """Equal as JSON values: true is not 1, 1 is 1.0."""
    if isinstance(value, bool) or isinstance(default, bool):
        return value is default
    if isinstance(value, (int, float)) and isinstance(default, (int, float)):
        return value == default
    return type(value) is type(default) and value == default


def check_unsupported(config, defaults, used, not_run):
    """Refuses the first setting the pipeline has no use for that differs
    from its default; returns the parts a user switched off that the
    pipeline never runs. `not_run`: setting -> (the value that leaves the
    part out, its name)."""
    noted = []
    for key in sorted(config):
        value = config[key]
        if key in used:
            continue
        if key in not_run and key in defaults and value is not None and same_value(value, not_run[key][0]):
            noted.append(not_run[key][1])
            continue
        if value is None or (key in defaults and same_value(value, defaults[key])):
            continue
        raise StepFailure("本流程不支持此参数：%s" % key)
    return noted


# ---------------------------------------------------------------- sample sheet

def sheet_rows(path, label, need):
    """The sheet's columns (name -> index) and its non-blank rows (line
    number, cells), the header checked for the columns `need` (a list, or
    a function of the columns giving it)."""
    try:
        with open(path, encoding="utf-8-sig", newline="") as handle:
            rows = list(csv.reader(handle))
    except (OSError, UnicodeDecodeError, csv.Error) as error:
        raise StepFailure("%s 无法读取：%s" % (label, error))
    rows = [(number, [cell.strip() for cell in row]) for number, row in enumerate(rows, 1)
            if any(cell.strip() for cell in row)]
    if not rows:
        raise StepFailure("%s 为空" % label)
    header = rows[0][1]
    columns = {column: index for index, column in enumerate(header)}
    if callable(need):
        need = need(columns)
    missing = [column for column in need if column not in columns]
    if missing:
        raise StepFailure("%s 缺少列：%s（应有 %s）" % (label, "、".join(missing), ",".join(need)))
    if len(rows) < 2:
        raise StepFailure("%s 中没有样本" % label)
    for number, row in rows[1:]:
        if len(row) > len(header):
            raise StepFailure("%s 第 %d 行的列数多于表头" % (label, number))
    return columns, rows[1:]


def cell(columns, row, column):
    index = columns.get(column)
    return row[index] if index is not None and index < len(row) else ""


def sheet_reads(columns, row, where, library, input_dir, names=("fastq_1", "fastq_2")):
    """The two read files of a sheet row (its columns `names`), checked:
    named as FASTQ, in the input folder, not one file twice."""
    reads = []
    for column in names:
        given = cell(columns, row, column)
        if not given:
            raise StepFailure("%s缺少 %s：本流程只处理双端测序读段" % (where, column))
        if not given.endswith(FASTQ_SUFFIXES):
            raise StepFailure("%s的 %s 不是 FASTQ 文件名（.fastq.gz、.fq.gz、.fastq 或 .fq）：%s"
                              % (where, column, given))
        reads.append(input_file(input_dir, given, "样本 %s 的 %s 读段文件" % (library, column), from_sheet=True))
    if os.path.realpath(reads[0]) == os.path.realpath(reads[1]):
        raise StepFailure("%s的 %s 与 %s 是同一个文件" % (where, names[0], names[1]))
    return reads


def add_run(entry, reads, where):
    if any(os.path.realpath(reads[0]) == os.path.realpath(run[0]) for run in entry["runs"]):
        raise StepFailure("%s：文库 %s 重复列出同一读段文件" % (where, entry["id"]))
    entry["runs"].append(reads)


def sample_runs(path, name, input_dir, column, key, value_of, what):
    """The samples of a sheet sample,fastq_1,fastq_2 with one optional column
    of the sample's own (`column`, kept under `key` as `value_of(text,
    where)` gives it, the same on every row of the sample: `what` names it
    in the refusal), in sheet order: id, that value, read files (rows of one
    sample are runs of one library, joined)."""
    label = "样本表 %s" % name
    columns, rows = sheet_rows(path, label, ["sample", "fastq_1", "fastq_2"])
    samples, order = {}, []
    for number_, row in rows:
        where = "%s 第 %d 行" % (label, number_)
        sample = cell(columns, row, "sample")
        if not sample or not SAMPLE_NAME.match(sample):
            raise StepFailure("%s的样本名无效：%r（只能包含字母、数字、点、下划线和连字符）" % (where, sample))
        value = value_of(cell(columns, row, column), where)
        reads = sheet_reads(columns, row, where, sample, input_dir)
        entry = samples.get(sample)
        if entry is None:
            entry = samples[sample] = {"id": sample, key: value, "runs": []}
            order.append(sample)
        elif entry[key] != value:
            raise StepFailure("%s：样本 %s 的各行%s不一致" % (where, sample, what))
        add_run(entry, reads, where)
    for sample in order:
        check_fastq_start(samples[sample])
    return [samples[sample] for sample in order]


def listed_reads(samples, input_dir, names=("fastq_1", "fastq_2")):
    """The read files of a sheet's samples for the plan to list: (sample,
    column, path relative to the input folder), in sheet order."""
    return [(sample["id"], column, os.path.relpath(path, input_dir))
            for sample in samples for run in sample["runs"] for column, path in zip(names, run)]


def step_arguments(parser, argv, stages):
    """The program's arguments, for one of `stages` and an existing
    workspace."""
    args = parser.parse_args(argv)
    if args.stage not in stages:
        raise StepFailure("未知的步骤：%s" % args.stage)
    if not os.path.isdir(args.workspace):
        raise StepFailure("工作目录不存在：%s" % args.workspace)
    return args


def check_fastq_start(library, columns=("fastq_1", "fastq_2")):
    """The first record of each read file: FASTQ, and the two mates of a
    pair named alike (the sheet's read `columns` in the refusal)."""
    for run in library["runs"]:
        names = []
        for path in run:
            shown = "文库 %s 的读段文件 %s" % (library["id"], os.path.basename(path))
            try:
                opener = gzip.open if path.endswith(".gz") else open
                with opener(path, "rt", encoding="ascii", errors="replace") as handle:
                    lines = [handle.readline().rstrip("\r\n") for _ in range(4)]
            except (OSError, EOFError, gzip.BadGzipFile) as error:
                raise StepFailure("%s 无法读取：%s" % (shown, error))
            if not lines[0].startswith("@") or not lines[1] or not lines[2].startswith("+") \
                    or len(lines[3]) != len(lines[1]):
                raise StepFailure("%s 不是 FASTQ 格式" % shown)
            names.append(re.sub(r"/[12]$", "", lines[0][1:].split()[0] if lines[0][1:].split() else ""))
        if len(names) == 2 and names[0] != names[1]:
            raise StepFailure("文库 %s 的 %s 与 %s 读段名称不配对：%s 与 %s"
                              % (library["id"], columns[0], columns[1], names[0], names[1]))


def joined_reads(runs, scratch):
    """One set of read files (a pair, or one file of single-end reads) for a
    library sequenced in several runs of the same layout."""
    if len(runs) == 1:
        return runs[0]
    joined = tuple(os.path.join(scratch, "joined_R%d.fastq.gz" % (mate + 1)) for mate in range(len(runs[0])))
    for mate, target in enumerate(joined):
        with open(target, "wb") as out:
            for run in runs:
                if run[mate].endswith(".gz"):
                    with open(run[mate], "rb") as part:
                        shutil.copyfileobj(part, out)
                else:
                    with open(run[mate], "rb") as part, gzip.GzipFile(fileobj=out, mode="wb") as packed:
                        shutil.copyfileobj(part, packed)
    return joined


# ---------------------------------------------------------------- fastp

def fastp(name, reads, scratch, report, log, threads, trim):
    """fastp on one library's reads (a pair, or one file of single-end
    reads): trimmed files (or, with trim["skip"], the reads as given and only
    the report); returns (reads, raw fragments, clean fragments), a fragment
    being a pair or a single read. `trim`: skip, clip (clip_r1, clip_r2,
    three_prime_clip_r1, three_prime_clip_r2), nextseq (a quality, 0 for
    none), length (the shortest read kept, 0 for fastp's own), and
    optionally adapters (false: no adapter trimming) and merge (the mates of
    a pair that overlap merged into one read, those that do not kept as
    they are, all in one file of single reads)."""
    paired = len(reads) == 2
    # duplicates are measured after alignment; fastp's own estimate would
    # cost more than the trimming
    command = ["fastp", "-w", threads, "-i", reads[0]] + (["-I", reads[1]] if paired else []) + [
        "-j", report, "-h", os.path.join(scratch, "fastp.html"), "-R", "fastp %s" % name, "--dont_eval_duplication"]
    if trim["skip"]:
        command += ["-A", "-G", "-Q", "-L"]
        result = tuple(reads)
    else:
        if paired and trim.get("merge"):
            result = (os.path.join(scratch, "merged.fastq.gz"),)
            command += ["-m", "--merged_out", result[0], "--include_unmerged"]
        else:
            result = tuple(os.path.join(scratch, "trimmed_R%d.fastq.gz" % (mate + 1)) for mate in range(len(reads)))
            command += ["-o", result[0]] + (["-O", result[1]] if paired else [])
        if not trim.get("adapters", True):
            command += ["-A"]
        elif paired:
            command += ["--detect_adapter_for_pe"]
        for key, option in (("clip_r1", "--trim_front1"), ("clip_r2", "--trim_front2"),
                            ("three_prime_clip_r1", "--trim_tail1"), ("three_prime_clip_r2", "--trim_tail2")):
            if trim["clip"].get(key) and (paired or key.endswith("r1")):
                command += [option, trim["clip"][key]]
        if trim.get("nextseq"):
            command += ["--trim_poly_g", "--cut_tail", "--cut_tail_mean_quality", trim["nextseq"]]
        if trim.get("length"):
            command += ["--length_required", trim["length"]]
    said = run_tool(command, log)
    # fastp reads on past a malformed record or a file cut short, and says
    # so only on its standard error
    broken = [line.strip() for line in said.splitlines()
              if line.startswith("ERROR") or "different read numbers" in line]
    if broken:
        raise StepFailure("文库 %s 的读段文件不完整或格式有误（fastp：%s）" % (name, broken[0].rstrip(":")))
    try:
        with open(report, encoding="utf-8") as handle:
            summary = json.load(handle)["summary"]
        raw = summary["before_filtering"]["total_reads"] // len(reads)
        clean = summary["after_filtering"]["total_reads"] // len(reads)
    except (OSError, ValueError, KeyError, TypeError):
        raise StepFailure("fastp 没有写出文库 %s 的报告" % name)
    if clean == 0:
        raise StepFailure("文库 %s 修剪后没有读段" % name)
    return result, raw, clean


# ---------------------------------------------------------------- a given Bowtie 2 index

def unpacked_index(given, work, label):
    """A given index as a path on disk: a .tar.gz (of a folder or a prefix)
    unpacked into `work`, safely; anything else as it is."""
    if not (given.endswith((".tar.gz", ".tgz")) and os.path.isfile(given)):
        return given
    folder = os.path.join(work, "given_index")
    os.makedirs(folder)
    try:
        with tarfile.open(given, "r:gz") as archive:
            for member in archive.getmembers():
                parts = member.name.split("/")
                if member.name.startswith("/") or ".." in parts or not (member.isfile() or member.isdir()):
                    raise StepFailure("%s压缩包含有不安全的条目：%s" % (label, member.name))
            if hasattr(tarfile, "data_filter"):
                archive.extractall(folder, filter="data")
            else:
                archive.extractall(folder)
    except (tarfile.TarError, OSError, EOFError) as error:
        raise StepFailure("%s压缩包无法解开：%s" % (label, error))
    return folder


def index_prefixes(folder):
    """The prefixes of the Bowtie 2 indexes under a folder."""
    prefixes = set()
    for root, _, names in os.walk(folder):
        for name in names:
            match = re.match(r"^(.*)\.rev\.1\.bt2l?$", name)
            if match:
                prefixes.add(os.path.join(root, match.group(1)))
    return prefixes


def index_names(prefix, label):
    """The sequence names a Bowtie 2 index holds."""
    listed = subprocess.run([require_tool("bowtie2-inspect"), "-n", prefix], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, check=False)
    if listed.returncode != 0:
        raise StepFailure("%s无法读取：%s" % (label, listed.stderr.decode("utf-8", "replace").strip()[-500:]))
    return {line.split()[0] for line in listed.stdout.decode("utf-8", "replace").splitlines() if line.strip()}


# ---------------------------------------------------------------- tools

class Running:
    """The tools under way, so that one library's failure, or the step being
    stopped, ends the others' tools instead of waiting for them."""

    def __init__(self):
        self.lock = threading.Lock()
        self.processes = set()
        self.stopped = False

    def start(self, argv, **options):
        with self.lock:
            if self.stopped:
                raise StepFailure("步骤已停止")
            process = subprocess.Popen(argv, **options)
            self.processes.add(process)
            return process

    def finished(self, process):
        with self.lock:
            self.processes.discard(process)

    def stop(self):
        with self.lock:
            self.stopped = True
            for process in self.processes:
                if process.poll() is None:
                    process.terminate()


RUNNING = Running()


def pipe(commands, log, stdout_path=None, feed=None):
    """commands[0] | commands[1] | ... from argument vectors (never a shell
    string); any failing fails the step with its name and the end of what it
    said. `feed(stream)`, when given, writes the first command's standard
    input. Returns what each said on its standard error."""
    programs = [require_tool(command[0]) for command in commands]
    processes, errors = [], []
    with open(log, "a", encoding="utf-8") as handle:
        handle.write("$ %s\n" % " | ".join(" ".join(map(str, command)) for command in commands))
    previous = subprocess.PIPE if feed else subprocess.DEVNULL
    sink = open(stdout_path, "wb") if stdout_path else subprocess.DEVNULL
    fed = None
    try:
        for index, (program, command) in enumerate(zip(programs, commands)):
            last = index == len(commands) - 1
            error = tempfile.TemporaryFile()
            errors.append(error)
            process = RUNNING.start([program] + [str(part) for part in command[1:]], stdin=previous,
                                    stdout=sink if last else subprocess.PIPE, stderr=error)
            if index == 0 and feed:
                fed = process.stdin
            elif previous not in (subprocess.DEVNULL, subprocess.PIPE):
                previous.close()
            previous = process.stdout if not last else None
            processes.append(process)
        if previous not in (subprocess.DEVNULL, subprocess.PIPE, None):
            previous.close()
            previous = None
        if fed is not None:
            try:
                feed(fed)
            except BrokenPipeError:
                pass  # the tool ended early; its status says why
            finally:
                try:
                    fed.close()
                except BrokenPipeError:
                    pass
    finally:
        # a pipe no process will read from any more must not hold its writer
        if previous not in (subprocess.DEVNULL, subprocess.PIPE, None):
            previous.close()
        if fed is not None and not fed.closed:
            try:
                fed.close()
            except BrokenPipeError:
                pass
        for process in processes:
            process.wait()
            RUNNING.finished(process)
        if stdout_path:
            sink.close()
    failure, told = None, []
    with open(log, "a", encoding="utf-8") as handle:
        for command, process, error in zip(commands, processes, errors):
            error.seek(0)
            said = error.read().decode("utf-8", "replace")
            error.close()
            handle.write(said)
            told.append(said)
            if process.returncode != 0 and failure is None:
                # the step ends with one line: the tool's last words on it
                failure = StepFailure("%s 运行失败（退出码 %d）：%s"
                                      % (command[0], process.returncode, " ".join(said.split())[-1500:]))
    if failure is not None:
        raise failure
    return told


def run_tool(argv, log, stdout_path=None):
    """One tool; what it said on its standard error."""
    return pipe([argv], log, stdout_path)[0]


def run_all(work, libraries, workers):
    """work(library) for every library, `workers` at once: library id ->
    its answer. The first failure stops the tools under way, leaves the rest
    unstarted and is raised."""
    answers = {}
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=workers)
    try:
        jobs = {pool.submit(work, library): library["id"] for library in libraries}
        for job in concurrent.futures.as_completed(jobs):
            answers[jobs[job]] = job.result()
    except BaseException:
        RUNNING.stop()
        raise
    finally:
        pool.shutdown(wait=True, cancel_futures=True)
    return answers


def processors(max_cpus):
    """The processors the run may use: its own, at most `max_cpus`."""
    cpu = len(os.sched_getaffinity(0))
    return min(cpu, max_cpus) if max_cpus else cpu


def picard():
    """Picard's command: "picard" (Bioconda) or "PicardCommandLine" (Debian)."""
    for name in ("picard", "PicardCommandLine"):
        if shutil.which(name):
            return name
    raise StepFailure("运行环境缺少软件 picard")


# Under an address-space limit (the runner bounds a task's by its memory)
# Java's defaults do not start: a heap of a quarter of the machine's memory,
# a 1 GiB class space, a 240 MiB code cache and a malloc arena per thread.
# Half the limit for the heap, the rest kept small, starts reliably.
JVM_HEAP_MOST_MB = 4096


def picard_command(threads):
    """Picard's command line up to its tool name: its collector on the
    library's share of processors and, under an address-space limit, a JVM
    that fits it."""
    command = [picard(), "-XX:ParallelGCThreads=%s" % threads]
    limit = resource.getrlimit(resource.RLIMIT_AS)[0]
    if limit == resource.RLIM_INFINITY:
        return command
    heap = min(JVM_HEAP_MOST_MB, limit // (2 * 1024 * 1024))
    if heap < 256:
        raise StepFailure("任务的内存上限过小，Picard 无法运行；请为任务分配至少 1 GB 内存")
    return ["env", "MALLOC_ARENA_MAX=2"] + command + [
        "-Xmx%dm" % heap, "-XX:CompressedClassSpaceSize=128m", "-XX:ReservedCodeCacheSize=128m"]


# ---------------------------------------------------------------- results

def write_tsv(path, header, rows):
    write_text_atomic(path, "\t".join(header) + "\n" + "".join("\t".join(str(c) for c in row) + "\n" for row in rows))


def percent(value):
    return "" if value is None else "%.1f%%" % (100.0 * value)


def report_html(title, head, cells, context, files):
    """The readable summary: a table of the libraries (columns empty in
    every row left out), the methods, and what the folder holds."""
    keep = [i for i in range(len(head)) if any(row[i] for row in cells)]
    table = "<table><tr>%s</tr>%s</table>" % (
        "".join("<th>%s</th>" % html.escape(head[i]) for i in keep),
        "".join("<tr>%s</tr>" % "".join("<td>%s</td>" % html.escape(row[i]) for i in keep) for row in cells))
    items = "".join("<li>%s</li>" % html.escape(line) for line in context)
    return ("<!DOCTYPE html>\n<html lang=\"zh\"><head><meta charset=\"utf-8\"><title>%s</title>\n"
            "<style>body{font-family:sans-serif;margin:2em;max-width:72em}table{border-collapse:collapse}"
            "td,th{border:1px solid #bbb;padding:.3em .6em;text-align:right}th{background:#eee}"
            "td:first-child,th:first-child{text-align:left}</style></head><body>\n"
            "<h1>%s</h1>\n<h2>各文库</h2>\n%s\n<h2>处理方法</h2>\n<ul>%s</ul>\n"
            "<p>%s</p>\n</body></html>\n"
            % (html.escape(title), html.escape(title), table, items, html.escape(files)))


def build_result(workspace, stage, make):
    """make(folder) fills a folder built beside W/<stage>, renamed into
    place only when it returns: a failure, or the step being stopped,
    leaves no result folder and an earlier one as it was."""
    final = os.path.join(workspace, stage)
    for name in os.listdir(workspace):
        if name.startswith(".%s.partial-" % stage):
            shutil.rmtree(os.path.join(workspace, name), ignore_errors=True)
    out = os.path.join(workspace, ".%s.partial-%d" % (stage, os.getpid()))
    previous_handler = signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        os.makedirs(out)
        make(out)
        if os.path.lexists(final):
            old = os.path.join(workspace, ".%s.old-%d" % (stage, os.getpid()))
            os.rename(final, old)
            os.rename(out, final)
            shutil.rmtree(old, ignore_errors=True)
        else:
            os.rename(out, final)
    finally:
        signal.signal(signal.SIGTERM, previous_handler)
        if os.path.isdir(out):
            shutil.rmtree(out, ignore_errors=True)
