"""What the stages that work group by group share (annotation,
composition, pseudobulk, group differential expression, gene sets,
communication, trajectory): the AnnData a setting names, the obs column a
setting names, the log-normalised expression and the raw counts, labels of
cell groups as integer codes, and small tables and figures."""

import csv

import cells  # noqa: F401  (before numpy: the thread limits)

import numpy as np
import scipy.sparse as sparse

# Counts per cell the normalisation of this workflow uses, when a stage
# meets raw counts in X (it ran before normalisation).
TARGET_SUM = 1e4


def load(ctx, key="adata"):
    """The AnnData the setting `key` names, the stage's thread limits set first."""
    cells.start(ctx)
    return cells.load(ctx, key)


def obs_column(ctx, adata, key, setting):
    """The obs column the setting names, as texts; a name the data lacks is
    refused with the columns it has."""
    key = (key or "").strip()
    if not key:
        ctx.fail("设置项 %s 为空" % setting)
    cells.require_obs(ctx, adata, key, setting)
    values = adata.obs[key]
    if values.isna().any():
        ctx.fail("列 %s 有 %d 个细胞没有取值" % (key, int(values.isna().sum())))
    return np.asarray(values.astype(str))


def codes(labels):
    """(levels, code per cell): the levels in sorted order, numbers first by value."""
    levels = sorted(set(labels.tolist()), key=_level_key)
    index = {level: number for number, level in enumerate(levels)}
    return levels, np.fromiter((index[label] for label in labels), dtype=np.int64, count=len(labels))


def _level_key(level):
    try:
        return (0, float(level), level)
    except ValueError:
        return (1, 0.0, level)


def one_hot(code, count):
    """Cells × groups indicator, sparse."""
    return sparse.csr_matrix((np.ones(len(code)), (np.arange(len(code)), code)), shape=(len(code), count))


def is_counts(matrix):
    """Whether a matrix holds whole non-negative numbers, as raw counts do."""
    data = matrix.data if sparse.issparse(matrix) else np.asarray(matrix)
    sample = np.asarray(data).ravel()[:200000]
    return sample.size == 0 or (float(sample.min()) >= 0 and bool(np.all(np.equal(np.mod(sample, 1), 0))))


def raw_counts(ctx, adata):
    """The raw counts (layers["counts"], or X before normalisation) as CSR."""
    if "counts" in adata.layers:
        matrix = adata.layers["counts"]
    elif "log1p" not in adata.uns and is_counts(adata.X):
        matrix = adata.X
    else:
        ctx.fail("数据中没有原始计数（layers[\"counts\"]），X 也不是原始计数；请使用标准化步骤的结果")
    matrix = sparse.csr_matrix(matrix, dtype=np.float64)
    if not is_counts(matrix):
        ctx.fail("原始计数（layers[\"counts\"]）含负数或非整数")
    return matrix


def log_expression(adata):
    """Log-normalised expression, CSR float64: X when it already is (the
    normalisation step ran), else log1p of counts scaled to TARGET_SUM."""
    matrix = sparse.csr_matrix(adata.X, dtype=np.float64)
    if "log1p" in adata.uns or not is_counts(matrix):
        return matrix
    totals = np.asarray(matrix.sum(axis=1)).ravel()
    totals[totals == 0] = 1
    scaled = sparse.diags(TARGET_SUM / totals) @ matrix
    scaled.data = np.log1p(scaled.data)
    return sparse.csr_matrix(scaled)


def gene_index(adata):
    return {str(name): number for number, name in enumerate(adata.var_names)}


def write_tsv(path, header, rows):
    cells.write_table(path, header, rows)


def number(value):
    return cells.number(value)


def bh(pvalues):
    """Benjamini-Hochberg adjusted p-values (NaN kept as NaN)."""
    values = np.asarray(pvalues, dtype=float)
    out = np.full(values.shape, np.nan)
    present = np.flatnonzero(~np.isnan(values))
    if present.size == 0:
        return out
    order = present[np.argsort(values[present], kind="mergesort")]
    ranked = values[order] * present.size / np.arange(1, present.size + 1)
    out[order] = np.minimum(1.0, np.minimum.accumulate(ranked[::-1])[::-1])
    return out


def read_delimited(ctx, path, what):
    """Rows of a small CSV or TSV table (the delimiter is guessed from the
    first line), blank lines and "#" comments left out."""
    try:
        with open(path, encoding="utf-8-sig", errors="replace", newline="") as handle:
            lines = [line for line in handle if line.strip() and not line.startswith("#")]
    except OSError as error:
        ctx.fail("无法读取%s：%s" % (what, error))
    if not lines:
        ctx.fail("%s中没有内容" % what)
    delimiter = "\t" if "\t" in lines[0] else ","
    return [[field.strip() for field in row] for row in csv.reader(lines, delimiter=delimiter)]
