"""Reading GLAM2's text output: the sites of the motif it reports first."""

import re

_SITE = re.compile(r"^(\S+)\s+(\d+)\s+([A-Za-z.]+)\s+(\d+)\s+([+-])\s+(-?[\d.]+)\s*$")


def read_sites(path):
    """(score, columns, [(sequence, start, end, site)]) of the best motif in a
    GLAM2 output file; None when it found none."""
    with open(path, encoding="utf-8", errors="replace") as handle:
        lines = handle.read().splitlines()
    score = columns = None
    sites = []
    for index, line in enumerate(lines):
        if line.startswith("Score:"):
            parts = line.split()
            score, columns = float(parts[1]), int(parts[3])
            for row in lines[index + 2:]:
                if not row.strip():
                    if sites:
                        break
                    continue
                match = _SITE.match(row)
                if match:
                    sites.append((match.group(1), int(match.group(2)), int(match.group(4)),
                                  match.group(3).replace(".", "").upper()))
                elif sites:
                    break
            break
    if score is None or not sites:
        return None
    return score, columns, sites
