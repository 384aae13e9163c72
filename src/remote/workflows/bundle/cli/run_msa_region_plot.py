"""Plots one region of the family's multiple alignment: the columns from
start to end, counted along the alignment or along one sequence of it (the
reference), with each column's conservation (Shannon entropy or identity)
as bars or as a sequence logo, and the residues coloured by their class.
Reads the alignment step's result, else the phylogeny's, or an aligned
FASTA the user names. Writes the region's table and figure."""

import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import alignment, arguments, svg  # noqa: E402
from gfa_core.step_io import StepFailure, input_file, main, step_folder, write_report, write_text_atomic  # noqa: E402

# The alignment steps that leave an aligned FASTA, the one run for it first.
SOURCES = ("msa", "phylogeny")
LOG2_20 = math.log(20, 2)


def source_alignment(args):
    if args.alignment:
        return input_file(args.input_dir, args.alignment, "比对文件"), "用户提供的比对文件 %s" % args.alignment
    for step in SOURCES:
        path = os.path.join(args.workspace, step, "alignment.fasta")
        if os.path.isfile(path):
            return path, "步骤 %s 的比对结果" % step
    raise StepFailure("缺少比对结果：请先运行多序列比对（msa）或系统发育树步骤，或指定比对文件")


def region_columns(rows, args):
    """0-based alignment columns of the region, and how they are numbered."""
    width = len(rows[0][1])
    if args.start < 1:
        raise StepFailure("区域起点须为正整数")
    if args.end and args.end < args.start:
        raise StepFailure("区域终点（%d）小于起点（%d）" % (args.end, args.start))
    if args.reference and args.reference not in [name for name, _ in rows]:
        raise StepFailure("比对中没有参考序列 %s" % args.reference)
    if args.coordinates == "alignment":
        end = args.end or width
        if args.start > width or end > width:
            raise StepFailure("区域 %d-%d 超出比对长度 %d" % (args.start, end, width))
        return list(range(args.start - 1, end)), "比对第 %d-%d 列" % (args.start, end)
    if not args.reference:
        raise StepFailure("按参考序列坐标取区域时须填写参考序列编号")
    found = [row for name, row in rows if name == args.reference]
    positions = alignment.reference_columns(found[0])
    end = args.end or len(positions)
    if args.start > len(positions) or end > len(positions):
        raise StepFailure("区域 %d-%d 超出参考序列 %s 的长度 %d" % (args.start, end, args.reference, len(positions)))
    # Every column between the reference's first and last residue, the
    # other sequences' insertions included.
    return (list(range(positions[args.start - 1], positions[end - 1] + 1)),
            "参考序列 %s 第 %d-%d 位" % (args.reference, args.start, end))


def run(argv):
    p = arguments.parser(__doc__)
    p.add_argument("--alignment", default="")
    p.add_argument("--start", type=int, default=1)
    p.add_argument("--end", type=int, default=0)
    p.add_argument("--coordinates", choices=["alignment", "reference"], default="alignment")
    p.add_argument("--reference", default="")
    p.add_argument("--score", choices=["entropy", "identity"], default="entropy")
    p.add_argument("--style", choices=["logo", "bars"], default="logo")
    args = p.parse_args(argv)
    path, origin = source_alignment(args)
    rows = alignment.read_aligned(path, "比对文件")
    columns, described = region_columns(rows, args)
    if len(columns) > 400:
        raise StepFailure("区域过长（%d 列）：一次最多绘制 400 列，请缩小区域" % len(columns))
    folder = step_folder(args.workspace, "msa_region_plot")
    references = {name: reference_numbers(row) for name, row in rows}
    table = ["column\treference_position\tconsensus\tidentity\tentropy_bits\tgap_fraction"]
    scores = []
    for column in columns:
        letters = [row[column] for _, row in rows]
        entropy, identity, gaps, top = alignment.column_conservation(letters)
        position = references[args.reference][column] if args.reference in references else ""
        table.append("%d\t%s\t%s\t%.4f\t%.4f\t%.4f" % (column + 1, position, top, identity, entropy, gaps))
        scores.append((column, entropy, identity, letters))
    write_text_atomic(os.path.join(folder, "region_conservation.tsv"), "\n".join(table) + "\n")
    title = "%s 比对区域（%s）" % (args.prefix, described)
    draw(rows, scores, args, os.path.join(folder, "region.svg"), title)
    mean = sum(identity for _, _, identity, _ in scores) / len(scores)
    write_report(folder, "比对区域图", [
        "- 比对来源：%s；%d 条序列" % (origin, len(rows)),
        "- 区域：%s，共 %d 列；平均一致度 %.3f" % (described, len(columns), mean),
        "- 保守性：%s；绘制方式：%s" % ("香农熵（比特）" if args.score == "entropy" else "一致度",
                                 "序列标识图" if args.style == "logo" else "柱状图")])


def reference_numbers(row):
    """Column -> the residue's position in this sequence ("" at its gaps)."""
    numbers, position = [], 0
    for letter in row:
        if letter == alignment.GAP:
            numbers.append("")
        else:
            position += 1
            numbers.append(position)
    return numbers


def draw(rows, scores, args, path, title):
    cell = 12
    # Wide enough for the longest name and for the axis title beside the bars.
    label = max(13, max(len(name) for name, _ in rows)) * 6.5 + 20
    top_height = 110
    drawing = svg.Drawing(label + cell * len(scores) + 160, 80 + top_height + cell * len(rows) + 30, title)
    drawing.text(20, 20, title, size=13)
    base = 40 + top_height
    drawing.line(label, base, label + cell * len(scores), base, stroke="#999999")
    axis = "信息量（比特）" if args.style == "logo" or args.score == "entropy" else "一致度"
    drawing.text(20, 40 + top_height / 2.0, axis, size=9)
    for index, (column, entropy, identity, letters) in enumerate(scores):
        x = label + cell * index
        if args.style == "logo":
            # A logo column's height is the information it carries,
            # log2(20) less its entropy, shared among its residues.
            information = max(0.0, LOG2_20 - entropy) * (1.0 - alignment.column_conservation(letters)[2])
            y = base
            for letter, share in reversed(alignment.residue_frequencies(letters)):
                height = top_height * information * share / LOG2_20
                if height < 0.5:
                    continue
                kind = alignment.residue_class(letter)
                drawing.rect(x + 1, y - height, cell - 2, height, alignment.CLASSES[kind][3])
                if height >= 8:
                    drawing.text(x + cell / 2.0, y - height / 2.0 + 3, letter, size=min(10, height), anchor="middle")
                y -= height
        else:
            value = identity if args.score == "identity" else 1.0 - entropy / LOG2_20
            drawing.rect(x + 1, base - top_height * value, cell - 2, top_height * value, "#4477aa")
        if index % 10 == 0:
            drawing.text(x, base + 12, str(column + 1), size=8, fill="#777777")
    for row_index, (name, row) in enumerate(rows):
        y = base + 20 + row_index * cell
        drawing.text(20, y + cell - 2, name, size=9)
        for index, (column, _, _, _) in enumerate(scores):
            kind = alignment.residue_class(row[column])
            if kind is not None:
                drawing.rect(label + cell * index, y, cell, cell, alignment.CLASSES[kind][3])
                drawing.text(label + cell * index + cell / 2.0, y + cell - 2, row[column], size=8, anchor="middle")
    for index, (_, label_text, _, colour) in enumerate(alignment.CLASSES):
        drawing.rect(drawing.width - 140, 40 + 16 * index, 12, 10, colour)
        drawing.text(drawing.width - 124, 40 + 16 * index + 9, label_text, size=9)
    drawing.save(path)


if __name__ == "__main__":
    main(run)
