"""Principal components of the highly variable genes: each gene of the
log-normalised data centred and scaled to unit variance (ddof 1), values
above `scale_max` clipped, then scikit-learn's PCA (ARPACK, seed 0) on the
result, as the usual toolkit does. Only the highly variable genes are made
dense, in single precision and scaled in place; X stays sparse."""

import os

import cells

SEED = 0


def scaled(matrix, scale_max):
    """The dense, centred, scaled and clipped float32 copy of the sparse
    matrix's columns. The mean and the variance come from the stored values,
    so that no double-precision copy of the dense matrix is ever made."""
    import numpy as np
    matrix = matrix.tocsr()
    n = matrix.shape[0]
    sums = np.bincount(matrix.indices, weights=matrix.data, minlength=matrix.shape[1])
    squares = np.bincount(matrix.indices, weights=matrix.data.astype(np.float64) ** 2, minlength=matrix.shape[1])
    mean = sums / n
    std = np.sqrt(np.maximum(squares - n * mean ** 2, 0.0) / (n - 1))
    std[std == 0] = 1.0
    dense = matrix.toarray().astype(np.float32, copy=False)
    dense -= mean.astype(np.float32)
    dense /= std.astype(np.float32)
    if scale_max is not None:
        np.minimum(dense, np.float32(scale_max), out=dense)
    return dense


def run(ctx):
    cells.start(ctx)
    import numpy as np
    import scipy.sparse as sp
    from sklearn.decomposition import PCA

    adata = cells.load(ctx)
    if "log1p" not in adata.uns:
        ctx.fail("AnnData 尚未标准化（缺少 log1p 标记），请先运行标准化步骤")
    if "highly_variable" in adata.var:
        genes = np.flatnonzero(adata.var["highly_variable"].to_numpy(dtype=bool))
        source = "%d 个高变基因" % genes.size
    else:
        genes = np.arange(adata.n_vars)
        source = "全部 %d 个基因（AnnData 未标出高变基因）" % genes.size
    n_cells = adata.n_obs
    if n_cells < 3 or genes.size < 2:
        ctx.fail("主成分分析至少需要 3 个细胞和 2 个基因，实有 %d 个细胞、%d 个基因" % (n_cells, genes.size))
    asked = int(ctx.config["n_comps"])
    n_comps = min(asked, n_cells - 1, genes.size - 1)
    if n_comps < 2:
        ctx.fail("细胞或高变基因太少，无法计算 2 个主成分（%d 个细胞、%d 个基因）" % (n_cells, genes.size))
    scale_max = ctx.config.get("scale_max", 10)
    X = adata.X
    subset = X[:, genes] if sp.issparse(X) else sp.csr_matrix(X[:, genes])
    dense = scaled(subset, scale_max)
    del subset
    # copy=False lets PCA centre the scaled matrix in place instead of copying it.
    pca = PCA(n_components=n_comps, svd_solver="arpack", random_state=SEED, copy=False)
    scores = pca.fit_transform(dense)
    del dense

    adata.obsm["X_pca"] = scores.astype(np.float32)
    loadings = np.zeros((adata.n_vars, n_comps), dtype=np.float32)
    loadings[genes] = pca.components_.T
    adata.varm["PCs"] = loadings
    adata.uns["pca"] = {"variance": pca.explained_variance_, "variance_ratio": pca.explained_variance_ratio_,
                        "params": {"zero_center": True, "use_highly_variable": bool(genes.size < adata.n_vars)}}
    cells.save(ctx, adata)

    ratio = pca.explained_variance_ratio_
    cumulative = np.cumsum(ratio)
    with open(os.path.join(ctx.out, "pca_variance.tsv"), "w", encoding="utf-8") as handle:
        handle.write("component\tvariance\tvariance_ratio\tcumulative_ratio\n")
        for index in range(n_comps):
            handle.write("PC%d\t%.6g\t%.6g\t%.6g\n"
                         % (index + 1, pca.explained_variance_[index], ratio[index], cumulative[index]))
    lines = ["%d 个细胞，用%s；每个基因中心化并缩放到单位方差，超过 %s 的值截断为 %s。"
             % (n_cells, source, scale_max, scale_max),
             "计算 %d 个主成分（ARPACK，随机种子 %d）：PC1 解释 %.1f%% 的方差，前 %d 个共解释 %.1f%%。"
             % (n_comps, SEED, 100 * ratio[0], n_comps, 100 * cumulative[-1])]
    if n_comps < asked:
        lines.append("要求 %d 个主成分，细胞数或基因数只允许 %d 个。" % (asked, n_comps))
    ctx.write_report("主成分分析", lines)
