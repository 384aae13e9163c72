"""What the methylation stages share: the upstream result's coverage files
and the sample sheets. (Provisional: the shared readers replace this.)"""

import csv
import gzip
import os

from gfa_core.step_io import StepFailure

LIBRARY_TABLE = "libraries.tsv"


def coverage_files(folder):
    """Sample -> its CpG coverage file, from libraries.tsv or the files found."""
    table = os.path.join(folder, LIBRARY_TABLE)
    found = {}
    if os.path.isfile(table):
        with open(table, encoding="utf-8", newline="") as handle:
            for row in csv.DictReader(handle, delimiter="\t"):
                found[row["library"]] = os.path.join(folder, row["cpg"])
        return found
    for base, _, names in os.walk(folder):
        for name in sorted(names):
            if name.endswith((".CpG.cov.gz", ".CpG.cov")):
                found[name.split(".")[0]] = os.path.join(base, name)
    if not found:
        raise StepFailure("上游结果目录中没有甲基化覆盖文件：%s" % folder)
    return found


def read_cpg(path, label):
    """(chrom, pos) -> [methylated, unmethylated], the two strands of a CpG merged."""
    opener = gzip.open if path.endswith(".gz") else open
    calls = {}
    with opener(path, "rt", encoding="utf-8") as handle:
        for number, line in enumerate(handle, 1):
            fields = line.rstrip("\n").split("\t")
            try:
                calls[(fields[0], int(fields[1]))] = [int(fields[4]), int(fields[5])]
            except (IndexError, ValueError):
                raise StepFailure("%s 第 %d 行格式有误" % (label, number))
    merged = {}
    for chrom, pos in sorted(calls):
        if (chrom, pos - 1) in merged:
            site = merged[(chrom, pos - 1)]
            site[0] += calls[(chrom, pos)][0]
            site[1] += calls[(chrom, pos)][1]
            continue
        merged[(chrom, pos)] = list(calls[(chrom, pos)])
    if not merged:
        raise StepFailure("%s 中没有覆盖的位点" % label)
    return merged


def read_groups(path, label):
    """Sample -> group of a sample_id,group sheet or the upstream sheet with a group column."""
    with open(path, encoding="utf-8-sig", newline="") as handle:
        rows = list(csv.DictReader(handle))
    groups = {}
    for row in rows:
        sample = row.get("sample_id") or row.get("sample")
        if sample and row.get("group"):
            groups[sample] = row["group"]
    if not groups:
        raise StepFailure("%s中没有样本分组" % label)
    return groups
