# Helper kinds of plot.R (being written).
