"""Quality control of cells (or spots), both workflows, as the usual toolkit
computes it: per cell the genes detected (n_genes_by_counts), the counts
(total_counts) and the share of mitochondrial counts (pct_counts_mt); per
gene the cells it is detected in (n_cells_by_counts) and whether it is
mitochondrial (mt, by its name's prefix). Cells outside the thresholds are
removed, then genes detected in fewer than min_cells of the kept cells.
qc_metrics.tsv lists every cell with its metrics and why it was removed;
qc_violin.pdf shows the metrics per sample with the thresholds."""

import os

import cells

import numpy as np  # noqa: I100 (cells sets the thread limits first)
import pandas

# The spatial schema has no prefix setting: human "MT-" and mouse "mt-"
# are both matched there.
SPATIAL_MITO_PREFIX = "mt-"
METRICS = (("n_genes_by_counts", "检测到的基因数"), ("total_counts", "计数"), ("pct_counts_mt", "线粒体比例（%）"))


def metrics(matrix, mito):
    """(genes detected, total counts, percent mitochondrial) per cell of a CSR count matrix."""
    detected = np.diff(matrix.indptr)
    totals = np.asarray(matrix.sum(axis=1)).ravel()
    mt_counts = np.asarray(matrix[:, np.flatnonzero(mito)].sum(axis=1)).ravel() if mito.any() else \
        np.zeros(matrix.shape[0])
    with np.errstate(invalid="ignore", divide="ignore"):
        percent = np.where(totals > 0, 100.0 * mt_counts / totals, 0.0)
    return detected, totals, mt_counts, percent


def mito_genes(ctx, names):
    if ctx.workflow == "spatial":
        prefix = SPATIAL_MITO_PREFIX
        return np.array([name.lower().startswith(prefix) for name in names]), "MT-/mt-"
    prefix = ctx.config.get("mito_prefix") or ""
    if not prefix:
        return np.zeros(len(names), dtype=bool), ""
    return np.array([name.startswith(prefix) for name in names]), prefix


def thresholds(ctx):
    config = ctx.config
    limits = {"min_genes": config.get("min_genes") or 0, "min_counts": config.get("min_counts") or 0,
              "min_cells": config.get("min_cells") or 0, "max_mito_percent": config.get("max_mito_percent"),
              "max_genes": config.get("max_genes") if ctx.workflow == "singlecell" else None}
    if limits["max_mito_percent"] is None:
        limits["max_mito_percent"] = 100.0
    if limits["max_genes"] is not None and limits["max_genes"] < limits["min_genes"]:
        ctx.fail("设置项 max_genes（%d）小于 min_genes（%d）" % (limits["max_genes"], limits["min_genes"]))
    return limits


def draw(ctx, values, limits, samples):
    """Violins of each metric per sample, all cells, with the thresholds."""
    cuts = {"n_genes_by_counts": [limits["min_genes"], limits["max_genes"]],
            "total_counts": [limits["min_counts"]], "pct_counts_mt": [limits["max_mito_percent"]]}
    names = list(samples.cat.categories)
    codes = samples.cat.codes.to_numpy()
    with cells.figure(ctx, "qc_violin", width=max(7.0, 1.2 * len(names) * 3), height=3.6) as fig:
        for number, (key, label) in enumerate(METRICS):
            axis = fig.add_subplot(1, len(METRICS), number + 1)
            groups = [values[key][codes == index] for index in range(len(names))]
            shown = [group if len(group) > 1 else np.repeat(group, 2) if len(group) else np.zeros(2)
                     for group in groups]
            parts = axis.violinplot(shown, showmedians=True, widths=0.8)
            for body in parts["bodies"]:
                body.set_alpha(0.6)
            axis.set_xticks(range(1, len(names) + 1))
            axis.set_xticklabels(names, rotation=45 if len(names) > 3 else 0, ha="right" if len(names) > 3 else
                                 "center")
            axis.set_title(key, fontsize=9)
            for cut in cuts[key]:
                if cut is not None and cut > 0:
                    axis.axhline(cut, color="#c0392b", linestyle="--", linewidth=0.8)


def run(ctx):
    cells.start(ctx)
    adata = cells.load(ctx)
    limits = thresholds(ctx)
    matrix = cells.counts(adata)
    names = [str(name) for name in adata.var_names]
    mito, prefix = mito_genes(ctx, names)
    detected, totals, mt_counts, percent = metrics(matrix, mito)
    reasons = []
    checks = [("min_genes", detected < limits["min_genes"]), ("min_counts", totals < limits["min_counts"]),
              ("max_mito_percent", percent > limits["max_mito_percent"])]
    if limits["max_genes"] is not None:
        checks.append(("max_genes", detected > limits["max_genes"]))
    for index in range(adata.n_obs):
        reasons.append(",".join(name for name, failed in checks if failed[index]))
    keep = np.array([not reason for reason in reasons])
    unit = "位点" if ctx.workflow == "spatial" else "细胞"
    if not keep.any():
        ctx.fail("全部 %d 个%s都未通过质控（min_genes %d，min_counts %d，线粒体上限 %g%%），请放宽阈值"
                 % (adata.n_obs, unit, limits["min_genes"], limits["min_counts"], limits["max_mito_percent"]))
    adata.obs["n_genes_by_counts"] = detected.astype(np.int64)
    adata.obs["total_counts"] = totals.astype(np.float64)
    adata.obs["total_counts_mt"] = mt_counts.astype(np.float64)
    adata.obs["pct_counts_mt"] = percent.astype(np.float64)
    adata.var["mt"] = mito
    values = {"n_genes_by_counts": detected, "total_counts": totals, "pct_counts_mt": percent}
    samples = pandas.Series(adata.obs["sample"].astype(str).to_numpy() if "sample" in adata.obs.columns
                            else ["all"] * adata.n_obs).astype("category")
    cells.write_table(os.path.join(ctx.out, "qc_metrics.tsv"),
                      ["spot" if ctx.workflow == "spatial" else "cell", "sample", "n_genes_by_counts", "total_counts",
                       "pct_counts_mt", "passed", "failed"],
                      zip(adata.obs_names, samples.astype(str), detected, totals, np.round(percent, 4), keep,
                          reasons))
    draw(ctx, values, limits, samples)
    kept = adata[keep].copy()
    kept_matrix = cells.counts(kept)
    in_cells = np.diff(kept_matrix.tocsc().indptr)
    genes_kept = in_cells >= limits["min_cells"]
    if not genes_kept.any():
        ctx.fail("没有基因在至少 %d 个%s中检测到（设置项 min_cells）" % (limits["min_cells"], unit))
    kept = kept[:, genes_kept].copy()
    kept.var["n_cells_by_counts"] = in_cells[genes_kept].astype(np.int64)
    cells.save(ctx, kept)
    removed = {name: int(failed.sum()) for name, failed in checks}
    lines = ["运行：%s（%s）" % (ctx.prefix, ctx.job_id), "",
             "质控前 %d 个%s、%d 个基因；保留 %d 个%s（%.1f%%）、%d 个基因。"
             % (adata.n_obs, unit, adata.n_vars, kept.n_obs, unit, 100.0 * kept.n_obs / adata.n_obs, kept.n_vars),
             "未通过的%s（一个可因多项）：基因数少于 %d：%d；计数少于 %d：%d；线粒体比例高于 %g%%：%d%s。"
             % (unit, limits["min_genes"], removed["min_genes"], limits["min_counts"], removed["min_counts"],
                limits["max_mito_percent"], removed["max_mito_percent"],
                "；基因数多于 %d：%d" % (limits["max_genes"], removed["max_genes"])
                if limits["max_genes"] is not None else ""),
             "线粒体基因（前缀 %s）：%d 个%s。" % (prefix or "无", int(mito.sum()),
                                          "" if mito.any() else "，线粒体比例均为 0，请检查前缀"),
             "在少于 %d 个%s中检测到的 %d 个基因被去除。" % (limits["min_cells"], unit, int((~genes_kept).sum())),
             "", "图：qc_violin.pdf（各样本的指标分布，虚线为阈值）。"]
    ctx.write_report("空间质控" if ctx.workflow == "spatial" else "细胞质控", lines)
