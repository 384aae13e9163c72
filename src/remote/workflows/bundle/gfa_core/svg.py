"""A small SVG writer for the workflow's figures: shapes and texts in user
units, written as one standalone document."""

from xml.sax.saxutils import escape, quoteattr

from gfa_core.step_io import write_text_atomic

# Twenty distinct colours, so that a legend of up to twenty keys is unambiguous.
PALETTE = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22",
           "#17becf", "#aec7e8", "#ffbb78", "#98df8a", "#ff9896", "#c5b0d5", "#c49c94", "#f7b6d2", "#c7c7c7",
           "#dbdb8d", "#9edae5"]


def colour(index):
    return PALETTE[index % len(PALETTE)]


class Drawing:
    def __init__(self, width, height, title):
        self.width = width
        self.height = height
        self.parts = ['<title>%s</title>' % escape(title),
                      '<rect x="0" y="0" width="%g" height="%g" fill="white"/>' % (width, height)]

    def _element(self, name, attributes, text=None):
        attrs = " ".join("%s=%s" % (k.replace("_", "-"), quoteattr(_number(v))) for k, v in attributes.items())
        if text is None:
            self.parts.append("<%s %s/>" % (name, attrs))
        else:
            self.parts.append("<%s %s>%s</%s>" % (name, attrs, escape(text), name))

    def rect(self, x, y, w, h, fill, stroke="none", **extra):
        self._element("rect", dict(x=x, y=y, width=max(w, 0.1), height=h, fill=fill, stroke=stroke, **extra))

    def line(self, x1, y1, x2, y2, stroke="#333333", stroke_width=1, **extra):
        self._element("line", dict(x1=x1, y1=y1, x2=x2, y2=y2, stroke=stroke, stroke_width=stroke_width, **extra))

    def path(self, d, stroke="#333333", fill="none", stroke_width=1, **extra):
        self._element("path", dict(d=d, stroke=stroke, fill=fill, stroke_width=stroke_width, **extra))

    def circle(self, cx, cy, r, fill, **extra):
        self._element("circle", dict(cx=cx, cy=cy, r=r, fill=fill, **extra))

    def text(self, x, y, text, size=11, anchor="start", **extra):
        self._element("text", dict(x=x, y=y, font_size=size, text_anchor=anchor,
                                   font_family="sans-serif", **extra), text)

    def save(self, path):
        write_text_atomic(path, '<?xml version="1.0" encoding="UTF-8"?>\n'
                          '<svg xmlns="http://www.w3.org/2000/svg" width="%g" height="%g" viewBox="0 0 %g %g">\n'
                          '%s\n</svg>\n' % (self.width, self.height, self.width, self.height, "\n".join(self.parts)))


def _number(value):
    if isinstance(value, float):
        return "%.2f" % value
    return str(value)


def legend(drawing, x, y, labels, step=16, size=10):
    """Coloured keys for `labels`, in the colours of their indexes."""
    for index, label in enumerate(labels):
        drawing.rect(x, y + step * index, 12, step * 0.65, colour(index))
        drawing.text(x + 16, y + step * index + step * 0.6, label, size=size)


def protein_figure(members, boxes, labels, path, title):
    """One row per protein, drawn to scale, with boxes [(protein, label
    index, start, end)] on it in 1-based residue positions."""
    longest = max(len(seq) for _, seq in members)
    scale = 560.0 / longest
    drawing = Drawing(820, max(60 + 26 * len(members), 50 + 16 * len(labels)), title)
    drawing.text(20, 20, title, size=13)
    for row, (name, seq) in enumerate(members):
        y = 40 + 26 * row
        drawing.text(20, y + 4, name)
        drawing.line(120, y, 120 + len(seq) * scale, y, stroke="#999999", stroke_width=2)
        for protein, index, start, end in boxes:
            if protein == name:
                drawing.rect(120 + (start - 1) * scale, y - 7, (end - start + 1) * scale, 14, colour(index), rx=3)
    legend(drawing, 700, 40, labels)
    drawing.save(path)
