"""What the methylation stages share: where an upstream result keeps its
methylation calls (its library table, or the coverage files found in it),
reading those files, the sample design, and joining the two strands of a
CpG into one site.

Coverage files hold one line per covered cytosine, tab-separated, no
header: chromosome, start (1-based), end (= start), methylation percentage,
count methylated, count unmethylated ("<sample>.CpG.cov.gz" and the like);
bedGraphs ("<sample>_CpG.bedGraph") a track line, then chromosome, start
(0-based), end, percentage, methylated, unmethylated. Every reader refuses
a file it cannot use with a StepFailure naming the file and the line.
Python 3.9 and the standard library only.
"""

import gzip
import heapq
import itertools
import operator
import os
import re
from array import array
from dataclasses import dataclass
from typing import Dict, List

import chromatin

from gfa_core.step_io import StepFailure

LIBRARY_COLUMNS = ["library", "group", "bam", "cpg", "chg", "chh"]
# Our upstream adds each library's CpG calls with both strands summed, paired
# by the genome; a table without that column is read all the same.
MERGED_COLUMN = "cpg_merged"
CONTEXTS = ("CpG", "CHG", "CHH")
# The library table's column of each context's coverage file.
CONTEXT_COLUMNS = {"CpG": "cpg", "CHG": "chg", "CHH": "chh"}
COVERAGE_MOST_LINES = 500_000_000
# "<sample>_CpG.bedGraph" and the like, optionally compressed.
_BEDGRAPH = re.compile(r"^(.+)_(CpG|CHG|CHH)\.bedGraph(\.gz)?$")
_COVERAGE = re.compile(r"\.cov(\.gz)?$")
# A split call's numbers (position, methylated, unmethylated, line) and the
# calls held before they are written to their chromosome's file.
_FIELDS = 4
_BUFFERED = 1 << 20
# Positions and counts are kept as signed 64-bit numbers.
_MOST_NUMBER = 2 ** 62


@dataclass
class CoverageFile:
    """One sample's methylation calls of one context."""
    sample: str
    path: str
    # "coverage" (1-based start), "bedgraph" (0-based start, a track line)
    # or "merged" (a CpG's two strands summed: start its + strand C, end its G).
    layout: str
    context: str


@dataclass
class Design:
    """Sample id -> group (empty when the sheet names none), in the sheet's order."""
    groups: Dict[str, str]
    source: str


def _label(path):
    return "甲基化文件 %s" % os.path.basename(path)


def read_libraries(folder):
    """The libraries of our upstream result folder: column -> text, the
    file columns absolute inside the folder (empty when absent)."""
    paths = {"bam": "BAM 路径", "cpg": "CpG 甲基化文件路径", "chg": "CHG 甲基化文件路径", "chh": "CHH 甲基化文件路径"}
    with open(os.path.join(folder, chromatin.LIBRARY_TABLE), encoding="utf-8") as handle:
        merged = MERGED_COLUMN in handle.readline().rstrip("\r\n").split("\t")
    if not merged:
        return [dict(row, **{MERGED_COLUMN: ""}) for row in
                chromatin.read_library_table(folder, LIBRARY_COLUMNS, paths)]
    paths[MERGED_COLUMN] = "CpG 甲基化文件（两条链合并）路径"
    return chromatin.read_library_table(folder, LIBRARY_COLUMNS + [MERGED_COLUMN], paths)


def _found_context(name):
    """(sample, layout, context) of a file name the search takes, or None."""
    match = _BEDGRAPH.match(name)
    if match:
        return match.group(1), "bedgraph", match.group(2)
    if _COVERAGE.search(name):
        parts = name.split(".")
        # The usual extractor's coverage files hold CpG calls unless named otherwise.
        context = "CHG" if "CHG" in parts[1:] else "CHH" if "CHH" in parts[1:] else "CpG"
        # "<sample>.CpG.merged.cov.gz" (ours) or "<sample>.CpG_report.merged_CpG_evidence.cov" (the usual
        # report's): a CpG's two strands already summed.
        merged = context == "CpG" and any(part == "merged" or part.startswith("merged_") for part in parts[1:])
        return parts[0], "merged" if merged else "coverage", context
    return None


def coverage_files(folder, context):
    """The coverage files of `context` in an upstream result folder, one per
    sample: those its library table names, else those found under it."""
    if os.path.isfile(os.path.join(folder, chromatin.LIBRARY_TABLE)):
        rows = read_libraries(folder)
        column = CONTEXT_COLUMNS[context]
        if context != "CpG" and not any(row[column] for row in rows):
            raise StepFailure("上游结果只有 CpG 语境的甲基化结果（未统计全部语境），无法统计 %s 语境" % context)
        files = []
        for row in rows:
            if not row[column]:
                raise StepFailure("%s 中文库 %s 没有 %s 语境的甲基化文件" % (chromatin.LIBRARY_TABLE, row["library"],
                                                                         context))
            if not os.path.isfile(row[column]):
                raise StepFailure("%s 中文库 %s 的甲基化文件不存在：%s" % (chromatin.LIBRARY_TABLE, row["library"],
                                                                         os.path.relpath(row[column], folder)))
            if context == "CpG" and row[MERGED_COLUMN]:
                if not os.path.isfile(row[MERGED_COLUMN]):
                    raise StepFailure("%s 中文库 %s 的甲基化文件不存在：%s" % (
                        chromatin.LIBRARY_TABLE, row["library"], os.path.relpath(row[MERGED_COLUMN], folder)))
                files.append(CoverageFile(row["library"], row[MERGED_COLUMN], "merged", context))
                continue
            layout = "bedgraph" if _BEDGRAPH.match(os.path.basename(row[column])) else "coverage"
            files.append(CoverageFile(row["library"], row[column], layout, context))
        return files
    base = os.path.realpath(folder).rstrip("/") + "/"
    found, other_contexts = {}, set()
    for top, folders, names in os.walk(folder):
        folders[:] = sorted(name for name in folders if not name.startswith("."))
        for name in sorted(names):
            kind = _found_context(name)
            if kind is None:
                continue
            sample, layout, file_context = kind
            if file_context != context:
                other_contexts.add(file_context)
                continue
            path = os.path.join(top, name)
            if not os.path.realpath(path).startswith(base):
                raise StepFailure("甲基化文件经链接指向结果目录之外：%s" % os.path.relpath(path, folder))
            chromatin.check_name(sample, "样本")
            if sample in found and {found[sample].layout, layout} == {"merged", "coverage"}:
                # the same calls twice, once with the strands summed: the summed file pairs them rightly
                if layout == "merged":
                    found[sample] = CoverageFile(sample, path, layout, context)
                continue
            if sample in found:
                raise StepFailure("样本 %s 有两个 %s 语境的甲基化文件：%s、%s"
                                  % (sample, context, os.path.relpath(found[sample].path, folder),
                                     os.path.relpath(path, folder)))
            found[sample] = CoverageFile(sample, path, layout, context)
    if not found:
        if other_contexts and context != "CpG":
            raise StepFailure("上游结果只有 %s 语境的甲基化结果，无法统计 %s 语境"
                              % ("、".join(sorted(other_contexts)), context))
        raise StepFailure("上游结果目录中没有 %s 语境的甲基化文件（*.cov.gz、*.cov 或 *_%s.bedGraph）：%s"
                          % (context, context, folder))
    return list(found.values())


class SplitCalls:
    """Every file's calls split by chromosome into binary files under `work`
    in one pass over each file, so that only one chromosome's calls are held
    at a time: a whole methylome's tens of millions of sites per sample would
    not fit in memory as Python objects. Each file is checked as it is split:
    a bad line, a position given twice, too many lines or no call at all is
    refused naming the file (and the line), the earliest fault first.

    `chromosomes` lists the chromosomes in the order the files first name
    them; `peak` is the most calls held at once (for the memory bound)."""

    def __init__(self, files, context, work):
        self.files, self.context, self.work = files, context, work
        self._index = {}
        self.chromosomes = []
        self.peak = 0
        for number, source in enumerate(files):
            self._split(number, source)

    def _path(self, number, chromosome):
        # Files are named by numbers: a chromosome name never becomes a path.
        return os.path.join(self.work, "%d.%d.calls" % (number, chromosome))

    def _load(self, number, chromosome):
        """One file's records of one chromosome: position, methylated,
        unmethylated, line number, repeated, in the file's order."""
        records = array("q")
        path = self._path(number, chromosome)
        if os.path.exists(path):
            with open(path, "rb") as handle:
                records.fromfile(handle, os.path.getsize(path) // records.itemsize)
        return records

    def _first_repeat(self, number, chromosomes):
        """The first line (chromosome, position, line) that repeats a
        position of the file's earlier lines, or None."""
        first = None
        for chromosome in chromosomes:
            records = self._load(number, chromosome)
            positions = records[0::_FIELDS]
            if all(map(operator.lt, positions, itertools.islice(positions, 1, None))):
                continue
            lines = records[3::_FIELDS]
            # stable: among equal positions the earlier line comes first
            order = sorted(range(len(positions)), key=positions.__getitem__)
            for before, after in zip(order, order[1:]):
                if positions[before] == positions[after] and (first is None or lines[after] < first[2]):
                    first = (chromosome, positions[after], lines[after])
        return first

    def _split(self, number, source):
        label = _label(source.path)
        opener = gzip.open if source.path.endswith(".gz") else open
        buffers, seen = {}, set()
        held = [0]

        def spill():
            for chromosome, records in buffers.items():
                with open(self._path(number, chromosome), "ab") as handle:
                    records.tofile(handle)
            buffers.clear()
            held[0] = 0

        def refuse(text):
            # a position given twice on an earlier line is the first fault
            spill()
            repeat = self._first_repeat(number, seen)
            if repeat is not None:
                chromosome, position, line = repeat
                text = "%s第 %d 行的位点 %s:%d 重复出现" % (label, line, self.chromosomes[chromosome], position)
            raise StepFailure(text)

        try:
            with opener(source.path, "rt", encoding="utf-8", errors="replace") as handle:
                for number_line, line in enumerate(handle, 1):
                    if number_line > COVERAGE_MOST_LINES:
                        refuse("%s超过 %d 行" % (label, COVERAGE_MOST_LINES))
                    if not line.strip():
                        continue
                    if source.layout == "bedgraph" and line.startswith(("track", "#", "browser")):
                        continue
                    fields = line.rstrip("\r\n").split("\t")
                    if len(fields) != 6:
                        refuse("%s第 %d 行应有 6 列（制表符分隔），实有 %d 列" % (label, number_line, len(fields)))
                    try:
                        start, end = int(fields[1]), int(fields[2])
                        float(fields[3])
                        methylated, unmethylated = int(fields[4]), int(fields[5])
                    except ValueError:
                        refuse("%s第 %d 行的位置或计数不是数字" % (label, number_line))
                    position = start + 1 if source.layout == "bedgraph" else start
                    expected_end = position + 1 if source.layout == "merged" else position
                    if not fields[0] or position < 1 or end != expected_end or methylated < 0 or unmethylated < 0 \
                            or max(position, methylated, unmethylated) > _MOST_NUMBER:
                        refuse("%s第 %d 行的位点或计数无效：%s" % (label, number_line, "\t".join(fields)))
                    chromosome = self._index.get(fields[0])
                    if chromosome is None:
                        chromosome = self._index[fields[0]] = len(self.chromosomes)
                        self.chromosomes.append(fields[0])
                    seen.add(chromosome)
                    records = buffers.get(chromosome)
                    if records is None:
                        records = buffers[chromosome] = array("q")
                    records.extend((position, methylated, unmethylated, number_line))
                    held[0] += 1
                    if held[0] >= _BUFFERED:
                        spill()
        except (OSError, EOFError, gzip.BadGzipFile) as error:
            refuse("无法读取%s：%s" % (label, error))
        spill()
        repeat = self._first_repeat(number, seen)
        if repeat is not None:
            chromosome, position, line = repeat
            raise StepFailure("%s第 %d 行的位点 %s:%d 重复出现" % (label, line, self.chromosomes[chromosome], position))
        if not seen:
            raise StepFailure("%s中没有甲基化位点" % label)

    def _sorted(self, number, chromosome):
        """One file's calls of one chromosome as (positions, methylated,
        unmethylated), ascending by position."""
        records = self._load(number, chromosome)
        positions, methylated, unmethylated = records[0::_FIELDS], records[1::_FIELDS], records[2::_FIELDS]
        del records
        if all(map(operator.lt, positions, itertools.islice(positions, 1, None))):
            return positions, methylated, unmethylated
        order = sorted(range(len(positions)), key=positions.__getitem__)
        return (array("q", (positions[index] for index in order)), array("q", (methylated[index] for index in order)),
                array("q", (unmethylated[index] for index in order)))

    def chromosome(self, name):
        """Each file's calls on chromosome `name`, in the files' order, as
        (sites, methylated, unmethylated) ascending by site; for CpG the two
        strands of each CpG summed into one site (files whose strands are
        summed already stay as they are; the others are paired among
        themselves, see paired_seconds). A file without calls there has
        empty arrays."""
        chromosome = self._index[name]
        tables = [self._sorted(number, chromosome) for number in range(len(self.files))]
        self.peak = max(self.peak, sum(len(table[0]) for table in tables))
        if self.context != "CpG":
            return tables
        seconds = paired_seconds([table[0] for table, source in zip(tables, self.files) if source.layout != "merged"])
        return [table if source.layout == "merged" else join_strands(table, seconds)
                for table, source in zip(tables, self.files)]


def paired_seconds(tables):
    """The positions that are a CpG's - strand C, from the ascending
    positions the samples cover on one chromosome. A CpG's two cytosines are
    adjacent, + at p and - at p + 1, so the positions any sample covers are
    paired from the start of each run of consecutive positions; a position
    left alone counts as its own site."""
    seconds = array("q")
    previous, open_start = None, False
    for position in heapq.merge(*tables):
        if position == previous:
            continue
        if open_start and position == previous + 1:
            seconds.append(position)
            open_start = False
        else:
            open_start = True
        previous = position
    return seconds


def join_strands(table, seconds):
    """One sample's calls of one chromosome with both strands of each CpG
    summed into one site, the site of its + strand C."""
    sites, methylated, unmethylated = array("q"), array("q"), array("q")
    index, count = 0, len(seconds)
    for position, meth, unmeth in zip(*table):
        while index < count and seconds[index] < position:
            index += 1
        site = position - 1 if index < count and seconds[index] == position else position
        if sites and sites[-1] == site:
            methylated[-1] += meth
            unmethylated[-1] += unmeth
        else:
            sites.append(site)
            methylated.append(meth)
            unmethylated.append(unmeth)
    return sites, methylated, unmethylated


def shared_rows(tables, least):
    """The indexes, in each sample's arrays (SplitCalls.chromosome), of the
    sites of one chromosome covered at `least` in every sample, ascending by
    site."""
    cursors = [0] * len(tables)
    rows = [[] for _ in tables]
    first_sites, first_methylated, first_unmethylated = tables[0]
    for index, site in enumerate(first_sites):
        if first_methylated[index] + first_unmethylated[index] < least:
            continue
        found = []
        for column in range(1, len(tables)):
            sites, methylated, unmethylated = tables[column]
            cursor = cursors[column]
            while cursor < len(sites) and sites[cursor] < site:
                cursor += 1
            cursors[column] = cursor
            if cursor == len(sites) or sites[cursor] != site or methylated[cursor] + unmethylated[cursor] < least:
                break
            found.append(cursor)
        else:
            rows[0].append(index)
            for column, cursor in enumerate(found, 1):
                rows[column].append(cursor)
    return rows


def site_name(key, context):
    """A site's id in the matrices: "chr:pos" for a CpG (its + strand C),
    "chr:pos:." for another context, whose strand the files do not give."""
    return "%s:%d" % key if context == "CpG" else "%s:%d:." % key


def read_design(path, what):
    """A sample sheet: sample_id,group, or the upstream's input sheet
    (sample,fastq_1,fastq_2 and an optional group; rows of one sample are
    runs of one library). A sample may have no group: the upstream's sheet
    need not name one."""
    header, records = chromatin.sheet_rows(path, what)
    groups = {}
    if "sample_id" in header and "group" in header:
        for number, record in records:
            sample, group = record["sample_id"], record["group"]
            if not sample:
                raise StepFailure("%s第 %d 行缺少 sample_id" % (what, number))
            chromatin.check_name(sample, "样本")
            if group:
                chromatin.check_name(group, "分组")
            if sample in groups:
                raise StepFailure("%s中样本 %s 重复" % (what, sample))
            groups[sample] = group
        source = "sample_id,group"
    elif "sample" in header and "fastq_1" in header:
        for number, record in records:
            sample, group = record["sample"], record.get("group", "")
            if not sample:
                raise StepFailure("%s第 %d 行缺少 sample" % (what, number))
            chromatin.check_name(sample, "样本")
            if group:
                chromatin.check_name(group, "分组")
            if sample in groups and groups[sample] != group:
                raise StepFailure("%s第 %d 行样本 %s 的分组与前面的行不同" % (what, number, sample))
            groups[sample] = group
        source = "上游样本表"
    else:
        raise StepFailure("%s的格式无法识别：应为 sample_id,group 两列，或上游流程的样本表（sample,fastq_1,fastq_2）" % what)
    if not groups:
        raise StepFailure("%s中没有样本" % what)
    return Design(groups=groups, source=source)


def design_files(design, files, what):
    """The files of the design's samples, in the design's order; a sample
    without a file is refused."""
    by_sample = {source.sample: source for source in files}
    missing = [sample for sample in design.groups if sample not in by_sample]
    if missing:
        raise StepFailure("%s中的样本 %s 没有甲基化文件（找到的样本：%s）"
                          % (what, "、".join(missing), "、".join(sorted(by_sample))))
    return [by_sample[sample] for sample in design.groups]


@dataclass
class Matrix:
    """A site-by-sample table of the coverage stage: site ids in order,
    sample ids, and each site's values in the samples' order."""
    sites: List[str]
    samples: List[str]
    values: List[List[float]]


def read_matrix(path, label):
    """A methylation matrix (site, then one column per sample; betas from 0
    to 1). A line with a value that is not a beta is refused by number."""
    sites, values, seen = [], [], set()
    try:
        with open(path, encoding="utf-8", errors="replace") as handle:
            header = handle.readline().rstrip("\r\n").split("\t")
            samples = [cell.strip() for cell in header[1:]]
            if len(header) < 2 or not samples or any(not sample for sample in samples):
                raise StepFailure("%s的表头应为 site 与各样本列（制表符分隔）" % label)
            if len(set(samples)) != len(samples):
                raise StepFailure("%s的表头中有重复的样本" % label)
            for number, line in enumerate(handle, 2):
                if not line.strip():
                    continue
                fields = line.rstrip("\r\n").split("\t")
                if len(fields) != len(header):
                    raise StepFailure("%s第 %d 行有 %d 列，表头有 %d 列" % (label, number, len(fields), len(header)))
                try:
                    row = [float(cell) for cell in fields[1:]]
                except ValueError:
                    raise StepFailure("%s第 %d 行有不是数字的甲基化水平" % (label, number))
                if any(not 0 <= value <= 1 for value in row):
                    raise StepFailure("%s第 %d 行的甲基化水平应在 0 到 1 之间" % (label, number))
                if fields[0] in seen:
                    raise StepFailure("%s第 %d 行的位点 %s 重复" % (label, number, fields[0]))
                seen.add(fields[0])
                sites.append(fields[0])
                values.append(row)
    except OSError as error:
        raise StepFailure("无法读取%s：%s" % (label, error))
    if not sites:
        raise StepFailure("%s中没有位点" % label)
    return Matrix(sites=sites, samples=samples, values=values)


def design_matrix(matrix, design, label, what):
    """The matrix's columns of the design's samples, in the design's order;
    a sample of the design missing from the matrix is refused."""
    missing = [sample for sample in design.groups if sample not in matrix.samples]
    if missing:
        raise StepFailure("%s中的样本 %s 不在%s中（%s的样本：%s）"
                          % (what, "、".join(missing), label, label, "、".join(matrix.samples)))
    columns = [matrix.samples.index(sample) for sample in design.groups]
    return Matrix(sites=matrix.sites, samples=list(design.groups),
                  values=[[row[column] for column in columns] for row in matrix.values])


def variance(values):
    """The sample variance (n - 1) of one site's values."""
    mean = sum(values) / len(values)
    return sum((value - mean) ** 2 for value in values) / (len(values) - 1)


def most_variable(matrix, count):
    """The indexes of the `count` sites that vary most between samples, the
    earlier site first among equals; sites that do not vary are left out."""
    # Equal values count as not varying: their computed variance may be a rounding error above 0.
    varying = [index for index, row in enumerate(matrix.values) if len(set(row)) > 1]
    return sorted(varying, key=lambda index: (-variance(matrix.values[index]), index))[:count]


def write_matrix(path, matrix, rows=None):
    """A matrix as the R helpers read it (site, then the samples)."""
    with open(path, "w", encoding="utf-8") as handle:
        handle.write("site\t%s\n" % "\t".join(matrix.samples))
        for index in (range(len(matrix.sites)) if rows is None else rows):
            handle.write("%s\t%s\n" % (matrix.sites[index], "\t".join("%.4f" % value for value in matrix.values[index])))
