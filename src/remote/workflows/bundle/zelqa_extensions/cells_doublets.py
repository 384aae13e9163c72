"""Doublet scores by Scrublet's method, our own code on scikit-learn, one
sample at a time (doublets form within one capture):

1. simulated doublets: the summed counts of random pairs of observed cells,
   twice as many as there are cells;
2. observed and simulated cells normalised to the same total and
   log-transformed; the observed cells' most variable genes, each scaled
   by the observed cells' mean and standard deviation; a PCA fitted on the
   observed cells and applied to both;
3. for each cell its k nearest neighbours among observed and simulated
   cells (k = round(sqrt(n) / 2), raised by the simulated share), and from
   the share of simulated neighbours q the doublet score
   q rho / r / (1 - rho - q (1 - rho - rho / r)), with rho the expected
   doublet rate and r the simulated-to-observed ratio;
4. the threshold: the observed scores' quantile at 1 - rho (the expected
   rate), or, when it is lower, the minimum between the two modes of the
   simulated doublets' scores (their histogram smoothed until it has two
   peaks); a cell scoring above it is called a doublet.

doublet_scores.tsv lists every cell's score and call; the AnnData gains
obs doublet_score and predicted_doublet, and the predicted doublets are
removed when remove_doublets is set."""

import os

import cells

import numpy as np  # noqa: I100 (cells sets the thread limits first)
import scipy.sparse as sparse

SIM_RATIO = 2.0
COMPONENTS = 30
# The most variable genes kept: this share, but at least MIN_GENES (or all)
# and at most MAX_GENES (the simulated doublets are held dense over them).
VARIABLE_SHARE = 0.15
MIN_GENES = 200
MAX_GENES = 2000
NORMALISED_TOTAL = 1e4
HISTOGRAM_BINS = 256
SMOOTHING_ROUNDS = 10000
# The valley between two modes is at most this share of the lower peak.
VALLEY_DEPTH = 0.5
# and each mode holds at least this share of the scores.
LEAST_MODE_SHARE = 0.02
SEED = 0
# Fewer cells than this in one sample leave too few neighbours for a score.
LEAST_CELLS = 30
CHUNK = 2048


def _normalised_log(matrix, totals=None):
    """log1p of the counts scaled to NORMALISED_TOTAL by `totals` (each
    row's own sum when not given)."""
    totals = np.asarray(matrix.sum(axis=1)).ravel() if totals is None else np.array(totals, dtype=np.float64)
    totals[totals == 0] = 1.0
    scaled = sparse.diags(NORMALISED_TOTAL / totals) @ matrix
    scaled = sparse.csr_matrix(scaled, dtype=np.float64)
    scaled.data = np.log1p(scaled.data)
    return scaled


def _variable_genes(log_counts):
    """Genes of highest dispersion (variance over mean) relative to genes of
    similar mean, as the usual toolkit's "seurat" flavour ranks them."""
    mean = np.asarray(log_counts.mean(axis=0)).ravel()
    square = np.asarray(log_counts.multiply(log_counts).mean(axis=0)).ravel()
    variance = np.maximum(square - mean ** 2, 0.0)
    expressed = mean > 0
    dispersion = np.full(mean.shape, -np.inf)
    dispersion[expressed] = np.log(variance[expressed] / mean[expressed] + 1e-12)
    bins = np.digitize(mean, np.quantile(mean[expressed], np.linspace(0, 1, 21)[1:-1])) if expressed.any() \
        else np.zeros(mean.shape, dtype=int)
    normalised = np.full(mean.shape, -np.inf)
    for value in np.unique(bins[expressed]):
        members = expressed & (bins == value)
        spread = dispersion[members].std()
        normalised[members] = (dispersion[members] - dispersion[members].mean()) / (spread if spread > 0 else 1.0)
    count = min(int(expressed.sum()), MAX_GENES, max(MIN_GENES, int(round(VARIABLE_SHARE * len(mean)))))
    return np.sort(np.argsort(-normalised)[:count])


def bimodal_threshold(scores):
    """The minimum between the two peaks of the scores' histogram, smoothed
    (a running mean of three bins) until it has exactly two; None when it
    never has, or when the valley between them is shallow or one of them
    holds hardly any scores."""
    if len(scores) < 10 or np.ptp(scores) == 0:
        return None
    counts, edges = np.histogram(scores, bins=HISTOGRAM_BINS)
    smooth = counts.astype(np.float64)
    for _ in range(SMOOTHING_ROUNDS):
        inner = smooth[1:-1]
        peaks = np.flatnonzero((inner > smooth[:-2]) & (inner >= smooth[2:])) + 1
        # Peaks at the ends of the range count too.
        if smooth[0] > smooth[1]:
            peaks = np.concatenate(([0], peaks))
        if smooth[-1] > smooth[-2]:
            peaks = np.concatenate((peaks, [len(smooth) - 1]))
        if len(peaks) == 2:
            low, high = peaks
            valley = low + int(np.argmin(smooth[low:high + 1]))
            threshold = float((edges[valley] + edges[valley + 1]) / 2.0)
            # A bump in one mode's tail is no second mode.
            below = float(np.mean(scores < threshold))
            if smooth[valley] > VALLEY_DEPTH * min(smooth[low], smooth[high]) or \
                    min(below, 1.0 - below) < LEAST_MODE_SHARE:
                return None
            return threshold
        if len(peaks) < 2:
            return None
        smooth = np.convolve(np.pad(smooth, 1, mode="edge"), np.ones(3) / 3.0, mode="valid")
    return None


def score_sample(matrix, rate, rng):
    """(observed scores, simulated scores) of one sample's CSR counts."""
    from sklearn.decomposition import PCA
    from sklearn.neighbors import NearestNeighbors
    observed = matrix.shape[0]
    simulated = int(round(SIM_RATIO * observed))
    pairs = rng.integers(0, observed, size=(simulated, 2))
    same = pairs[:, 0] == pairs[:, 1]
    pairs[same, 1] = (pairs[same, 1] + 1) % observed
    log_observed = _normalised_log(matrix)
    genes = _variable_genes(log_observed)
    log_observed = log_observed[:, genes].toarray().astype(np.float32)
    # A doublet's counts are its pair's summed, normalised by their summed
    # totals over all genes: only the chosen genes need summing.
    totals = np.asarray(matrix.sum(axis=1)).ravel()
    chosen = sparse.csr_matrix(matrix[:, genes])
    doublets = chosen[pairs[:, 0]] + chosen[pairs[:, 1]]
    log_doublets = _normalised_log(doublets, totals[pairs[:, 0]] + totals[pairs[:, 1]]).toarray().astype(np.float32)
    mean = log_observed.mean(axis=0)
    spread = log_observed.std(axis=0)
    spread[spread == 0] = 1.0
    log_observed = (log_observed - mean) / spread
    log_doublets = (log_doublets - mean) / spread
    components = max(1, min(COMPONENTS, observed - 1, len(genes) - 1))
    pca = PCA(n_components=components, svd_solver="arpack" if components < min(log_observed.shape) else "full",
              random_state=SEED)
    space_observed = pca.fit_transform(log_observed)
    space = np.vstack([space_observed, pca.transform(log_doublets)])
    ratio = simulated / observed
    k = max(1, int(round(0.5 * np.sqrt(observed))))
    k_adjusted = min(len(space) - 1, int(round(k * (1.0 + ratio))))
    finder = NearestNeighbors(n_neighbors=k_adjusted + 1, algorithm="auto").fit(space)
    shares = np.empty(len(space))
    for start in range(0, len(space), CHUNK):
        block = space[start:start + CHUNK]
        _, neighbours = finder.kneighbors(block)
        # A point is its own nearest neighbour: leave it out.
        rows = []
        for offset, row in enumerate(neighbours):
            own = start + offset
            row = row[row != own][:k_adjusted]
            rows.append(row)
        rows = np.vstack(rows)
        shares[start:start + CHUNK] = ((rows >= observed).sum(axis=1) + 1.0) / (k_adjusted + 2.0)
    rho = rate
    with np.errstate(divide="ignore", invalid="ignore"):
        score = shares * rho / ratio / (1.0 - rho - shares * (1.0 - rho - rho / ratio))
    score = np.nan_to_num(score, nan=0.0, posinf=1.0)
    return score[:observed], score[observed:]


def run(ctx):
    cells.start(ctx)
    adata = cells.load(ctx)
    rate = float(ctx.config.get("expected_doublet_rate") or 0.0)
    if not 0.0 < rate < 1.0:
        ctx.fail("设置项 expected_doublet_rate 应大于 0 且小于 1")
    matrix = cells.counts(adata)
    samples = adata.obs["sample"].astype(str).to_numpy() if "sample" in adata.obs.columns else \
        np.array(["all"] * adata.n_obs)
    names = list(dict.fromkeys(samples.tolist()))
    for name in names:
        size = int((samples == name).sum())
        if size < LEAST_CELLS:
            ctx.fail("样本 %s 只有 %d 个细胞，双细胞识别每个样本至少需要 %d 个" % (name, size, LEAST_CELLS))
    rng = np.random.default_rng(SEED)
    scores = np.zeros(adata.n_obs)
    called = np.zeros(adata.n_obs, dtype=bool)
    summary = []
    for name in names:
        members = np.flatnonzero(samples == name)
        observed, simulated = score_sample(matrix[members], rate, rng)
        # With few cells the simulated scores take few values, and their
        # valley can sit above nearly every observed score: the expected
        # rate's quantile holds unless the valley lies lower. Cells tied at
        # the quantile are not called.
        valley = bimodal_threshold(simulated)
        threshold = float(np.quantile(observed, 1.0 - rate))
        how = "按预期比例 %.1f%%" % (100 * rate)
        if valley is not None and valley < threshold:
            threshold, how = valley, "模拟双细胞得分的双峰之间"
        scores[members] = observed
        called[members] = observed > threshold
        summary.append((name, len(members), threshold, how, int(called[members].sum())))
    adata.obs["doublet_score"] = scores
    adata.obs["predicted_doublet"] = called
    cells.write_table(os.path.join(ctx.out, "doublet_scores.tsv"),
                      ["cell", "sample", "doublet_score", "predicted_doublet"],
                      zip(adata.obs_names, samples, scores, called))
    remove = bool(ctx.config.get("remove_doublets"))
    result = adata[~called].copy() if remove else adata
    if result.n_obs == 0:
        ctx.fail("全部细胞都被判为双细胞，请检查 expected_doublet_rate")
    cells.save(ctx, result)
    lines = ["运行：%s（%s）" % (ctx.prefix, ctx.job_id), "",
             "方法：Scrublet 方法（本系统实现）：每个样本模拟 %g 倍细胞数的双细胞（随机两个细胞的计数相加），"
             "标准化取对数后在高变基因上做主成分分析，按近邻中模拟双细胞的比例计算得分；预期双细胞比例 %.1f%%。"
             % (SIM_RATIO, 100 * rate)]
    for name, size, threshold, how, count in summary:
        lines.append("- 样本 %s：%d 个细胞，阈值 %.3f（%s），判为双细胞 %d 个（%.1f%%）。"
                     % (name, size, threshold, how, count, 100.0 * count / size))
    lines.append("")
    lines.append("已去除判为双细胞的 %d 个细胞，保留 %d 个。" % (int(called.sum()), result.n_obs) if remove
                 else "双细胞未去除（remove_doublets 为否），标记在 predicted_doublet 中。")
    ctx.write_report("双细胞识别", lines)
