"""Sub-families of the family: the tables that assign them, a member's
sub-family from the nearest reference on a tree, and whether a proposed
sub-family is one side of an edge of the tree."""

from gfa_core import newick
from gfa_core.step_io import StepFailure


def read_table(path, what):
    """{id: sub-family} of a two-column table (tab- or comma-separated; a
    header "id, subfamily" is skipped)."""
    table = {}
    with open(path, encoding="utf-8", errors="replace") as handle:
        lines = [line.strip() for line in handle if line.strip() and not line.startswith("#")]
    for number, line in enumerate(lines, 1):
        cells = [c.strip() for c in line.split("\t" if "\t" in line else ",")]
        if number == 1 and [c.lower() for c in cells[:2]] == ["id", "subfamily"]:
            continue
        if len(cells) < 2 or not cells[0] or not cells[1]:
            raise StepFailure("%s第 %d 行须有两列（id、subfamily）：%s" % (what, number, line))
        if cells[0] in table and table[cells[0]] != cells[1]:
            raise StepFailure("%s中 %s 被归入两个亚家族" % (what, cells[0]))
        table[cells[0]] = cells[1]
    if not table:
        raise StepFailure("%s中没有任何条目" % what)
    return table


def nearest(root, member, subfamily_of):
    """(sub-family, reference, distance) of the nearest reference, and the
    same for the nearest reference of another sub-family (or Nones)."""
    distance = newick.distances(root, member)
    ranked = sorted((d, name) for name, d in distance.items() if name in subfamily_of)
    best_d, best = ranked[0]
    other = next(((d, n) for d, n in ranked if subfamily_of[n] != subfamily_of[best]), (None, None))
    return (subfamily_of[best], best, best_d), (subfamily_of.get(other[1]), other[1], other[0])


def check(group, everyone, sides):
    """(monophyletic, support, intruders) of one sub-family: the tree's
    sides `sides` [(leaf set, support)] hold both parts of every edge."""
    if len(group) < 2 or group == everyone:
        return True, "", []
    for side, support in sides:
        if side == group:
            return True, support, []
    holders = [(len(side), -_number(support), sorted(side)) for side, support in sides if group < side]
    holders.append((len(everyone), 0.0, sorted(everyone)))
    _, _, smallest = min(holders)
    return False, "", sorted(set(smallest) - group)


def _number(text):
    try:
        return float(text)
    except ValueError:
        return 0.0
