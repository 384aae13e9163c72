"""What the tests of the group-wise stages (annotation, composition,
pseudobulk, group differential expression, gene sets, communication,
trajectory) share: the AnnData the earlier stages would hand them, made
straight from the simulator's matrices and truth so that these tests measure
only their own stage: the low-quality cells and doublets removed (as QC and
doublet removal would), raw counts in layers["counts"], X log-normalised,
obs sample/condition/batch, obs leiden the planted type's number and cell_type its name (a perfect
clustering and annotation), a kNN graph of the cells in obsp, and for spatial data the
coordinates and a spatial neighbour graph."""

import gzip
import os

import cells_kit

TARGET_SUM = 1e4
NEIGHBOURS = 10
SPATIAL_NEIGHBOURS = 6
PCS = 20


def _read_sample(folder):
    import numpy as np
    import scipy.io
    import scipy.sparse as sparse
    with gzip.open(os.path.join(folder, "matrix.mtx.gz")) as handle:
        matrix = sparse.csr_matrix(scipy.io.mmread(handle).T, dtype=np.float32)
    with gzip.open(os.path.join(folder, "features.tsv.gz"), "rt") as handle:
        genes = [line.rstrip("\n").split("\t")[1] for line in handle]
    with gzip.open(os.path.join(folder, "barcodes.tsv.gz"), "rt") as handle:
        barcodes = [line.strip() for line in handle]
    return matrix, genes, barcodes


def handover(input_dir, truth, kind, keep=None):
    """The AnnData an annotation or later stage would be given; `keep`
    (a truth row -> bool) narrows the cells further."""
    import anndata
    import numpy as np
    import pandas as pd
    import scipy.sparse as sparse
    from sklearn.decomposition import PCA
    from sklearn.neighbors import NearestNeighbors
    by_name = {row["obs_name"]: row for row in truth["cells"]}
    samples = [entry["sample"] for entry in truth["samples"]]
    blocks, names, genes = [], [], None
    for sample in samples:
        matrix, genes, barcodes = _read_sample(os.path.join(input_dir, "matrix", sample))
        obs = [barcode if len(samples) == 1 else "%s_%s" % (sample, barcode) for barcode in barcodes]
        rows = [index for index, name in enumerate(obs) if not by_name[name]["low_quality"]
                and not by_name[name]["doublet"] and (keep is None or keep(by_name[name]))]
        blocks.append(matrix[rows])
        names.extend(obs[index] for index in rows)
    counts = sparse.vstack(blocks).tocsr()
    types = truth["types"]
    obs = pd.DataFrame({
        "sample": [by_name[name]["sample"] for name in names],
        "condition": [by_name[name]["condition"] for name in names],
        "batch": [by_name[name]["batch"] for name in names],
        "leiden": [str(types.index(by_name[name]["type"])) for name in names],
        "cell_type": [by_name[name]["type"] for name in names],
    }, index=names)
    for column in obs.columns:
        obs[column] = obs[column].astype("category")
    adata = anndata.AnnData(counts.copy(), obs=obs, var=pd.DataFrame(index=genes))
    adata.layers["counts"] = counts
    totals = np.asarray(counts.sum(axis=1)).ravel()
    scaled = sparse.diags(TARGET_SUM / np.maximum(totals, 1)) @ counts
    scaled.data = np.log1p(scaled.data)
    adata.X = sparse.csr_matrix(scaled, dtype=np.float32)
    adata.uns["log1p"] = {"base": None}
    dense = adata.X.toarray()
    # Each batch centred on its own: the integration step's work, done
    # perfectly here, so that the graph joins cells across batches.
    batches = np.asarray(obs["batch"].astype(str))
    for batch in set(batches.tolist()):
        dense[batches == batch] -= dense[batches == batch].mean(axis=0)
    dense = dense / np.maximum(dense.std(axis=0), 1e-6)
    pcs = PCA(n_components=PCS, random_state=0).fit_transform(np.clip(dense, -10, 10))
    adata.obsm["X_pca"] = pcs
    adata.obsm["X_umap"] = pcs[:, :2]
    graph = NearestNeighbors(n_neighbors=NEIGHBOURS).fit(pcs).kneighbors_graph(pcs, mode="connectivity")
    graph.setdiag(0)
    adata.obsp["connectivities"] = sparse.csr_matrix(((graph + graph.T) > 0).astype(np.float64))
    if kind == "spatial":
        coordinates = np.array([[by_name[name]["x"], by_name[name]["y"]] for name in names], dtype=np.float64)
        adata.obsm["spatial"] = coordinates
        adata.obs["domain"] = pd.Categorical([by_name[name]["domain"] for name in names])
        near = NearestNeighbors(n_neighbors=SPATIAL_NEIGHBOURS + 1).fit(coordinates)
        spatial = near.kneighbors_graph(coordinates, mode="connectivity")
        spatial.setdiag(0)
        spatial.eliminate_zeros()
        adata.obsp["spatial_connectivities"] = sparse.csr_matrix(((spatial + spatial.T) > 0).astype(np.float64))
    return adata


def write_handover(folder, adata, name="handover.h5ad"):
    path = os.path.join(folder, name)
    adata.write_h5ad(path)
    return path


class Fixture(cells_kit.Fixture):
    """cells_kit's experiment and, once per class, the AnnData the earlier
    stages would hand over, in the input folder as handover.h5ad."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.adata = handover(cls.input, cls.truth, cls.kind)
        cls.handover = write_handover(cls.input, cls.adata)

    def planted_types(self, obs_names):
        return self.truth_of(obs_names, "type")
