"""Trajectory: PAGA's group graph and diffusion pseudotime (DPT), our own
code following both published methods, on the cells' kNN graph (obsp
connectivities of the embedding step).

- PAGA connectivity of two groups: the edges of the kNN graph between them
  over the number expected were cells joined at random with the same
  edges per group, capped at 1.
- DPT: a diffusion map of the connectivities (density-normalised, then
  symmetrically normalised; its first N_COMPONENTS eigenvectors), each
  cell's pseudotime its DPT distance from the root cell (the diffusion
  components weighted by λ/(1-λ), the stationary one left out), scaled to
  [0, 1]. The root cell is the root group's cell farthest from the cells'
  centre in that space; the root group is the setting, or the group of
  least PAGA degree. Cells not connected to the root have no pseudotime.

Writes pseudotime.tsv (cell, group, pseudotime), paga_connectivities.tsv,
paga.pdf and adata.h5ad (obs dpt_pseudotime)."""

import os

import cells

import numpy as np
import scipy.sparse as sparse
from scipy.sparse import csgraph
from scipy.sparse import linalg as sparse_linalg

import cells_groupwise as groupwise

N_COMPONENTS = 15
# Edges drawn in the figure: PAGA connectivities at least this.
SHOWN = 0.05


def paga(graph, code, count):
    """Groups × groups connectivities of the kNN graph (edges counted once)."""
    adjacency = graph.copy()
    adjacency.data = np.ones_like(adjacency.data)
    adjacency = ((adjacency + adjacency.T) > 0).astype(np.float64)
    indicator = groupwise.one_hot(code, count)
    between = np.asarray((indicator.T @ adjacency @ indicator).todense())
    sizes = np.bincount(code, minlength=count).astype(float)
    # Edge ends per group: inner edges count at both ends.
    ends = between.sum(axis=1)
    total = sizes.sum()
    connectivities = np.zeros((count, count))
    for i in range(count):
        for j in range(count):
            if i == j:
                continue
            expected = (ends[i] * sizes[j] + ends[j] * sizes[i]) / max(total - 1, 1)
            connectivities[i, j] = min(1.0, between[i, j] / expected) if expected > 0 else 0.0
    return connectivities


def diffusion_space(graph):
    """Cells' coordinates in which the Euclidean distance is the DPT distance."""
    weights = sparse.csr_matrix(graph, dtype=np.float64)
    weights = (weights + weights.T) / 2
    density = np.asarray(weights.sum(axis=0)).ravel()
    density[density == 0] = 1
    weights = sparse.diags(1 / density) @ weights @ sparse.diags(1 / density)
    norm = np.sqrt(np.asarray(weights.sum(axis=0)).ravel())
    norm[norm == 0] = 1
    symmetric = sparse.diags(1 / norm) @ weights @ sparse.diags(1 / norm)
    components = min(N_COMPONENTS, symmetric.shape[0] - 2)
    if components < 2:
        values, vectors = np.linalg.eigh(symmetric.toarray())
    else:
        values, vectors = sparse_linalg.eigsh(symmetric, k=components, which="LA", v0=np.ones(symmetric.shape[0]))
    order = np.argsort(-values)
    values, vectors = values[order], vectors[:, order]
    # The first eigenvector (eigenvalue 1) is stationary; the others carry distance.
    values, vectors = values[1:], vectors[:, 1:]
    values = np.clip(values, -1 + 1e-9, 1 - 1e-9)
    return vectors * (values / (1 - values))


def run(ctx):
    adata = groupwise.load(ctx)
    group_key = ctx.config.get("groupby") or ""
    labels = groupwise.obs_column(ctx, adata, group_key, "groupby")
    if "connectivities" not in adata.obsp:
        ctx.fail("数据中没有近邻图（obsp 的 connectivities）；请先运行近邻与降维嵌入步骤")
    graph = sparse.csr_matrix(adata.obsp["connectivities"], dtype=np.float64)
    levels, code = groupwise.codes(labels)
    connectivities = paga(graph, code, len(levels))
    root_group = (ctx.config.get("root_group") or "").strip()
    if root_group:
        if root_group not in levels:
            ctx.fail("起点群 %s 不在 %s 列中（现有分组：%s）" % (root_group, group_key, "、".join(levels)))
        how = "设置指定"
    else:
        degree = connectivities.sum(axis=1)
        root_group = levels[int(np.argmin(degree))]
        how = "PAGA 图中连通度之和最小的群"
    root_members = np.flatnonzero(code == levels.index(root_group))

    _, component = csgraph.connected_components(graph + graph.T, directed=False)
    # The root group's largest connected part holds the root.
    parts, sizes = np.unique(component[root_members], return_counts=True)
    part = parts[np.argmax(sizes)]
    inside = np.flatnonzero(component == part)
    if len(inside) < 3:
        ctx.fail("起点群 %s 所在的近邻图连通部分只有 %d 个细胞，无法计算拟时序" % (root_group, len(inside)))
    space = diffusion_space(graph[inside][:, inside])
    local_root = np.isin(inside, root_members)
    candidates = np.flatnonzero(local_root)
    others = np.flatnonzero(~local_root)
    # The root group's cell farthest from the other cells: the start of the
    # path that leaves the group (all cells, when the group is all there is).
    centre = space[others].mean(axis=0) if len(others) else space.mean(axis=0)
    root = candidates[np.argmax(np.linalg.norm(space[candidates] - centre, axis=1))]
    distance = np.linalg.norm(space - space[root], axis=1)
    pseudotime = np.full(adata.n_obs, np.nan)
    pseudotime[inside] = distance / distance.max() if distance.max() > 0 else distance

    adata.obs["dpt_pseudotime"] = pseudotime
    adata.uns["paga"] = {"connectivities": connectivities, "groups": group_key, "root_group": root_group,
                         "root_cell": str(adata.obs_names[inside[root]])}
    adata.write_h5ad(os.path.join(ctx.out, "adata.h5ad"))
    groupwise.write_tsv(os.path.join(ctx.out, "pseudotime.tsv"), ["cell", "group", "pseudotime"],
                        [[cell, label, groupwise.number(value)]
                         for cell, label, value in zip(adata.obs_names, labels, pseudotime)])
    groupwise.write_tsv(os.path.join(ctx.out, "paga_connectivities.tsv"), ["group"] + levels,
                        [[level] + ["%.4g" % value for value in row] for level, row in zip(levels, connectivities)])

    if "X_umap" in adata.obsm:
        embedding = np.asarray(adata.obsm["X_umap"])[:, :2]
        positions = np.array([embedding[code == number].mean(axis=0) for number in range(len(levels))])
    else:
        angles = np.linspace(0, 2 * np.pi, len(levels), endpoint=False)
        positions = np.column_stack([np.cos(angles), np.sin(angles)])
    group_time = np.array([np.nanmean(pseudotime[code == number]) if np.any(~np.isnan(pseudotime[code == number]))
                           else np.nan for number in range(len(levels))])
    sizes = np.bincount(code, minlength=len(levels))
    with cells.figure(ctx, "paga", width=6, height=5) as fig:
        axes = fig.add_subplot(1, 1, 1)
        for i in range(len(levels)):
            for j in range(i + 1, len(levels)):
                weight = max(connectivities[i, j], connectivities[j, i])
                if weight >= SHOWN:
                    axes.plot(positions[[i, j], 0], positions[[i, j], 1], color="0.4", linewidth=0.5 + 5 * weight,
                                  zorder=1)
        points = axes.scatter(positions[:, 0], positions[:, 1], s=80 + 800 * sizes / sizes.max(), c=group_time,
                              cmap="viridis", edgecolors="black", zorder=2)
        for number, level in enumerate(levels):
            axes.annotate(level, positions[number], ha="center", va="center", fontsize=8, zorder=3)
        fig.colorbar(points, label="mean pseudotime")
        axes.set_title("PAGA (root: %s)" % root_group)
        axes.set_xticks([])
        axes.set_yticks([])

    outside = adata.n_obs - len(inside)
    lines = ["运行：%s（%s）" % (ctx.prefix, ctx.job_id), "",
             "方法：PAGA 分群连通度（本系统实现：群间近邻边数与随机连接下期望边数之比，上限 1）；扩散拟时序 DPT"
             "（本系统实现：近邻图的扩散映射取前 %d 个分量，按 DPT 距离计算到起点细胞的距离并缩放到 0–1）。"
             % N_COMPONENTS,
             "分群列：%s；起点群：%s（%s），起点细胞：%s。" % (group_key, root_group, how, adata.obs_names[inside[root]])]
    if outside:
        lines.append("%d 个细胞与起点不在近邻图的同一连通部分，没有拟时序。" % outside)
    lines += ["", "| 群 | 细胞数 | 平均拟时序 |", "|---|---|---|"]
    lines += ["| %s | %d | %s |" % (level, sizes[number], groupwise.number(group_time[number]))
              for number, level in sorted(enumerate(levels),
                                          key=lambda item: np.nan_to_num(group_time[item[0]], nan=np.inf))]
    lines += ["", "结果：pseudotime.tsv、paga_connectivities.tsv、paga.pdf、adata.h5ad（obs 的 dpt_pseudotime 列）。"]
    ctx.write_report("轨迹与拟时序", lines)
