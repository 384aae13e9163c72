"""The neighbour graph and the 2-D UMAP embedding, as the usual toolkit
builds them: each cell's `n_neighbors` nearest cells (itself included) in
the first `n_pcs` components of `use_rep`, exact for fewer than
EXACT_BELOW cells and by nearest-neighbour descent (pynndescent) above;
the fuzzy connectivities of umap-learn's fuzzy_simplicial_set; the layout by
umap-learn's simplicial_set_embedding from a spectral start, seed 0."""

import os

import cells

SEED = 0
EXACT_BELOW = 4096
SPREAD = 1.0


def exact_neighbors(X, k):
    """(indices, distances) of the k nearest rows of X, each row first itself."""
    import numpy as np
    from sklearn.neighbors import NearestNeighbors
    distances, indices = NearestNeighbors(n_neighbors=k, algorithm="brute", metric="euclidean").fit(X).kneighbors(X)
    # A duplicate of a cell may come before the cell itself; put the cell first.
    for row in np.flatnonzero(indices[:, 0] != np.arange(X.shape[0])):
        keep = indices[row] != row
        others, away = indices[row][keep][:k - 1], distances[row][keep][:k - 1]
        indices[row] = np.r_[row, others]
        distances[row] = np.r_[0.0, away]
    return indices, distances


def distance_matrix(indices, distances):
    """The CSR matrix of each cell's distances to its neighbours (not itself)."""
    import numpy as np
    import scipy.sparse as sp
    n, k = indices.shape
    rows = np.repeat(np.arange(n), k - 1)
    return sp.csr_matrix((distances[:, 1:].ravel().astype(np.float32), (rows, indices[:, 1:].ravel())),
                         shape=(n, n))


def representation(ctx, adata):
    import numpy as np
    use_rep = ctx.config.get("use_rep") or "X_pca"
    if use_rep not in adata.obsm:
        if use_rep == "X_pca_harmony":
            ctx.fail("AnnData 中没有批次校正结果（obsm[\"X_pca_harmony\"]），请先运行批次校正或改用 X_pca")
        ctx.fail("AnnData 中没有主成分（obsm[\"X_pca\"]），请先运行主成分分析")
    X = np.asarray(adata.obsm[use_rep], dtype=np.float32)
    n_pcs = min(int(ctx.config["n_pcs"]), X.shape[1])
    return use_rep, np.ascontiguousarray(X[:, :n_pcs]), n_pcs


def run(ctx):
    cells.start(ctx)
    import numpy as np
    import scipy.sparse as sp

    adata = cells.load(ctx)
    use_rep, X, n_pcs = representation(ctx, adata)
    n_cells = X.shape[0]
    k = int(ctx.config["n_neighbors"])
    if n_cells <= k:
        ctx.fail("近邻数 %d 需小于细胞数（%d 个细胞）" % (k, n_cells))
    from umap.umap_ import find_ab_params, fuzzy_simplicial_set, nearest_neighbors, simplicial_set_embedding
    from sklearn.utils import check_random_state
    if n_cells < EXACT_BELOW:
        indices, distances = exact_neighbors(X, k)
        search = "精确搜索（scikit-learn）"
    else:
        indices, distances, _ = nearest_neighbors(X, k, "euclidean", {}, False, check_random_state(SEED),
                                                  low_memory=True, use_pynndescent=True, n_jobs=max(1, min(2, ctx.cpu)))
        search = "近邻下降近似搜索（pynndescent）"
    graph = fuzzy_simplicial_set(sp.coo_matrix((n_cells, 1)), k, None, None, knn_indices=indices,
                                 knn_dists=distances, set_op_mix_ratio=1.0, local_connectivity=1.0)[0]
    connectivities = graph.tocsr().astype(np.float32)
    min_dist = float(ctx.config.get("min_dist", 0.5))
    a, b = find_ab_params(SPREAD, min_dist)
    # n_epochs None: umap-learn's default (500 epochs up to 10,000 cells, 200 above).
    layout = simplicial_set_embedding(X, graph.tocoo(copy=True), 2, 1.0, a, b, 1.0, 5, None, "spectral",
                                      check_random_state(SEED), "euclidean", {}, False, {}, False)
    layout = np.asarray(layout[0] if isinstance(layout, tuple) else layout)

    adata.obsp["distances"] = distance_matrix(indices, distances)
    adata.obsp["connectivities"] = connectivities
    adata.uns["neighbors"] = {"connectivities_key": "connectivities", "distances_key": "distances",
                              "params": {"n_neighbors": k, "method": "umap", "metric": "euclidean",
                                         "use_rep": use_rep, "n_pcs": n_pcs, "random_state": SEED}}
    adata.obsm["X_umap"] = layout.astype(np.float32)
    adata.uns["umap"] = {"params": {"a": float(a), "b": float(b), "min_dist": min_dist, "spread": SPREAD}}
    cells.save(ctx, adata)
    with open(os.path.join(ctx.out, "umap.tsv"), "w", encoding="utf-8") as handle:
        handle.write("cell\tumap1\tumap2\n")
        for name, (x, y) in zip(adata.obs_names, layout):
            handle.write("%s\t%.6g\t%.6g\n" % (name, x, y))
    ctx.write_report("近邻图与 UMAP", [
        "%d 个细胞；用 %s 的前 %d 维，%s找每个细胞的 %d 个近邻（含自身）。" % (n_cells, use_rep, n_pcs, search, k),
        "近邻图的连接权重按 UMAP 的模糊单纯复形（umap-learn），UMAP 布局从谱初始化开始，min_dist %g，随机种子 %d；坐标见 umap.tsv。"
        % (min_dist, SEED),
    ])
