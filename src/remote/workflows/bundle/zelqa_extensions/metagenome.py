"""What the metagenome stages share: the abundance table (taxa in rows,
samples in columns) and the metadata sheet they read, relative abundance,
the profilers' own files (Kraken 2 reports, MetaPhlAn profiles) with their
rank codes and lineages, result tables and figures.

The tables between the stages (tab-separated, a header line):
- abundance.tsv: "taxon" (the name at the chosen rank), then one column per
  sample: read counts (Kraken 2) or relative abundance (MetaPhlAn);
  relative_abundance.tsv the same with each sample summing to 1;
- lineage.tsv: taxon, rank, lineage ("k__...|p__...|...|s__...");
- metadata.tsv: sample, group, then the sheet's other columns.
A merged profile (metagenome_merge) is in taxpasta's standardised form:
taxonomy_id, name, rank, lineage, then one column per sample.

A stage module imports this module before numpy (through `cells`, which
holds the numerical libraries to the stage's processors) and calls
start(ctx) first thing in run(ctx). Python 3.9 syntax.
"""

import csv
import os
import re
from dataclasses import dataclass, field
from typing import Dict, List, Optional

import cells  # noqa: F401  (before numpy: the thread limits)
from cells import figure as _figure
from cells import number, one_line, read_table, write_table  # noqa: F401  (shared with the stages)

import numpy as np  # noqa: E402

from gfa_core.step_io import StepFailure  # noqa: E402

# Columns of an abundance table that describe the taxon rather than a sample.
ANNOTATION_COLUMNS = ("taxonomy_id", "ncbi_tax_id", "tax_id", "taxid", "name", "rank", "lineage",
                      "additional_species", "clade_taxid")
# Names a profiler gives the reads it could not place.
UNCLASSIFIED_NAMES = ("unclassified", "unassigned", "unknown")
# The levels of a lineage string, top down: prefix -> rank.
LEVELS = (("k", "superkingdom"), ("p", "phylum"), ("c", "class"), ("o", "order"), ("f", "family"),
          ("g", "genus"), ("s", "species"), ("t", "strain"))
PREFIX_RANK = dict(LEVELS)
RANK_PREFIX = {rank: prefix for prefix, rank in LEVELS}
# Kraken 2's rank codes: the letter, then a depth below it ("S1": a strain).
KRAKEN_RANKS = {"U": "unclassified", "R": "no rank", "D": "superkingdom", "K": "kingdom", "P": "phylum",
                "C": "class", "O": "order", "F": "family", "G": "genus", "S": "species", "-": "no rank"}
# The codes that make a lineage's levels. The domain (D) is the lineage's
# "k__", as MetaPhlAn writes Bacteria; Kraken's kingdom (K: Metazoa, Fungi)
# has no place in it.
KRAKEN_PREFIX = {"D": "k", "P": "p", "C": "c", "O": "o", "F": "f", "G": "g", "S": "s"}
_KRAKEN_CODE = re.compile(r"^(?:[URDKPCOFGS]?\d*|-)$")
_CLADE_PART = re.compile(r"^([a-z])__(.*)$")
# MetaPhlAn writes each clade as the sum of its children to 5 decimals (in
# percent): less than this left over is rounding, not the clade's own share.
ROUNDING = 1e-4


def start(ctx):
    """Before a stage computes anything: the numerical libraries' thread
    pools held to the stage's processors."""
    cells.start(ctx)


def fail(text):
    raise StepFailure(text)


# ---------------------------------------------------------------- sheets

def delimiter_of(path, header_line):
    """"," for a .csv file, a tab for .tsv/.txt; otherwise what the header uses."""
    name = path.lower()
    for suffix in (".gz",):
        if name.endswith(suffix):
            name = name[:-len(suffix)]
    if name.endswith(".csv"):
        return ","
    if name.endswith((".tsv", ".txt", ".tab")):
        return "\t"
    return "\t" if "\t" in header_line else ","


def _lines(path, what):
    try:
        with open(path, encoding="utf-8-sig", newline="") as handle:
            return handle.read().splitlines()
    except UnicodeDecodeError:
        fail("%s %s 不是 UTF-8 文本" % (what, os.path.basename(path)))
    except OSError as error:
        fail("无法读取%s %s：%s" % (what, os.path.basename(path), one_line(error)))


def read_sheet(path, what):
    """(header, rows as lists) of a CSV or tab-separated file. Leading lines
    starting with "#" are comments, except the last of them when it has as
    many fields as the first data line (a header such as "#clade_name")."""
    lines = [line for line in _lines(path, what) if line.strip()]
    comments = 0
    while comments < len(lines) and lines[comments].startswith("#"):
        comments += 1
    if comments == len(lines):
        fail("%s %s 为空" % (what, os.path.basename(path)))
    delimiter = delimiter_of(path, lines[comments - 1] if comments else lines[0])
    parsed = list(csv.reader(lines, delimiter=delimiter))
    if comments and len(parsed[comments - 1]) == len(parsed[comments]) > 1:
        header, body = parsed[comments - 1], parsed[comments:]
        header[0] = header[0][1:]
    else:
        header, body = parsed[comments], parsed[comments + 1:]
    header = [name.strip() for name in header]
    for number_, row in enumerate(body, start=2 + comments):
        if len(row) != len(header):
            fail("%s %s 第 %d 行有 %d 列，表头有 %d 列" % (what, os.path.basename(path), number_, len(row),
                                                           len(header)))
    return header, [[cell.strip() for cell in row] for row in body]


def _duplicates(names):
    seen, repeated = set(), []
    for name in names:
        if name in seen and name not in repeated:
            repeated.append(name)
        seen.add(name)
    return repeated


def _shown(names, most=5):
    names = list(names)
    return "、".join(names[:most]) + ("等 %d 个" % len(names) if len(names) > most else "")


# ---------------------------------------------------------------- abundance

@dataclass
class Abundance:
    """Taxa × samples. `values` float64 (taxa in rows); `annotations` the
    table's columns about the taxa (taxonomy_id, rank, lineage, ...), each a
    list in the taxa's order."""
    taxa: List[str]
    samples: List[str]
    values: "np.ndarray"
    annotations: Dict[str, List[str]] = field(default_factory=dict)
    taxon_column: str = "taxon"

    def select(self, rows):
        rows = list(rows)
        return Abundance([self.taxa[index] for index in rows], list(self.samples), self.values[rows, :],
                         {key: [column[index] for index in rows] for key, column in self.annotations.items()},
                         self.taxon_column)

    def counts_like(self):
        """Whether every value is a whole number (read counts)."""
        return bool(np.all(np.equal(np.mod(self.values, 1), 0)))


def _value(text, what, path, line, taxon, sample):
    try:
        value = float(text)
    except ValueError:
        value = None
    if value is None or value != value or value in (float("inf"), float("-inf")):
        fail("%s %s 第 %d 行（%s）样本 %s 的值“%s”不是数字" % (what, os.path.basename(path), line, taxon, sample, text))
    if value < 0:
        fail("%s %s 第 %d 行（%s）样本 %s 的值为负数：%s" % (what, os.path.basename(path), line, taxon, sample, text))
    return value


def read_abundance(path, what="丰度表"):
    """An abundance table: CSV or tab-separated, the first column the taxon,
    columns ANNOTATION_COLUMNS describing it, every other column a sample of
    non-negative numbers. Refused: no taxa or no samples, a taxon or sample
    named twice, a value that is no number or is negative."""
    header, rows = read_sheet(path, what)
    base = os.path.basename(path)
    if len(header) < 2:
        fail("%s %s 中没有样本列" % (what, base))
    annotation = [index for index, name in enumerate(header) if index > 0 and name.lower() in ANNOTATION_COLUMNS]
    sample_index = [index for index in range(1, len(header)) if index not in annotation]
    samples = [header[index] for index in sample_index]
    if not samples:
        fail("%s %s 中没有样本列" % (what, base))
    if any(not name for name in samples):
        fail("%s %s 的表头有空的样本名" % (what, base))
    repeated = _duplicates(samples)
    if repeated:
        fail("%s %s 中样本重复：%s" % (what, base, _shown(repeated)))
    if not rows:
        fail("%s %s 中没有物种行" % (what, base))
    taxa = [row[0] for row in rows]
    if any(not taxon for taxon in taxa):
        fail("%s %s 第 %d 行没有物种名" % (what, base, taxa.index("") + 2))
    repeated = _duplicates(taxa)
    if repeated:
        fail("%s %s 中物种重复：%s" % (what, base, _shown(repeated)))
    values = np.zeros((len(rows), len(samples)))
    for row_number, row in enumerate(rows):
        for column, index in enumerate(sample_index):
            values[row_number, column] = _value(row[index], what, path, row_number + 2, row[0], header[index])
    annotations = {header[index].lower(): [row[index] for row in rows] for index in annotation}
    return Abundance(taxa, samples, values, annotations, header[0] or "taxon")


def load_abundance(ctx, key="abundance", what="丰度表"):
    """The abundance table a setting names (an earlier stage's result or a
    file of the input folder)."""
    value = ctx.config.get(key)
    if not value:
        ctx.fail("缺少%s（设置项 %s）：请先运行整理丰度表步骤或填写文件" % (what, key))
    return read_abundance(ctx.file(value, "%s（设置项 %s）" % (what, key)), what)


def is_unclassified(name):
    return name.strip().lower() in UNCLASSIFIED_NAMES


def relative(values):
    """Each column divided by its sum (a column of zeros stays zero)."""
    totals = values.sum(axis=0)
    safe = np.where(totals > 0, totals, 1.0)
    return values / safe


def relative_abundance(table, what="丰度表"):
    """The table with each sample summing to 1; refused when a sample has
    nothing left."""
    totals = table.values.sum(axis=0)
    empty = [sample for sample, total in zip(table.samples, totals) if not total > 0]
    if empty:
        fail("%s中样本没有任何丰度：%s" % (what, _shown(empty)))
    return Abundance(list(table.taxa), list(table.samples), table.values / totals, dict(table.annotations),
                     table.taxon_column)


def write_abundance(path, table, taxon_column="taxon"):
    """taxon, then one column per sample."""
    write_table(path, [taxon_column] + list(table.samples),
                ([taxon] + list(row) for taxon, row in zip(table.taxa, table.values)))
    return path


# ---------------------------------------------------------------- metadata

@dataclass
class Metadata:
    """The sheet's rows for the table's samples, in the table's order."""
    samples: List[str]
    groups: List[str]
    columns: List[str]
    rows: Dict[str, Dict[str, str]]
    group_column: str = "group"
    # Samples the sheet names that the table does not hold.
    unused: List[str] = field(default_factory=list)

    def group_names(self):
        """The groups in the order they first appear."""
        seen = []
        for group in self.groups:
            if group not in seen:
                seen.append(group)
        return seen


SAMPLE_COLUMNS = ("sample", "sample_id")


def read_metadata(path, samples, group_column="group", what="样本信息表"):
    """The metadata sheet (CSV or tab-separated; a "sample" or "sample_id"
    column and the group column) for the table's samples. Refused: a missing
    column, a sample named twice, a sample of the table the sheet lacks, a
    sample without a group."""
    header, rows = read_sheet(path, what)
    base = os.path.basename(path)
    lowered = [name.lower() for name in header]
    sample_at = next((lowered.index(name) for name in SAMPLE_COLUMNS if name in lowered), None)
    if sample_at is None:
        fail("%s %s 缺少 sample 列（现有列：%s）" % (what, base, "、".join(header)))
    if group_column not in header:
        fail("%s %s 缺少分组列 %s（现有列：%s）" % (what, base, group_column, "、".join(header)))
    group_at = header.index(group_column)
    names = [row[sample_at] for row in rows]
    repeated = _duplicates(names)
    if repeated:
        fail("%s %s 中样本重复：%s" % (what, base, _shown(repeated)))
    by_sample = {row[sample_at]: row for row in rows}
    missing = [sample for sample in samples if sample not in by_sample]
    if missing:
        fail("%s %s 中没有丰度表的样本：%s" % (what, base, _shown(missing)))
    no_group = [sample for sample in samples if not by_sample[sample][group_at]]
    if no_group:
        fail("%s %s 中样本没有分组：%s" % (what, base, _shown(no_group)))
    others = [name for index, name in enumerate(header) if index not in (sample_at, group_at)]
    kept = {}
    for sample in samples:
        row = by_sample[sample]
        kept[sample] = {name: row[index] for index, name in enumerate(header) if index not in (sample_at, group_at)}
    return Metadata(list(samples), [by_sample[sample][group_at] for sample in samples], others, kept, group_column,
                    [name for name in names if name not in set(samples)])


def load_metadata(ctx, samples, key="metadata", group_column="group", what="样本信息表"):
    """The metadata sheet a setting names, for the table's samples."""
    value = ctx.config.get(key)
    if not value:
        ctx.fail("缺少%s（设置项 %s）" % (what, key))
    return read_metadata(ctx.file(value, "%s（设置项 %s）" % (what, key)), samples, group_column, what)


def write_metadata(path, metadata):
    """sample, group, then the sheet's other columns."""
    write_table(path, ["sample", "group"] + list(metadata.columns),
                ([sample, group] + [metadata.rows[sample][name] for name in metadata.columns]
                 for sample, group in zip(metadata.samples, metadata.groups)))
    return path


# ---------------------------------------------------------------- lineages

def lineage_text(parts):
    """"k__A|p__B|..." of [(prefix, name)]."""
    return "|".join("%s__%s" % (prefix, name) for prefix, name in parts)


def parse_lineage(text):
    """[(prefix, name)] of a lineage string; names keep their spaces."""
    parts = []
    for part in text.split("|"):
        match = _CLADE_PART.match(part.strip())
        if match is None:
            return None
        parts.append((match.group(1), match.group(2)))
    return parts


def at_rank(parts, rank):
    """The name of a lineage at `rank`, or None when it does not reach it."""
    prefix = RANK_PREFIX[rank]
    for part_prefix, name in parts:
        if part_prefix == prefix:
            return name
    return None


# ---------------------------------------------------------------- Kraken 2

@dataclass
class ProfileRow:
    """One taxon of a profiler's file: its taxonomy id (text, "" when not
    given), name, rank, rank code as the profiler writes it, lineage
    [(prefix, name)] down to it, the clade's value (reads or relative
    abundance of it and everything below) and its own (reads assigned to it
    directly; for MetaPhlAn the clade's value less its children's)."""
    taxonomy_id: str
    name: str
    rank: str
    code: str
    lineage: list
    clade: float
    direct: float
    depth: int = 0
    parent: Optional[int] = None


def kraken_rank(code):
    if code in KRAKEN_RANKS:
        return KRAKEN_RANKS[code]
    return "no rank"


def read_kraken2_report(path, what="Kraken 2 报告"):
    """The rows of a Kraken 2 report (--report, with or without
    --report-minimizer-data): percent, clade reads, direct reads,
    [minimizers, distinct minimizers,] rank code, taxonomy id, the name
    indented two spaces a level. The unclassified row (code U) comes first
    when there is one. Kraken 2 (2.1.2 and later) sometimes writes a rank code
    without its letter ("" for a domain, "1" for "R1"): see repair_codes.
    Refused: a line of another form."""
    base = os.path.basename(path)
    rows, stack = [], []
    for number_, line in enumerate(_lines(path, what), start=1):
        if not line.strip():
            continue
        fields = line.split("\t")
        if len(fields) not in (6, 8):
            fail("%s %s 第 %d 行不是 Kraken 2 报告的格式（应为 6 或 8 列，实为 %d 列）"
                 % (what, base, number_, len(fields)))
        code, taxid, label = fields[-3].strip(), fields[-2].strip(), fields[-1]
        try:
            float(fields[0])
            clade, direct = int(fields[1]), int(fields[2])
        except ValueError:
            clade = direct = None
        if clade is None or clade < 0 or direct < 0 or not _KRAKEN_CODE.match(code) or not taxid.isdigit():
            fail("%s %s 第 %d 行不是 Kraken 2 报告的格式" % (what, base, number_))
        name = label.lstrip(" ")
        depth = (len(label) - len(name)) // 2
        while stack and rows[stack[-1]].depth >= depth:
            stack.pop()
        parent = stack[-1] if stack and code != "U" else None
        rows.append(ProfileRow(taxid, name, "", code, [], float(clade), float(direct), depth, parent))
        if code != "U":
            stack.append(len(rows) - 1)
    if not rows:
        fail("%s %s 为空" % (what, base))
    repair_codes(rows)
    for row in rows:
        row.rank = kraken_rank(row.code)
        row.lineage = list(rows[row.parent].lineage) if row.parent is not None else []
        if row.code in KRAKEN_PREFIX:
            row.lineage.append((KRAKEN_PREFIX[row.code], row.name))
    return rows


# The levels of Kraken 2's rank codes, top down.
KRAKEN_LEVELS = "RDKPCOFGS"


def _bound(code):
    """The level a code puts a taxon's ancestors above: its letter's level,
    or below it for an intermediate code ("D1" lies under its domain)."""
    level = KRAKEN_LEVELS.index(code[0])
    return level + 1 if code[1:] else level


def repair_codes(rows):
    """Gives back the letter Kraken 2 lost from a rank code, from the tree:
    a code of digits alone takes its parent's letter ("1" under the root is
    "R1"); the root (taxonomy id 1) is "R"; an empty code takes the one level
    between its parent's and the first coded taxa below it when the empty
    taxa on the way fill those levels exactly (the kingdom K, which only
    eukaryotes have, left out when that makes them fit). One that stays
    unknown has no level in the lineage."""
    children = {}
    for index, row in enumerate(rows):
        if row.parent is not None:
            children.setdefault(row.parent, []).append(index)

    def letter(code):
        return code[:1] if code[:1] and code[:1] in KRAKEN_LEVELS else ""

    def below(index):
        """(the tightest bound under `index`, the most empty taxa on a way down to it)."""
        bound, slots = len(KRAKEN_LEVELS), 0
        for child in children.get(index, []):
            code = rows[child].code
            if letter(code):
                bound = min(bound, _bound(code))
                continue
            child_bound, child_slots = below(child)
            bound = min(bound, child_bound)
            slots = max(slots, child_slots + (0 if code.isdigit() else 1))
        return bound, slots

    for index, row in enumerate(rows):
        if row.code == "U" or letter(row.code):
            continue
        parent_code = rows[row.parent].code if row.parent is not None else ""
        if row.code.isdigit():
            if letter(parent_code):
                row.code = letter(parent_code) + row.code
            continue
        if row.code:
            continue
        if row.taxonomy_id == "1":
            row.code = "R"
            continue
        if not letter(parent_code):
            continue
        top = KRAKEN_LEVELS.index(letter(parent_code))
        bound, slots = below(index)
        candidates = [level for level in KRAKEN_LEVELS[top + 1:bound]]
        if "K" in candidates and len(candidates) > slots + 1:
            candidates.remove("K")
        if len(candidates) == slots + 1:
            row.code = candidates[0]


# ---------------------------------------------------------------- MetaPhlAn

def metaphlan_name(text):
    """A MetaPhlAn clade name as text: its underscores are spaces."""
    return text.replace("_", " ").strip()


def read_metaphlan_profile(path, what="MetaPhlAn 谱"):
    """The rows of a MetaPhlAn profile: comment lines starting with "#",
    then clade (a lineage "k__...|p__...|s__..."), the NCBI taxonomy ids of
    its levels ("2|1239|..."; MetaPhlAn 3 and 4), the relative abundance in
    percent, and optional further columns. MetaPhlAn's UNCLASSIFIED (or
    UNKNOWN) row has code "U". `direct` is the clade's value less its
    children's, never below 0. Refused: a line of another form."""
    base = os.path.basename(path)
    rows, index = [], {}
    with_ids = None
    for number_, line in enumerate(_lines(path, what), start=1):
        if not line.strip():
            continue
        if line.startswith("#"):
            columns = line[1:].split("\t")
            if columns and columns[0].strip() == "clade_name":
                with_ids = len(columns) > 1 and columns[1].strip().lower() in ("ncbi_tax_id", "clade_taxid")
            continue
        fields = line.split("\t")
        if with_ids is None:
            # MetaPhlAn 2 writes no column line: clade, abundance.
            with_ids = len(fields) > 2
        at = 2 if with_ids else 1
        if len(fields) <= at:
            fail("%s %s 第 %d 行不是 MetaPhlAn 谱的格式" % (what, base, number_))
        try:
            value = float(fields[at])
        except ValueError:
            value = None
        if value is None or value != value or value < 0:
            fail("%s %s 第 %d 行的丰度不是非负数：%s" % (what, base, number_, fields[at]))
        clade = fields[0].strip()
        if clade.upper() in ("UNCLASSIFIED", "UNKNOWN"):
            rows.append(ProfileRow("-1", "unclassified", "unclassified", "U", [], value, value))
            continue
        parts = parse_lineage(clade)
        if not parts:
            fail("%s %s 第 %d 行的类群名不是 MetaPhlAn 的格式：%s" % (what, base, number_, clade))
        ids = fields[1].strip().split("|") if with_ids else []
        taxid = ids[len(parts) - 1] if len(ids) >= len(parts) else ""
        lineage = [(prefix, metaphlan_name(name)) for prefix, name in parts]
        prefix, name = lineage[-1]
        parent = index.get(lineage_text(lineage[:-1])) if len(lineage) > 1 else None
        index[lineage_text(lineage)] = len(rows)
        rows.append(ProfileRow(taxid, name, PREFIX_RANK.get(prefix, "no rank"), prefix, lineage, value, value,
                               len(lineage) - 1, parent))
    if not rows:
        fail("%s %s 中没有类群行" % (what, base))
    children = {}
    for row in rows:
        if row.parent is not None:
            children[row.parent] = children.get(row.parent, 0.0) + row.clade
    for position, row in enumerate(rows):
        if position in children:
            leftover = row.clade - children[position]
            row.direct = leftover if leftover > ROUNDING else 0.0
    return rows


# ---------------------------------------------------------------- merging

# The profilers whose per-sample files are read: the file names they end in
# (the sample is the name before), the reader, what the user calls them,
# and whether the values are read counts.
PROFILERS = {
    "kraken2": ((".kraken2.report", ".kraken2.report.txt", ".k2report", ".kreport2", ".kreport"),
                read_kraken2_report, "Kraken 2 报告", True),
    "metaphlan": ((".metaphlan.tsv", ".metaphlan.txt", ".metaphlan_profile.txt", "_profile.txt"),
                  read_metaphlan_profile, "MetaPhlAn 谱", False),
}
# The ranks a table is summed to, top down.
RANKS = ("phylum", "class", "order", "family", "genus", "species")


def profile_files(folder, tool):
    """(the folder they are in, [(sample, path)]) of the tool's per-sample
    files: in folder/profile/<tool>/ (a profile result), folder/<tool>/ or
    the folder itself, the first that holds any; ([], None) when none does.
    Two files of one sample are refused."""
    suffixes, _, what, _ = PROFILERS[tool]
    for place in (os.path.join(folder, "profile", tool), os.path.join(folder, tool), folder):
        if not os.path.isdir(place):
            continue
        found = []
        for name in sorted(os.listdir(place)):
            path = os.path.join(place, name)
            suffix = next((ending for ending in suffixes if name.endswith(ending) and len(name) > len(ending)), None)
            if suffix and os.path.isfile(path):
                found.append((name[:-len(suffix)], path))
        if found:
            repeated = _duplicates(sample for sample, _ in found)
            if repeated:
                fail("%s中同一样本有多个%s：%s" % (place, what, _shown(repeated)))
            return place, found
    return None, []


@dataclass
class Merged:
    """The taxa of every sample's file of one profiler: per taxon its id,
    name, rank and lineage; `direct` and `clade` taxa × samples (reads, or
    MetaPhlAn's percent)."""
    tool: str
    samples: List[str]
    taxonomy_ids: List[str]
    names: List[str]
    ranks: List[str]
    lineages: list
    direct: "np.ndarray"
    clade: "np.ndarray"
    counts: bool

    def totals(self):
        """Each sample's whole: its reads (classified or not), or 100 %."""
        if self.counts:
            return self.direct.sum(axis=0)
        return np.full(len(self.samples), 100.0)


def merge_profiles(files, tool):
    """One Merged of the tool's files [(sample, path)]. Kraken 2's taxa are
    matched by taxonomy id; MetaPhlAn's by lineage (its ids can repeat and
    be empty), an id left empty or shared by two clades written as the
    lineage."""
    _, reader, what, counts = PROFILERS[tool]
    keys, info, columns = [], {}, []
    for sample, path in files:
        column = {}
        for row in reader(path, what):
            if tool == "kraken2":
                key = row.taxonomy_id
            else:
                key = "U" if row.code == "U" else lineage_text(row.lineage)
            if key in column:
                fail("%s %s 中类群重复：%s" % (what, os.path.basename(path), row.name))
            if key not in info:
                info[key] = row
                keys.append(key)
            column[key] = (row.direct, row.clade)
        columns.append(column)
    direct = np.zeros((len(keys), len(files)))
    clade = np.zeros((len(keys), len(files)))
    for index, column in enumerate(columns):
        for row, key in enumerate(keys):
            direct[row, index], clade[row, index] = column.get(key, (0.0, 0.0))
    ids = [info[key].taxonomy_id for key in keys]
    if tool != "kraken2":
        seen = {}
        for value in ids:
            seen[value] = seen.get(value, 0) + 1
        ids = [value if value and seen[value] == 1 else (lineage_text(info[key].lineage) or value)
               for value, key in zip(ids, keys)]
    return Merged(tool, [sample for sample, _ in files], ids, [info[key].name for key in keys],
                  [info[key].rank for key in keys], [info[key].lineage for key in keys], direct, clade, counts)


def sum_to_rank(lineages, values, rank):
    """The values of taxa (rows) summed to the taxa at `rank` their lineages
    reach: (lineages down to that rank, values of each, what reached no taxon
    at the rank, per sample). Rows are the values a taxon holds itself, not
    its clade's, so that nothing is counted twice."""
    prefix = RANK_PREFIX[rank]
    order, rows = [], {}
    unassigned = np.zeros(values.shape[1])
    for parts, row in zip(lineages, values):
        cut = next((index for index, (part_prefix, _) in enumerate(parts) if part_prefix == prefix), None)
        if cut is None:
            unassigned += row
            continue
        key = lineage_text(parts[:cut + 1])
        if key not in rows:
            rows[key] = np.zeros(values.shape[1])
            order.append(parts[:cut + 1])
        rows[key] += row
    summed = np.array([rows[lineage_text(parts)] for parts in order]) if order else np.zeros((0, values.shape[1]))
    return order, summed, unassigned


def taxon_names(lineages):
    """The name of each lineage's last level; a name two lineages share
    takes the level above it in brackets."""
    names = [parts[-1][1] for parts in lineages]
    counted = {}
    for name in names:
        counted[name] = counted.get(name, 0) + 1
    return [name if counted[name] == 1 or len(parts) < 2 else "%s (%s)" % (name, parts[-2][1])
            for name, parts in zip(names, lineages)]


def by_abundance(values, names):
    """Row order: the largest total first, then by name."""
    totals = values.sum(axis=1) if len(names) else []
    return sorted(range(len(names)), key=lambda index: (-totals[index], names[index]))


STANDARD_COLUMNS = ["taxonomy_id", "name", "rank", "lineage"]


def write_standard_table(path, samples, taxonomy_ids, names, ranks, lineages, values):
    """taxpasta's standardised merged form: taxonomy_id, name, rank,
    lineage, then one column per sample."""
    write_table(path, STANDARD_COLUMNS + list(samples),
                ([taxid, name, rank, lineage_text(parts)] + list(row)
                 for taxid, name, rank, parts, row in zip(taxonomy_ids, names, ranks, lineages, values)))
    return path


def profile_sample(path, suffix):
    """The sample a profiler's file belongs to: its name less the suffix."""
    name = os.path.basename(path)
    return name[:-len(suffix)] if suffix and name.endswith(suffix) else name


def figure(ctx, name, width=6.0, height=4.5):
    """A matplotlib figure written as ctx.out/<name>.pdf and <name>.svg (for
    the report page) when the block ends: `with metagenome.figure(ctx,
    "pcoa") as fig: ...`."""
    return _figure(ctx, name, width, height, beside="svg")


__all__ = ["Abundance", "Metadata", "ProfileRow", "StepFailure", "LEVELS", "RANK_PREFIX", "PREFIX_RANK",
           "start", "read_sheet", "read_abundance", "load_abundance", "relative", "relative_abundance",
           "write_abundance", "read_metadata", "load_metadata", "write_metadata", "is_unclassified",
           "lineage_text", "parse_lineage", "at_rank", "read_kraken2_report", "read_metaphlan_profile",
           "profile_sample", "PROFILERS", "RANKS", "profile_files", "Merged", "merge_profiles", "sum_to_rank",
           "taxon_names", "by_abundance", "write_standard_table", "figure", "number", "one_line", "read_table",
           "write_table"]
