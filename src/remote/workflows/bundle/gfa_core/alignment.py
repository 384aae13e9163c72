"""Multiple alignments of the family's proteins: running the aligner the
user chose (MAFFT, MUSCLE or Clustal Omega), reading an aligned FASTA,
the conservation of each column and the figures that show them."""

import math
import os

from gfa_core import svg
from gfa_core.step_io import StepFailure, run_tool

MAFFT_STRATEGIES = {"auto": ["--auto"], "linsi": ["--localpair", "--maxiterate", "1000"],
                    "ginsi": ["--globalpair", "--maxiterate", "1000"], "fftns": ["--retree", "2"]}
TOOLS = ("mafft", "muscle", "clustalo")
GAP = "-"
ALIGNED_LETTERS = set("ACDEFGHIKLMNPQRSTVWYBZXJUO*-.")

# Residue classes by side chain, the usual colouring of protein alignments.
CLASSES = [
    ("hydrophobic", "疏水", "AVLIMC", "#80a0f0"),
    ("aromatic", "芳香", "FWY", "#15a4a4"),
    ("positive", "正电", "KRH", "#f01505"),
    ("negative", "负电", "DE", "#c048c0"),
    ("polar", "极性", "STNQ", "#15c015"),
    ("glycine", "甘氨酸", "G", "#f09048"),
    ("proline", "脯氨酸", "P", "#c0c000"),
    ("other", "其他", "", "#bbbbbb"),
]
CLASS_OF = {letter: index for index, (_, _, letters, _) in enumerate(CLASSES) for letter in letters}


def residue_class(letter):
    """Index in CLASSES of a residue; gaps have none (None)."""
    if letter in "-.":
        return None
    return CLASS_OF.get(letter, len(CLASSES) - 1)


def align(tool, fasta, out, cpu, log, mafft_strategy="auto"):
    """Align the proteins of `fasta` into the aligned FASTA `out`."""
    if tool == "mafft":
        run_tool(["mafft"] + MAFFT_STRATEGIES[mafft_strategy] + ["--thread", cpu, "--quiet", "--anysymbol", fasta],
                 log, out)
    elif tool == "muscle":
        run_tool(["muscle", "-align", fasta, "-output", out, "-threads", cpu], log)
    elif tool == "clustalo":
        run_tool(["clustalo", "-i", fasta, "-o", out, "--outfmt", "fasta", "--threads", cpu, "--force"], log)
    else:
        raise StepFailure("未知的比对软件：%s" % tool)
    if not os.path.isfile(out) or not os.path.getsize(out):
        raise StepFailure("%s 没有给出比对结果" % tool)


def read_aligned(path, what):
    """[(id, aligned row)] of an aligned FASTA: every row as long as the
    first, residues and gaps ("-" or ".") only, no id twice."""
    rows, seen, name, chunks = [], set(), None, []

    def finish():
        if name is not None:
            rows.append((name, "".join(chunks)))

    with open(path, encoding="utf-8", errors="replace") as handle:
        for number, line in enumerate(handle, 1):
            line = line.strip()
            if not line:
                continue
            if line.startswith(">"):
                finish()
                parts = line[1:].split()
                if not parts:
                    raise StepFailure("%s第 %d 行的序列缺少名称" % (what, number))
                name, chunks = parts[0], []
                if name in seen:
                    raise StepFailure("%s中序列名称重复：%s" % (what, name))
                seen.add(name)
                continue
            if name is None:
                raise StepFailure("%s不是 FASTA 格式（第 %d 行不在任何序列名称之下）" % (what, number))
            row = line.upper().replace(" ", "")
            bad = sorted(set(row) - ALIGNED_LETTERS)
            if bad:
                raise StepFailure("%s第 %d 行（序列 %s）含有非法字符 %s" % (what, number, name, "".join(bad)))
            chunks.append(row.replace(".", GAP))
    finish()
    if len(rows) < 2:
        raise StepFailure("%s至少需要 2 条序列" % what)
    width = len(rows[0][1])
    for row_name, row in rows:
        if len(row) != width:
            raise StepFailure("%s不是比对结果：序列 %s 长 %d，与第一条的 %d 不同" % (what, row_name, len(row), width))
    return rows


def column_conservation(column):
    """(Shannon entropy in bits over the residues, identity, gap fraction,
    most common residue) of one alignment column. Identity is the share of
    all sequences (gaps included) carrying the most common residue, so a
    column mostly of gaps is not called conserved."""
    residues = [letter for letter in column if letter != GAP]
    counts = {}
    for letter in residues:
        counts[letter] = counts.get(letter, 0) + 1
    gap_fraction = 1.0 - len(residues) / float(len(column))
    if not residues:
        return 0.0, 0.0, gap_fraction, GAP
    entropy = -sum(n / float(len(residues)) * math.log(n / float(len(residues)), 2) for n in counts.values())
    top = sorted(counts.items(), key=lambda item: (-item[1], item[0]))[0]
    return abs(entropy), top[1] / float(len(column)), gap_fraction, top[0]


def residue_frequencies(column):
    """[(residue, share of the residues)], most common first."""
    residues = [letter for letter in column if letter != GAP]
    counts = {}
    for letter in residues:
        counts[letter] = counts.get(letter, 0) + 1
    return [(letter, n / float(len(residues))) for letter, n in
            sorted(counts.items(), key=lambda item: (-item[1], item[0]))]


def reference_columns(row):
    """Column index (0-based) of each residue of an aligned row, in order."""
    return [index for index, letter in enumerate(row) if letter != GAP]


def draw_alignment(rows, path, title, per_line=80):
    """The whole alignment as coloured residue cells, wrapped in blocks of
    `per_line` columns, with the column numbers above each block."""
    width = len(rows[0][1])
    label = max(8, max(len(name) for name, _ in rows)) * 6.5 + 20
    cell = 9
    blocks = [(start, min(width, start + per_line)) for start in range(0, width, per_line)]
    block_height = 20 + cell * len(rows) + 16
    drawing = svg.Drawing(label + cell * min(width, per_line) + 160,
                          max(40 + block_height * len(blocks), 50 + 16 * len(CLASSES)), title)
    drawing.text(20, 20, title, size=13)
    for number, (start, end) in enumerate(blocks):
        top = 40 + number * block_height
        drawing.text(label, top + 10, str(start + 1), size=8, fill="#777777")
        drawing.text(label + cell * (end - start), top + 10, str(end), size=8, anchor="end", fill="#777777")
        for row_index, (name, row) in enumerate(rows):
            y = top + 16 + row_index * cell
            drawing.text(20, y + cell - 1, name, size=8)
            for column in range(start, end):
                kind = residue_class(row[column])
                if kind is not None:
                    drawing.rect(label + cell * (column - start), y, cell, cell, CLASSES[kind][3])
                    drawing.text(label + cell * (column - start) + cell / 2.0, y + cell - 1.5, row[column],
                                 size=7, anchor="middle")
    legend_top = 40
    for index, (_, label_text, _, colour) in enumerate(CLASSES):
        drawing.rect(drawing.width - 140, legend_top + 16 * index, 12, 10, colour)
        drawing.text(drawing.width - 124, legend_top + 16 * index + 9, label_text, size=9)
    drawing.save(path)
