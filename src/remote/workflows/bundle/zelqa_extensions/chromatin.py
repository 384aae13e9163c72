"""What the chromatin stages share: the upstream result's library table, the
sample sheets, BED and peak files, and BAM headers and indexes.

Every reader refuses a file it cannot use with a StepFailure that names the
file and, where it helps, the line. Python 3.9 and the standard library only.
"""

import csv
import gzip
import os
import struct
from dataclasses import dataclass
from typing import Dict, List, Optional

from gfa_core.rnaseq import NAME_PATTERN
from gfa_core.step_io import StepFailure

LIBRARY_TABLE = "libraries.tsv"
LIBRARY_COLUMNS = ["library", "group", "replicate", "control", "bam", "peaks", "bigwig"]
BED_MOST_LINES = 5_000_000


@dataclass
class Library:
    """One library of the upstream result; paths absolute, empty when absent."""
    library: str
    group: str
    replicate: str
    control: str
    bam: str
    peaks: str
    bigwig: str


def _inside(folder, relative, what):
    """A path the library table names: relative, inside its folder."""
    if not relative:
        return ""
    if os.path.isabs(relative) or ".." in relative.split("/"):
        raise StepFailure("%s须为结果目录内的相对路径：%s" % (what, relative))
    path = os.path.join(folder, relative)
    base = os.path.realpath(folder).rstrip("/") + "/"
    if not os.path.realpath(path).startswith(base):
        raise StepFailure("%s经链接指向结果目录之外：%s" % (what, relative))
    return path


def check_name(name, what):
    if not NAME_PATTERN.match(name):
        raise StepFailure("%s名称只能含字母、数字、点、下划线和连字符（以字母或数字开头）：%s" % (what, name))
    return name


def read_library_table(folder, columns, paths):
    """The rows of an upstream result folder's library table, in its order:
    column -> text, the columns of `paths` (column -> what it names) made
    absolute inside the folder. The header must be `columns`; library ids
    are checked and unique."""
    path = os.path.join(folder, LIBRARY_TABLE)
    if not os.path.isfile(path):
        raise StepFailure("上游结果目录中没有样本表 %s：%s" % (LIBRARY_TABLE, folder))
    with open(path, encoding="utf-8", newline="") as handle:
        rows = list(csv.reader(handle, delimiter="\t"))
    if not rows or [cell.strip() for cell in rows[0]] != columns:
        raise StepFailure("%s 的表头应为：%s" % (LIBRARY_TABLE, "\t".join(columns)))
    libraries, seen = [], set()
    for number, row in enumerate(rows[1:], 2):
        if not any(cell.strip() for cell in row):
            continue
        if len(row) != len(columns):
            raise StepFailure("%s 第 %d 行有 %d 列，表头有 %d 列" % (LIBRARY_TABLE, number, len(row), len(columns)))
        cells = dict(zip(columns, (cell.strip() for cell in row)))
        name = check_name(cells["library"], "文库")
        if name in seen:
            raise StepFailure("%s 中文库 %s 重复" % (LIBRARY_TABLE, name))
        seen.add(name)
        for column, what in paths.items():
            cells[column] = _inside(folder, cells[column], what)
        libraries.append(cells)
    if not libraries:
        raise StepFailure("%s 中没有文库" % LIBRARY_TABLE)
    return libraries


def read_libraries(folder):
    """The libraries of an upstream result folder, in the table's order."""
    rows = read_library_table(folder, LIBRARY_COLUMNS, {"bam": "BAM 路径", "peaks": "峰文件路径",
                                                        "bigwig": "bigWig 路径"})
    return [Library(**row) for row in rows]


@dataclass
class Design:
    """Sample id -> group, in the sheet's order, and the ids of control
    (input or IgG) libraries, which the counts and the statistics leave out."""
    groups: Dict[str, str]
    controls: List[str]
    source: str


def sheet_rows(path, what):
    """A CSV (or, named .tsv/.txt, tab-separated) sheet: its header and the
    (line number, column -> text) of each row that is not blank."""
    with open(path, encoding="utf-8-sig", newline="") as handle:
        text = handle.read()
    delimiter = "\t" if path.lower().endswith((".tsv", ".txt")) else ","
    rows = [row for row in csv.reader(text.splitlines(), delimiter=delimiter) if any(cell.strip() for cell in row)]
    if not rows:
        raise StepFailure("%s为空" % what)
    header = [cell.strip() for cell in rows[0]]
    records = []
    for number, row in enumerate(rows[1:], 2):
        if len(row) > len(header):
            raise StepFailure("%s第 %d 行有 %d 列，表头有 %d 列" % (what, number, len(row), len(header)))
        records.append((number, dict(zip(header, [cell.strip() for cell in row] + [""] * (len(header) - len(row))))))
    return header, records


def read_design(path, what):
    """A sample sheet: sample_id,group, or the upstream's input sheet (one
    row per run: sample or group, fastq_1, fastq_2, replicate and, for
    ChIP-seq and CUT&RUN, the control column), whose library ids are
    "<sample>_REP<replicate>" and whose group is the sample value."""
    header, records = sheet_rows(path, what)
    groups, controls = {}, []
    if "sample_id" in header and "group" in header:
        for number, record in records:
            sample, group = record["sample_id"], record["group"]
            if not sample or not group:
                raise StepFailure("%s第 %d 行缺少 sample_id 或 group" % (what, number))
            check_name(sample, "样本")
            check_name(group, "分组")
            if sample in groups:
                raise StepFailure("%s中样本 %s 重复" % (what, sample))
            groups[sample] = group
        kind = "sample_id,group"
    elif "fastq_1" in header and ("sample" in header or "group" in header) and "replicate" in header:
        column = "sample" if "sample" in header else "group"
        referenced = {record.get("control", "") for _, record in records} - {""}
        for number, record in records:
            name, replicate = record[column], record["replicate"]
            if not name or not replicate:
                raise StepFailure("%s第 %d 行缺少 %s 或 replicate" % (what, number, column))
            library = check_name("%s_REP%s" % (name, replicate), "文库")
            if library in groups:
                # One library sequenced in several runs: the rows share it.
                continue
            groups[library] = check_name(name, "分组")
            if name in referenced:
                controls.append(library)
        kind = "上游样本表"
    else:
        raise StepFailure("%s的格式无法识别：应为 sample_id,group 两列，或上游流程的样本表（sample,fastq_1,fastq_2,replicate）"
                          % what)
    if not groups:
        raise StepFailure("%s中没有样本" % what)
    return Design(groups=groups, controls=controls, source=kind)


def read_bed(path, what, least_columns=3):
    """The intervals of a BED-like file (BED, narrowPeak, broadPeak):
    (chrom, start, end, the other columns) per line; headers set aside."""
    opener = gzip.open if path.endswith(".gz") else open
    intervals = []
    try:
        with opener(path, "rt", encoding="utf-8", errors="replace") as handle:
            for number, line in enumerate(handle, 1):
                if number > BED_MOST_LINES:
                    raise StepFailure("%s超过 %d 行" % (what, BED_MOST_LINES))
                if not line.strip() or line.startswith(("#", "track", "browser")):
                    continue
                fields = line.rstrip("\r\n").split("\t")
                if len(fields) < least_columns:
                    raise StepFailure("%s第 %d 行应至少有 %d 列（制表符分隔）" % (what, number, least_columns))
                try:
                    start, end = int(fields[1]), int(fields[2])
                except ValueError:
                    raise StepFailure("%s第 %d 行的起止位置不是整数" % (what, number))
                if not fields[0] or start < 0 or end <= start:
                    raise StepFailure("%s第 %d 行的区间无效：%s:%s-%s" % (what, number, fields[0], fields[1],
                                                                   fields[2]))
                intervals.append((fields[0], start, end, fields[3:]))
    except (OSError, EOFError) as error:
        raise StepFailure("无法读取%s：%s" % (what, error))
    return intervals


def bam_index(path):
    """The index beside a BAM (x.bam.bai or x.bai), or None."""
    for candidate in (path + ".bai", path[:-4] + ".bai" if path.endswith(".bam") else None, path + ".csi"):
        if candidate and os.path.isfile(candidate) and os.path.getsize(candidate) > 0:
            return candidate
    return None


def bam_references(path, what):
    """The reference sequences a BAM's header names, in order: (name, length)."""
    try:
        with gzip.open(path, "rb") as handle:
            def take(size):
                data = handle.read(size)
                if len(data) != size:
                    raise StepFailure("%s的文件头不完整：%s" % (what, path))
                return data
            if take(4) != b"BAM\x01":
                raise StepFailure("%s不是 BAM 文件：%s" % (what, path))
            (text_length,) = struct.unpack("<i", take(4))
            take(text_length)
            (count,) = struct.unpack("<i", take(4))
            references = []
            for _ in range(count):
                (length,) = struct.unpack("<i", take(4))
                name = take(length).rstrip(b"\x00").decode("utf-8", "replace")
                (size,) = struct.unpack("<i", take(4))
                references.append((name, size))
            return references
    except (OSError, EOFError, struct.error, gzip.BadGzipFile):
        raise StepFailure("%s不是可读的 BAM 文件：%s" % (what, path))


def earlier_output(workspace, workflow, suffix, name) -> Optional[str]:
    """A result another stage of this workflow left in the workspace, or None."""
    path = os.path.join(workspace, "%s_%s" % (workflow, suffix), name)
    return path if os.path.isfile(path) else None
