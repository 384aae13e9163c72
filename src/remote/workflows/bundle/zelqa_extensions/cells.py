"""What the single-cell and spatial stages share: the AnnData file one stage
hands the next (read from the `adata` setting, written as ctx.out/adata.h5ad),
the processors a stage may use, result tables, figures and the checks of a
setting that names an obs column.

The AnnData conventions between the stages:
- prepare: X raw counts (scipy.sparse CSR, float32); var_names unique gene
  names (var["gene_ids"] when the input gave ids); obs_names
  "<sample>_<barcode>" (the barcode alone for one sample); obs "sample",
  "condition", "batch"; spatial: obsm["spatial"] (n x 2, float64).
- qc: obs n_genes_by_counts, total_counts, pct_counts_mt; var
  n_cells_by_counts, mt. doublets: obs doublet_score, predicted_doublet.
- normalize: layers["counts"] the raw counts, X log1p of the counts scaled
  to target_sum, var highly_variable, means, dispersions, dispersions_norm.
- pca: obsm["X_pca"]; harmony: obsm["X_pca_harmony"]; embedding:
  obsp["distances"], obsp["connectivities"], obsm["X_umap"]; cluster:
  obs["leiden"] (or "louvain"); annotation: obs["cell_type"]; spatial
  neighbours: obsp["spatial_connectivities"], obsp["spatial_distances"];
  domains: obs["domain"].

These stages run in an environment that provides numpy, scipy, anndata and
the like. A stage module imports this module before numpy, so that the
numerical libraries start with the processors the stage was given, and calls
start(ctx) first thing in run(ctx). Python 3.9 syntax.
"""

import contextlib
import csv
import math
import os

# The numerical libraries read these once, when they are first imported:
# set them before numpy is, from the processors this process may run on.
_THREAD_VARIABLES = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMEXPR_NUM_THREADS",
                     "NUMBA_NUM_THREADS", "VECLIB_MAXIMUM_THREADS")
_PROCESSORS = max(1, len(os.sched_getaffinity(0)))
for _name in _THREAD_VARIABLES:
    os.environ[_name] = str(_PROCESSORS)
os.environ.setdefault("MPLBACKEND", "Agg")

import numpy as np  # noqa: E402
import scipy.sparse as sparse  # noqa: E402

from gfa_core.step_io import StepFailure  # noqa: E402

ADATA = "adata.h5ad"
# Figures: a PDF for the results and a PNG beside it for the report page.
PNG_DPI = 110


def start(ctx):
    """Before a stage computes anything: the thread pools of the numerical
    libraries held to ctx.cpu, and numba's compile cache (umap-learn,
    pynndescent) in the run's workspace, where every stage of the run finds
    it, since numba's own place is beside the installed code and not
    writable; a cache folder the user's environment names (NUMBA_CACHE_DIR)
    is kept."""
    cpu = str(max(1, int(ctx.cpu)))
    for name in _THREAD_VARIABLES:
        os.environ[name] = cpu
    if not os.environ.get("NUMBA_CACHE_DIR"):
        os.environ["NUMBA_CACHE_DIR"] = os.path.join(ctx.workspace, ".numba-cache")
    try:
        import threadpoolctl
        threadpoolctl.threadpool_limits(int(cpu))
    except ImportError:
        pass


def load(ctx, key="adata", what="AnnData 文件"):
    """The AnnData a setting names (an earlier stage's adata.h5ad, or a file
    of the input folder), refused by the setting's name when it is missing,
    unreadable or holds no cells or no genes."""
    import anndata
    value = ctx.config.get(key)
    if not value:
        ctx.fail("缺少%s（设置项 %s）：请先运行前序步骤或填写文件" % (what, key))
    path = ctx.file(value, "%s（设置项 %s）" % (what, key))
    try:
        adata = anndata.read_h5ad(path)
    except Exception as error:  # h5py and anndata raise many kinds
        ctx.fail("无法读取%s %s：%s" % (what, os.path.basename(path), one_line(error)))
    if adata.n_obs == 0 or adata.n_vars == 0:
        ctx.fail("%s %s 中没有细胞或基因（%d × %d）" % (what, os.path.basename(path), adata.n_obs, adata.n_vars))
    return adata


def save(ctx, adata):
    """Write the stage's AnnData to ctx.out/adata.h5ad; X kept sparse CSR when
    it is sparse."""
    if sparse.issparse(adata.X) and not sparse.isspmatrix_csr(adata.X):
        adata.X = sparse.csr_matrix(adata.X)
    path = os.path.join(ctx.out, ADATA)
    adata.write_h5ad(path)
    return path


def counts(adata):
    """The raw counts: layers["counts"] once normalised, X before; CSR."""
    matrix = adata.layers["counts"] if "counts" in adata.layers else adata.X
    return sparse.csr_matrix(matrix)


def require_obs(ctx, adata, column, key):
    """A setting `key` that names an obs column: refused when the column is
    not there, naming the columns that are."""
    if column not in adata.obs.columns:
        have = "、".join(str(name) for name in adata.obs.columns) or "无"
        ctx.fail("设置项 %s 指定的列 %s 不在细胞信息中（现有：%s）" % (key, column, have))
    return adata.obs[column]


def require_obsm(ctx, adata, name, earlier):
    """An embedding an earlier stage makes: refused, naming that stage."""
    if name not in adata.obsm:
        ctx.fail("AnnData 中没有 %s，请先运行%s" % (name, earlier))
    return np.asarray(adata.obsm[name])


def require_cells(ctx, adata, least, what):
    """At least `least` cells for what the stage does."""
    if adata.n_obs < least:
        ctx.fail("细胞数 %d 太少，%s至少需要 %d 个" % (adata.n_obs, what, least))


def one_line(error):
    text = " ".join(str(error).split())
    return text or type(error).__name__


def number(value):
    """A table's text of a number: integers as such, others to 6 significant
    digits, NaN as "NA"."""
    if isinstance(value, (bool, np.bool_)):
        return "TRUE" if value else "FALSE"
    if isinstance(value, (int, np.integer)):
        return str(int(value))
    if isinstance(value, (float, np.floating)):
        if math.isnan(value):
            return "NA"
        if float(value).is_integer() and abs(value) < 1e15:
            return str(int(value))
        return "%.6g" % value
    return str(value)


def write_table(path, header, rows):
    """A tab-separated result table with a header line; numbers written by
    `number`."""
    with open(path, "w", encoding="utf-8", newline="") as handle:
        writer = csv.writer(handle, delimiter="\t", lineterminator="\n")
        writer.writerow(header)
        for row in rows:
            writer.writerow([number(value) for value in row])
    return path


def read_table(path):
    """A tab-separated table as a list of {column: text}."""
    with open(path, encoding="utf-8", newline="") as handle:
        return list(csv.DictReader(handle, delimiter="\t"))


@contextlib.contextmanager
def figure(ctx, name, width=6.0, height=4.5, beside="png"):
    """A matplotlib figure written as ctx.out/<name>.pdf and <name>.<beside>
    (the report page's copy: "png" or "svg") when the block ends:
    `with cells.figure(ctx, "qc_violin") as fig: ...`."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig = plt.figure(figsize=(width, height))
    try:
        yield fig
        fig.tight_layout()
        fig.savefig(os.path.join(ctx.out, name + ".pdf"))
        if beside == "svg":
            # No date in the text, so that one result is written the same each time.
            fig.savefig(os.path.join(ctx.out, name + ".svg"), metadata={"Date": None})
        else:
            fig.savefig(os.path.join(ctx.out, name + ".png"), dpi=PNG_DPI)
    finally:
        plt.close(fig)


__all__ = ["ADATA", "StepFailure", "start", "load", "save", "counts", "require_obs", "require_obsm",
           "require_cells", "one_line", "number", "write_table", "read_table", "figure"]
