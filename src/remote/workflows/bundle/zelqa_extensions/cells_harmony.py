"""Batch integration with Harmony (harmonypy): the principal components
corrected for the obs column `batch_key`, kept beside them as
obsm["X_pca_harmony"]."""

import cells

SEED = 0


def run(ctx):
    cells.start(ctx)
    import numpy as np

    adata = cells.load(ctx)
    key = ctx.config["batch_key"]
    if "X_pca" not in adata.obsm:
        ctx.fail("AnnData 中没有主成分（obsm[\"X_pca\"]），请先运行主成分分析")
    batches = cells.require_obs(ctx, adata, key, "batch_key").astype(str)
    counts = batches.value_counts()
    if counts.size < 2:
        ctx.fail("批次列 %s 只有一个批次（%s），无需也无法做批次校正" % (key, counts.index[0]))
    import logging
    import harmonypy
    # harmonypy logs each k-means round at INFO on standard error, where the runner reads failures.
    logging.getLogger("harmonypy").setLevel(logging.WARNING)
    meta = adata.obs[[key]].copy()
    meta[key] = batches.to_numpy()
    pcs = np.asarray(adata.obsm["X_pca"], dtype=np.float64)
    result = harmonypy.run_harmony(pcs, meta, [key], max_iter_harmony=int(ctx.config["max_iter"]),
                                   random_state=SEED, verbose=False)
    corrected = np.asarray(result.Z_corr).T
    adata.obsm["X_pca_harmony"] = corrected.astype(np.float32)
    cells.save(ctx, adata)
    ctx.write_report("批次校正", [
        "Harmony（harmonypy）按细胞注释列 %s 校正 %d 个主成分；%d 个批次：%s。"
        % (key, pcs.shape[1], counts.size, "、".join("%s %d 个细胞" % (name, n) for name, n in counts.items())),
        "校正后的主成分保存为 obsm[\"X_pca_harmony\"]；近邻图与 UMAP 选用它时去除批次差异。",
    ])
