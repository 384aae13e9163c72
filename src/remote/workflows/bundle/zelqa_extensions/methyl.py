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
import os
import re
from dataclasses import dataclass
from typing import Dict, List, Tuple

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


def read_calls(source):
    """One file's calls: (chromosome, 1-based position) -> (methylated,
    unmethylated), in the file's order; a position given twice is refused."""
    label = _label(source.path)
    opener = gzip.open if source.path.endswith(".gz") else open
    calls = {}
    try:
        with opener(source.path, "rt", encoding="utf-8", errors="replace") as handle:
            for number, line in enumerate(handle, 1):
                if number > COVERAGE_MOST_LINES:
                    raise StepFailure("%s超过 %d 行" % (label, COVERAGE_MOST_LINES))
                if not line.strip():
                    continue
                if source.layout == "bedgraph" and line.startswith(("track", "#", "browser")):
                    continue
                fields = line.rstrip("\r\n").split("\t")
                if len(fields) != 6:
                    raise StepFailure("%s第 %d 行应有 6 列（制表符分隔），实有 %d 列" % (label, number, len(fields)))
                try:
                    start, end = int(fields[1]), int(fields[2])
                    float(fields[3])
                    methylated, unmethylated = int(fields[4]), int(fields[5])
                except ValueError:
                    raise StepFailure("%s第 %d 行的位置或计数不是数字" % (label, number))
                position = start + 1 if source.layout == "bedgraph" else start
                expected_end = position + 1 if source.layout == "merged" else position
                if not fields[0] or position < 1 or end != expected_end or methylated < 0 or unmethylated < 0:
                    raise StepFailure("%s第 %d 行的位点或计数无效：%s" % (label, number, "\t".join(fields)))
                key = (fields[0], position)
                if key in calls:
                    raise StepFailure("%s第 %d 行的位点 %s:%d 重复出现" % (label, number, fields[0], position))
                calls[key] = (methylated, unmethylated)
    except (OSError, EOFError, gzip.BadGzipFile) as error:
        raise StepFailure("无法读取%s：%s" % (label, error))
    if not calls:
        raise StepFailure("%s中没有甲基化位点" % label)
    return calls


def cpg_sites(tables):
    """Where each covered position's CpG is: position -> the position of the
    CpG's C on the + strand. A CpG's two cytosines are adjacent, + at p and
    - at p + 1, so the positions any sample covers are paired from the start
    of each run of consecutive positions; a position left alone counts as
    its own site."""
    by_chromosome = {}
    for calls in tables:
        for chromosome, position in calls:
            by_chromosome.setdefault(chromosome, set()).add(position)
    sites = {}
    for chromosome, positions in by_chromosome.items():
        ordered = sorted(positions)
        index = 0
        while index < len(ordered):
            position = ordered[index]
            sites[(chromosome, position)] = position
            if index + 1 < len(ordered) and ordered[index + 1] == position + 1:
                sites[(chromosome, position + 1)] = position
                index += 2
            else:
                index += 1
    return sites


def merge_strands(calls, sites):
    """One sample's calls with both strands of each CpG summed into one site."""
    merged = {}
    for (chromosome, position), (methylated, unmethylated) in calls.items():
        key = (chromosome, sites[(chromosome, position)])
        before = merged.get(key, (0, 0))
        merged[key] = (before[0] + methylated, before[1] + unmethylated)
    return merged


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


def sample_calls(files, context) -> List[Dict[Tuple[str, int], Tuple[int, int]]]:
    """Each file's calls, with the strands of each CpG joined when the
    context is CpG; in the files' order."""
    tables = [read_calls(source) for source in files]
    if context != "CpG":
        return tables
    # Files whose strands are summed already stay as they are; the others are
    # paired among themselves.
    apart = [calls for calls, source in zip(tables, files) if source.layout != "merged"]
    sites = cpg_sites(apart)
    return [calls if source.layout == "merged" else merge_strands(calls, sites)
            for calls, source in zip(tables, files)]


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
