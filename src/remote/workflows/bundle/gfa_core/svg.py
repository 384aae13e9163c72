"""A small SVG writer for the workflow's figures: shapes and texts in user
units, written as one standalone document."""

from xml.sax.saxutils import escape, quoteattr

from gfa_core.step_io import write_text_atomic

PALETTE = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2",
           "#7f7f7f", "#bcbd22", "#17becf"]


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
