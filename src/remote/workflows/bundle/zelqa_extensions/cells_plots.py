"""The figures of a single-cell or spatial run, with matplotlib: the UMAP
coloured by a column of obs (umap_clusters.pdf); single-cell: a dot plot of
marker genes per group (marker_dotplot.pdf: the top genes of each group in
markers.tsv, or the genes the setting names; dot size the share of cells
expressing the gene, colour the mean expression), and the named genes on the
UMAP (umap_genes.pdf); spatial: the spots at their coordinates coloured by
the column (spatial_clusters.pdf), and the named genes on the tissue
(spatial_genes.pdf). Each PDF has a PNG beside it for the report page."""

import csv
import os

import cells  # first: it sets the thread limits numpy starts with
import numpy as np
from scipy import sparse

import spatial_graph

# Top markers of each group in the dot plot.
TOP_MARKERS = 3
# A column with at most this many distinct values is drawn as groups.
MOST_GROUPS = 60


def colormap(name):
    import matplotlib
    return matplotlib.colormaps[name]


def groups_of(values):
    """(group names in order, index of each cell's group), or None when the
    column is a measurement rather than groups."""
    if hasattr(values, "cat"):
        names = [str(item) for item in values.cat.categories]
        codes = np.asarray(values.cat.codes)
        return names, codes
    unique = values.dropna().unique()
    numeric = np.issubdtype(values.dtype, np.number) and not np.issubdtype(values.dtype, np.bool_)
    if numeric and len(unique) > MOST_GROUPS:
        return None
    names = sorted(str(item) for item in unique)
    index = {name: i for i, name in enumerate(names)}
    return names, np.asarray([index.get(str(item), -1) if item == item else -1 for item in values])


def palette(count):
    colours = colormap("tab20" if count > 10 else "tab10").colors
    if count <= len(colours):
        return list(colours)
    return [colormap("hsv")(i / count) for i in range(count)]


def point_size(n, largest):
    return float(max(1.0, min(largest, 20000.0 / max(n, 1))))


def scatter_by(axes, points, values, key, size, shown=None, legend=True):
    """Points coloured by a column: groups with a legend, a measurement with
    a colour bar. `shown` (a mask) draws only some points, in the colours
    the whole column gives them."""
    shown = np.ones(len(points), dtype=bool) if shown is None else shown
    grouped = groups_of(values)
    if grouped is None:
        measured = np.asarray(values, dtype=float)
        drawn = axes.scatter(points[shown, 0], points[shown, 1], c=measured[shown], s=size, cmap="viridis",
                             linewidths=0, vmin=np.nanmin(measured), vmax=np.nanmax(measured))
        if legend:
            axes.figure.colorbar(drawn, ax=axes, shrink=0.7, label=key)
        return
    names, codes = grouped
    colours = palette(len(names))
    for i, name in enumerate(names):
        chosen = (codes == i) & shown
        axes.scatter(points[chosen, 0], points[chosen, 1], s=size, color=colours[i], label=name, linewidths=0)
    missing = (codes < 0) & shown
    if missing.any():
        axes.scatter(points[missing, 0], points[missing, 1], s=size, color="lightgrey", label="NA", linewidths=0)
    if legend:
        axes.legend(title=key, loc="center left", bbox_to_anchor=(1.0, 0.5), frameon=False,
                    markerscale=max(1.0, 6 / size), ncol=1 if len(names) <= 20 else 2)


def sections(adata, spatial):
    """The panels of a figure: one per sample on the tissue (the samples'
    sections share one plane of coordinates), else one: [(title, mask)]."""
    everything = np.ones(adata.n_obs, dtype=bool)
    if not spatial or "sample" not in adata.obs:
        return [("", everything)]
    samples = adata.obs["sample"].astype(str).to_numpy()
    names = list(dict.fromkeys(samples.tolist()))
    if len(names) < 2:
        return [("", everything)]
    return [(name, samples == name) for name in names]


def expression(adata, gene):
    values = adata[:, gene].X
    values = values.toarray() if sparse.issparse(values) else np.asarray(values)
    return values.ravel().astype(np.float64)


def checked_genes(ctx, adata, genes):
    names = [str(gene) for gene in genes]
    missing = [gene for gene in names if gene not in adata.var_names]
    if missing:
        ctx.fail("设置项 genes 中的基因不在数据中：%s" % "、".join(missing[:10]))
    return list(dict.fromkeys(names))


def embedding_plot(ctx, name, points, adata, key, title, spatial=False):
    panels = sections(adata, spatial)
    size = point_size(adata.n_obs / len(panels), 30.0)
    with cells.figure(ctx, name, 5.0 * len(panels) + 1.5, 5.0) as figure:
        for i, (section, shown) in enumerate(panels):
            axes = figure.add_subplot(1, len(panels), i + 1)
            scatter_by(axes, points, adata.obs[key], key, size, shown, legend=i == len(panels) - 1)
            decorate(axes, "%s: %s" % (title, section) if section else title, spatial)


def decorate(axes, title, spatial):
    axes.set_title(title)
    axes.set_xticks([])
    axes.set_yticks([])
    if spatial:
        axes.set_aspect("equal")
        # Image coordinates: rows grow downwards.
        axes.invert_yaxis()
        axes.set_xlabel("spatial 1")
        axes.set_ylabel("spatial 2")
    else:
        axes.set_xlabel("UMAP 1")
        axes.set_ylabel("UMAP 2")


def genes_plot(ctx, name, points, adata, genes, spatial):
    """One panel per gene (and sample, on the tissue), the cells coloured by
    its expression, the highest drawn last."""
    panels = [(gene, section, shown) for gene in genes for section, shown in sections(adata, spatial)]
    columns = min(3, len(panels)) if len(panels) == len(genes) else len(panels) // len(genes)
    rows = (len(panels) + columns - 1) // columns
    size = point_size(adata.n_obs * columns / len(panels), 20.0)
    with cells.figure(ctx, name, 4.2 * columns, 3.6 * rows) as figure:
        for i, (gene, section, shown) in enumerate(panels):
            axes = figure.add_subplot(rows, columns, i + 1)
            values = expression(adata, gene)
            order = np.flatnonzero(shown)[np.argsort(values[shown], kind="mergesort")]
            drawn = axes.scatter(points[order, 0], points[order, 1], c=values[order], s=size, cmap="viridis",
                                 linewidths=0, vmin=float(values.min()), vmax=float(values.max()))
            figure.colorbar(drawn, ax=axes, shrink=0.7)
            decorate(axes, "%s: %s" % (gene, section) if section else gene, spatial)


def marker_genes(ctx, adata, groups):
    """The genes of the dot plot: the setting's, or the top TOP_MARKERS of
    each group in the markers table (in the groups' order), those the data holds."""
    if ctx.config.get("genes"):
        return checked_genes(ctx, adata, ctx.config["genes"]), "设置项 genes"
    if not ctx.config.get("markers"):
        ctx.fail("点图需要标志基因表（markers，即“标志基因”步骤的 markers.tsv）或展示基因（genes）")
    path = ctx.file(ctx.config["markers"], "标志基因表（markers）")
    with open(path, encoding="utf-8", errors="replace", newline="") as handle:
        rows = list(csv.DictReader(handle, delimiter="\t"))
    if not rows or not {"group", "gene"} <= set(rows[0]):
        ctx.fail("标志基因表 %s 应为带表头的制表符分隔表，含 group、gene 两列" % os.path.basename(path))

    def rank(row):
        try:
            return float(row.get("rank") or "inf")
        except ValueError:
            return float("inf")

    by_group = {}
    for row in rows:
        by_group.setdefault(row["group"], []).append(row)
    order = [group for group in groups if group in by_group] + sorted(set(by_group) - set(groups))
    chosen = []
    for group in order:
        taken = [row["gene"] for row in sorted(by_group[group], key=rank) if row["gene"] in adata.var_names]
        chosen += taken[:TOP_MARKERS]
    chosen = list(dict.fromkeys(chosen))
    if not chosen:
        ctx.fail("标志基因表 %s 中的基因都不在数据中" % os.path.basename(path))
    return chosen, "标志基因表每组前 %d 个" % TOP_MARKERS


def dotplot(ctx, adata, key, names, codes, genes):
    fraction = np.zeros((len(names), len(genes)))
    mean = np.zeros((len(names), len(genes)))
    for j, gene in enumerate(genes):
        values = expression(adata, gene)
        for i in range(len(names)):
            chosen = values[codes == i]
            if len(chosen):
                fraction[i, j] = float(np.mean(chosen > 0))
                mean[i, j] = float(np.mean(chosen))
    with cells.figure(ctx, "marker_dotplot", max(4.0, 0.38 * len(genes) + 3.8),
                      max(3.0, 0.35 * len(names) + 1.8)) as figure:
        draw_dots(figure.add_subplot(1, 1, 1), key, names, genes, fraction, mean)


def draw_dots(axes, key, names, genes, fraction, mean):
    yy, xx = np.meshgrid(np.arange(len(names)), np.arange(len(genes)), indexing="ij")
    shown = axes.scatter(xx.ravel(), yy.ravel(), s=fraction.ravel() * 180 + 1, c=mean.ravel(), cmap="Reds",
                         edgecolors="grey", linewidths=0.3)
    axes.set_xticks(range(len(genes)))
    axes.set_xticklabels(genes, rotation=90)
    axes.set_yticks(range(len(names)))
    axes.set_yticklabels(names)
    axes.set_ylabel(key)
    axes.set_xlim(-0.6, len(genes) - 0.4)
    axes.set_ylim(len(names) - 0.4, -0.6)
    axes.figure.colorbar(shown, ax=axes, shrink=0.6, label="mean expression")
    for share in (0.25, 0.5, 1.0):
        axes.scatter([], [], s=share * 180 + 1, c="grey", label="%d%%" % (share * 100))
    axes.legend(title="expressing", loc="upper left", bbox_to_anchor=(1.25, 1.0), frameon=False, labelspacing=1.2)


def run(ctx):
    spatial = ctx.workflow == "spatial"
    setting = "color_key" if spatial else "groupby"
    cells.start(ctx)
    adata = cells.load(ctx)
    key = ctx.config[setting]
    cells.require_obs(ctx, adata, key, setting)
    genes = checked_genes(ctx, adata, ctx.config.get("genes") or [])
    umap = cells.require_obsm(ctx, adata, "X_umap", "“邻域图与 UMAP”步骤").astype(np.float64)[:, :2]
    made = []
    embedding_plot(ctx, "umap_clusters", umap, adata, key, "UMAP: %s" % key)
    made.append("umap_clusters.pdf：UMAP，按 %s 着色" % key)
    if spatial:
        coords = spatial_graph.coordinates(ctx, adata)
        embedding_plot(ctx, "spatial_clusters", coords, adata, key, "Spatial: %s" % key, spatial=True)
        made.append("spatial_clusters.pdf：组织切片上的位点，按 %s 着色" % key)
        if genes:
            genes_plot(ctx, "spatial_genes", coords, adata, genes, True)
            made.append("spatial_genes.pdf：组织切片上的基因表达（%s）" % "、".join(genes))
    else:
        grouped = groups_of(adata.obs[key])
        if grouped is None:
            ctx.fail("分组列 %s 是连续数值，不能作点图的分组" % key)
        names, codes = grouped
        dot_genes, source = marker_genes(ctx, adata, names)
        dotplot(ctx, adata, key, names, codes, dot_genes)
        made.append("marker_dotplot.pdf：%d 个基因（%s）在 %s 各组中的表达比例与平均表达：%s"
                    % (len(dot_genes), source, key, "、".join(dot_genes)))
        if genes:
            genes_plot(ctx, "umap_genes", umap, adata, genes, False)
            made.append("umap_genes.pdf：UMAP 上的基因表达（%s）" % "、".join(genes))
    lines = ["运行：%s（%s）" % (ctx.prefix, ctx.job_id), "",
             "%s：%d；着色列：%s。" % ("位点" if spatial else "细胞", adata.n_obs, key), ""]
    lines += ["- %s" % item for item in made]
    lines += ["", "每个 PDF 旁有同名 PNG，供报告页展示。"]
    ctx.write_report("图表", lines)
