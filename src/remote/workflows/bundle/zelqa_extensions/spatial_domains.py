"""Spatial domains: the spots clustered on their expression smoothed over
the spatial graph. Each spot's principal components are mixed with the mean
of its spatial neighbours' (features = (1 - w)·PCs + w·neighbour mean, w the
setting spatial_weight), then clustered as the cluster stage clusters: a
nearest-neighbour graph with the UMAP method's fuzzy weights and Leiden at
`resolution`. Domains are "0", "1", … by size, in obs "domain"."""

import os

import cells  # first: it sets the thread limits numpy starts with
import numpy as np
import pandas
from scipy import sparse

import spatial_graph

# Neighbours of the expression graph, as the embedding stage's default.
N_NEIGHBORS = 15
SEED = 0
KEY = "domain"


def smoothed(pcs, weights, w):
    """(1 - w)·PCs + w·(row-standardised weights @ PCs); a spot without
    spatial neighbours keeps its own PCs."""
    lagged = weights @ pcs
    alone = np.asarray(weights.sum(axis=1)).ravel() == 0
    lagged[alone] = pcs[alone]
    return (1.0 - w) * pcs + w * lagged


def knn(features, k):
    """Each row's k nearest rows, itself first: (indices, distances)."""
    from sklearn.neighbors import NearestNeighbors

    model = NearestNeighbors(n_neighbors=k, algorithm="auto").fit(features)
    distances, indices = model.kneighbors(features)
    own = indices[:, 0] == np.arange(len(features))
    # A duplicate row may come before the row itself; put the row first.
    for i in np.flatnonzero(~own):
        where = np.flatnonzero(indices[i] == i)
        position = where[0] if len(where) else k - 1
        indices[i, 1:position + 1] = indices[i, :position].copy()
        distances[i, 1:position + 1] = distances[i, :position].copy()
        indices[i, 0], distances[i, 0] = i, 0.0
    return indices, distances


def fuzzy_connectivities(indices, distances):
    """The UMAP method's fuzzy union of the kNN graph: each row's weights
    exp(-(d - ρ)/σ), ρ its nearest neighbour's distance and σ such that the
    weights sum to log2(k); then P + Pᵀ - P∘Pᵀ."""
    n, k = indices.shape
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
    floor = 1e-3 * np.where(rho > 0, others.mean(axis=1), others.mean())
    sigma = np.maximum(sigma, floor)
    values = np.where(others - rho[:, None] <= 0, 1.0, np.exp(-(others - rho[:, None]) / sigma[:, None]))
    rows = np.repeat(np.arange(n), k - 1)
    graph = sparse.csr_matrix((values.ravel(), (rows, indices[:, 1:].ravel())), shape=(n, n))
    product = graph.multiply(graph.T)
    return sparse.csr_matrix(graph + graph.T - product)


def leiden(connectivities, resolution, seed=SEED):
    """Leiden (RB configuration, weighted, fixed seed) on an undirected graph;
    labels 0, 1, … ordered by cluster size."""
    import igraph
    import leidenalg

    upper = sparse.triu(connectivities, k=1).tocoo()
    graph = igraph.Graph(n=connectivities.shape[0], edges=list(zip(upper.row.tolist(), upper.col.tolist())),
                         directed=False)
    graph.es["weight"] = upper.data.tolist()
    partition = leidenalg.find_partition(graph, leidenalg.RBConfigurationVertexPartition, weights="weight",
                                         resolution_parameter=resolution, n_iterations=-1, seed=seed)
    found = np.asarray(partition.membership)
    sizes = np.bincount(found)
    rank = np.empty(len(sizes), dtype=np.int64)
    rank[np.lexsort((np.arange(len(sizes)), -sizes))] = np.arange(len(sizes))
    return rank[found]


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
    indices, distances = knn(features, N_NEIGHBORS)
    labels = leiden(fuzzy_connectivities(indices, distances), resolution)
    names = [str(label) for label in range(labels.max() + 1)]
    adata.obs[KEY] = pandas.Categorical([str(label) for label in labels], categories=names)
    adata.uns[KEY] = {"params": {"resolution": resolution, "spatial_weight": w, "n_neighbors": N_NEIGHBORS,
                                 "random_state": SEED}}
    cells.save(ctx, adata)
    cells.write_table(os.path.join(ctx.out, "domains.tsv"), ["spot", KEY, "x", "y"],
                      [[spot, names[labels[i]], coords[i, 0], coords[i, 1]] for i, spot in enumerate(adata.obs_names)])
    sizes = np.bincount(labels)
    lines = ["运行：%s（%s）" % (ctx.prefix, ctx.job_id), "",
             "每个位点的 %d 个主成分与其空间邻居的均值按空间权重 %.2f 混合（(1 − w)·自身 + w·邻居均值），"
             "再以 %d 个近邻的 UMAP 模糊图做 Leiden 聚类（分辨率 %g，固定随机种子）。"
             % (pcs.shape[1], w, N_NEIGHBORS, resolution), "",
             "| 区域 | 位点数 |", "|---|---|"]
    lines += ["| %s | %d |" % (name, sizes[i]) for i, name in enumerate(names)]
    lines += ["", "结果：domains.tsv（每个位点的区域与坐标）；adata.h5ad（obs 的 domain）。"]
    ctx.write_report("空间区域识别", lines)
