"""Draws the cis-element figure of the family's promoters again with the
user's choices: which elements to show, their colours and the window of
promoter shown before the start. Reads the promoter and cis-element
steps' results. Writes the sites shown and the figure."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import arguments, family, promoter_figure  # noqa: E402
from gfa_core.step_io import StepFailure, earlier_result, main, step_folder, write_report, write_text_atomic  # noqa: E402

HEX_COLOUR = re.compile(r"^#[0-9A-Fa-f]{6}$")
SEPARATORS = re.compile(r"[\s,;]+")


def chosen_elements(text, elements):
    if not text.strip():
        return list(elements)
    chosen = []
    for name in SEPARATORS.split(text.strip()):
        if name not in elements:
            raise StepFailure("顺式元件结果中没有元件 %s（可选：%s）" % (name, ", ".join(elements[:30])))
        if name not in chosen:
            chosen.append(name)
    return chosen


def parse_colours(text, elements):
    """element -> "#rrggbb" from "element=#rrggbb" pairs."""
    colours = {}
    for pair in SEPARATORS.split(text.strip()) if text.strip() else []:
        name, _, colour = pair.partition("=")
        if not colour:
            raise StepFailure("颜色设置 %s 应写成 元件=#RRGGBB" % pair)
        if name not in elements:
            raise StepFailure("颜色设置中的元件 %s 不在所显示的元件中" % name)
        if not HEX_COLOUR.match(colour):
            raise StepFailure("元件 %s 的颜色 %s 无效：须为 #RRGGBB" % (name, colour))
        colours[name] = colour.lower()
    return colours


def run(argv):
    p = arguments.parser(__doc__)
    p.add_argument("--elements", default="")
    p.add_argument("--colours", default="")
    p.add_argument("--window", type=int, default=0)
    args = p.parse_args(argv)
    if args.window < 0:
        raise StepFailure("显示窗口不能为负（0 表示整条启动子）")
    promoters = family.read_table(earlier_result(args.workspace, "promoter", "promoters.tsv"))
    sites = family.read_table(earlier_result(args.workspace, "tfbs", "tfbs.tsv"))
    with open(earlier_result(args.workspace, "tfbs", "counts.tsv"), encoding="utf-8") as handle:
        elements = handle.readline().rstrip("\n").split("\t")[1:]
    names = chosen_elements(args.elements, elements)
    colours = parse_colours(args.colours, names)
    found, shown = [], ["protein\telement\tupstream\tstrand\tsite\tfunction"]
    for promoter in promoters:
        length = int(promoter["length"])
        hits = []
        for row in sites:
            upstream = int(row["upstream"])
            if row["protein"] != promoter["protein"] or row["element"] not in names:
                continue
            if args.window and upstream > args.window:
                continue
            hits.append((row["element"], length - upstream, row["strand"], row["site"], row["function"]))
            shown.append("\t".join(row[key] for key in ("protein", "element", "upstream", "strand", "site",
                                                         "function")))
        found.append((promoter["protein"], length, hits))
    if not found:
        raise StepFailure("启动子提取结果中没有启动子")
    folder = step_folder(args.workspace, "promoter_plot_revise")
    write_text_atomic(os.path.join(folder, "sites_shown.tsv"), "\n".join(shown) + "\n")
    promoter_figure.draw(found, names, os.path.join(folder, "promoter_revised.svg"),
                         "%s 启动子顺式元件" % args.prefix, colours=colours, window=args.window)
    write_report(folder, "修改启动子图", [
        "- 启动子 %d 条；显示元件 %d 种（共 %d 种）：%s" % (len(found), len(names), len(elements),
                                               ", ".join(names[:30])),
        "- 显示范围：%s；显示的位点 %d 个" % ("起点前 %d bp" % args.window if args.window else "整条启动子",
                                      len(shown) - 1),
        "- 自定颜色：%s" % (", ".join("%s=%s" % item for item in sorted(colours.items())) or "无")])


if __name__ == "__main__":
    main(run)
