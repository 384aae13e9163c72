"""Spatially variable genes by Moran's I, the usual spatial toolkit's method
(our own code on numpy and scipy): the spatial graph's weights
row-standardised, I per gene on the expression (X, log-normalised once the
normalisation stage ran), the
analytical p-value under the normality assumption and a permutation p-value
(spot labels shuffled n_perms times with a fixed seed), Benjamini-Hochberg
over the genes. Both p-values test for positive autocorrelation, which is
what makes a gene spatially variable: the toolkit's default side-by-sign
test would call a gene of no pattern at twice the rate asked for."""

import os

import cells  # first: it sets the thread limits numpy starts with
import numpy as np
from scipy import sparse, stats

import spatial_graph

SEED = 0
# Values held dense at once (spots × genes of a block), to bound the copy
# each permutation makes: 32 MB of doubles.
BLOCK_VALUES = 4_000_000
COLUMNS = ("gene", "I", "expected_I", "pval_norm", "var_norm", "pval_sim", "pval_norm_fdr_bh", "pval_sim_fdr_bh",
           "highly_variable")


def benjamini_hochberg(pvalues):
    """Adjusted p-values (step-up, monotone, capped at 1); NaN stays NaN."""
    pvalues = np.asarray(pvalues, dtype=np.float64)
    adjusted = np.full(pvalues.shape, np.nan)
    valid = np.flatnonzero(np.isfinite(pvalues))
    if len(valid):
        order = valid[np.argsort(pvalues[valid], kind="mergesort")]
        ranked = pvalues[order] * len(valid) / np.arange(1, len(valid) + 1)
        adjusted[order] = np.minimum(1.0, np.minimum.accumulate(ranked[::-1])[::-1])
    return adjusted


def moran(weights, values):
    """Moran's I of each column of `values` (spots × genes) on `weights`:
    I = n / S0 · z'Wz / z'z with z the centred values. A constant column gives NaN."""
    n = values.shape[0]
    s0 = weights.sum()
    centred = values - values.mean(axis=0)
    lagged = weights @ centred
    numerator = np.einsum("ij,ij->j", centred, lagged)
    denominator = np.einsum("ij,ij->j", centred, centred)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(denominator > 0, n / s0 * numerator / denominator, np.nan)


def analytic(weights, scores):
    """(upper-tail p-value, variance) of I under the normality assumption."""
    n = weights.shape[0]
    s0 = weights.sum()
    symmetric = weights + weights.T
    s1 = 0.5 * symmetric.multiply(symmetric).sum()
    s2 = float(np.sum((np.asarray(weights.sum(axis=1)).ravel() + np.asarray(weights.sum(axis=0)).ravel()) ** 2))
    variance = (n * n * s1 - n * s2 + 3 * s0 * s0) / ((n - 1) * (n + 1) * s0 * s0) - (1.0 / (n - 1)) ** 2
    z = (scores + 1.0 / (n - 1)) / np.sqrt(variance)
    pvalues = stats.norm.sf(z)
    return np.where(np.isfinite(scores), pvalues, np.nan), variance


def permuted(weights, values, scores, n_perms):
    """The permutation p-value of each score: (k + 1) / (n_perms + 1), k the
    permuted scores at least as high. A permutation keeps the mean and
    z'z, so only z'Wz is computed again for each."""
    centred = values - values.mean(axis=0)
    scale = values.shape[0] / weights.sum() / np.einsum("ij,ij->j", centred, centred)
    # The same seed for every block of genes: every gene meets the same permutations.
    rng = np.random.default_rng(SEED)
    above = np.zeros(values.shape[1], dtype=np.int64)
    with np.errstate(divide="ignore", invalid="ignore"):
        for _ in range(n_perms):
            shuffled = centred[rng.permutation(values.shape[0])]
            above += np.einsum("ij,ij->j", shuffled, weights @ shuffled) * scale >= scores
    return np.where(np.isfinite(scores), (above + 1.0) / (n_perms + 1.0), np.nan)


def chosen_genes(adata, n_genes):
    """Indices of the genes tested: the highly variable ones first (when the
    normalisation marked them), then by variance, n_genes in all."""
    matrix = adata.X
    if sparse.issparse(matrix):
        matrix = sparse.csc_matrix(matrix, dtype=np.float64)
        mean = np.asarray(matrix.mean(axis=0)).ravel()
        variance = np.asarray(matrix.multiply(matrix).mean(axis=0)).ravel() - mean * mean
    else:
        variance = np.asarray(matrix, dtype=np.float64).var(axis=0)
    hvg = np.zeros(adata.n_vars, dtype=bool)
    if "highly_variable" in adata.var:
        hvg = np.asarray(adata.var["highly_variable"], dtype=bool)
    order = np.lexsort((np.arange(adata.n_vars), -variance, ~hvg))
    return order[:n_genes], hvg


def dense_columns(adata, columns):
    block = adata.X[:, columns]
    return block.toarray().astype(np.float64) if sparse.issparse(block) else np.asarray(block, dtype=np.float64)


def run(ctx):
    n_genes = ctx.config["n_genes"]
    n_perms = ctx.config["n_perms"]
    cells.start(ctx)
    adata = cells.load(ctx)
    graph = spatial_graph.connectivities(ctx, adata)
    cells.require_cells(ctx, adata, 3, "Moran's I ")
    weights = spatial_graph.row_standardised(graph)
    if weights.nnz == 0:
        ctx.fail("空间邻域图中没有任何邻接，无法计算 Moran's I")
    genes, hvg = chosen_genes(adata, n_genes)
    scores = np.empty(len(genes))
    sim = np.full(len(genes), np.nan)
    block = max(1, BLOCK_VALUES // adata.n_obs)
    for start in range(0, len(genes), block):
        part = slice(start, start + block)
        values = dense_columns(adata, genes[part])
        scores[part] = moran(weights, values)
        if n_perms > 0:
            sim[part] = permuted(weights, values, scores[part], n_perms)
    norm, variance = analytic(weights, scores)
    norm_fdr = benjamini_hochberg(norm)
    sim_fdr = benjamini_hochberg(sim)
    order = np.lexsort((np.arange(len(genes)), -np.nan_to_num(scores, nan=-np.inf)))
    names = np.asarray(adata.var_names)
    expected = -1.0 / (adata.n_obs - 1)
    rows = [[names[genes[i]], scores[i], expected, norm[i], variance, sim[i], norm_fdr[i], sim_fdr[i],
             bool(hvg[genes[i]])] for i in order]
    cells.write_table(os.path.join(ctx.out, "spatially_variable_genes.tsv"), COLUMNS, rows)
    significant = int(np.sum(norm_fdr < 0.05))
    top = [names[genes[i]] for i in order[:10] if np.isfinite(scores[i])]
    lines = ["运行：%s（%s）" % (ctx.prefix, ctx.job_id), "",
             "Moran's I（空间邻域图按行标准化的权重；表达取 X，%s）。"
             % ("即归一化后的对数表达" if "log1p" in adata.uns else "未经归一化步骤，即原始计数"),
             "- 位点：%d；检验基因：%d（设置 n_genes = %d；高变基因优先，其余按方差）"
             % (adata.n_obs, len(genes), n_genes),
             "- p 值（检验正的空间自相关，I 高于期望值 %.4g）：正态近似%s；Benjamini-Hochberg 校正"
             % (expected, "与置换检验（%d 次，固定随机种子）" % n_perms if n_perms > 0 else "（n_perms = 0，未做置换检验）"),
             "- 正态近似校正后 p < 0.05 的基因：%d" % significant,
             "- I 最高的基因：%s" % ("、".join(top) or "无"),
             "", "结果：spatially_variable_genes.tsv（按 I 从高到低）。"]
    ctx.write_report("空间可变基因", lines)
