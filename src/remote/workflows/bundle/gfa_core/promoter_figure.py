"""The figure of cis-element sites along the family's promoters: one row
per promoter, drawn to scale and ending at the start it lies upstream of,
each site a box in its element's colour."""

from gfa_core import svg


def draw(found, names, path, title, colours=None, window=0):
    """`found`: [(promoter, length, hits)] with hits (element, 0-based
    index, strand, site, function); `names`: the elements in legend order;
    `colours`: element -> colour, others in the palette's order; `window`:
    when above 0, only the last `window` bp before the start are drawn."""
    colours = colours or {}
    colour_of = {name: colours.get(name, svg.colour(index)) for index, name in enumerate(names)}
    shown = [min(length, window) if window else length for _, length, _ in found]
    longest = max(shown + [1])
    scale = 560.0 / longest
    drawing = svg.Drawing(860, max(70 + 26 * len(found), 60 + 14 * len(names)), title)
    drawing.text(20, 20, title, size=13)
    right = 120 + longest * scale
    for row, ((name, length, hits), visible) in enumerate(zip(found, shown)):
        y = 44 + 26 * row
        drawing.text(20, y + 4, name)
        drawing.line(right - visible * scale, y, right, y, stroke="#999999", stroke_width=2)
        for element, index, _, site, _ in hits:
            if element not in colour_of or length - index > visible:
                continue
            x = right - (length - index) * scale
            drawing.rect(x, y - 6, max(min(len(site), length - index) * scale, 2), 12, colour_of[element])
    drawing.text(right, 44 + 26 * len(found), "0", size=8, anchor="middle", fill="#777777")
    drawing.text(right - longest * scale, 44 + 26 * len(found), "-%d" % longest, size=8, anchor="middle",
                 fill="#777777")
    for index, name in enumerate(names):
        drawing.rect(710, 34 + 14 * index, 12, 14 * 0.65, colour_of[name])
        drawing.text(726, 34 + 14 * index + 14 * 0.6, name, size=9)
    drawing.save(path)
