"""Abundance heat map: the `top_n` taxa of highest mean relative abundance,
each as log10 of its relative abundance (plus half the smallest value above
0 in the table, so that absent taxa have a value) z-scored over the
samples; samples and taxa ordered by hierarchical clustering (average
linkage on the Euclidean distance of the values shown), the samples'
groups as a colour bar above.

Writes heatmap.tsv (the values shown, taxa and samples in the figure's
order) and heatmap.pdf (an SVG beside it)."""

import os
import warnings

import metagenome
import mg_inputs

import numpy as np


def zscores(relative, pseudocount):
    """log10(p + pseudocount) of each taxon (columns) centred and scaled
    over the samples (rows); a taxon that does not vary is 0."""
    logged = np.log10(relative + pseudocount)
    spread = logged.std(axis=0, ddof=1) if logged.shape[0] > 1 else np.zeros(logged.shape[1])
    centred = logged - logged.mean(axis=0)
    return np.divide(centred, spread, out=np.zeros_like(centred), where=spread > 0)


def cluster_order(matrix):
    """Leaf order of average-linkage clustering of the rows (Euclidean)."""
    if matrix.shape[0] < 3:
        return list(range(matrix.shape[0])), None
    from scipy.cluster import hierarchy
    tree = hierarchy.linkage(matrix, method="average", metric="euclidean")
    return list(hierarchy.leaves_list(tree)), tree


def run(ctx):
    table, groups, extra = mg_inputs.load(ctx)
    if len(table.samples) < 2:
        ctx.fail("热图至少需要 2 个样本，丰度表只有 %d 个" % len(table.samples))
    top_n = int(ctx.config.get("top_n") or 30)
    relative = table.relative()
    pseudocount = float(relative[relative > 0].min()) / 2.0
    chosen = mg_inputs.top_taxa(relative, top_n)
    values = zscores(relative[:, chosen], pseudocount)  # samples × taxa
    sample_order, sample_tree = cluster_order(values)
    taxon_order, taxon_tree = cluster_order(values.T)
    shown = values[np.ix_(sample_order, taxon_order)].T  # taxa × samples, as drawn
    taxa = [table.taxa[chosen[i]] for i in taxon_order]
    samples = [table.samples[i] for i in sample_order]
    metagenome.write_table(os.path.join(ctx.out, "heatmap.tsv"), ["taxon"] + samples,
                      [[taxon] + list(row) for taxon, row in zip(taxa, shown)])

    levels = mg_inputs.group_levels(groups)
    width = max(5.0, 0.28 * len(samples) + 4.0)
    height = max(4.0, 0.2 * len(taxa) + 2.5)
    # The grid is laid out by hand; tight_layout only warns that it cannot.
    warnings.filterwarnings("ignore", message=".*tight_layout.*")
    with metagenome.figure(ctx, "heatmap", width=width, height=height) as fig:
        from matplotlib.patches import Patch
        grid = fig.add_gridspec(3, 2, width_ratios=[1, 6], height_ratios=[1.2, 0.3, max(2.0, 0.2 * len(taxa))],
                                wspace=0.02, hspace=0.02)
        palette = mg_inputs.colours("tab10")
        if sample_tree is not None:
            from scipy.cluster import hierarchy
            top = fig.add_subplot(grid[0, 1])
            hierarchy.dendrogram(sample_tree, ax=top, no_labels=True, color_threshold=0,
                                 above_threshold_color="#555555")
            top.axis("off")
        if taxon_tree is not None:
            from scipy.cluster import hierarchy
            left = fig.add_subplot(grid[2, 0])
            hierarchy.dendrogram(taxon_tree, ax=left, orientation="left", no_labels=True, color_threshold=0,
                                 above_threshold_color="#555555")
            left.invert_yaxis()
            left.axis("off")
        bar = fig.add_subplot(grid[1, 1])
        codes = np.array([[levels.index(groups[sample]) for sample in samples]])
        bar.imshow(codes, aspect="auto", cmap=palette, vmin=0, vmax=9, interpolation="nearest")
        bar.set_xticks([])
        bar.set_yticks([])
        heat = fig.add_subplot(grid[2, 1])
        limit = max(1.0, float(np.abs(shown).max()))
        image = heat.imshow(shown, aspect="auto", cmap="RdBu_r", vmin=-limit, vmax=limit, interpolation="nearest")
        heat.set_yticks(range(len(taxa)))
        heat.set_yticklabels(taxa, fontsize=6)
        heat.yaxis.tick_right()
        heat.set_xticks(range(len(samples)))
        heat.set_xticklabels(samples, rotation=90, fontsize=6)
        # The corner above the taxa's tree holds the legends: the groups'
        # colours and the colour scale.
        corner = fig.add_subplot(grid[0, 0])
        corner.axis("off")
        corner.legend(handles=[Patch(color=palette(g % 10), label=level) for g, level in enumerate(levels)],
                      fontsize=6, loc="upper left", frameon=False, title="group", title_fontsize=6)
        scale = corner.inset_axes([0.05, 0.05, 0.9, 0.1])
        colourbar = fig.colorbar(image, cax=scale, orientation="horizontal")
        colourbar.ax.tick_params(labelsize=5)
        colourbar.set_label("z (log10 rel. abundance)", fontsize=5)

    lines = mg_inputs.input_lines(ctx, table, groups, extra)
    lines.append("按平均相对丰度取前 %d 个物种；数值为 log10(相对丰度 + %s)（伪计数为最小非零相对丰度的一半）"
                 "在各样本间的 z 分数。样本与物种按所示数值的欧氏距离做层次聚类（平均连接）排序，"
                 "上方色条为样本分组。" % (len(chosen), metagenome.number(pseudocount)))
    lines += ["", "结果：heatmap.tsv（图中数值，按图中顺序）、heatmap.pdf（热图）。"]
    ctx.write_report("丰度热图", lines)
