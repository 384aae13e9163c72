"""What the stages that compute with numpy share, whatever their data: the
processors the numerical libraries may use, result tables of numbers and
figures.

A stage module imports this module (or one that imports it, such as
`cells` or `metagenome`) before numpy, so that the numerical libraries
start with the processors this process may run on, and calls
limit_threads(ctx.cpu) before it computes. Python 3.9 syntax.
"""

import contextlib
import csv
import math
import os

# The numerical libraries read these once, when they are first imported:
# set them before numpy is, from the processors this process may run on.
THREAD_VARIABLES = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMEXPR_NUM_THREADS",
                    "NUMBA_NUM_THREADS", "VECLIB_MAXIMUM_THREADS")
_PROCESSORS = max(1, len(os.sched_getaffinity(0)))
for _name in THREAD_VARIABLES:
    os.environ[_name] = str(_PROCESSORS)
os.environ.setdefault("MPLBACKEND", "Agg")

import numpy as np  # noqa: E402

# Figures: a PDF for the results and a PNG beside it for the report page.
PNG_DPI = 110


def limit_threads(cpu):
    """The thread pools of the numerical libraries held to `cpu` processors."""
    cpu = str(max(1, int(cpu)))
    for name in THREAD_VARIABLES:
        os.environ[name] = cpu
    try:
        import threadpoolctl
        threadpoolctl.threadpool_limits(int(cpu))
    except ImportError:
        pass


def one_line(error):
    text = " ".join(str(error).split())
    return text or type(error).__name__


def number(value):
    """A table's text of a number: integers as such, others to 6 significant
    digits, NaN as "NA"."""
    if isinstance(value, (bool, np.bool_)):
        return "TRUE" if value else "FALSE"
    if isinstance(value, (int, np.integer)):
        return str(int(value))
    if isinstance(value, (float, np.floating)):
        if math.isnan(value):
            return "NA"
        if float(value).is_integer() and abs(value) < 1e15:
            return str(int(value))
        return "%.6g" % value
    return str(value)


def write_table(path, header, rows):
    """A tab-separated result table with a header line; numbers written by
    `number`."""
    with open(path, "w", encoding="utf-8", newline="") as handle:
        writer = csv.writer(handle, delimiter="\t", lineterminator="\n")
        writer.writerow(header)
        for row in rows:
            writer.writerow([number(value) for value in row])
    return path


def read_table(path):
    """A tab-separated table as a list of {column: text}."""
    with open(path, encoding="utf-8", newline="") as handle:
        return list(csv.DictReader(handle, delimiter="\t"))


@contextlib.contextmanager
def figure(ctx, name, width=6.0, height=4.5, beside="png"):
    """A matplotlib figure written as ctx.out/<name>.pdf and <name>.<beside>
    (the report page's copy: "png" or "svg") when the block ends:
    `with figure(ctx, "qc_violin") as fig: ...`."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig = plt.figure(figsize=(width, height))
    try:
        yield fig
        fig.tight_layout()
        fig.savefig(os.path.join(ctx.out, name + ".pdf"))
        if beside == "svg":
            # No date in the text, so that one result is written the same each time.
            fig.savefig(os.path.join(ctx.out, name + ".svg"), metadata={"Date": None})
        else:
            fig.savefig(os.path.join(ctx.out, name + ".png"), dpi=PNG_DPI)
    finally:
        plt.close(fig)


__all__ = ["THREAD_VARIABLES", "PNG_DPI", "limit_threads", "one_line", "number", "write_table", "read_table",
           "figure"]
