"""Clusters of the neighbour graph (obsp["connectivities"], weighted):
Leiden (leidenalg, RBConfiguration at `resolution`, iterated until stable,
seed 0, on the graph with both directions of each edge as the usual toolkit
builds it) or Louvain (igraph's multilevel method at `resolution`, seed 0).
Clusters are named "0", "1", ... from the largest."""

import os
import random

import cells

SEED = 0


def igraph_of(adjacency, directed):
    import igraph
    import numpy as np
    import scipy.sparse as sp
    matrix = sp.csr_matrix(adjacency)
    if not directed:
        matrix = sp.triu(matrix, k=1).tocsr()
    matrix.eliminate_zeros()
    edges = matrix.tocoo()
    graph = igraph.Graph(n=matrix.shape[0], edges=np.column_stack([edges.row, edges.col]).tolist(), directed=directed)
    graph.es["weight"] = edges.data.astype(np.float64).tolist()
    return graph


def by_size(membership):
    """Labels renamed "0", "1", ... in order of decreasing size (ties by first appearance)."""
    import numpy as np
    membership = np.asarray(membership)
    labels, first, sizes = np.unique(membership, return_index=True, return_counts=True)
    order = np.lexsort((first, -sizes))
    rename = np.empty(labels.size, dtype=np.int64)
    rename[order] = np.arange(labels.size)
    return rename[np.searchsorted(labels, membership)], sizes[order]


def run(ctx):
    cells.start(ctx)
    import numpy as np
    import pandas as pd

    adata = cells.load(ctx)
    if "connectivities" not in adata.obsp:
        ctx.fail("AnnData 中没有近邻图（obsp[\"connectivities\"]），请先运行 UMAP 降维步骤")
    method = ctx.config.get("method") or "leiden"
    resolution = float(ctx.config["resolution"])
    adjacency = adata.obsp["connectivities"]
    if method == "louvain":
        graph = igraph_of(adjacency, directed=False)
        random.seed(SEED)
        membership = graph.community_multilevel(weights="weight", resolution=resolution).membership
        software = "igraph 多层 Louvain 方法"
    else:
        import leidenalg
        graph = igraph_of(adjacency, directed=True)
        partition = leidenalg.find_partition(graph, leidenalg.RBConfigurationVertexPartition,
                                             weights=graph.es["weight"], resolution_parameter=resolution,
                                             n_iterations=-1, seed=SEED)
        membership = partition.membership
        software = "leidenalg（RBConfiguration）"
    labels, sizes = by_size(membership)
    names = [str(i) for i in range(sizes.size)]
    adata.obs[method] = pd.Categorical([names[i] for i in labels], categories=names)
    adata.uns[method] = {"params": {"resolution": resolution, "random_state": SEED}}
    cells.save(ctx, adata)
    with open(os.path.join(ctx.out, "clusters.tsv"), "w", encoding="utf-8") as handle:
        handle.write("cell\t%s\n" % method)
        for cell, label in zip(adata.obs_names, labels):
            handle.write("%s\t%d\n" % (cell, label))
    ctx.write_report("细胞分群", [
        "%s 在近邻图上分群，分辨率 %g，随机种子 %d：%d 个细胞分为 %d 个群，存为细胞注释列 %s（按细胞数从多到少编号）。"
        % (software, resolution, SEED, adata.n_obs, sizes.size, method),
        "各群细胞数：%s。" % "，".join("%s：%d" % (name, size) for name, size in zip(names, sizes)),
    ])
