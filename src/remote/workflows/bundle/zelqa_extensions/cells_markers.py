"""Marker genes: each group of the obs column `groupby` against all other
cells, on the log-normalised data, by the usual toolkit's tests:
- "wilcoxon": the rank-sum statistic as a z-score with the tie correction
  (normal approximation, no continuity correction), two-sided p-value;
- "t-test": Welch's t-test on each group's mean and variance;
- "logreg": a multinomial logistic regression (scikit-learn) of the group on
  all genes, the score a gene's coefficient for the group (no p-value).
logfoldchange is log2 of expm1(mean of the group) over expm1(mean of the
rest); p-values are adjusted by Benjamini-Hochberg over all genes of the
group; genes are ranked by score. Ranks are computed on the stored values
of the sparse matrix only: the zeros of a gene form one tie."""

import os

import cells

SEED = 0
# Genes whose ranks are computed at a time (bounds the memory of the rank arrays).
RANK_BLOCK = 500
FOLD_PSEUDO = 1e-9


def with_values(matrix, values):
    """A CSR of the same pattern as `matrix` holding `values` (indices shared)."""
    import scipy.sparse as sp
    return sp.csr_matrix((values, matrix.indices, matrix.indptr), shape=matrix.shape, copy=False)


def group_sums(indicator, matrix):
    """groups x genes sums of the rows of `matrix` per group, dense float64."""
    import numpy as np
    return np.asarray((indicator @ matrix).todense(), dtype=np.float64)


def wilcoxon(X, codes, n_groups, counts, nonzero):
    """(z-scores, p-values), each groups x genes."""
    import numpy as np
    from scipy.stats import norm
    n_cells, n_genes = X.shape
    csc = X.tocsc()
    rank_sums = np.zeros((n_groups, n_genes))
    tie_sums = np.zeros(n_genes)
    for start in range(0, n_genes, RANK_BLOCK):
        stop = min(start + RANK_BLOCK, n_genes)
        width = stop - start
        lo, hi = csc.indptr[start], csc.indptr[stop]
        values = csc.data[lo:hi]
        rows = csc.indices[lo:hi]
        per_gene = np.diff(csc.indptr[start:stop + 1])
        gene = np.repeat(np.arange(width), per_gene)
        gene_start = np.r_[0, np.cumsum(per_gene)[:-1]]
        order = np.lexsort((values, gene))
        values, rows, gene = values[order], rows[order], gene[order]
        position = np.arange(values.size) - gene_start[gene]
        # Runs of equal values within a gene share their average rank.
        boundary = np.r_[True, (gene[1:] != gene[:-1]) | (values[1:] != values[:-1])] if values.size else np.array([], bool)
        run_id = np.cumsum(boundary) - 1
        run_first = position[boundary]
        run_size = np.bincount(run_id)
        average = run_first[run_id] + (run_size[run_id] - 1) / 2.0 + 1.0
        zeros = n_cells - per_gene
        negatives = np.bincount(gene, weights=(values < 0), minlength=width)
        # Stored values above zero come after the gene's zeros.
        ranks = average + np.where(values > 0, zeros[gene], 0)
        sums = np.bincount(codes[rows] * width + gene, weights=ranks, minlength=n_groups * width)
        zero_rank = negatives + (zeros + 1) / 2.0
        group_zeros = counts[:, None] - nonzero[:, start:stop]
        rank_sums[:, start:stop] = sums.reshape(n_groups, width) + group_zeros * zero_rank[None, :]
        run_gene = gene[boundary]
        tie_sums[start:stop] = (np.bincount(run_gene, weights=run_size.astype(np.float64) ** 3 - run_size,
                                            minlength=width)
                                + zeros.astype(np.float64) ** 3 - zeros)
    total = float(n_cells)
    tie = 1.0 - tie_sums / (total ** 3 - total)
    n_in = counts[:, None].astype(np.float64)
    n_out = total - n_in
    expected = n_in * (total + 1) / 2.0
    std = np.sqrt(tie[None, :] * n_in * n_out * (total + 1) / 12.0)
    with np.errstate(divide="ignore", invalid="ignore"):
        scores = (rank_sums - expected) / std
    scores[~np.isfinite(scores)] = 0.0
    return scores, 2 * norm.sf(np.abs(scores))


def welch(sums, squares, counts, n_cells):
    """Welch's t-test of each group against the rest from the groups' sums
    and sums of squares: (t, p-values), each groups x genes."""
    import numpy as np
    from scipy.stats import ttest_ind_from_stats
    n_in = counts[:, None].astype(np.float64)
    n_out = n_cells - n_in
    rest_sums = sums.sum(axis=0)[None, :] - sums
    rest_squares = squares.sum(axis=0)[None, :] - squares
    mean_in, mean_out = sums / n_in, rest_sums / n_out
    var_in = np.maximum((squares - n_in * mean_in ** 2) / (n_in - 1), 0.0)
    var_out = np.maximum((rest_squares - n_out * mean_out ** 2) / (n_out - 1), 0.0)
    with np.errstate(divide="ignore", invalid="ignore"):
        scores, pvalues = ttest_ind_from_stats(mean_in, np.sqrt(var_in), n_in, mean_out, np.sqrt(var_out), n_out,
                                               equal_var=False)
    scores = np.where(np.isfinite(scores), scores, 0.0)
    pvalues = np.where(np.isfinite(pvalues), pvalues, 1.0)
    return scores, pvalues


def logreg(X, codes, n_groups):
    import warnings
    import numpy as np
    from sklearn.linear_model import LogisticRegression
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = LogisticRegression(random_state=SEED).fit(X, codes)
    coef = model.coef_
    scores = np.vstack([-coef[0], coef[0]]) if n_groups == 2 else coef
    return scores, np.full(scores.shape, np.nan)


def bh(pvalues):
    """Benjamini-Hochberg adjusted p-values (NaN stays NaN)."""
    import numpy as np
    result = np.full(pvalues.shape, np.nan)
    finite = np.flatnonzero(np.isfinite(pvalues))
    if finite.size == 0:
        return result
    order = finite[np.argsort(pvalues[finite], kind="stable")]
    m = order.size
    adjusted = pvalues[order] * m / np.arange(1, m + 1)
    adjusted = np.minimum.accumulate(adjusted[::-1])[::-1]
    result[order] = np.minimum(adjusted, 1.0)
    return result


def number(value):
    import math
    return "NA" if not math.isfinite(value) else "%.6g" % value


def run(ctx):
    cells.start(ctx)
    import numpy as np
    import scipy.sparse as sp

    adata = cells.load(ctx)
    # The raw counts and the graphs are not used here: freed before the
    # matrix is copied by column.
    for key in list(adata.layers.keys()):
        del adata.layers[key]
    for key in list(adata.obsp.keys()):
        del adata.obsp[key]
    groupby = ctx.config.get("groupby") or "leiden"
    method = ctx.config.get("method") or "wilcoxon"
    n_genes = int(ctx.config.get("n_genes") or 100)
    cells.require_obs(ctx, adata, groupby, "groupby")
    if "log1p" not in adata.uns:
        ctx.fail("AnnData 尚未标准化（缺少 log1p 标记），标志基因须在标准化之后计算")
    labels = adata.obs[groupby]
    if labels.isna().any():
        ctx.fail("分组列 %s 有 %d 个细胞没有取值" % (groupby, int(labels.isna().sum())))
    labels = labels.astype(str).to_numpy()
    names, codes = np.unique(labels, return_inverse=True)
    if hasattr(adata.obs[groupby], "cat"):
        ordered = [str(name) for name in adata.obs[groupby].cat.categories if str(name) in set(names)]
        names_order = {name: i for i, name in enumerate(ordered)}
        remap = np.array([names_order[name] for name in names])
        names, codes = np.array(ordered), remap[codes]
    n_groups = names.size
    counts = np.bincount(codes, minlength=n_groups)
    if n_groups < 2:
        ctx.fail("分组列 %s 只有一个组（%s），无法比较" % (groupby, names[0]))
    if counts.min() < 2:
        ctx.fail("分组列 %s 的组 %s 只有 1 个细胞，无法检验" % (groupby, names[int(np.argmin(counts))]))

    X = adata.X if sp.issparse(adata.X) else sp.csr_matrix(adata.X)
    X = sp.csr_matrix(X, dtype=np.float32)
    X.sum_duplicates()
    X.eliminate_zeros()
    n_cells = X.shape[0]
    indicator = sp.csr_matrix((np.ones(n_cells), (codes, np.arange(n_cells))), shape=(n_groups, n_cells))
    sums = group_sums(indicator, X)
    nonzero = group_sums(indicator, with_values(X, np.ones(X.nnz, dtype=np.float32)))
    n_in = counts[:, None].astype(np.float64)
    means = sums / n_in
    rest_means = (sums.sum(axis=0)[None, :] - sums) / (n_cells - n_in)
    with np.errstate(divide="ignore", invalid="ignore"):
        folds = np.log2((np.expm1(means) + FOLD_PSEUDO) / (np.expm1(rest_means) + FOLD_PSEUDO))
    pct_in = nonzero / n_in
    pct_out = (nonzero.sum(axis=0)[None, :] - nonzero) / (n_cells - n_in)

    if method == "wilcoxon":
        scores, pvalues = wilcoxon(X, codes, n_groups, counts, nonzero)
        test = "Wilcoxon 秩和检验（正态近似，含结校正）"
    elif method == "t-test":
        squares = group_sums(indicator, with_values(X, X.data.astype(np.float64) ** 2))
        scores, pvalues = welch(sums, squares, counts, n_cells)
        test = "Welch t 检验"
    else:
        scores, pvalues = logreg(X, codes, n_groups)
        test = "逻辑回归系数（scikit-learn，无 p 值）"

    genes = adata.var_names
    top = min(n_genes, X.shape[1])
    summary = []
    with open(os.path.join(ctx.out, "markers.tsv"), "w", encoding="utf-8") as handle:
        handle.write("group\trank\tgene\tscore\tlogfoldchange\tpvalue\tpadj\tpct_in\tpct_out\n")
        for index, name in enumerate(names):
            padj = bh(pvalues[index])
            order = np.argsort(-scores[index], kind="stable")[:top]
            for rank, gene in enumerate(order, 1):
                handle.write("%s\t%d\t%s\t%s\t%s\t%s\t%s\t%.4f\t%.4f\n"
                             % (name, rank, genes[gene], number(scores[index, gene]), number(folds[index, gene]),
                                number(pvalues[index, gene]), number(padj[gene]), pct_in[index, gene],
                                pct_out[index, gene]))
            summary.append("%s（%d 个细胞）：%s" % (name, counts[index], "、".join(str(genes[g]) for g in order[:5])))
    ctx.write_report("标志基因", [
        "按细胞注释列 %s 的 %d 个组，每组对其余细胞，在标准化后的对数表达上用%s；p 值按组做 Benjamini-Hochberg 校正；"
        "每组按得分列出前 %d 个基因（markers.tsv）。" % (groupby, n_groups, test, top),
        "各组得分最高的基因：",
    ] + ["- " + line for line in summary])
