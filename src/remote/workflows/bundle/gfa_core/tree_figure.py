"""The phylogeny's figure drawn again with the user's choices: rooted on
an outgroup, rectangular or circular, leaves coloured by group, support
values above a threshold. Trees are newick.parse's nested nodes; an inner
node's name is the support of the branch above it."""

import math

from gfa_core import newick, svg
from gfa_core.step_io import StepFailure


def support_value(text):
    """The number of a support label ("95", "0.87", "85.2/97": the last
    one, the ultrafast bootstrap), None when there is none."""
    try:
        return float(text.split("/")[-1])
    except ValueError:
        return None


def to_newick(node):
    def write(node):
        text = ""
        if node["children"]:
            text = "(%s)" % ",".join(write(child) for child in node["children"])
        return text + node["name"] + (":%.10g" % node["length"] if node["length"] else "")
    return write(node) + ";"


def reroot(root, outgroup):
    """The tree rooted on the branch that parts the outgroup's leaves from
    all others, halfway along it; supports stay with their branches. An
    outgroup no branch parts off is refused."""
    adjacent = {}
    leaf_names = {}
    counter = [0]

    def visit(node):
        identity = counter[0]
        counter[0] += 1
        adjacent[identity] = []
        if not node["children"]:
            leaf_names[identity] = node["name"]
        for child in node["children"]:
            child_id = visit(child)
            support = child["name"] if child["children"] else ""
            adjacent[identity].append([child_id, child["length"], support])
            adjacent[child_id].append([identity, child["length"], support])
        return identity

    top = visit(root)
    if len(adjacent[top]) == 2:
        # A rooted tree's root is not a node of the unrooted tree: its two
        # branches are one.
        (a, la, sa), (b, lb, sb) = adjacent.pop(top)
        adjacent[a] = [edge for edge in adjacent[a] if edge[0] != top] + [[b, la + lb, sa or sb]]
        adjacent[b] = [edge for edge in adjacent[b] if edge[0] != top] + [[a, la + lb, sa or sb]]
    everything = set(leaf_names.values())
    wanted = set(outgroup)
    unknown = sorted(wanted - everything)
    if unknown:
        raise StepFailure("外类群 %s 不在树中" % ", ".join(unknown))
    if wanted == everything:
        raise StepFailure("外类群不能包含树中的全部序列")
    start = next(iter(leaf_names))
    below, parent_of, order = {}, {start: None}, []
    stack = [start]
    while stack:
        node = stack.pop()
        order.append(node)
        for neighbour, _, _ in adjacent[node]:
            if neighbour not in parent_of:
                parent_of[neighbour] = node
                stack.append(neighbour)
    for node in reversed(order):
        leaves = {leaf_names[node]} if node in leaf_names else set()
        for neighbour, _, _ in adjacent[node]:
            if parent_of.get(neighbour) == node:
                leaves |= below[neighbour]
        below[node] = leaves
    for node in order[1:]:
        if below[node] == wanted or everything - below[node] == wanted:
            edge = [e for e in adjacent[node] if e[0] == parent_of[node]][0]
            return _rooted_at(adjacent, leaf_names, node, parent_of[node], edge[1], edge[2])
    raise StepFailure("外类群 %s 在树中不是单系群，无法以其定根" % ", ".join(sorted(wanted)))


def _rooted_at(adjacent, leaf_names, a, b, length, support):
    def build(node, came_from, branch, label):
        children = [build(n, node, l, s) for n, l, s in adjacent[node] if n != came_from]
        return {"name": leaf_names.get(node, label if children else ""), "length": branch, "children": children}
    return {"name": "", "length": 0.0,
            "children": [build(a, b, length / 2.0, support), build(b, a, length / 2.0, support)]}


def draw(root, path, title, layout="rectangular", labels=True, supports=True, support_min=0.0, groups=None):
    """The tree figure. `groups` maps leaves to their group's name; those
    leaves' labels and branches take the group's colour."""
    groups = groups or {}
    names = sorted(set(groups.values()))
    colour_of = {leaf: svg.colour(names.index(group)) for leaf, group in groups.items()}
    order = newick.leaves(root)

    def shown_support(node):
        value = support_value(node["name"]) if node["children"] and node["name"] else None
        return supports and value is not None and value >= support_min

    if layout == "circular":
        drawing = _circular(root, order, title, labels, shown_support, colour_of)
    else:
        drawing = _rectangular(root, order, title, labels, shown_support, colour_of)
    if names:
        svg.legend(drawing, drawing.width - 150, 40, names)
    drawing.save(path)


def _depths(root):
    """node id -> (distance from the root, node) for every node."""
    found = {}

    def walk(node, depth):
        depth += node["length"] if node is not root else 0.0
        found[id(node)] = depth
        for child in node["children"]:
            walk(child, depth)
    walk(root, 0.0)
    return found


def _rectangular(root, order, title, labels, shown_support, colour_of):
    rows = 24
    drawing = svg.Drawing(880, 60 + rows * len(order), title)
    drawing.text(20, 20, title, size=13)
    depth = _depths(root)
    deepest = max(depth.values()) or 1.0
    scale = 520.0 / deepest
    x_of = lambda node: 20 + depth[id(node)] * scale  # noqa: E731
    y_leaf = {name: 40 + rows * (index + 0.5) for index, name in enumerate(order)}

    def place(node, parent_x):
        if not node["children"]:
            y = y_leaf[node["name"]]
            colour = colour_of.get(node["name"], "#333333")
            drawing.line(parent_x, y, x_of(node), y, stroke=colour)
            if labels:
                drawing.text(x_of(node) + 4, y + 4, node["name"], size=11, fill=colour)
            return y
        ys = [place(child, x_of(node)) for child in node["children"]]
        y = (min(ys) + max(ys)) / 2.0
        drawing.line(parent_x, y, x_of(node), y)
        drawing.line(x_of(node), min(ys), x_of(node), max(ys))
        if shown_support(node):
            drawing.text(x_of(node) - 2, y - 3, node["name"], size=8, anchor="end", fill="#777777")
        return y

    place(root, x_of(root))
    return drawing


def _circular(root, order, title, labels, shown_support, colour_of):
    size = 720
    drawing = svg.Drawing(size + 180, size + 40, title)
    drawing.text(20, 20, title, size=13)
    centre_x, centre_y = size / 2.0, size / 2.0 + 30
    depth = _depths(root)
    deepest = max(depth.values()) or 1.0
    radius = size / 2.0 - (120 if labels else 30)
    scale = radius / deepest
    angle_leaf = {name: 2 * math.pi * index / len(order) for index, name in enumerate(order)}

    def point(r, angle):
        return centre_x + r * math.cos(angle), centre_y + r * math.sin(angle)

    def place(node, parent_r):
        r = depth[id(node)] * scale
        if not node["children"]:
            angle = angle_leaf[node["name"]]
            colour = colour_of.get(node["name"], "#333333")
        else:
            angles = [place(child, r) for child in node["children"]]
            angle = (min(angles) + max(angles)) / 2.0
            colour = "#333333"
            if r > 0 and max(angles) > min(angles):
                x1, y1 = point(r, min(angles))
                x2, y2 = point(r, max(angles))
                large = 1 if max(angles) - min(angles) > math.pi else 0
                drawing.path("M %.2f %.2f A %.2f %.2f 0 %d 1 %.2f %.2f" % (x1, y1, r, r, large, x2, y2))
            if shown_support(node):
                x, y = point(r, angle)
                drawing.text(x - 2, y - 3, node["name"], size=8, anchor="end", fill="#777777")
        x0, y0 = point(parent_r, angle)
        x1, y1 = point(r, angle)
        drawing.line(x0, y0, x1, y1, stroke=colour)
        if not node["children"] and labels:
            x, y = point(r + 6, angle)
            drawing.text(x, y + 4, node["name"], size=10, fill=colour,
                         anchor="start" if math.cos(angle) >= 0 else "end")
        return angle

    place(root, 0.0)
    return drawing
