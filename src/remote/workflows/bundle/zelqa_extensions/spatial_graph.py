"""What the spatial stages share: the spatial neighbour graph of the spots
(built the way the usual spatial toolkit builds it) and reading it back from
an AnnData, with its weights row-standardised for the statistics. A stage
imports cells before this module (the thread limits numpy starts with)."""

import numpy as np
from scipy import sparse
from scipy.spatial import cKDTree

CONNECTIVITIES = "spatial_connectivities"
DISTANCES = "spatial_distances"
# On a lattice the n nearest spots hold the ring around a spot and, on the
# edge or with more asked than the ring has, farther ones: those farther
# than this times the median neighbour distance are left out.
GRID_SWAY = 1.3


def coordinates(ctx, adata):
    """The spots' coordinates (obsm "spatial", n × 2), refused when absent or not finite."""
    if "spatial" not in adata.obsm:
        ctx.fail("数据中没有空间坐标（obsm 的 spatial），请先用“整理空间矩阵”步骤读入坐标")
    coords = np.asarray(adata.obsm["spatial"], dtype=np.float64)
    if coords.ndim != 2 or coords.shape[0] != adata.n_obs or coords.shape[1] < 2:
        ctx.fail("空间坐标（obsm 的 spatial）应为每个位点一行、至少两列")
    coords = coords[:, :2]
    if not np.all(np.isfinite(coords)):
        ctx.fail("空间坐标（obsm 的 spatial）含有缺失或无穷值")
    return coords


def _matrices(n, rows, cols, dists):
    keep = rows != cols
    rows, cols, dists = rows[keep], cols[keep], dists[keep]
    connectivities = sparse.csr_matrix((np.ones(len(rows), dtype=np.float64), (rows, cols)), shape=(n, n))
    distances = sparse.csr_matrix((dists.astype(np.float64), (rows, cols)), shape=(n, n))
    connectivities.sort_indices()
    distances.sort_indices()
    return connectivities, distances


def build(coords, coord_type, n_neighs, radius):
    """(connectivities, distances) as n × n CSR matrices: 1 for each spot's
    neighbour, and the Euclidean distance to it. "grid": the n_neighs nearest
    spots within GRID_SWAY of the median neighbour distance (the ring of a
    hexagonal lattice with 6, of a square one with 4); "generic": the
    n_neighs nearest spots, or every spot within `radius` when it is above 0.
    A spot is never its own neighbour; the graph is not made symmetric."""
    n = coords.shape[0]
    tree = cKDTree(coords)
    if coord_type == "generic" and radius > 0:
        pairs = tree.query_pairs(r=radius, output_type="ndarray")
        rows = np.concatenate([pairs[:, 0], pairs[:, 1]]).astype(np.int64)
        cols = np.concatenate([pairs[:, 1], pairs[:, 0]]).astype(np.int64)
        dists = np.linalg.norm(coords[rows] - coords[cols], axis=1)
        return _matrices(n, rows, cols, dists)
    k = min(n_neighs, n - 1)
    # The spot itself comes first; coincident spots may come in any order,
    # so the query asks one more and drops the spot wherever it stands.
    dists, index = tree.query(coords, k=k + 1)
    dists, index = dists.reshape(n, k + 1), index.reshape(n, k + 1)
    own = index == np.arange(n)[:, None]
    extra = ~own.any(axis=1)
    own[extra, k] = True
    dists = dists[~own].reshape(n, k)
    index = index[~own].reshape(n, k)
    rows = np.repeat(np.arange(n, dtype=np.int64), k)
    cols = index.reshape(-1).astype(np.int64)
    dists = dists.reshape(-1)
    if coord_type == "grid":
        keep = dists < np.median(dists) * GRID_SWAY
        rows, cols, dists = rows[keep], cols[keep], dists[keep]
    return _matrices(n, rows, cols, dists)


def build_by_sample(coords, samples, coord_type, n_neighs, radius):
    """`build` within each sample: the sections of several samples share one
    plane of coordinates, so spots of different samples are never
    neighbours. `samples` None (or one value) is one section."""
    n = coords.shape[0]
    if samples is None or len(set(samples)) < 2:
        return build(coords, coord_type, n_neighs, radius)
    samples = np.asarray(samples)
    parts_c, parts_d = [], []
    for sample in dict.fromkeys(samples.tolist()):
        index = np.flatnonzero(samples == sample)
        if len(index) < 2:
            continue
        c, d = build(coords[index], coord_type, min(n_neighs, len(index) - 1), radius)
        c, d = c.tocoo(), d.tocoo()
        parts_c.append((index[c.row], index[c.col], c.data))
        parts_d.append((index[d.row], index[d.col], d.data))
    rows = np.concatenate([part[0] for part in parts_c]) if parts_c else np.zeros(0, dtype=np.int64)
    cols = np.concatenate([part[1] for part in parts_c]) if parts_c else np.zeros(0, dtype=np.int64)
    dists = np.concatenate([part[2] for part in parts_d]) if parts_d else np.zeros(0)
    return _matrices(n, rows, cols, dists)


def connectivities(ctx, adata):
    """The spatial graph the neighbour stage stored, refused when absent."""
    if CONNECTIVITIES not in adata.obsp:
        ctx.fail("数据中没有空间邻域图（obsp 的 %s），请先运行“空间邻域图”步骤" % CONNECTIVITIES)
    graph = sparse.csr_matrix(adata.obsp[CONNECTIVITIES], dtype=np.float64)
    graph.eliminate_zeros()
    return graph


def row_standardised(graph):
    """The weights with each row summing to 1 (rows of isolated spots stay 0)."""
    sums = np.asarray(graph.sum(axis=1)).ravel()
    scale = np.divide(1.0, sums, out=np.zeros_like(sums), where=sums > 0)
    return sparse.csr_matrix(sparse.diags(scale) @ graph)

