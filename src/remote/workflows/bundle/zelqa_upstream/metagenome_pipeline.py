"""The profiling step of the metagenome workflow: from shotgun sequencing
reads to the taxa of each sample, with Kraken 2 and MetaPhlAn 4 against
databases the user keeps on the server.

    metagenome_pipeline.py --stage metagenome_profile --input-dir D --workspace W
                           --config-file F [--prefix P] [--job-id J]

F holds the step's settings, named as in the published parameter schema the
catalogue keeps for the step. The sample sheet names each sample's runs
(sample,run_accession,instrument_platform,fastq_1,fastq_2,fasta; single- or
paired-end short reads); the databases sheet (tool,db_name,db_params,db_path)
names a Kraken 2 database folder and a MetaPhlAn database folder already on
the server: nothing is ever downloaded. Per sample (or per run, without run
merging): fastp when short-read QC is on, then Kraken 2 (its report) and
MetaPhlAn 4 (its profile and the Bowtie 2 hits); then the profiles of all
samples merged into one table per profiler. Everything is written into
W/<stage>/ at once: the folder is built beside it and renamed into place,
so a failure leaves no result folder.

A setting the pipeline has a use for is honoured; any other set to a value
other than its default is refused by name, never ignored.
Python 3.9 and the standard library; merging the tables runs the merging
stage's own code, which brings numpy.
"""

import gzip
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core.step_io import StepFailure, input_file, main, write_text_atomic  # noqa: E402
from zelqa_upstream import upstream_kit  # noqa: E402
from zelqa_upstream.upstream_kit import (  # noqa: E402
    SAMPLE_NAME, cell, flag, number, percent, run_tool, text, write_tsv)

STAGE = "metagenome_profile"
HERE = os.path.dirname(os.path.abspath(__file__))
# Each setting's default as the catalogue shows it (its configDefaults over
# the schema's default); a setting left at it asks for nothing.
DEFAULTS_FILE = os.path.join(HERE, "metagenome_defaults.json")

# The settings this pipeline puts to use.
USED = {
    "input", "databases", "outdir", "perform_shortread_qc", "shortread_qc_tool", "shortread_qc_skipadaptertrim",
    "shortread_qc_mergepairs", "shortread_qc_minlength", "perform_runmerging", "save_runmerged_reads",
    "run_kraken2", "kraken2_save_reads", "run_metaphlan", "run_profile_standardisation",
    "standardisation_taxpasta_format", "save_analysis_ready_fastqs", "multiqc_title", "max_cpus",
}
# Parts of the published pipeline this one never runs: the value that
# leaves each out asks for what already happens.
NOT_RUN = {"skip_preprocessing_qc": (True, "FastQC/Falco")}
# The published pipeline's other tools, each switched on by a setting: none
# is installed here, so switching one on is refused in its own words.
UNAVAILABLE = {
    "run_bracken": "Bracken", "run_centrifuge": "Centrifuge", "run_kaiju": "Kaiju", "run_diamond": "DIAMOND",
    "run_motus": "mOTUs", "run_krakenuniq": "KrakenUniq", "run_ganon": "ganon", "run_kmcp": "KMCP",
    "run_malt": "MALT", "run_krona": "Krona",
    "perform_shortread_hostremoval": "去宿主（Bowtie 2 宿主比对）", "perform_longread_hostremoval": "长读段去宿主",
    "perform_longread_qc": "长读段质控", "perform_shortread_complexityfilter": "低复杂度过滤",
}
RUNS = "本流程运行 fastp 质控、Kraken 2 与 MetaPhlAn 4"
# The profilers this pipeline runs: setting -> (databases sheet tool, shown name).
PROFILERS = (("run_kraken2", "kraken2", "Kraken 2"), ("run_metaphlan", "metaphlan", "MetaPhlAn"))
# Tools the published databases sheet may name; rows of the ones not run
# are not read further (the published pipeline reads them only for the
# tools switched on).
SHEET_TOOLS = ("bracken", "centrifuge", "diamond", "ganon", "kaiju", "kmcp", "kraken2", "krakenuniq", "malt",
               "metaphlan", "motus")
DB_NAME = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]*$")
# Sequencing platforms of the published sheet: the long-read ones need the
# long-read QC and profiling this pipeline does not run.
SHORT_PLATFORMS = ("ILLUMINA", "BGISEQ", "DNBSEQ", "ION_TORRENT", "LS454", "ABI_SOLID", "COMPLETE_GENOMICS",
                   "HELICOS", "CAPILLARY")
LONG_PLATFORMS = ("OXFORD_NANOPORE", "PACBIO_SMRT")
# The files of a Kraken 2 database that classifying reads needs.
KRAKEN2_FILES = ("hash.k2d", "opts.k2d", "taxo.k2d")
# A MetaPhlAn 4 database: the marker table and the large Bowtie 2 index of
# the marker sequences, named after the index.
METAPHLAN_SUFFIXES = (".pkl", ".1.bt2l", ".2.bt2l", ".3.bt2l", ".4.bt2l", ".rev.1.bt2l", ".rev.2.bt2l")
# The options a databases sheet's db_params may give each profiler, with
# the kind of value each takes: None a switch, a tuple its choices, or
# (type, least, most).
KRAKEN2_OPTIONS = {
    "--confidence": (float, 0.0, 1.0), "--minimum-base-quality": (int, 0, 60),
    "--minimum-hit-groups": (int, 1, 1000), "--quick": None,
}
METAPHLAN_OPTIONS = {
    "--index": "name", "--bt2_ps": ("sensitive", "very-sensitive", "sensitive-local", "very-sensitive-local"),
    "--stat": ("avg_g", "avg_l", "tavg_g", "tavg_l", "wavg_g", "wavg_l", "med"), "--stat_q": (float, 0.0, 0.5),
    "--perc_nonzero": (float, 0.0, 1.0), "--min_mapq_val": (int, 0, 42), "--min_cu_len": (int, 0, 10 ** 9),
    "--min_alignment_len": (int, 1, 10 ** 6), "--read_min_len": (int, 0, 10 ** 6),
    "--ignore_eukaryotes": None, "--ignore_bacteria": None, "--ignore_archaea": None, "--ignore_ksgbs": None,
    "--ignore_usgbs": None, "--add_viruses": None,
}


def parser():
    return upstream_kit.parser("宏基因组测序分类（fastp / Kraken 2 / MetaPhlAn 4）")


# ---------------------------------------------------------------- settings

def load_defaults():
    return upstream_kit.load_defaults(DEFAULTS_FILE, "taxprofiler")


def settings(config, input_dir):
    """The run's settings from the step's configuration, checked."""
    for key in sorted(UNAVAILABLE):
        if config.get(key) is True:
            raise StepFailure("本流程不支持此参数：%s（%s 在本系统中不可用；%s）" % (key, UNAVAILABLE[key], RUNS))
    tool = text(config, "shortread_qc_tool") or "fastp"
    if tool != "fastp":
        raise StepFailure("本流程不支持此参数：shortread_qc_tool=%s（短读段质控只用 fastp）" % tool)
    table = text(config, "standardisation_taxpasta_format") or "tsv"
    if table != "tsv":
        raise StepFailure("本流程不支持此参数：standardisation_taxpasta_format=%s（合并丰度表写为 tsv）" % table)
    defaults = load_defaults()
    s = {"skipped": upstream_kit.check_unsupported(config, defaults, USED, NOT_RUN)}
    # a switch left out takes the default the catalogue shows (Kraken 2 and
    # the merged tables on)
    s["profilers"] = [(tool, shown) for key, tool, shown in PROFILERS if flag(config, key, defaults[key])]
    if not s["profilers"]:
        raise StepFailure("未选择分类软件：请打开 run_kraken2 或 run_metaphlan")
    s["qc"] = flag(config, "perform_shortread_qc", defaults["perform_shortread_qc"])
    s["adapters"] = not flag(config, "shortread_qc_skipadaptertrim", defaults["shortread_qc_skipadaptertrim"])
    s["merge_pairs"] = flag(config, "shortread_qc_mergepairs", defaults["shortread_qc_mergepairs"])
    s["min_length"] = number(config, "shortread_qc_minlength", int, least=0)
    if s["min_length"] is None:
        s["min_length"] = defaults["shortread_qc_minlength"]
    for key, name in (("runmerging", "perform_runmerging"), ("save_runmerged", "save_runmerged_reads"),
                      ("save_ready", "save_analysis_ready_fastqs"), ("save_reads", "kraken2_save_reads"),
                      ("standardise", "run_profile_standardisation")):
        s[key] = flag(config, name, defaults[name])
    s["title"] = text(config, "multiqc_title")
    s["max_cpus"] = number(config, "max_cpus", int, least=1)
    for key, needs, what in (("shortread_qc_mergepairs", s["qc"], "perform_shortread_qc"),
                             ("shortread_qc_skipadaptertrim", s["qc"], "perform_shortread_qc"),
                             ("save_runmerged_reads", s["runmerging"], "perform_runmerging"),
                             ("kraken2_save_reads", any(t == "kraken2" for t, _ in s["profilers"]), "run_kraken2")):
        if config.get(key) is True and not needs:
            raise StepFailure("参数 %s 须与 %s 一同打开" % (key, what))
    given = text(config, "input")
    if not given:
        raise StepFailure("缺少样本表（input）")
    s["sheet"], s["sheet_name"] = input_file(input_dir, given, "样本表"), given
    given = text(config, "databases")
    if not given:
        raise StepFailure("缺少数据库表（databases）：请写明 %s 数据库在服务器上的文件夹"
                          % " 与 ".join(shown for _, shown in s["profilers"]))
    s["databases"] = read_databases(input_file(input_dir, given, "数据库表"), given, input_dir, s["profilers"])
    return s


# ---------------------------------------------------------------- databases

def option_value(option, kind, value, where):
    if isinstance(kind, tuple) and kind and isinstance(kind[0], type):
        try:
            parsed = kind[0](value)
        except ValueError:
            parsed = None
        if parsed is None or not kind[1] <= parsed <= kind[2]:
            raise StepFailure("%s的 db_params 中 %s 的取值无效：%s" % (where, option, value))
        return str(parsed)
    if isinstance(kind, tuple) and value not in kind:
        raise StepFailure("%s的 db_params 中 %s 只能取 %s：%s" % (where, option, "、".join(kind), value))
    if kind == "name" and not DB_NAME.match(value):
        raise StepFailure("%s的 db_params 中 %s 的取值无效：%s" % (where, option, value))
    return value


def db_params(given, options, tool, where):
    """The profiler's options a db_params cell gives, each checked against
    the ones it may give: option -> value (None for a switch)."""
    if tool == "kraken2" and ";" in given:
        # the published sheet gives Kraken 2's and Bracken's options as "k;b"
        given, bracken = given.split(";", 1)
        if bracken.strip():
            raise StepFailure("%s的 db_params 含 Bracken 参数（分号之后）：Bracken 在本系统中不可用" % where)
    words = given.split()
    found, index = {}, 0
    while index < len(words):
        word = words[index]
        option, _, attached = word.partition("=")
        if option not in options:
            raise StepFailure("%s的 db_params 不支持 %s（可用：%s）" % (where, option, "、".join(sorted(options))))
        if option in found:
            raise StepFailure("%s的 db_params 重复给出 %s" % (where, option))
        kind = options[option]
        if kind is None:
            if attached:
                raise StepFailure("%s的 db_params 中 %s 不带取值" % (where, option))
            found[option] = None
        else:
            if not attached:
                index += 1
                if index >= len(words):
                    raise StepFailure("%s的 db_params 中 %s 缺少取值" % (where, option))
                attached = words[index]
            found[option] = option_value(option, kind, attached, where)
        index += 1
    return found


def database_folder(given, input_dir, shown, name, where):
    """A database's folder: a path on the server, or in the input folder."""
    folder = given if os.path.isabs(given) else os.path.join(input_dir, given)
    if not os.path.exists(folder):
        raise StepFailure("%s 数据库 %s 不存在（%s）：%s" % (shown, name, where, given))
    if not os.path.isdir(folder):
        raise StepFailure("%s 数据库 %s 须为文件夹（%s）：%s" % (shown, name, where, given))
    return folder


def kraken2_database(folder, name):
    missing = [part for part in KRAKEN2_FILES if not os.path.isfile(os.path.join(folder, part))
               or os.path.getsize(os.path.join(folder, part)) == 0]
    if missing:
        raise StepFailure("Kraken 2 数据库 %s 不完整：缺少 %s（%s）" % (name, "、".join(missing), folder))


def metaphlan_index(folder, name, chosen):
    """The index a MetaPhlAn database folder holds (the one db_params names
    with --index, else the only one there), checked complete."""
    if not chosen:
        found = sorted({entry[:-len(".rev.1.bt2l")] for entry in os.listdir(folder) if entry.endswith(".rev.1.bt2l")}
                       | {entry[:-len(".pkl")] for entry in os.listdir(folder) if entry.endswith(".pkl")})
        if not found:
            raise StepFailure("MetaPhlAn 数据库 %s 不完整：文件夹中没有 <索引名>.pkl 与 Bowtie 2 大索引（.bt2l）（%s）"
                              % (name, folder))
        if len(found) > 1:
            raise StepFailure("MetaPhlAn 数据库 %s 的文件夹中有多个索引（%s），请在 db_params 中用 --index 指定"
                              % (name, "、".join(found)))
        chosen = found[0]
    missing = [chosen + suffix for suffix in METAPHLAN_SUFFIXES
               if not os.path.isfile(os.path.join(folder, chosen + suffix))
               or os.path.getsize(os.path.join(folder, chosen + suffix)) == 0]
    if missing:
        raise StepFailure("MetaPhlAn 数据库 %s 不完整：缺少 %s（%s）" % (name, "、".join(missing), folder))
    return chosen


def read_databases(path, given, input_dir, profilers):
    """The database of each profiler run: tool -> {name, folder, options,
    index}; one row for each, its folder complete."""
    label = "数据库表 %s" % given
    columns, rows = upstream_kit.sheet_rows(path, label, ["tool", "db_name", "db_params", "db_path"])
    wanted = {tool: shown for tool, shown in profilers}
    found = {}
    for line, row in rows:
        where = "%s 第 %d 行" % (label, line)
        tool = cell(columns, row, "tool")
        if tool not in SHEET_TOOLS:
            raise StepFailure("%s的 tool 无效：%r（应为 %s 之一）" % (where, tool, "、".join(SHEET_TOOLS)))
        if tool not in wanted:
            continue
        if tool in found:
            raise StepFailure("%s：%s 已在第 %d 行指定数据库，每种分类软件只用一个数据库"
                              % (where, wanted[tool], found[tool]["line"]))
        name = cell(columns, row, "db_name")
        if not DB_NAME.match(name):
            raise StepFailure("%s的 db_name 无效：%r（只能包含字母、数字、点、下划线和连字符）" % (where, name))
        kind = cell(columns, row, "db_type")
        if kind not in ("", "short", "short;long"):
            raise StepFailure("%s的 db_type 为 %s：本流程只处理短读段，数据库须用于 short" % (where, kind))
        given_path = cell(columns, row, "db_path")
        if not given_path:
            raise StepFailure("%s缺少 db_path" % where)
        options = db_params(cell(columns, row, "db_params"),
                            KRAKEN2_OPTIONS if tool == "kraken2" else METAPHLAN_OPTIONS, tool, where)
        folder = database_folder(given_path, input_dir, wanted[tool], name, where)
        entry = {"line": line, "name": name, "folder": folder, "index": ""}
        if tool == "kraken2":
            kraken2_database(folder, name)
        else:
            entry["index"] = metaphlan_index(folder, name, options.pop("--index", None))
        entry["options"] = [part for option, value in options.items()
                            for part in ([option] if value is None else [option, value])]
        found[tool] = entry
    for tool, shown in profilers:
        if tool not in found:
            raise StepFailure("%s 中没有 %s 的数据库（tool 列为 %s 的一行）" % (label, shown, tool))
    return found


# ---------------------------------------------------------------- sample sheet

def read_sheet(path, name, input_dir):
    """The samples of the sheet, in sheet order: id, runs (accession,
    platform, read files: one or a pair)."""
    label = "样本表 %s" % name
    columns, rows = upstream_kit.sheet_rows(path, label, ["sample", "run_accession", "instrument_platform",
                                                          "fastq_1", "fastq_2"])
    samples, order, seen = {}, [], set()
    for line, row in rows:
        where = "%s 第 %d 行" % (label, line)
        sample = cell(columns, row, "sample")
        if not SAMPLE_NAME.match(sample):
            raise StepFailure("%s的样本名无效：%r（只能包含字母、数字、点、下划线和连字符）" % (where, sample))
        run = cell(columns, row, "run_accession")
        if not SAMPLE_NAME.match(run):
            raise StepFailure("%s的 run_accession 无效：%r（只能包含字母、数字、点、下划线和连字符）" % (where, run))
        if (sample, run) in seen:
            raise StepFailure("%s：样本 %s 的 run_accession %s 重复" % (where, sample, run))
        seen.add((sample, run))
        platform = cell(columns, row, "instrument_platform")
        if platform in LONG_PLATFORMS:
            raise StepFailure("%s的测序平台为 %s：本流程只处理短读段（长读段的质控与分类不在本流程中运行）" % (where, platform))
        if platform not in SHORT_PLATFORMS:
            raise StepFailure("%s的 instrument_platform 无效：%r（应为 %s 之一）"
                              % (where, platform, "、".join(SHORT_PLATFORMS + LONG_PLATFORMS)))
        if cell(columns, row, "fasta"):
            raise StepFailure("%s给出了 fasta：本流程只处理 FASTQ 读段（fastq_1、fastq_2）" % where)
        reads = []
        for column in ("fastq_1", "fastq_2"):
            given = cell(columns, row, column)
            if not given:
                if column == "fastq_1":
                    raise StepFailure("%s缺少 fastq_1" % where)
                continue
            if not given.endswith(upstream_kit.FASTQ_SUFFIXES):
                raise StepFailure("%s的 %s 不是 FASTQ 文件名（.fastq.gz、.fq.gz、.fastq 或 .fq）：%s"
                                  % (where, column, given))
            reads.append(input_file(input_dir, given, "样本 %s 的 %s 读段文件" % (sample, column), from_sheet=True))
        if len(reads) == 2 and os.path.realpath(reads[0]) == os.path.realpath(reads[1]):
            raise StepFailure("%s的 fastq_1 与 fastq_2 是同一个文件" % where)
        entry = samples.get(sample)
        if entry is None:
            entry = samples[sample] = {"id": sample, "runs": [], "accessions": []}
            order.append(sample)
        upstream_kit.add_run(entry, reads, where)
        entry["accessions"].append(run)
    for sample in order:
        upstream_kit.check_fastq_start(samples[sample])
    return [samples[sample] for sample in order]


def sheet_files(input_dir, name):
    """The read files the sample sheet `name` names, read and checked as the
    run reads them, for the plan to list: (sample, column, path relative to
    the input folder), in sheet order."""
    return upstream_kit.listed_reads(read_sheet(input_file(input_dir, name, "样本表"), name, input_dir), input_dir)


def profiled_units(samples, runmerging):
    """What is profiled: each sample with its runs joined (run merging), or
    each run on its own, named after the sample when it has one run and
    <sample>_<run_accession> when it has several."""
    units = []
    for sample in samples:
        if runmerging or len(sample["runs"]) == 1:
            if len({len(run) for run in sample["runs"]}) > 1:
                raise StepFailure("样本 %s 的各次测序有单端也有双端，无法合并" % sample["id"])
            units.append({"id": sample["id"], "sample": sample["id"], "runs": sample["runs"],
                          "accessions": sample["accessions"]})
        else:
            units += [{"id": "%s_%s" % (sample["id"], accession), "sample": sample["id"], "runs": [run],
                       "accessions": [accession]} for run, accession in zip(sample["runs"], sample["accessions"])]
    names = {}
    for unit in units:
        if unit["id"] in names:
            raise StepFailure("样本表中 %s 与 %s 的结果同名：%s" % (names[unit["id"]], unit["sample"], unit["id"]))
        names[unit["id"]] = unit["sample"]
    return units


# ---------------------------------------------------------------- profiling

def available_memory():
    """Bytes this task may still take: the machine's available memory, or
    its control group's limit when that is lower."""
    found = None
    try:
        with open("/proc/meminfo", encoding="ascii") as handle:
            for line in handle:
                if line.startswith("MemAvailable:"):
                    found = int(line.split()[1]) * 1024
    except (OSError, ValueError):
        pass
    try:
        with open("/sys/fs/cgroup/memory.max", encoding="ascii") as handle:
            limit = handle.read().strip()
        with open("/sys/fs/cgroup/memory.current", encoding="ascii") as handle:
            used = int(handle.read().strip())
        if limit.isdigit():
            found = min(found, int(limit) - used) if found is not None else int(limit) - used
    except (OSError, ValueError):
        pass
    return found


def memory_mapping(folder):
    """Kraken 2 reads its whole hash table into memory unless it maps the
    file: mapped, a table larger than the memory left is read from the page
    cache as it is needed instead of failing to load."""
    left = available_memory()
    return left is not None and os.path.getsize(os.path.join(folder, "hash.k2d")) > left


def kraken2_counts(path, unit):
    """(fragments classified, fragments unclassified) of a Kraken 2 report."""
    counts = {}
    try:
        with open(path, encoding="utf-8") as handle:
            for line in handle:
                fields = line.rstrip("\n").split("\t")
                if len(fields) >= 6 and fields[4].strip() in ("0", "1"):
                    counts[fields[4].strip()] = int(fields[1])
    except (OSError, ValueError) as error:
        raise StepFailure("Kraken 2 没有写出 %s 的报告：%s" % (unit, error))
    return counts.get("1", 0), counts.get("0", 0)


def run_kraken2(s, unit, reads, out, log, cpu):
    db = s["databases"]["kraken2"]
    report = os.path.join(out, "profile", "kraken2", "%s.kraken2.report" % unit["id"])
    per_read = os.path.join(out, "profile", "kraken2", "%s.kraken2.classifiedreads.txt" % unit["id"]) \
        if s["save_reads"] else os.devnull
    command = ["kraken2", "--db", db["folder"], "--threads", cpu, "--report", report, "--output", per_read]
    if s["kraken2_mmap"]:
        command.append("--memory-mapping")
    if len(reads) == 2:
        command.append("--paired")
    run_tool(command + db["options"] + list(reads), log)
    classified, unclassified = kraken2_counts(report, unit["id"])
    return {"kraken2_reads": classified + unclassified, "kraken2_classified": classified}


def run_metaphlan(s, unit, reads, out, work, log, cpu):
    db = s["databases"]["metaphlan"]
    folder = os.path.join(out, "profile", "metaphlan")
    profile = os.path.join(folder, "%s.metaphlan.tsv" % unit["id"])
    hits = os.path.join(folder, "%s.bowtie2out.txt.bz2" % unit["id"])
    # MetaPhlAn takes its input files as one comma-separated list: it is
    # given links of names of the step's own
    linked = []
    for mate, path in enumerate(reads, 1):
        link = os.path.join(work, "%s_metaphlan_R%d%s" % (unit["id"], mate, ".fastq.gz" if path.endswith(".gz")
                                                          else ".fastq"))
        os.symlink(os.path.abspath(path), link)
        linked.append(link)
    scratch = os.path.join(work, "metaphlan_tmp")
    os.makedirs(scratch, exist_ok=True)
    # --offline and the index named: MetaPhlAn then never looks for a newer
    # database on the network
    run_tool(["metaphlan", ",".join(linked), "--input_type", "fastq", "--bowtie2db", db["folder"],
              "--index", db["index"], "--offline", "--nproc", cpu, "--bowtie2out", hits, "--sample_id", unit["id"],
              "--tmp_dir", scratch, "-o", profile] + db["options"], log)
    for link in linked:
        os.remove(link)
    processed = None
    try:
        with open(profile, encoding="utf-8") as handle:
            for line in handle:
                if not line.startswith("#"):
                    break
                match = re.match(r"^#(\d+) reads processed", line)
                if match:
                    processed = int(match.group(1))
    except OSError as error:
        raise StepFailure("MetaPhlAn 没有写出 %s 的结果：%s" % (unit["id"], error))
    return {"metaphlan_reads": processed}


def saved_reads(reads, folder, unit, suffix):
    """Copies of a unit's read files in the result folder."""
    os.makedirs(folder, exist_ok=True)
    names = []
    for mate, path in enumerate(reads, 1):
        name = "%s%s_%d.fastq.gz" % (unit, suffix, mate) if len(reads) == 2 else "%s%s.fastq.gz" % (unit, suffix)
        target = os.path.join(folder, name)
        if path.endswith(".gz"):
            shutil.copyfile(path, target)
        else:
            with open(path, "rb") as source, gzip.open(target, "wb") as copy:
                shutil.copyfileobj(source, copy)
        names.append(name)
    return names


def process_unit(s, unit, out, work, cpu):
    """One sample (or run): its reads joined, cleaned and profiled; the
    numbers of its row in samples.tsv."""
    scratch = os.path.join(work, unit["id"])
    os.makedirs(scratch)
    log = os.path.join(out, "qc", "logs", "%s.log" % unit["id"])
    reads = tuple(upstream_kit.joined_reads(unit["runs"], scratch))
    numbers = {"layout": "paired" if len(reads) == 2 else "single", "raw": None, "clean": None}
    if s["save_runmerged"] and len(unit["runs"]) > 1:
        saved_reads(reads, os.path.join(out, "run_merging"), unit["id"], "")
    if s["qc"]:
        trim = {"skip": False, "clip": {}, "length": s["min_length"], "adapters": s["adapters"],
                "merge": s["merge_pairs"]}
        report = os.path.join(out, "qc", "fastp", "%s.fastp.json" % unit["id"])
        reads, numbers["raw"], numbers["clean"] = upstream_kit.fastp(unit["id"], reads, scratch, report, log, cpu,
                                                                     trim)
        if len(reads) == 1 and numbers["layout"] == "paired":
            numbers["layout"] = "merged"
    if s["save_ready"]:
        saved_reads(reads, os.path.join(out, "analysis_ready_fastqs"), unit["id"], "")
    for tool, _ in s["profilers"]:
        if tool == "kraken2":
            numbers.update(run_kraken2(s, unit, reads, out, log, cpu))
        else:
            numbers.update(run_metaphlan(s, unit, reads, out, scratch, log, cpu))
    shutil.rmtree(scratch)
    return numbers


# ---------------------------------------------------------------- results

def method_lines(s, cpu):
    lines = []
    if s["qc"]:
        lines.append("短读段质控：fastp（%s%s%s）。" % (
            "自动识别并去除接头" if s["adapters"] else "不去接头（shortread_qc_skipadaptertrim）",
            "，最短保留 %d bp" % s["min_length"] if s["min_length"] else "",
            "；双端读段重叠的合并为一条，未重叠的保留（shortread_qc_mergepairs）" if s["merge_pairs"] else ""))
    else:
        lines.append("未做短读段质控（perform_shortread_qc 关闭），读段原样分类。")
    lines.append("同一样本的多次测序%s。" % ("先合并再分类（perform_runmerging）" if s["runmerging"]
                                      else "各自分类，结果名为 <样本>_<run_accession>（只有一次测序的样本用样本名）"))
    for tool, _ in s["profilers"]:
        db = s["databases"][tool]
        if tool == "kraken2":
            lines.append("Kraken 2：数据库 %s（%s），--report，双端读段 --paired，%d 个线程%s%s。" % (
                db["name"], db["folder"], cpu, "，--memory-mapping（数据库大于可用内存）" if s["kraken2_mmap"] else "",
                "，" + " ".join(db["options"]) if db["options"] else ""))
        else:
            lines.append("MetaPhlAn 4：数据库 %s（%s，索引 %s），--input_type fastq，--offline，%d 个线程，保留 Bowtie 2 "
                         "比对结果（bowtie2out）%s。" % (db["name"], db["folder"], db["index"], cpu,
                                                     "，" + " ".join(db["options"]) if db["options"] else ""))
    if s["standardise"]:
        lines.append("合并丰度表：由本流程的合并分类结果步骤把各样本的结果按分类软件合并（taxpasta 的标准化表格式，本系统实现）。")
    lines.append("FastQC、Falco、MultiQC 不在本流程中运行；质控见本报告与 qc/ 文件夹。")
    if s["skipped"]:
        lines.append("已按设置不运行：%s。" % "、".join(s["skipped"]))
    return lines


def make_result(out, args, s, units, cpu):
    """Every sample profiled, the tables and reports written into `out`."""
    work = os.path.join(out, ".work")
    for folder in ("qc", os.path.join("qc", "logs"), ".work"):
        os.makedirs(os.path.join(out, folder))
    if s["qc"]:
        os.makedirs(os.path.join(out, "qc", "fastp"))
    for tool, _ in s["profilers"]:
        os.makedirs(os.path.join(out, "profile", tool))
    s["kraken2_mmap"] = "kraken2" in s["databases"] and memory_mapping(s["databases"]["kraken2"]["folder"])
    numbers = {unit["id"]: process_unit(s, unit, out, work, str(cpu)) for unit in units}
    merged = standardised_tables(out, args, s, cpu) if s["standardise"] else []
    shutil.rmtree(work)
    tools = [tool for tool, _ in s["profilers"]]
    header = ["sample", "source_sample", "run_accession", "layout", "raw_reads", "clean_reads"]
    if "kraken2" in tools:
        header += ["reads", "classified", "classified_fraction", "kraken2_report"]
    if "metaphlan" in tools:
        header += ["metaphlan_reads", "metaphlan_profile"]
    rows = []
    for unit in units:
        n = numbers[unit["id"]]
        row = [unit["id"], unit["sample"], ";".join(unit["accessions"]), n["layout"],
               "" if n["raw"] is None else n["raw"], "" if n["clean"] is None else n["clean"]]
        if "kraken2" in tools:
            row += [n["kraken2_reads"], n["kraken2_classified"],
                    "%.6f" % (n["kraken2_classified"] / n["kraken2_reads"]) if n["kraken2_reads"] else "",
                    "profile/kraken2/%s.kraken2.report" % unit["id"]]
        if "metaphlan" in tools:
            row += ["" if n["metaphlan_reads"] is None else n["metaphlan_reads"],
                    "profile/metaphlan/%s.metaphlan.tsv" % unit["id"]]
        rows.append(row)
    write_tsv(os.path.join(out, "samples.tsv"), header, rows)
    context = ["运行：%s（%s），%d 个样本，%d 个处理器。" % (args.prefix or "-", args.job_id, len(units), cpu)]
    context += method_lines(s, cpu)
    head = ["样本", "测序", "原始片段", "质控后片段"]
    if "kraken2" in tools:
        head += ["Kraken 2 分类片段", "已分类比例"]
    if "metaphlan" in tools:
        head += ["MetaPhlAn 处理读段"]
    cells = []
    for unit in units:
        n = numbers[unit["id"]]
        line = [unit["id"], {"paired": "双端", "single": "单端", "merged": "双端（已合并）"}[n["layout"]],
                "" if n["raw"] is None else str(n["raw"]), "" if n["clean"] is None else str(n["clean"])]
        if "kraken2" in tools:
            line += [str(n["kraken2_classified"]),
                     percent(n["kraken2_classified"] / n["kraken2_reads"] if n["kraken2_reads"] else None)]
        if "metaphlan" in tools:
            line += ["" if n["metaphlan_reads"] is None else str(n["metaphlan_reads"])]
        cells.append(line)
    files = "文件：samples.tsv（样本表）、%s%s、qc/（%s运行日志）。" % (
        "、".join({"kraken2": "profile/kraken2/<样本>.kraken2.report（Kraken 2 报告）",
                   "metaphlan": "profile/metaphlan/<样本>.metaphlan.tsv（MetaPhlAn 丰度）与 <样本>.bowtie2out.txt.bz2"}[t]
                  for t in tools),
        "".join("、" + name for name in merged
                + (["run_merging/（合并后的读段）"] if os.path.isdir(os.path.join(out, "run_merging")) else [])
                + (["analysis_ready_fastqs/（分类所用的读段）"] if s["save_ready"] else [])),
        "fastp 报告、" if s["qc"] else "")
    title = s["title"] or "宏基因组测序分类报告"
    write_text_atomic(os.path.join(out, "report.html"), upstream_kit.report_html(title, head, cells, context, files))
    # as on the page: the columns no sample has a value in left out
    keep = [i for i in range(len(head)) if any(line[i] for line in cells)]
    write_text_atomic(os.path.join(out, "report.md"), "# 宏基因组测序分类\n\n%s\n\n| %s |\n|%s\n%s" % (
        "\n".join("- " + line for line in context), " | ".join(head[i] for i in keep), "---|" * len(keep),
        "".join("| %s |\n" % " | ".join(line[i] for i in keep) for line in cells)))


def standardised_tables(out, args, s, cpu):
    """The profiles of every sample merged, one profiler at a time, by the
    metagenome workflow's own merging stage (taxpasta's standardised form):
    its whole result in merged/<profiler>/, and the first profiler's merged
    table as abundance.tsv, where the preparation stage finds it. Answers
    the files for the report."""
    extensions = os.path.join(os.path.dirname(HERE), "zelqa_extensions")
    if extensions not in sys.path:
        sys.path.insert(0, extensions)
    # the stage's own libraries (numpy) load only when tables are merged
    import mg_merge
    import run_stage
    made = []
    for tool, _ in s["profilers"]:
        folder = os.path.join(out, "merged", tool)
        os.makedirs(folder)
        ctx = run_stage.StageContext(
            stage="metagenome_merge", workflow="metagenome", action="merge", config={"input": out, "profiler": tool},
            input_dir=args.input_dir, workspace=os.path.join(out, ".work"), out=folder, final=folder, cpu=cpu,
            prefix=args.prefix, job_id=args.job_id)
        mg_merge.run(ctx)
        made.append("merged/%s/（abundance.tsv 与各分类等级的 %s_<等级>.tsv）" % (tool, tool))
    first = s["profilers"][0][0]
    shutil.copyfile(os.path.join(out, "merged", first, "abundance.tsv"), os.path.join(out, "abundance.tsv"))
    made.insert(0, "abundance.tsv（%s 的合并表，供整理丰度表步骤读取）" % dict(s["profilers"])[first])
    return made


def run(argv):
    args = upstream_kit.step_arguments(parser(), argv, (STAGE,))
    s = settings(upstream_kit.read_config(args.config_file), args.input_dir)
    samples = read_sheet(s["sheet"], s["sheet_name"], args.input_dir)
    units = profiled_units(samples, s["runmerging"])
    cpu = upstream_kit.processors(s["max_cpus"])
    upstream_kit.build_result(args.workspace, args.stage, lambda out: make_result(out, args, s, units, cpu))


if __name__ == "__main__":
    main(run)
