"""Draws the family's protein interaction network from an interaction
table the user gives (nothing is fetched): STRING's format (protein1
protein2 ... combined_score) or two columns of interacting proteins.
Members are found by exact name or through the user's mapping table;
edges below the score threshold are left out. The sub-network joins the
members to each other and, when chosen, to their first neighbours. Writes
the edges, the nodes with their degree and the network figure."""

import argparse
import math
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import arguments, family, svg  # noqa: E402
from gfa_core.step_io import StepFailure, input_file, main, step_folder, write_report, write_text_atomic  # noqa: E402

FIGURE_NODE_LIMIT = 400
LAYOUT_ROUNDS = 300
NUMBER = re.compile(r"^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$")


def interactions(path):
    """(a, b, score or None) of every line of an interaction table, self
    interactions left out. Read as a stream: a species' whole table holds
    millions of lines, of which the family needs a few."""
    score_column, count = None, 0
    with open(path, encoding="utf-8", errors="replace") as handle:
        for number, line in enumerate(handle, 1):
            fields = line.split()
            if not fields or line.startswith("#"):
                continue
            if len(fields) < 2:
                raise StepFailure("互作表第 %d 行应至少有两列（蛋白1 蛋白2 [分数]）" % number)
            if not count and score_column is None and (fields[0].lower() in ("protein1", "node1", "protein_a")
                                                        or "combined_score" in fields):
                score_column = fields.index("combined_score") if "combined_score" in fields else (
                    2 if len(fields) > 2 else -1)
                continue
            count += 1
            column = 2 if score_column is None else score_column
            score = None
            if 0 <= column < len(fields):
                if not NUMBER.match(fields[column]):
                    raise StepFailure("互作表第 %d 行的分数不是数字：%s" % (number, fields[column]))
                score = float(fields[column])
            if fields[0] != fields[1]:
                yield fields[0], fields[1], score
    if not count:
        raise StepFailure("互作表中没有互作关系：%s" % os.path.basename(path))


def read_mapping(path):
    """network id -> family id, from "family id<TAB>network id" lines."""
    mapping = {}
    with open(path, encoding="utf-8", errors="replace") as handle:
        for number, line in enumerate(handle, 1):
            fields = line.split()
            if not fields or line.startswith("#"):
                continue
            if len(fields) < 2:
                raise StepFailure("编号对应表第 %d 行应为“家族编号<TAB>互作表编号”" % number)
            if fields[1] in mapping and mapping[fields[1]] != fields[0]:
                raise StepFailure("编号对应表中 %s 对应到两个家族编号：%s、%s" % (fields[1], mapping[fields[1]], fields[0]))
            mapping[fields[1]] = fields[0]
    if not mapping:
        raise StepFailure("编号对应表为空")
    return mapping


def sub_network(path, members, score_min, neighbours):
    """(edges {(a, b): score} with a < b, each pair once at its highest
    score; member nodes; neighbour nodes). The table is read once for the
    members' edges and, with neighbours, once more for the edges among
    them."""
    def keep(edges, a, b, score):
        key = (a, b) if a < b else (b, a)
        if key not in edges or (score is not None and (edges[key] is None or score > edges[key])):
            edges[key] = score

    edges, found = {}, set()
    for a, b, score in interactions(path):
        if a in members or b in members:
            found.update(node for node in (a, b) if node in members)
            if score is None or score >= score_min:
                keep(edges, a, b, score)
    chosen = set(found)
    if neighbours:
        for a, b in edges:
            chosen.update((a, b))
        for a, b, score in interactions(path):
            if a in chosen and b in chosen and (score is None or score >= score_min):
                keep(edges, a, b, score)
    edges = {key: score for key, score in edges.items() if key[0] in chosen and key[1] in chosen}
    return edges, found, chosen - found


def force_layout(nodes, edges):
    """Fruchterman-Reingold positions in the unit square, from a circle in
    the nodes' sorted order, so the same network always lands the same."""
    order = sorted(nodes)
    count = len(order)
    if count == 1:
        return {order[0]: (0.5, 0.5)}
    position = {node: [0.5 + 0.45 * math.cos(2 * math.pi * i / count), 0.5 + 0.45 * math.sin(2 * math.pi * i / count)]
                for i, node in enumerate(order)}
    k = math.sqrt(1.0 / count)
    temperature = 0.1
    for _ in range(LAYOUT_ROUNDS):
        shift = {node: [0.0, 0.0] for node in order}
        for i, a in enumerate(order):
            for b in order[i + 1:]:
                dx, dy = position[a][0] - position[b][0], position[a][1] - position[b][1]
                distance = max(math.hypot(dx, dy), 1e-4)
                force = k * k / distance
                shift[a][0] += dx / distance * force
                shift[a][1] += dy / distance * force
                shift[b][0] -= dx / distance * force
                shift[b][1] -= dy / distance * force
        for a, b in edges:
            dx, dy = position[a][0] - position[b][0], position[a][1] - position[b][1]
            distance = max(math.hypot(dx, dy), 1e-4)
            force = distance * distance / k
            shift[a][0] -= dx / distance * force
            shift[a][1] -= dy / distance * force
            shift[b][0] += dx / distance * force
            shift[b][1] += dy / distance * force
        for node in order:
            length = max(math.hypot(*shift[node]), 1e-9)
            step = min(length, temperature)
            position[node][0] += shift[node][0] / length * step
            position[node][1] += shift[node][1] / length * step
        temperature = max(temperature * 0.98, 0.002)
    xs = [p[0] for p in position.values()]
    ys = [p[1] for p in position.values()]
    width, height = max(max(xs) - min(xs), 1e-9), max(max(ys) - min(ys), 1e-9)
    return {node: ((p[0] - min(xs)) / width, (p[1] - min(ys)) / height) for node, p in position.items()}


def run(argv):
    p = arguments.parser(__doc__)
    p.add_argument("--interactions", default="")
    p.add_argument("--mapping", default="")
    p.add_argument("--score-min", dest="score_min", type=float, default=400)
    p.add_argument("--neighbours", action=argparse.BooleanOptionalAction, default=False)
    args = p.parse_args(argv)
    if args.score_min < 0:
        raise StepFailure("分数阈值不能为负")
    members = [name for name, _ in family.members(args.workspace)]
    table = input_file(args.input_dir, args.interactions, "互作表")
    if args.mapping:
        to_member = read_mapping(input_file(args.input_dir, args.mapping, "编号对应表"))
        to_member = {network: member for network, member in to_member.items() if member in members}
    else:
        to_member = {member: member for member in members}
    edges, found, neighbours = sub_network(table, set(to_member), args.score_min, args.neighbours)
    if not found:
        raise StepFailure("互作表中找不到任何家族成员（如 %s）：请检查编号或提供编号对应表" % members[0])
    if len(found) + len(neighbours) > FIGURE_NODE_LIMIT:
        raise StepFailure("子网络有 %d 个节点，超过上限 %d：请提高分数阈值或不加入邻居" % (
            len(found) + len(neighbours), FIGURE_NODE_LIMIT))
    label = lambda node: to_member.get(node, node)  # noqa: E731
    folder = step_folder(args.workspace, "ppi")
    degree = {node: 0 for node in found | neighbours}
    lines = ["node1\tnode2\tnetwork_id1\tnetwork_id2\tscore"]
    for (a, b), score in sorted(edges.items(), key=lambda item: (label(item[0][0]), label(item[0][1]))):
        degree[a] += 1
        degree[b] += 1
        lines.append("%s\t%s\t%s\t%s\t%s" % (label(a), label(b), a, b, "" if score is None else "%g" % score))
    write_text_atomic(os.path.join(folder, "edges.tsv"), "\n".join(lines) + "\n")
    nodes = sorted(degree, key=lambda node: (node not in found, label(node)))
    write_text_atomic(os.path.join(folder, "nodes.tsv"), "node\tnetwork_id\ttype\tdegree\n" + "".join(
        "%s\t%s\t%s\t%d\n" % (label(node), node, "member" if node in found else "neighbour", degree[node])
        for node in nodes))
    draw(nodes, edges, found, label, os.path.join(folder, "network.svg"), "%s 家族蛋白互作网络" % args.prefix)
    missing = [member for member in members if member not in set(to_member[n] for n in found)]
    scored = any(score is not None for score in edges.values())
    write_report(folder, "蛋白互作网络", [
        "- 互作表：%s；编号%s" % (args.interactions, "按对应表 %s 换算" % args.mapping if args.mapping else "按名称完全一致匹配"),
        "- 分数阈值：%s" % ("%g" % args.score_min if scored or not edges else "互作表没有分数，未筛选"),
        "- 网络中的家族成员 %d 个，%s；边 %d 条" % (
            len(found), "一级邻居 %d 个" % len(neighbours) if args.neighbours else "不含邻居", len(edges)),
        "- 互作表中没有的成员：%s" % (", ".join(missing[:30]) or "无")])


def draw(nodes, edges, found, label, path, title):
    place = force_layout(nodes, edges)
    size = 640
    drawing = svg.Drawing(size + 200, size + 80, title)
    drawing.text(20, 20, title, size=13)
    at = {node: (60 + (size - 80) * x, 50 + (size - 60) * y) for node, (x, y) in place.items()}
    for a, b in sorted(edges):
        drawing.line(at[a][0], at[a][1], at[b][0], at[b][1], stroke="#999999")
    for node in nodes:
        x, y = at[node]
        drawing.circle(x, y, 7 if node in found else 5, svg.colour(0 if node in found else 1))
        drawing.text(x + 9, y + 4, label(node), size=9)
    svg.legend(drawing, size + 40, 50, ["家族成员", "一级邻居"])
    drawing.save(path)


if __name__ == "__main__":
    main(run)
