"""Newick trees: reading into nested nodes and drawing as a rectangular
tree, the way the family's figures show the phylogeny."""

from gfa_core import svg
from gfa_core.step_io import StepFailure


def parse(text):
    """Root node {name, length, children} of a Newick text."""
    text = text.strip()
    if not text.endswith(";"):
        raise StepFailure("系统发育树文件不是 Newick 格式（缺少结尾分号）")
    position = [0]

    def node():
        children = []
        if text[position[0]] == "(":
            position[0] += 1
            while True:
                children.append(node())
                char = text[position[0]]
                position[0] += 1
                if char == ")":
                    break
                if char != ",":
                    raise StepFailure("系统发育树格式错误（位置 %d）" % position[0])
        start = position[0]
        while text[position[0]] not in ",();":
            position[0] += 1
        label = text[start:position[0]].strip()
        name, _, length = label.partition(":")
        try:
            value = float(length) if length else 0.0
        except ValueError:
            raise StepFailure("系统发育树中的枝长无效：%s" % length) from None
        return {"name": name, "length": value, "children": children}

    try:
        root = node()
    except IndexError:
        raise StepFailure("系统发育树格式错误（括号不成对）") from None
    return root


def leaves(node):
    if not node["children"]:
        return [node["name"]]
    return [name for child in node["children"] for name in leaves(child)]


def layout(root):
    """(leaf order, drawing rows): each row (x0, x1, y) is a branch and each
    vertical (x, y0, y1) joins a node's children; x in branch-length units."""
    order = leaves(root)
    rows, verticals, labels, supports = [], [], {}, []

    def place(node, depth):
        x = depth + node["length"]
        if not node["children"]:
            y = order.index(node["name"])
            labels[node["name"]] = (x, y)
        else:
            ys = [place(child, x) for child in node["children"]]
            y = (min(ys) + max(ys)) / 2.0
            verticals.append((x, min(ys), max(ys)))
            if node["name"]:
                supports.append((x, y, node["name"]))
        rows.append((depth, x, y))
        return y

    place(root, -root["length"])
    return order, rows, verticals, labels, supports


def draw(drawing, root, left, top, width, row_height, label_size=11, colours=None):
    """Draws the tree into `drawing`, each leaf's name in its colour of
    `colours` when given; answers the leaf order and each leaf's y so that
    other panels can line up with it."""
    order, rows, verticals, labels, supports = layout(root)
    depth = max(x for x, _ in labels.values()) or 1.0
    scale = width / depth
    y_of = lambda y: top + row_height * (y + 0.5)  # noqa: E731
    for x0, x1, y in rows:
        drawing.line(left + x0 * scale, y_of(y), left + x1 * scale, y_of(y))
    for x, y0, y1 in verticals:
        drawing.line(left + x * scale, y_of(y0), left + x * scale, y_of(y1))
    for x, y, text in supports:
        drawing.text(left + x * scale - 2, y_of(y) - 3, text, size=8, anchor="end", fill="#777777")
    for name, (x, y) in labels.items():
        extra = {"fill": colours[name]} if colours and name in colours else {}
        drawing.text(left + x * scale + 4, y_of(y) + 4, name, size=label_size, **extra)
    return order, {name: y_of(y) for name, (_, y) in labels.items()}


def distances(root, start):
    """Branch-length distance from the leaf `start` to every leaf."""
    links = {}

    def walk(node, parent):
        key = id(node)
        links.setdefault(key, (node, []))
        if parent is not None:
            links[key][1].append((id(parent), node["length"]))
            links[id(parent)][1].append((key, node["length"]))
        for child in node["children"]:
            walk(child, node)

    walk(root, None)
    begin = [key for key, (node, _) in links.items() if not node["children"] and node["name"] == start]
    if not begin:
        raise StepFailure("系统发育树中没有序列 %s" % start)
    found, stack = {begin[0]: 0.0}, [begin[0]]
    while stack:
        key = stack.pop()
        for other, length in links[key][1]:
            if other not in found:
                found[other] = found[key] + max(length, 0.0)
                stack.append(other)
    return {links[key][0]["name"]: d for key, d in found.items() if not links[key][0]["children"]}


def splits(root):
    """[(leaf set below an edge, the edge's support label)] of every inner
    edge; with the other side of each edge, the tree's splits unrooted."""
    found = []

    def walk(node):
        below = frozenset(leaves(node))
        for child in node["children"]:
            walk(child)
        if node is not root and node["children"]:
            found.append((below, node["name"]))

    walk(root)
    return found


def coloured_figure(root, colours, labels, marked, path, title):
    """The tree as a figure of its own: leaves in the colours of their
    groups (`colours` leaf -> colour of `labels`' legend), the `marked`
    leaves with a dot before them."""
    count = len(leaves(root))
    drawing = svg.Drawing(820, max(60 + 24 * count, 60 + 16 * len(labels)), title)
    drawing.text(20, 20, title, size=13)
    _, ys = draw(drawing, root, 20, 30, 520, 24, colours=colours)
    for name in sorted(marked):
        drawing.circle(14, ys[name], 4, colours.get(name, "#333333"))
    svg.legend(drawing, 690, 40, labels)
    drawing.save(path)
