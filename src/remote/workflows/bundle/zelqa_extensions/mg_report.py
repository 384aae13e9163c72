"""The run's report of a metagenome run: the single-cell report's gathering
(cells_report.run): every other finished step of the workflow in its run
order, one page; each step's report, its tables linked and its figures
(SVG, PNG) shown."""

from cells_report import run  # noqa: F401
