"""What the RNA-seq step programs share: their command line, the sample
configuration, and the checks of the files they read (reads, genome,
annotation, count tables, gene-to-term mappings, gene lists).

Every reader refuses a file it cannot use with a StepFailure that names the
file and, where it helps, the line, so the user can mend it.
Python 3.9 and the standard library only.
"""

import argparse
import csv
import gzip
import json
import math
import os
import re
import subprocess
import tempfile

from gfa_core.step_io import (TOOL_ERROR_TAIL, StepFailure, earlier_result, input_file,
                              require_tool, run_tool)

BUNDLE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Sample and group names become parts of file names and R factor levels.
NAME_PATTERN = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]{0,99}$")
# The columns a user writes for a batch and for the pairing of samples
# (one pairing column, under whichever name the lab uses).
BATCH_FIELD = "batch"
PAIR_FIELDS = ("pair", "subject", "patient")
SAMPLE_FIELDS = ("r1", "r2", "group", "condition", "group_role", "replicate", BATCH_FIELD) + PAIR_FIELDS
DNA_LETTERS = frozenset("ACGTNacgtn")


def script_path(name):
    """A helper program of the bundle's scripts/ folder."""
    return os.path.join(BUNDLE_ROOT, "scripts", name)


# ---------------------------------------------------------------- command line


def positive_int(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("需要正整数：%s" % text)
    if value < 1:
        raise argparse.ArgumentTypeError("需要正整数：%s" % text)
    return value


# argparse's own complaints, in the words the user reads.
_ARGUMENT_ERRORS = (
    (re.compile(r"^the following arguments are required: (.*)$"), "缺少必填参数：%s"),
    (re.compile(r"^unrecognized arguments: (.*)$"), "无法识别的参数：%s"),
    (re.compile(r"^argument (\S+): invalid choice: (.*) \(choose from (.*)\)$"), "参数 %s 的取值 %s 无效，可选：%s"),
    (re.compile(r"^argument (\S+): invalid int value: (.*)$"), "参数 %s 需要整数：%s"),
    (re.compile(r"^argument (\S+): invalid float value: (.*)$"), "参数 %s 需要数字：%s"),
    (re.compile(r"^argument (\S+): expected one argument$"), "参数 %s 缺少取值"),
    (re.compile(r"^argument (\S+): (.*)$"), "参数 %s：%s"),
)


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        # A bad command line is the user's parameter: it ends like any refusal.
        for pattern, text in _ARGUMENT_ERRORS:
            match = pattern.match(message)
            if match:
                raise StepFailure("参数无效：" + text % match.groups())
        raise StepFailure("参数无效：%s" % message)


def step_parser(step_id, description):
    """The parser with the arguments the runner fills for every step."""
    parser = _Parser(prog="run_%s.py" % step_id, description=description)
    parser.add_argument("--input-dir", dest="input_dir", required=True)
    parser.add_argument("--workspace", required=True)
    parser.add_argument("--prefix", default="zelqa")
    parser.add_argument("--job-id", dest="job_id", default="unknown")
    parser.add_argument("--cpu", type=positive_int, default=1)
    return parser


def sample_config_argument(parser):
    parser.add_argument("--sample-config", dest="sample_config", default="samples.yaml")


def count_table_argument(parser):
    parser.add_argument("--count-table", dest="count_table", default="")


# ---------------------------------------------------------------- YAML subset


class _Line(object):
    __slots__ = ("number", "indent", "text")

    def __init__(self, number, indent, text):
        self.number = number
        self.indent = indent
        self.text = text


def _strip_comment(text):
    quote = None
    for index, char in enumerate(text):
        if quote:
            if char == quote:
                quote = None
        elif char in "'\"":
            quote = char
        elif char == "#" and (index == 0 or text[index - 1] in " \t"):
            return text[:index]
    return text


def _yaml_error(line, what):
    raise StepFailure("样本配置第 %d 行无法解析：%s" % (line.number, what))


def _split_flow(line, inner):
    """The items of a flow list's inside; lists may nest."""
    items, current, quote, depth = [], "", None, 0
    for char in inner:
        if quote:
            current += char
            if char == quote:
                quote = None
            continue
        if char in "'\"":
            quote = char
        elif char == "[":
            depth += 1
        elif char == "]":
            depth -= 1
            if depth < 0:
                _yaml_error(line, "列表多出 ]")
        elif char == "{":
            _yaml_error(line, "不支持行内映射，请逐行书写")
        elif char == "," and depth == 0:
            items.append(current)
            current = ""
            continue
        current += char
    if quote:
        _yaml_error(line, "引号未闭合")
    if depth:
        _yaml_error(line, "列表缺少 ]")
    items.append(current)
    if len(items) == 1 and not items[0].strip():
        return []
    return [_scalar(line, item.strip()) for item in items]


def _scalar(line, text):
    if text.startswith("["):
        if not text.endswith("]"):
            _yaml_error(line, "列表缺少 ]")
        return _split_flow(line, text[1:-1])
    if text.endswith("]"):
        _yaml_error(line, "列表多出 ]")
    if text.startswith("{"):
        _yaml_error(line, "不支持行内映射，请逐行书写")
    if text[:1] in "'\"":
        if len(text) < 2 or text[-1] != text[0]:
            _yaml_error(line, "引号未闭合")
        body = text[1:-1]
        if text[0] == '"':
            try:
                return json.loads(text)
            except ValueError:
                _yaml_error(line, "引号内容无效")
        return body.replace("''", "'")
    if text in ("", "~", "null", "Null", "NULL"):
        return None
    if text in ("true", "True", "TRUE"):
        return True
    if text in ("false", "False", "FALSE"):
        return False
    if re.match(r"^[-+]?[0-9]+$", text):
        return int(text)
    if text[:1] in "&*!|>%@`":
        _yaml_error(line, "不支持的写法 %s" % text[:1])
    return text


def _split_key(line, text):
    match = re.match(r"^(\"[^\"]*\"|'[^']*'|[^:'\"]+?)\s*:(\s+(.*))?$", text)
    if not match:
        return None
    key = match.group(1)
    if key[:1] in "'\"":
        key = key[1:-1]
    return key, (match.group(3) or "").strip()


def _parse_block(lines, position, indent):
    first = lines[position]
    if first.text.startswith("- ") or first.text == "-":
        return _parse_sequence(lines, position, indent)
    return _parse_mapping(lines, position, indent)


def _nested(lines, position, parent, allow_same_indent_sequence):
    """The block under a key or a dash that has nothing after it."""
    if position < len(lines):
        following = lines[position]
        if following.indent > parent.indent:
            return _parse_block(lines, position, following.indent)
        if (allow_same_indent_sequence and following.indent == parent.indent
                and (following.text.startswith("- ") or following.text == "-")):
            return _parse_sequence(lines, position, following.indent)
    return None, position


def _parse_mapping(lines, position, indent):
    result = {}
    while position < len(lines):
        line = lines[position]
        if line.indent < indent:
            break
        if line.indent > indent:
            _yaml_error(line, "缩进不一致")
        if line.text.startswith("- ") or line.text == "-":
            _yaml_error(line, "此处应为“键: 值”")
        pair = _split_key(line, line.text)
        if pair is None:
            _yaml_error(line, "此处应为“键: 值”")
        key, rest = pair
        if key in result:
            _yaml_error(line, "键重复：%s" % key)
        position += 1
        if rest:
            result[key] = _scalar(line, rest)
        else:
            result[key], position = _nested(lines, position, line, True)
    return result, position


def _parse_sequence(lines, position, indent):
    result = []
    while position < len(lines):
        line = lines[position]
        if line.indent < indent:
            break
        if line.indent > indent:
            _yaml_error(line, "缩进不一致")
        if not (line.text.startswith("- ") or line.text == "-"):
            break
        rest = line.text[1:].strip()
        position += 1
        if not rest:
            value, position = _nested(lines, position, line, False)
            result.append(value)
        elif _split_key(line, rest) is not None and rest[:1] not in "['\"":
            _yaml_error(line, "不支持列表中的映射")
        else:
            result.append(_scalar(line, rest))
    return result, position


def _unique_keys(pairs):
    result = {}
    for key, value in pairs:
        if key in result:
            raise StepFailure("样本配置中的键重复：%s" % key)
        result[key] = value
    return result


def parse_yaml_subset(text):
    """Block mappings and sequences, flow lists of scalars, quoted and plain
    scalars, comments: the part of YAML a sample configuration needs. A text
    that begins with "{" is read as JSON."""
    if text.lstrip().startswith("{"):
        try:
            return json.loads(text, object_pairs_hook=_unique_keys)
        except ValueError as error:
            raise StepFailure("样本配置不是有效的 JSON：%s" % error)
    lines = []
    for number, raw in enumerate(text.splitlines(), 1):
        if "\t" in raw[: len(raw) - len(raw.lstrip())]:
            raise StepFailure("样本配置第 %d 行无法解析：缩进不能使用制表符" % number)
        body = _strip_comment(raw).rstrip()
        if not body.strip() or body.strip() in ("---", "..."):
            continue
        lines.append(_Line(number, len(body) - len(body.lstrip()), body.strip()))
    if not lines:
        return None
    value, position = _parse_block(lines, 0, lines[0].indent)
    if position < len(lines):
        _yaml_error(lines[position], "缩进不一致")
    return value


# ---------------------------------------------------------------- samples


class SampleSheet(object):
    """The samples of a run, their groups and the comparisons asked for."""

    def __init__(self, samples, comparisons):
        self.samples = samples  # name -> dict, in the file's order
        self.comparisons = comparisons  # [(control, treated)]

    @property
    def names(self):
        return list(self.samples)

    def group_of(self, name):
        return self.samples[name]["group"]

    @property
    def groups(self):
        seen = []
        for entry in self.samples.values():
            if entry["group"] not in seen:
                seen.append(entry["group"])
        return seen

    @property
    def paired(self):
        return self.read_layout()

    def read_layout(self):
        """True when every sample has both mates, False when none has. Only
        the steps that read the reads ask; a sheet that mixes the two is
        refused then, and serves the steps that start from a count table."""
        paired = [bool(entry.get("r2")) for entry in self.samples.values()]
        if any(paired) and not all(paired):
            raise StepFailure("样本须全部为双端（r1 与 r2）或全部为单端（仅 r1）：%s 只有 r1"
                              % ", ".join(name for name, entry in self.samples.items() if not entry.get("r2")))
        return all(paired)

    @property
    def design_factors(self):
        """The batch and pairing columns the sheet gives, batch first."""
        return [field for field in (BATCH_FIELD,) + PAIR_FIELDS
                if any(entry.get(field) is not None for entry in self.samples.values())]

    def members(self, group):
        return [name for name, entry in self.samples.items() if entry["group"] == group]


def _text_field(sample, entry, field):
    value = entry.get(field)
    if value is None:
        return None
    if isinstance(value, (dict, list, bool)):
        raise StepFailure("样本 %s 的 %s 应为文本" % (sample, field))
    return str(value)


def read_sample_sheet(input_dir, name):
    """The sample configuration the user supplied (YAML or JSON)."""
    path = input_file(input_dir, name, "样本配置文件")
    try:
        with open(path, encoding="utf-8") as handle:
            text = handle.read()
    except UnicodeDecodeError:
        raise StepFailure("样本配置文件不是 UTF-8 文本：%s" % name)
    document = parse_yaml_subset(text)
    if not isinstance(document, dict):
        raise StepFailure("样本配置应为映射，包含 samples、groups 和 compare")
    unknown = sorted(set(document) - {"samples", "groups", "compare"})
    if unknown:
        raise StepFailure("样本配置含有无法识别的项：%s" % ", ".join(unknown))
    raw_samples = document.get("samples")
    if not isinstance(raw_samples, dict) or not raw_samples:
        raise StepFailure("样本配置缺少 samples，或 samples 为空")
    groups = document.get("groups") or {}
    if not isinstance(groups, dict):
        raise StepFailure("样本配置中的 groups 应为“样本: 分组”的映射")
    for sample in groups:
        if sample not in raw_samples:
            raise StepFailure("groups 中的样本 %s 不在 samples 中" % sample)

    samples = {}
    for sample, entry in raw_samples.items():
        sample = str(sample)
        if not NAME_PATTERN.match(sample):
            raise StepFailure("样本名 %s 只能包含字母、数字、点、下划线和连字符" % sample)
        if not isinstance(entry, dict):
            raise StepFailure("样本 %s 的配置应为映射（r1、r2、group …）" % sample)
        unknown = sorted(set(entry) - set(SAMPLE_FIELDS))
        if unknown:
            raise StepFailure("样本 %s 含有无法识别的项：%s" % (sample, ", ".join(unknown)))
        record = {field: _text_field(sample, entry, field) for field in SAMPLE_FIELDS}
        listed = groups.get(sample)
        if listed is not None:
            listed = str(listed)
            if record["group"] is not None and record["group"] != listed:
                raise StepFailure(
                    "样本 %s 的分组不一致：samples 中为 %s，groups 中为 %s"
                    % (sample, record["group"], listed))
            record["group"] = listed
        if not record["group"]:
            raise StepFailure("样本 %s 没有分组（group）" % sample)
        if not NAME_PATTERN.match(record["group"]):
            raise StepFailure("分组名 %s 只能包含字母、数字、点、下划线和连字符" % record["group"])
        samples[sample] = record

    sheet = SampleSheet(samples, [])
    _check_design_columns(sheet)
    sheet.comparisons = _comparisons(document.get("compare"), sheet)
    return sheet


def _check_design_columns(sheet):
    """A batch or pairing column is given for every sample or for none, in
    one pairing column, with values that can be factor levels."""
    factors = sheet.design_factors
    pairing = [field for field in factors if field in PAIR_FIELDS]
    if len(pairing) > 1:
        raise StepFailure("配对列只能使用 pair、subject、patient 中的一个，样本配置中同时有：%s"
                          % "、".join(pairing))
    for field in factors:
        missing = [name for name, entry in sheet.samples.items() if entry.get(field) is None]
        if missing:
            raise StepFailure("样本 %s 缺少 %s：%s 须每个样本都填写，或都不填写"
                              % (", ".join(missing), field, field))
        for name, entry in sheet.samples.items():
            if not NAME_PATTERN.match(entry[field]):
                raise StepFailure("样本 %s 的 %s 取值 %s 只能包含字母、数字、点、下划线和连字符"
                                  % (name, field, entry[field]))


def _comparisons(raw, sheet):
    groups = sheet.groups
    if raw is None:
        # Without "compare", the user's own "group_role: control" names the
        # control when there are exactly two groups.
        controls = sorted({entry["group"] for entry in sheet.samples.values()
                           if (entry.get("group_role") or "").lower() == "control"})
        if len(groups) == 2 and len(controls) == 1:
            treated = [group for group in groups if group != controls[0]][0]
            return [(controls[0], treated)]
        return []
    if not isinstance(raw, list):
        raise StepFailure("compare 应为 [对照组, 处理组] 的列表")
    pairs = []
    for pair in raw:
        if not isinstance(pair, list) or len(pair) != 2:
            raise StepFailure("compare 的每一项应为 [对照组, 处理组]：%s" % json.dumps(pair, ensure_ascii=False))
        control, treated = str(pair[0]), str(pair[1])
        for group in (control, treated):
            if group not in groups:
                raise StepFailure("compare 中的分组 %s 不是任何样本的分组（已有：%s）"
                                  % (group, ", ".join(groups)))
        if control == treated:
            raise StepFailure("compare 的对照组与处理组相同：%s" % control)
        if (control, treated) in pairs:
            raise StepFailure("compare 重复：%s 与 %s" % (control, treated))
        pairs.append((control, treated))
    return pairs


def comparison_name(pair):
    return "%s_vs_%s" % (pair[1], pair[0])


def write_sample_table(path, sheet, names=None, factors=()):
    """sample<TAB>group and the named design columns, for the R helpers."""
    with open(path, "w", encoding="utf-8") as handle:
        handle.write("\t".join(["sample", "group"] + list(factors)) + "\n")
        for name in names or sheet.names:
            handle.write("\t".join([name, sheet.group_of(name)]
                                   + [sheet.samples[name][field] for field in factors]) + "\n")


# ---------------------------------------------------------------- sequence files


def _open_text(path):
    if path.endswith(".gz"):
        return gzip.open(path, "rt", encoding="ascii", errors="replace")
    return open(path, encoding="ascii", errors="replace")


def check_fastq(path, label):
    """Counts the records of a FASTQ file; refuses a file that is not FASTQ,
    is cut short, or whose sequence and quality lengths differ. Returns
    (records, first read name)."""
    records, first = 0, None
    try:
        with _open_text(path) as handle:
            while True:
                header = handle.readline()
                if not header:
                    break
                if not header.strip():
                    if handle.readline():
                        raise StepFailure("%s 第 %d 行为空行" % (label, records * 4 + 1))
                    break
                sequence = handle.readline().rstrip("\r\n")
                plus = handle.readline()
                quality = handle.readline().rstrip("\r\n")
                line = records * 4 + 1
                if not header.startswith("@"):
                    raise StepFailure("%s 不是 FASTQ 格式（第 %d 行应以 @ 开头）" % (label, line))
                if not plus or not quality:
                    raise StepFailure("%s 不完整：第 %d 条读段被截断" % (label, records + 1))
                if not plus.startswith("+"):
                    raise StepFailure("%s 不是 FASTQ 格式（第 %d 行应以 + 开头）" % (label, line + 2))
                if not sequence or not set(sequence) <= DNA_LETTERS:
                    raise StepFailure("%s 第 %d 行的序列含有非 ACGTN 字符" % (label, line + 1))
                if len(quality) != len(sequence):
                    raise StepFailure("%s 第 %d 条读段的质量值与序列长度不一致" % (label, records + 1))
                if first is None:
                    first = header[1:].split()[0] if header[1:].split() else ""
                records += 1
    except (EOFError, OSError, gzip.BadGzipFile, UnicodeDecodeError) as error:
        raise StepFailure("%s 无法读取或压缩文件不完整：%s" % (label, error))
    if records == 0:
        raise StepFailure("%s 中没有读段" % label)
    return records, first


def _mate_name(name):
    return re.sub(r"/[12]$", "", name or "")


def sheet_files(input_dir, name):
    """The files the sample configuration `name` names, each checked as the
    steps check it: (sample, field, path relative to the input folder)."""
    sheet = read_sample_sheet(input_dir, name)
    found = []
    for sample in sheet.names:
        for field, label in (("r1", "R1"), ("r2", "R2")):
            given = sheet.samples[sample].get(field)
            if given:
                path = input_file(input_dir, given, "样本 %s 的 %s 读段文件" % (sample, label), from_sheet=True)
                found.append((sample, field, os.path.relpath(path, input_dir)))
    return found


def sample_reads(input_dir, sheet, name):
    """The checked read files of one sample: (r1, r2 or None, read pairs)."""
    sheet.read_layout()
    entry = sheet.samples[name]
    r1 = input_file(input_dir, entry["r1"], "样本 %s 的 R1 读段文件" % name, from_sheet=True)
    count, first = check_fastq(r1, "样本 %s 的 R1 读段文件 %s" % (name, entry["r1"]))
    r2 = None
    if entry.get("r2"):
        r2 = input_file(input_dir, entry["r2"], "样本 %s 的 R2 读段文件" % name, from_sheet=True)
        if os.path.realpath(r2) == os.path.realpath(r1):
            raise StepFailure("样本 %s 的 R1 与 R2 是同一个文件：%s" % (name, entry["r1"]))
        count2, first2 = check_fastq(r2, "样本 %s 的 R2 读段文件 %s" % (name, entry["r2"]))
        if count2 != count:
            raise StepFailure("样本 %s 的 R1 与 R2 读段数不同（%d 与 %d）" % (name, count, count2))
        if _mate_name(first) != _mate_name(first2):
            raise StepFailure("样本 %s 的 R1 与 R2 读段名称不配对：%s 与 %s" % (name, first, first2))
    return r1, r2, count


def fasta_names(path, label):
    """The sequence names of a DNA FASTA file, refused when malformed."""
    names, lengths, current = [], {}, None
    with _open_text(path) as handle:
        for number, line in enumerate(handle, 1):
            line = line.rstrip("\r\n")
            if line.startswith(">"):
                parts = line[1:].split()
                if not parts:
                    raise StepFailure("%s 第 %d 行的序列名为空" % (label, number))
                current = parts[0]
                if current in lengths:
                    raise StepFailure("%s 中的序列名重复：%s" % (label, current))
                names.append(current)
                lengths[current] = 0
            elif line.strip():
                if current is None:
                    raise StepFailure("%s 不是 FASTA 格式（第 1 条序列前没有 > 标题行）" % label)
                residues = line.strip()
                if not set(residues.upper()) <= set("ACGTNRYKMSWBDHV"):
                    raise StepFailure("%s 第 %d 行含有非核酸字符" % (label, number))
                lengths[current] += len(residues)
    if not names:
        raise StepFailure("%s 中没有序列" % label)
    empty = [name for name in names if lengths[name] == 0]
    if empty:
        raise StepFailure("%s 中的序列 %s 为空" % (label, empty[0]))
    return lengths


_ATTRIBUTE = re.compile(r'\s*([A-Za-z_][A-Za-z0-9_.]*)\s+"([^"]*)"\s*;?')


def gtf_fields(handle, label):
    """(line number, its nine fields) of each record of an open GTF file;
    comments and blank lines skipped, a line of another shape refused."""
    for number, line in enumerate(handle, 1):
        if line.startswith("#") or not line.strip():
            continue
        fields = line.rstrip("\r\n").split("\t")
        if len(fields) != 9:
            raise StepFailure("%s 第 %d 行不是 GTF 格式（应有 9 列，以制表符分隔）" % (label, number))
        yield number, fields


def gtf_attributes(text):
    """A GTF line's attributes column as name -> value."""
    return dict(_ATTRIBUTE.findall(text))


def read_gtf(path, label):
    """The genes of a GTF annotation: gene id -> {chrom, strand, exons by
    transcript}. Refuses lines that are not GTF and a file without exons."""
    genes = {}
    with _open_text(path) as handle:
        for number, fields in gtf_fields(handle, label):
            if fields[2] != "exon":
                continue
            try:
                start, end = int(fields[3]), int(fields[4])
            except ValueError:
                raise StepFailure("%s 第 %d 行的起止位置不是整数" % (label, number))
            if start < 1 or end < start:
                raise StepFailure("%s 第 %d 行的起止位置无效" % (label, number))
            if fields[6] not in ("+", "-", "."):
                raise StepFailure("%s 第 %d 行的链方向无效：%s" % (label, number, fields[6]))
            attributes = gtf_attributes(fields[8])
            gene_id = attributes.get("gene_id")
            if not gene_id:
                raise StepFailure("%s 第 %d 行的 exon 缺少 gene_id" % (label, number))
            gene = genes.setdefault(gene_id, {"chrom": fields[0], "strand": fields[6], "transcripts": {}})
            if gene["chrom"] != fields[0]:
                raise StepFailure("%s 中基因 %s 跨越多条序列" % (label, gene_id))
            transcript = attributes.get("transcript_id") or gene_id
            gene["transcripts"].setdefault(transcript, []).append((start, end))
    if not genes:
        raise StepFailure("%s 中没有 exon 记录，无法定量基因表达" % label)
    return genes


def splice_sites(genes):
    """Introns of every transcript as HISAT2's known splice sites (0-based
    last exon base, 0-based first base of the next exon)."""
    sites = set()
    for gene in genes.values():
        for exons in gene["transcripts"].values():
            ordered = sorted(exons)
            for left, right in zip(ordered, ordered[1:]):
                if right[0] > left[1] + 1:
                    sites.add((gene["chrom"], left[1] - 1, right[0] - 1, gene["strand"]))
    return sorted(sites)


# ---------------------------------------------------------------- tables


def _delimiter(path):
    return "," if path.lower().endswith(".csv") else "\t"


# The counters' own rows and columns, which are no genes and no samples:
# HTSeq's tallies of reads it did not count, featureCounts' annotation of
# each gene and the first column of its ".summary" file.
HTSEQ_SUMMARY_ROWS = ("__no_feature", "__ambiguous", "__too_low_aQual", "__not_aligned",
                      "__alignment_not_unique")
FEATURECOUNTS_ANNOTATION = ["Chr", "Start", "End", "Strand", "Length"]
FEATURECOUNTS_SUMMARY_HEADER = "Status"


class CountTable(object):
    """A count table as read: gene id -> [counts], the sample names, and
    notes on what was set aside as no gene or no sample."""

    def __init__(self, counts, samples, notes):
        self.counts = counts
        self.samples = samples
        self.notes = notes


def _fractional_count(label, number, column, cell):
    return StepFailure("%s 第 %d 行第 %d 列不是整数计数：%s。DESeq2 只接受整数读段计数："
                       "请将 method 改为 edgeR，或先把计数取整（如 Salmon、RSEM 的估计计数）"
                       % (label, number, column, cell))


def _bam_sample(column):
    """featureCounts heads each sample's column with the BAM path it read."""
    name = column.replace("\\", "/").rsplit("/", 1)[-1]
    for suffix in (".bam", ".sam"):
        if name.lower().endswith(suffix):
            return name[: -len(suffix)]
    return name


def read_count_table(path, label, integers=False, feature="基因"):
    """A count table (first column the gene id, one column per sample), also
    as featureCounts or HTSeq write it: their summary rows and annotation
    columns are set aside and named in the notes. `feature` names what the
    rows count (genes, or a chromatin workflow's regions) in the messages."""
    with open(path, encoding="utf-8", newline="") as handle:
        rows = list(csv.reader(handle, delimiter=_delimiter(path)))
    rows = [row for row in rows if row and not row[0].startswith("#")]
    if len(rows) < 2:
        raise StepFailure("%s 中没有%s行" % (label, feature))
    header = [cell.strip() for cell in rows[0]]
    notes = []
    if header[0] == FEATURECOUNTS_SUMMARY_HEADER and all(
            row[0] == "Assigned" or row[0].startswith("Unassigned_") for row in rows[1:]):
        raise StepFailure("%s 是 featureCounts 的汇总文件（.summary），其中是读段的分配情况而不是基因："
                          "请改用同名但不带 .summary 的计数文件" % label)
    first = 1
    if header[1:6] == FEATURECOUNTS_ANNOTATION:
        first = 6
        samples = [_bam_sample(column) for column in header[6:]]
        if len(set(samples)) != len(samples):
            samples = header[6:]
        notes.append("%s 是 featureCounts 的原始输出：注释列 %s 不是样本，未参与分析。"
                     % (label, "、".join(FEATURECOUNTS_ANNOTATION)))
        renamed = ["%s → %s" % (column, sample) for column, sample in zip(header[6:], samples) if column != sample]
        if renamed:
            notes.append("featureCounts 的样本列按 BAM 文件名读作样本名：%s。" % "；".join(renamed))
    else:
        samples = header[1:]
    if not samples:
        raise StepFailure("%s 缺少样本列" % label)
    if len(set(samples)) != len(samples):
        raise StepFailure("%s 的样本列名重复" % label)
    counts, set_aside = {}, []
    for number, row in enumerate(rows[1:], 2):
        if len(row) != len(header):
            raise StepFailure("%s 第 %d 行有 %d 列，表头有 %d 列" % (label, number, len(row), len(header)))
        gene = row[0].strip()
        if not gene:
            raise StepFailure("%s 第 %d 行缺少%s名" % (label, number, feature))
        if gene in HTSEQ_SUMMARY_ROWS:
            set_aside.append(gene)
            continue
        if gene in counts:
            raise StepFailure("%s 中%s %s 重复" % (label, feature, gene))
        values = []
        for column, cell in enumerate(row[first:], first + 1):
            try:
                value = float(cell)
            except ValueError:
                raise StepFailure("%s 第 %d 行第 %d 列不是数字：%s" % (label, number, column, cell))
            if value != value or value < 0 or value == float("inf"):
                raise StepFailure("%s 第 %d 行第 %d 列不是非负数：%s" % (label, number, column, cell))
            if integers and value != int(value):
                raise _fractional_count(label, number, column, cell)
            values.append(value)
        counts[gene] = values
    if set_aside:
        notes.append("%s 中的 HTSeq 汇总行 %s 是未计入基因的读段，不是基因，未参与分析。"
                     % (label, "、".join(set_aside)))
    if not counts:
        raise StepFailure("%s 中没有%s行" % (label, feature))
    return CountTable(counts, samples, notes)


def check_fit_counts(label, counts, columns, names, method, feature="基因"):
    """Refuses, in the user's words, tables the models cannot fit; `feature`
    names what the rows count."""
    totals = [sum(values[column] for values in counts.values()) for column in columns]
    empty = [name for name, total in zip(names, totals) if total == 0]
    if empty:
        raise StepFailure("样本 %s 在%s 中参与检验的%s上计数全为 0，无法估计文库大小：请检查该样本的比对与定量结果，"
                          "或将其从样本配置中移除" % (", ".join(empty), label, feature))
    first = columns[0]

    def differs(values):
        # Proportions to the library size: a table whose samples are scaled
        # copies of each other has no variation either.
        return any(not math.isclose(values[column] * totals[0], values[first] * total, rel_tol=1e-9)
                   for column, total in zip(columns[1:], totals[1:]))

    if not any(differs(values) for values in counts.values()):
        raise StepFailure("%s 的样本之间没有差异（各样本的计数相同或成比例），无法估计离散度、做差异检验" % label)
    if method == "DESeq2" and all(any(values[column] == 0 for column in columns) for values in counts.values()):
        raise StepFailure("%s 中每个%s都至少在一个样本中计数为 0，DESeq2 无法估计大小因子；"
                          "请检查计数为 0 的样本，或将 method 改为 edgeR" % (label, feature))


def regulation(row, padj_cutoff, log2fc_cutoff):
    """"up" or "down" for a row of a differential table that passes both
    cut-offs, else the empty text."""
    try:
        padj, change = float(row["padj"]), float(row["log2FoldChange"])
    except ValueError:
        return ""
    if padj != padj or padj >= padj_cutoff or abs(change) < log2fc_cutoff:
        return ""
    return "up" if change > 0 else "down"


def write_table(path, header, rows):
    with open(path, "w", encoding="utf-8", newline="") as handle:
        writer = csv.writer(handle, delimiter="\t", lineterminator="\n")
        writer.writerow(header)
        for row in rows:
            writer.writerow(row)


def read_table(path):
    """A tab-separated result table of an earlier step as dictionaries."""
    with open(path, encoding="utf-8", newline="") as handle:
        return list(csv.DictReader(handle, delimiter="\t"))


def counts_for_run(args, sheet, integers=False):
    """The count table a downstream step works on: the user's own table when
    --count-table names one, else the quantification step's. Its columns are
    matched to the samples of the configuration. Returns (label, counts,
    samples, notes on what was set aside, for the step's report)."""
    if getattr(args, "count_table", ""):
        path = input_file(args.input_dir, args.count_table, "计数表")
        label = "计数表 %s" % args.count_table
    else:
        path = earlier_result(args.workspace, "rnaseq_quant", "counts.tsv")
        label = "定量结果 counts.tsv"
    table = read_count_table(path, label, integers)
    if sheet is not None:
        missing = [name for name in sheet.names if name not in table.samples]
        if missing:
            raise StepFailure("%s 缺少样本配置中的样本：%s（表中的样本列：%s）"
                              % (label, ", ".join(missing), ", ".join(table.samples)))
    return label, table.counts, table.samples, table.notes


def varying_genes(counts, samples, names):
    """How many genes differ between the named samples: the statistics
    need some that do."""
    columns = [samples.index(name) for name in names]
    return sum(1 for values in counts.values() if len({values[column] for column in columns}) > 1)


def write_counts(path, counts, samples, names):
    """The checked counts of the named samples, for the R helpers."""
    columns = [samples.index(name) for name in names]
    with open(path, "w", encoding="utf-8") as handle:
        handle.write("gene_id\t%s\n" % "\t".join(names))
        for gene, values in counts.items():
            handle.write("%s\t%s\n" % (gene, "\t".join("%.10g" % values[column] for column in columns)))


def read_term_mapping(input_dir, name, what):
    """A gene-to-term mapping: gene id, term id and an optional term name
    per line (tab-separated). Returns term -> (name, set of genes)."""
    path = input_file(input_dir, name, what)
    terms = {}
    with open(path, encoding="utf-8", errors="replace") as handle:
        for number, line in enumerate(handle, 1):
            if line.startswith("#") or not line.strip():
                continue
            fields = [field.strip() for field in line.rstrip("\r\n").split("\t")]
            if len(fields) < 2 or not fields[0] or not fields[1]:
                raise StepFailure("%s 第 %d 行应为“基因<TAB>条目[<TAB>名称]”" % (what, number))
            entry = terms.setdefault(fields[1], [fields[2] if len(fields) > 2 else "", set()])
            if not entry[0] and len(fields) > 2:
                entry[0] = fields[2]
            entry[1].add(fields[0])
    if not terms:
        raise StepFailure("%s 中没有基因与条目的对应" % what)
    return {term: (value[0], value[1]) for term, value in terms.items()}


def write_term_mapping(path, terms):
    with open(path, "w", encoding="utf-8") as handle:
        for term in sorted(terms):
            name, genes = terms[term]
            for gene in sorted(genes):
                handle.write("%s\t%s\t%s\n" % (gene, term, name.replace("\t", " ")))


def read_gene_list(input_dir, name, what):
    """Gene ids, one per line (first column; a line that begins with "#" is
    a comment, while a "#" inside an id is kept)."""
    path = input_file(input_dir, name, what)
    genes = []
    with open(path, encoding="utf-8", errors="replace") as handle:
        for line in handle:
            line = line.strip()
            if line and not line.startswith("#"):
                gene = re.split(r"[\t,; ]+", line)[0]
                if gene not in genes:
                    genes.append(gene)
    if not genes:
        raise StepFailure("%s 中没有基因" % what)
    return genes


# ---------------------------------------------------------------- running


_R_FAILURE = re.compile(r"step-failure: ([a-z_]+)")


def run_r(script, arguments, log_path, failures=None):
    """One of the bundle's R helpers, with the packages of the step's
    environment and no site or user profile. A helper that ends on a
    condition of `failures` (code -> text) fails the step with that text,
    not with R's own words."""
    try:
        return run_tool(["Rscript", "--vanilla", script_path(script)] + list(arguments), log_path)
    except StepFailure as failure:
        code = _R_FAILURE.search(str(failure))
        if code and code.group(1) in (failures or {}):
            raise StepFailure(failures[code.group(1)])
        raise


def pipe_tools(first, second, log_path):
    """first | second, both from argument vectors; either failing fails the
    step with its name and the end of what it said."""
    programs = [require_tool(first[0]), require_tool(second[0])]
    with open(log_path, "a", encoding="utf-8") as log, \
            tempfile.TemporaryFile() as first_err, tempfile.TemporaryFile() as second_err:
        log.write("$ %s | %s\n" % (" ".join(map(str, first)), " ".join(map(str, second))))
        log.flush()
        producer = subprocess.Popen([programs[0]] + [str(part) for part in first[1:]],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=first_err)
        consumer = subprocess.Popen([programs[1]] + [str(part) for part in second[1:]],
                                    stdin=producer.stdout, stdout=subprocess.DEVNULL, stderr=second_err)
        producer.stdout.close()
        consumer.wait()
        producer.wait()
        for argv, process, err in ((first, producer, first_err), (second, consumer, second_err)):
            err.seek(0)
            said = err.read().decode("utf-8", "replace")
            log.write(said)
            if process.returncode != 0:
                raise StepFailure("%s 运行失败（退出码 %d）：%s"
                                  % (argv[0], process.returncode, said.strip()[-TOOL_ERROR_TAIL:]))
