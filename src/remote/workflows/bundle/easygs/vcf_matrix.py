"""The genotype and phenotype tables of the genomic prediction stages.

plink2 writes the filtered genotypes transposed (".traw": one marker a line,
the count of its COUNTED allele in each individual, "NA" when missing). The
matrix the stages share holds, for every individual and marker, the copies
of the marker's minor allele among the called genotypes (ties: the allele
first in the alphabet), so that the same genotypes give the same matrix
whichever file format or reference allele they came in; a missing call is
set to the marker's mean.
"""

import csv
import math
import os

import numpy as np

MISSING_TEXTS = {"", "na", "nan", "."}
NOTHING_LEFT = "过滤后没有剩下标记（请放宽最大缺失率或最小等位基因频率）"


class Matrix:
    def __init__(self, ids, markers, dosage, missing):
        self.ids = ids
        self.index = {name: i for i, name in enumerate(ids)}
        # Each: (id, chromosome, position, counted allele, other allele, minor-allele frequency, missing rate).
        self.markers = markers
        self.dosage = dosage
        self.missing = missing


def read_traw(path, fail):
    with open(path, encoding="utf-8") as handle:
        header = handle.readline().rstrip("\n").split("\t")
        if header[:6] != ["CHR", "SNP", "(C)M", "POS", "COUNTED", "ALT"]:
            fail("plink2 导出的基因型格式无法识别：%s" % os.path.basename(path))
        columns = header[6:]
        markers, rows = [], []
        for line in handle:
            fields = line.rstrip("\n").split("\t")
            markers.append(fields[:6])
            rows.append([math.nan if value == "NA" else float(value) for value in fields[6:]])
    if not markers:
        fail(NOTHING_LEFT)
    ids = individual_ids(os.path.splitext(path)[0], columns, fail)
    counts = np.array(rows, dtype=float)
    missing = np.isnan(counts)
    called = (~missing).sum(axis=1)
    means = np.where(called > 0, np.nansum(counts, axis=1) / np.maximum(called, 1), 0.0)
    described = []
    for row, (fields, mean) in enumerate(zip(markers, means)):
        chrom, name, _, position, counted, other = fields
        frequency = mean / 2.0
        if frequency > 0.5 or (frequency == 0.5 and other < counted):
            counts[row] = 2.0 - counts[row]
            counted, other, frequency = other, counted, 1.0 - frequency
        described.append((name, chrom, position, counted, other, frequency, missing[row].mean()))
    means = np.array([2.0 * item[5] for item in described])
    filled = np.where(missing, means[:, None], counts)
    return Matrix(ids, described, filled.T, missing.T)


def individual_ids(prefix, columns, fail):
    """The individuals' ids (IID) in the columns' order, from the sample list
    plink2 wrote beside the export (--write-samples): the columns' own names
    join a family id to the IID with "_", which an IID may hold too. Refused
    when two individuals share one."""
    try:
        with open(prefix + ".id", encoding="utf-8") as handle:
            lines = [line.rstrip("\n").split("\t") for line in handle if line.strip()]
    except OSError:
        lines = []
    if not lines or not lines[0][0].startswith("#"):
        fail("plink2 未写出个体列表")
    head = [name.lstrip("#") for name in lines[0]]
    column = head.index("IID") if "IID" in head else 0
    ids = [fields[column] for fields in lines[1:]]
    if len(ids) != len(columns):
        fail("plink2 导出的个体数与个体列表不一致")
    seen = set()
    for name in ids:
        if name in seen:
            fail("基因型文件中个体编号重复：%s" % name)
        seen.add(name)
    return ids


def number(value):
    if math.isnan(value):
        return "NA"
    if value == int(value):
        return str(int(value))
    # Enough digits to give back the value read.
    return "%.15g" % value


def write_matrix(matrix, path):
    """Writes genotype_matrix.tsv (one individual a line); the number of calls set to the marker mean."""
    with open(path, "w", encoding="utf-8") as handle:
        handle.write("\t".join(["id"] + [item[0] for item in matrix.markers]) + "\n")
        for name, row in zip(matrix.ids, matrix.dosage):
            handle.write("\t".join([name] + [number(value) for value in row]) + "\n")
    return int(matrix.missing.sum())


def write_markers(matrix, path):
    write_rows(path, ["marker", "chromosome", "position", "minor_allele", "other_allele", "maf", "missing_rate"],
               [(name, chrom, position, counted, other, "%.6g" % frequency, "%.6g" % rate)
                for name, chrom, position, counted, other, frequency, rate in matrix.markers])


def write_rows(path, header, rows):
    with open(path, "w", encoding="utf-8") as handle:
        handle.write("\t".join(header) + "\n")
        for row in rows:
            handle.write("\t".join(str(value) for value in row) + "\n")


def read_rows(path):
    with open(path, encoding="utf-8", newline="") as handle:
        reader = csv.reader(handle, delimiter="\t")
        next(reader, None)
        return [tuple(row) for row in reader if row]


def read_phenotypes(path, fail):
    """(traits, id -> list of values, NaN where missing) of a CSV or TSV
    table whose first column is the individual id."""
    with open(path, encoding="utf-8-sig", newline="") as handle:
        text = handle.read()
    first = text.split("\n", 1)[0]
    delimiter = "\t" if "\t" in first else ","
    rows = [row for row in csv.reader(text.splitlines(), delimiter=delimiter) if any(cell.strip() for cell in row)]
    if len(rows) < 2 or len(rows[0]) < 2:
        fail("表型表至少要有个体编号列和一列性状，以及一行数据：%s" % os.path.basename(path))
    traits = [name.strip() for name in rows[0][1:]]
    if any(not name for name in traits) or len(set(traits)) != len(traits):
        fail("表型表的性状列名为空或重复：%s" % os.path.basename(path))
    table = {}
    for line, row in enumerate(rows[1:], start=2):
        name = row[0].strip()
        if not name:
            fail("表型表第 %d 行缺少个体编号" % line)
        if name in table:
            fail("表型表中个体编号重复：%s" % name)
        if len(row) != len(rows[0]):
            fail("表型表第 %d 行的列数与表头不一致" % line)
        values = []
        for trait, cell in zip(traits, row[1:]):
            cell = cell.strip()
            if cell.lower() in MISSING_TEXTS:
                values.append(math.nan)
                continue
            try:
                value = float(cell)
            except ValueError:
                value = math.nan
            if not math.isfinite(value):
                fail("性状 %s 的取值不是数字：个体 %s 的 %s" % (trait, name, cell))
            values.append(value)
        table[name] = values
    return traits, table


def write_phenotypes(traits, table, ids, path):
    write_rows(path, ["id"] + traits, [[name] + [number(value) for value in table[name]] for name in ids])


def matrix_ids(path, fail):
    """The individuals of a genotype matrix, checked to be one per line with
    a dosage from 0 to 2 for every marker."""
    ids = []
    with open(path, encoding="utf-8") as handle:
        header = handle.readline().rstrip("\n").split("\t")
        if len(header) < 2 or header[0] != "id":
            fail("基因型矩阵的表头应为 id 和各标记名：%s" % os.path.basename(path))
        for number_, line in enumerate(handle, start=2):
            fields = line.rstrip("\n").split("\t")
            if len(fields) != len(header):
                fail("基因型矩阵第 %d 行的列数与表头不一致" % number_)
            try:
                values = [float(value) for value in fields[1:]]
            except ValueError:
                values = [math.nan]
            if not all(0.0 <= value <= 2.0 for value in values):
                fail("基因型矩阵第 %d 行有不在 0 到 2 之间的剂量（应为准备步骤写出的矩阵）" % number_)
            ids.append(fields[0])
    if len(set(ids)) != len(ids):
        fail("基因型矩阵中个体编号重复")
    return ids
