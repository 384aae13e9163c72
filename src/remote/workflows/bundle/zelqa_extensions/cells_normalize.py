"""Normalisation and highly variable genes: each cell's counts scaled to
`target_sum` and log1p-transformed (the raw counts kept in layers["counts"]),
then the highly variable genes by the usual toolkit's methods:
- "seurat": the log dispersion (variance / mean of the normalised values) as
  a z-score within 20 equal-width bins of log mean expression;
- "cell_ranger": the dispersion against the median and the MAD of its bin,
  bins cut at the 10th, 15th, ..., 100th percentile of mean expression;
- "seurat_v3": on the raw counts, each gene's variance of values
  standardised by the variance a local quadratic regression (span 0.3) of
  log variance on log mean expects, values clipped at sqrt(number of cells).
Everything stays sparse: the statistics are sums over the stored values."""

import os

import cells

SEURAT_BINS = 20
LOESS_SPAN = 0.3
# The fitted curve is evaluated on this many points of log mean and
# interpolated between them, as a loess surface usually is.
LOESS_POINTS = 200
# Stored values summed at a time for the genes' moments.
MOMENT_SLICE = 1 << 22


def gene_moments(matrix, transform=None):
    """Mean and variance (ddof 1) per column of the CSR `matrix`, its stored
    values passed through `transform` first; summed a slice of the stored
    values at a time, so that the temporaries stay small beside the matrix."""
    import numpy as np
    n_cells, n_genes = matrix.shape
    sums = np.zeros(n_genes)
    squares = np.zeros(n_genes)
    for start in range(0, matrix.nnz, MOMENT_SLICE):
        values = matrix.data[start:start + MOMENT_SLICE].astype(np.float64)
        if transform is not None:
            transform(values, out=values)
        columns = matrix.indices[start:start + MOMENT_SLICE]
        sums += np.bincount(columns, weights=values, minlength=n_genes)
        values *= values
        squares += np.bincount(columns, weights=values, minlength=n_genes)
    mean = sums / n_cells
    var = (squares - n_cells * mean ** 2) / (n_cells - 1)
    return mean, np.maximum(var, 0.0)


def seurat(matrix):
    """(means, dispersions, dispersions_norm) on log-normalised data."""
    import numpy as np
    mean, var = gene_moments(matrix, np.expm1)
    mean[mean == 0] = 1e-12
    dispersion = var / mean
    dispersion[dispersion == 0] = np.nan
    dispersion = np.log(dispersion)
    mean = np.log1p(mean)
    edges = np.linspace(mean.min(), mean.max(), SEURAT_BINS + 1)
    bins = np.clip(np.searchsorted(edges, mean, side="left") - 1, 0, SEURAT_BINS - 1)
    norm = np.full(mean.shape, np.nan)
    for index in np.unique(bins):
        members = bins == index
        values = dispersion[members]
        finite = values[np.isfinite(values)]
        if finite.size == 0:
            continue
        centre = finite.mean()
        spread = finite.std(ddof=1) if finite.size > 1 else np.nan
        if not np.isfinite(spread):
            # One gene in its bin: its z-score is taken as 1, as in the usual toolkit.
            centre, spread = 0.0, centre
        norm[members] = (values - centre) / spread
    return mean, dispersion, norm


def cell_ranger(matrix):
    """(means, dispersions, dispersions_norm) by median and MAD per bin."""
    import numpy as np
    mean, var = gene_moments(matrix, np.expm1)
    mean[mean == 0] = 1e-12
    dispersion = var / mean
    edges = np.r_[-np.inf, np.percentile(mean, np.arange(10, 105, 5)), np.inf]
    bins = np.searchsorted(edges, mean, side="left")
    norm = np.full(mean.shape, np.nan)
    for index in np.unique(bins):
        members = bins == index
        values = dispersion[members]
        median = np.median(values)
        mad = np.median(np.abs(values - median)) / 0.6744897501960154
        with np.errstate(divide="ignore", invalid="ignore"):
            norm[members] = (values - median) / mad
    return mean, dispersion, norm


def loess(x, y, at):
    """A local quadratic regression of y on x (tricube weights over the
    nearest LOESS_SPAN of the points) evaluated at `at`."""
    import numpy as np
    order = np.argsort(x)
    x, y = x[order], y[order]
    size = max(3, int(np.ceil(LOESS_SPAN * x.size)))
    fitted = np.empty(at.size)
    for index, point in enumerate(at):
        distance = np.abs(x - point)
        nearest = np.argpartition(distance, size - 1)[:size]
        reach = distance[nearest].max() or 1.0
        weight = (1 - (distance[nearest] / reach) ** 3) ** 3
        dx = x[nearest] - point
        design = np.stack([np.ones(size), dx, dx * dx], axis=1) * np.sqrt(weight)[:, None]
        coef = np.linalg.lstsq(design, y[nearest] * np.sqrt(weight), rcond=None)[0]
        fitted[index] = coef[0]
    return fitted


def seurat_v3(counts):
    """(means, variances, variances_norm) on raw counts."""
    import numpy as np
    n_cells = counts.shape[0]
    mean, var = gene_moments(counts)
    expected = np.zeros(mean.size)
    varying = var > 0
    if varying.sum() >= 3:
        x, y = np.log10(mean[varying]), np.log10(var[varying])
        grid = np.linspace(x.min(), x.max(), LOESS_POINTS)
        expected[varying] = np.interp(x, grid, loess(x, y, grid))
    std = np.sqrt(10 ** expected)
    clip = (mean + std * np.sqrt(n_cells))
    clipped = np.minimum(counts.data, clip[counts.indices])
    sums = np.bincount(counts.indices, weights=clipped, minlength=mean.size)
    squares = np.bincount(counts.indices, weights=clipped.astype(np.float64) ** 2, minlength=mean.size)
    norm = (n_cells * mean ** 2 + squares - 2 * mean * sums) / ((n_cells - 1) * std ** 2)
    norm[~varying] = 0.0
    return mean, var, norm


def top_genes(score, n_top):
    """A mask of the n_top genes of highest score (NaN never chosen) and each gene's rank (1 best, NaN unranked)."""
    import numpy as np
    finite = np.where(np.isfinite(score))[0]
    order = finite[np.argsort(-score[finite], kind="stable")]
    chosen = order[:n_top]
    mask = np.zeros(score.size, dtype=bool)
    mask[chosen] = True
    rank = np.full(score.size, np.nan)
    rank[order] = np.arange(1, order.size + 1)
    return mask, rank


def normalise(counts, target_sum):
    """log1p of each cell's counts scaled to target_sum: a CSR sharing no
    memory with `counts`; cells without counts stay zero."""
    import numpy as np
    totals = np.asarray(counts.sum(axis=1)).ravel()
    scale = np.divide(float(target_sum), totals, out=np.zeros_like(totals, dtype=np.float64), where=totals > 0)
    result = counts.copy()
    result.data *= np.repeat(scale.astype(result.data.dtype), np.diff(result.indptr))
    np.log1p(result.data, out=result.data)
    return result, totals


def write_table(path, columns, rows):
    with open(path, "w", encoding="utf-8") as handle:
        handle.write("\t".join(columns) + "\n")
        for row in rows:
            handle.write("\t".join(row) + "\n")


def number(value):
    import math
    return "NA" if value is None or not math.isfinite(value) else "%.6g" % value


def run(ctx):
    cells.start(ctx)
    import numpy as np
    import scipy.sparse as sp

    adata = cells.load(ctx)
    n_cells, n_genes = adata.shape
    if n_cells < 2 or n_genes < 2:
        ctx.fail("标准化至少需要 2 个细胞和 2 个基因，AnnData 中为 %d 个细胞、%d 个基因" % (n_cells, n_genes))
    counts = adata.X if sp.issparse(adata.X) else sp.csr_matrix(adata.X)
    counts = sp.csr_matrix(counts, dtype=np.float32)
    counts.sum_duplicates()
    counts.eliminate_zeros()
    if counts.nnz == 0:
        ctx.fail("AnnData 中的计数全为 0，无法标准化")
    if counts.data.min() < 0:
        ctx.fail("AnnData 的 X 含负值，应为原始计数（标准化须在质控之后、主成分分析之前）")
    flavor = ctx.config.get("hvg_flavor") or "seurat"
    target_sum = ctx.config["target_sum"]
    n_top = min(int(ctx.config["n_top_genes"]), n_genes)

    logged, totals = normalise(counts, target_sum)
    if flavor == "seurat_v3":
        mean, var, norm = seurat_v3(counts)
        mask, rank = top_genes(norm, n_top)
        columns = {"means": mean, "variances": var, "variances_norm": norm}
    else:
        mean, dispersion, norm = (cell_ranger if flavor == "cell_ranger" else seurat)(logged)
        mask, rank = top_genes(norm, n_top)
        columns = {"means": mean, "dispersions": dispersion, "dispersions_norm": norm}

    adata.layers["counts"] = counts
    adata.X = logged
    adata.uns["log1p"] = {"base": None}
    adata.uns["hvg"] = {"flavor": flavor}
    for name, values in columns.items():
        adata.var[name] = values
    adata.var["highly_variable_rank"] = rank
    adata.var["highly_variable"] = mask
    cells.save(ctx, adata)

    order = np.lexsort((np.arange(n_genes), np.where(np.isnan(rank), np.inf, rank)))
    names = list(columns)
    write_table(os.path.join(ctx.out, "highly_variable_genes.tsv"),
                ["gene", "highly_variable", "rank"] + names,
                [[str(adata.var_names[i]), "TRUE" if mask[i] else "FALSE", number(rank[i])]
                 + [number(columns[name][i]) for name in names] for i in order])
    method = {"seurat": "按平均表达分 20 箱、箱内离散度 z 分数（seurat）",
              "cell_ranger": "按平均表达分位数分箱、箱内中位数与 MAD 标准化的离散度（cell_ranger）",
              "seurat_v3": "原始计数上按局部二次回归拟合的均值-方差关系标准化后的方差（seurat_v3）"}[flavor]
    ctx.write_report("标准化与高变基因", [
        "%d 个细胞、%d 个基因；每个细胞的计数缩放到 %g 后取 log1p，原始计数保存在 layers[\"counts\"]。"
        % (n_cells, n_genes, target_sum),
        "每个细胞的原始总计数：中位数 %.0f，最少 %.0f，最多 %.0f。"
        % (float(np.median(totals)), float(totals.min()), float(totals.max())),
        "高变基因：%s，选出 %d 个（要求 %d 个）；列表见 highly_variable_genes.tsv。"
        % (method, int(mask.sum()), int(ctx.config["n_top_genes"])),
    ])
