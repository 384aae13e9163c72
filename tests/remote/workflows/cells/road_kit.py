"""What the normalisation-to-markers tests share: the simulator's singlets
as the AnnData the stages before normalisation hand on (raw counts, CSR
float32, obs sample/condition/batch and, for the tests only, the planted
type), written into the experiment's input folder, and a batch-mixing
statistic of a representation."""

import os

import numpy as np

import cells_kit

START = "start.h5ad"


def write_start(input_dir, truth):
    """START in `input_dir`: the singlets of good quality (those a QC and a
    doublet stage keep), with their truth in obs["truth_type"]."""
    import anndata
    import pandas as pd
    import scipy.sparse as sparse
    by_key = {(row["sample"], row["barcode"]): row for row in truth["cells"]}
    pieces, rows = [], []
    for sample in truth["samples"]:
        matrix, _, genes, barcodes = cells_kit.read_10x(os.path.join(input_dir, "matrix", sample["sample"]))
        pieces.append(matrix)
        rows.extend(by_key[(sample["sample"], code)] for code in barcodes)
    matrix = sparse.vstack(pieces).tocsr().astype(np.float32)
    keep = np.array([not row["doublet"] and not row["low_quality"] for row in rows])
    rows = [row for row, kept in zip(rows, keep) if kept]
    obs = pd.DataFrame({"sample": [row["sample"] for row in rows], "condition": [row["condition"] for row in rows],
                        "batch": [row["batch"] for row in rows], "truth_type": [row["type"] for row in rows]},
                       index=[row["obs_name"] for row in rows])
    adata = anndata.AnnData(sparse.csr_matrix(matrix[keep]), obs=obs, var=pd.DataFrame(index=genes))
    adata.write_h5ad(os.path.join(input_dir, START))
    return adata


def made_by(kind, simulation):
    """What made the input a chain of stages from START runs on, for
    cells_kit.shared_chain: the simulator's settings, then write_start."""
    return {"kind": kind, "simulation": simulation, "written": "road_kit.write_start", "start": START}


def other_batch_share(points, batches, types, k=15):
    """The mean over cells of the share of a cell's k nearest neighbours from
    another batch, over the share a neighbourhood drawn at random among
    cells of the same type would have: near 1 when batches mix, near 0
    when each batch keeps to itself."""
    from sklearn.neighbors import NearestNeighbors
    batches, types = np.asarray(batches), np.asarray(types)
    neighbours = NearestNeighbors(n_neighbors=k + 1).fit(points).kneighbors(points, return_distance=False)[:, 1:]
    observed = (batches[neighbours] != batches[:, None]).mean(axis=1)
    expected = np.empty(len(batches))
    for kind in np.unique(types):
        members = types == kind
        for batch in np.unique(batches[members]):
            cell = members & (batches == batch)
            expected[cell] = (members & (batches != batch)).sum() / (members.sum() - 1)
    return float(observed.mean() / expected.mean())
