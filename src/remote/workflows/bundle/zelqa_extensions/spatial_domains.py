"""Spatial domains: the spots clustered on their expression smoothed over
the spatial graph. Each spot's principal components are mixed with the mean
of its spatial neighbours' (features = (1 - w)·PCs + w·neighbour mean, w the
setting spatial_weight), then clustered as the embedding and cluster
stages do: the 15 nearest neighbours (exact, or pynndescent for many
spots), the fuzzy connectivities of umap-learn's method and Leiden
(leidenalg) at `resolution`, seed 0. Domains are "0", "1", … by size, in obs
"domain"."""

import os

import cells  # first: it sets the thread limits numpy starts with
import numpy as np
import pandas

import cells_cluster
import cells_embedding
import spatial_graph

# Neighbours of the expression graph, as the embedding stage's default.
N_NEIGHBORS = 15
KEY = "domain"


def smoothed(pcs, weights, w):
    """(1 - w)·PCs + w·(row-standardised weights @ PCs); a spot without
    spatial neighbours keeps its own PCs."""
    lagged = weights @ pcs
    alone = np.asarray(weights.sum(axis=1)).ravel() == 0
    lagged[alone] = pcs[alone]
    return (1.0 - w) * pcs + w * lagged


def fuzzy_connectivities(indices, distances):
    """umap-learn's fuzzy_simplicial_set on a kNN graph (each row itself
    first), in numpy: each row's weights exp(-(d - ρ)/σ), ρ its nearest
    other neighbour's distance and σ found by bisection so that the weights
    sum to log2(k); then the fuzzy union P + Pᵀ - P∘Pᵀ. The same graph to
    float32 precision, without the seconds of compiling umap-learn's
    numba code that a run of a few thousand spots would spend on it."""
    import scipy.sparse as sp

    n, k = indices.shape
    distances = np.asarray(distances, dtype=np.float64)
    others = distances[:, 1:]
    rho = np.array([row[row > 0][0] if np.any(row > 0) else 0.0 for row in others])
    target = np.log2(k)
    low, high = np.zeros(n), np.full(n, np.inf)
    sigma = np.ones(n)
    shifted = np.maximum(others - rho[:, None], 0.0)
    for _ in range(64):
        total = np.exp(-shifted / sigma[:, None]).sum(axis=1)
        if np.all(np.abs(total - target) < 1e-5):
            break
        above = total > target
        high = np.where(above, sigma, high)
        low = np.where(above, low, sigma)
        sigma = np.where(np.isinf(high), sigma * 2.0, (low + high) / 2.0)
    # umap-learn's floor on σ: a thousandth of the mean distance (the row's
    # own zero included) of the row, or of every row when ρ is 0.
    floor = 1e-3 * np.where(rho > 0, distances.mean(axis=1), distances.mean())
    sigma = np.maximum(sigma, floor)
    values = np.where(others - rho[:, None] <= 0, 1.0, np.exp(-(others - rho[:, None]) / sigma[:, None]))
    rows = np.repeat(np.arange(n), k - 1)
    graph = sp.csr_matrix((values.ravel(), (rows, indices[:, 1:].ravel())), shape=(n, n))
    product = graph.multiply(graph.T)
    return sp.csr_matrix(graph + graph.T - product)


def domains(ctx, features, resolution):
    """(labels by size, sizes, how the neighbours were found) of the spots
    on their features: the neighbour graph and the clustering as the
    embedding and cluster stages make them."""
    import leidenalg

    features = np.ascontiguousarray(features, dtype=np.float32)
    if features.shape[0] < cells_embedding.EXACT_BELOW:
        indices, distances = cells_embedding.exact_neighbors(features, N_NEIGHBORS)
        search = "精确搜索"
    else:
        from sklearn.utils import check_random_state
        from umap.umap_ import nearest_neighbors
        indices, distances, _ = nearest_neighbors(features, N_NEIGHBORS, "euclidean", {}, False,
                                                  check_random_state(cells_embedding.SEED), low_memory=True,
                                                  use_pynndescent=True, n_jobs=max(1, min(2, ctx.cpu)))
        search = "近邻下降近似搜索（pynndescent）"
    graph = cells_cluster.igraph_of(fuzzy_connectivities(indices, distances), directed=True)
    partition = leidenalg.find_partition(graph, leidenalg.RBConfigurationVertexPartition,
                                         weights=graph.es["weight"], resolution_parameter=resolution,
                                         n_iterations=-1, seed=cells_cluster.SEED)
    labels, sizes = cells_cluster.by_size(partition.membership)
    return labels, sizes, search


def run(ctx):
    resolution = float(ctx.config["resolution"])
    w = float(ctx.config["spatial_weight"])
    cells.start(ctx)
    adata = cells.load(ctx)
    pcs = cells.require_obsm(ctx, adata, "X_pca", "“主成分分析”步骤").astype(np.float64)
    coords = spatial_graph.coordinates(ctx, adata)
    graph = spatial_graph.connectivities(ctx, adata)
    cells.require_cells(ctx, adata, N_NEIGHBORS + 1, "区域识别")
    if not np.all(np.isfinite(pcs)):
        ctx.fail("主成分（obsm 的 X_pca）含有缺失或无穷值")
    features = smoothed(pcs, spatial_graph.row_standardised(graph), w)
    labels, sizes, search = domains(ctx, features, resolution)
    names = [str(label) for label in range(len(sizes))]
    adata.obs[KEY] = pandas.Categorical([str(label) for label in labels], categories=names)
    adata.uns[KEY] = {"params": {"resolution": resolution, "spatial_weight": w, "n_neighbors": N_NEIGHBORS,
                                 "random_state": cells_cluster.SEED}}
    cells.save(ctx, adata)
    cells.write_table(os.path.join(ctx.out, "domains.tsv"), ["spot", KEY, "x", "y"],
                      [[spot, names[labels[i]], coords[i, 0], coords[i, 1]] for i, spot in enumerate(adata.obs_names)])
    lines = ["运行：%s（%s）" % (ctx.prefix, ctx.job_id), "",
             "每个位点的 %d 个主成分与其空间邻居的均值按空间权重 %.2f 混合（(1 − w)·自身 + w·邻居均值），"
             "再按%s找每个位点的 %d 个近邻（含自身），以 UMAP 方法的模糊连接权重成图，"
             "用 Leiden（leidenalg，RBConfiguration）聚类：分辨率 %g，随机种子 %d。"
             % (pcs.shape[1], w, search, N_NEIGHBORS, resolution, cells_cluster.SEED), "",
             "| 区域 | 位点数 |", "|---|---|"]
    lines += ["| %s | %d |" % (name, sizes[i]) for i, name in enumerate(names)]
    lines += ["", "结果：domains.tsv（每个位点的区域与坐标）；adata.h5ad（obs 的 domain）。"]
    ctx.write_report("空间区域识别", lines)
