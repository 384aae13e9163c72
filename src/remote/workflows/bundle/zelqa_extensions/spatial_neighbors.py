"""The spatial neighbour graph of the spots, as the usual spatial toolkit
builds it: on a lattice ("grid") the ring of n_neighs nearest spots (6 on a
hexagonal one, 4 on a square one), otherwise ("generic") the n_neighs
nearest spots or every spot within `radius`; within each sample (obs
"sample"), whose sections share one plane of coordinates. Stored as obsp
spatial_connectivities (1 per neighbour) and spatial_distances."""

import cells  # first: it sets the thread limits numpy starts with
import numpy as np

import spatial_graph


def run(ctx):
    coord_type = ctx.config["coord_type"]
    n_neighs = ctx.config["n_neighs"]
    radius = float(ctx.config["radius"] or 0)
    cells.start(ctx)
    adata = cells.load(ctx)
    coords = spatial_graph.coordinates(ctx, adata)
    by_radius = coord_type == "generic" and radius > 0
    if adata.n_obs < 2 or (not by_radius and adata.n_obs <= n_neighs):
        ctx.fail("位点数（%d）不足：空间邻域图需要多于邻居数 n_neighs（%d）的位点" % (adata.n_obs, n_neighs))
    samples = list(adata.obs["sample"].astype(str)) if "sample" in adata.obs else None
    connectivities, distances = spatial_graph.build_by_sample(coords, samples, coord_type, n_neighs, radius)
    sections = len(set(samples)) if samples else 1
    adata.obsp[spatial_graph.CONNECTIVITIES] = connectivities
    adata.obsp[spatial_graph.DISTANCES] = distances
    adata.uns["spatial_neighbors"] = {
        "connectivities_key": spatial_graph.CONNECTIVITIES, "distances_key": spatial_graph.DISTANCES,
        "params": {"coord_type": coord_type, "n_neighbors": n_neighs, "radius": radius}}
    cells.save(ctx, adata)
    degree = np.diff(connectivities.indptr)
    isolated = int(np.sum(degree == 0))
    rule = ("半径 %g 内的全部位点" % radius if by_radius else
            "最近的 %d 个位点%s" % (n_neighs, "（网格：只留距离小于邻居距离中位数 %.1f 倍的，即一圈相邻位点）"
                                   % spatial_graph.GRID_SWAY if coord_type == "grid" else ""))
    lines = ["运行：%s（%s）" % (ctx.prefix, ctx.job_id), "",
             "坐标类型：%s；邻居：%s%s。" % (coord_type, rule, "；%d 个样本各自成图，不同样本的位点互不相邻" % sections
                                          if sections > 1 else ""),
             "- 位点：%d" % adata.n_obs,
             "- 邻接边：%d（每个位点平均 %.2f 个邻居，最少 %d，最多 %d）"
             % (connectivities.nnz, float(degree.mean()), int(degree.min()), int(degree.max())),
             "- 没有邻居的位点：%d" % isolated,
             "- 邻居距离中位数：%.4g" % (float(np.median(distances.data)) if distances.nnz else 0.0),
             "", "结果：adata.h5ad（obsp 的 spatial_connectivities、spatial_distances）。"]
    ctx.write_report("空间邻域图", lines)
