"""Preparation of the count matrix, both workflows: the user's matrix in any
of its usual forms becomes the AnnData the later stages read (raw counts as
CSR float32, unique gene names, "<sample>_<barcode>" cells when there are
several samples), with the sample sheet's condition and batch, and for the
spatial workflow each spot's coordinates in obsm["spatial"].

Forms of `matrix` (a file or folder of the input folder, or an earlier
step's result):
- a 10x folder: matrix.mtx[.gz], features.tsv[.gz] (or genes.tsv) and
  barcodes.tsv[.gz]; only "Gene Expression" features are kept;
- a 10x .h5 file (Cell Ranger 3 and later, or 2's one genome);
- an .h5ad (the counts of layers["counts"], else X);
- a CSV (or tab-separated .tsv/.txt), genes in rows, cells in columns, the
  first column the gene;
- a Cell Ranger or Space Ranger output folder holding
  filtered_feature_bc_matrix/ or filtered_feature_bc_matrix.h5;
- a folder whose subfolders are each one of the folders above, one sample
  each (the sample is the subfolder's name).
One sample takes its name from the sample sheet when the sheet names one
sample, else from the file or folder.

Spatial coordinates: obsm["spatial"] of an h5ad, else "spatial/
tissue_positions.csv" (or tissue_positions_list.csv, without a header:
barcode, in_tissue, array_row, array_col, pixel row = y, pixel column = x)
or "coordinates.csv" (barcode,x,y), looked for beside the matrix and, for a
10x folder, in the folder above it (Space Ranger's layout)."""

import csv
import gzip
import os

import cells

import numpy as np  # noqa: I100 (cells sets the thread limits first)
import scipy.sparse as sparse

FORMATS = ("10x_mtx", "10x_h5", "h5ad", "csv")
# A Cell Ranger / Space Ranger output folder's matrix.
RANGER_FOLDER = "filtered_feature_bc_matrix"
RANGER_H5 = "filtered_feature_bc_matrix.h5"
CSV_SUFFIXES = (".csv", ".csv.gz", ".tsv", ".tsv.gz", ".txt", ".txt.gz")
H5AD_SUFFIXES = (".h5ad",)
H5_SUFFIXES = (".h5",)
POSITION_FILES = ("tissue_positions.csv", "tissue_positions_list.csv")
COORDINATES = "coordinates.csv"
GENE_EXPRESSION = "Gene Expression"


class Sample(object):
    """One sample's counts (cells x genes CSR), barcodes, genes and ids, and
    what else its source held (obs columns, coordinates)."""

    def __init__(self, name, matrix, barcodes, genes, gene_ids, source, folder, obs=None, spatial=None):
        self.name = name
        self.matrix = matrix
        self.barcodes = list(barcodes)
        self.genes = list(genes)
        self.gene_ids = list(gene_ids) if gene_ids is not None else None
        self.source = source
        # Where coordinates files are looked for.
        self.folder = folder
        self.obs = obs
        self.spatial = spatial


# ----- reading the forms -----------------------------------------------------

def _first(folder, names):
    for name in names:
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            return path
    return None


def _open(path):
    return gzip.open(path, "rt", encoding="utf-8", newline="") if path.endswith(".gz") else \
        open(path, encoding="utf-8", newline="")


def _lines(ctx, path):
    try:
        with _open(path) as handle:
            return [line.rstrip("\r\n") for line in handle if line.strip()]
    except (OSError, UnicodeDecodeError, EOFError) as error:
        ctx.fail("无法读取 %s：%s" % (os.path.basename(path), cells.one_line(error)))


def is_10x_folder(folder):
    return _first(folder, ("matrix.mtx", "matrix.mtx.gz")) is not None


def _read_mtx(ctx, path):
    """A Matrix Market coordinate file as a (rows x columns) COO matrix."""
    import pandas
    label = os.path.basename(path)
    try:
        with _open(path) as handle:
            banner = handle.readline().split()
            if len(banner) < 5 or banner[0].lower() != "%%matrixmarket" or banner[2].lower() != "coordinate":
                ctx.fail("%s 不是坐标格式的 Matrix Market 矩阵" % label)
            if banner[3].lower() not in ("integer", "real"):
                ctx.fail("%s 的数值类型 %s 不是计数" % (label, banner[3]))
            line = handle.readline()
            while line.startswith("%"):
                line = handle.readline()
            size = line.split()
            if len(size) != 3:
                ctx.fail("%s 缺少矩阵大小一行" % label)
            rows, columns, entries = (int(part) for part in size)
            body = pandas.read_csv(handle, sep=r"\s+", header=None, dtype={0: np.int64, 1: np.int64, 2: np.float64},
                                   engine="c") if entries else None
    except ValueError as error:
        ctx.fail("无法读取 %s：%s" % (label, cells.one_line(error)))
    except (OSError, EOFError) as error:
        ctx.fail("无法读取 %s：%s" % (label, cells.one_line(error)))
    if entries == 0:
        return sparse.coo_matrix((rows, columns), dtype=np.float32)
    if body.shape[1] != 3 or len(body) != entries:
        ctx.fail("%s 声明 %d 个非零值，实际读到 %d 个" % (label, entries, len(body)))
    row = body[0].to_numpy() - 1
    column = body[1].to_numpy() - 1
    if row.min() < 0 or row.max() >= rows or column.min() < 0 or column.max() >= columns:
        ctx.fail("%s 中有超出矩阵大小 %d × %d 的位置" % (label, rows, columns))
    return sparse.coo_matrix((body[2].to_numpy(), (row, column)), shape=(rows, columns))


def _split_features(lines, sep="\t"):
    """(ids, names, types) of features.tsv / genes.tsv lines."""
    fields = [line.split(sep) for line in lines]
    ids = [parts[0] for parts in fields]
    names = [parts[1] if len(parts) > 1 and parts[1] else parts[0] for parts in fields]
    types = [parts[2] if len(parts) > 2 else GENE_EXPRESSION for parts in fields]
    return ids, names, types


def _keep_expression(matrix, ids, names, types):
    """Only the gene expression features (antibody or CRISPR captures set aside)."""
    keep = [index for index, kind in enumerate(types) if kind == GENE_EXPRESSION]
    if len(keep) == len(types):
        return matrix, ids, names
    return matrix[:, keep], [ids[index] for index in keep], [names[index] for index in keep]


def read_10x_folder(ctx, folder, name):
    mtx = _first(folder, ("matrix.mtx.gz", "matrix.mtx"))
    features = _first(folder, ("features.tsv.gz", "features.tsv", "genes.tsv.gz", "genes.tsv"))
    barcodes_path = _first(folder, ("barcodes.tsv.gz", "barcodes.tsv"))
    where = os.path.basename(os.path.normpath(folder))
    if features is None:
        ctx.fail("10x 目录 %s 缺少 features.tsv（或 genes.tsv）" % where)
    if barcodes_path is None:
        ctx.fail("10x 目录 %s 缺少 barcodes.tsv" % where)
    coo = _read_mtx(ctx, mtx)
    ids, names, types = _split_features(_lines(ctx, features))
    barcodes = [line.split("\t")[0] for line in _lines(ctx, barcodes_path)]
    genes, cell_count = coo.shape
    if len(ids) != genes:
        ctx.fail("%s 有 %d 个基因，而 %s 有 %d 行，两者不一致"
                 % (os.path.basename(mtx), genes, os.path.basename(features), len(ids)))
    if len(barcodes) != cell_count:
        ctx.fail("%s 有 %d 个细胞，而 %s 有 %d 个条形码，两者不一致"
                 % (os.path.basename(mtx), cell_count, os.path.basename(barcodes_path), len(barcodes)))
    matrix, ids, names = _keep_expression(coo.T.tocsr(), ids, names, types)
    return Sample(name, matrix, barcodes, names, ids, "%s/%s" % (where, os.path.basename(mtx)), folder)


def _texts(values):
    return [value.decode("utf-8") if isinstance(value, bytes) else str(value) for value in values]


def read_10x_h5(ctx, path, name):
    import h5py
    label = os.path.basename(path)
    try:
        with h5py.File(path, "r") as handle:
            if "matrix" in handle:
                group = handle["matrix"]
                features = group["features"]
                ids = _texts(features["id"][()])
                names = _texts(features["name"][()])
                types = _texts(features["feature_type"][()]) if "feature_type" in features else \
                    [GENE_EXPRESSION] * len(ids)
            else:
                genomes = [key for key in handle.keys() if isinstance(handle[key], h5py.Group)]
                if len(genomes) != 1 or "genes" not in handle[genomes[0]]:
                    ctx.fail("%s 不是 10x 的 .h5 计数矩阵" % label)
                group = handle[genomes[0]]
                ids = _texts(group["genes"][()])
                names = _texts(group["gene_names"][()]) if "gene_names" in group else list(ids)
                types = [GENE_EXPRESSION] * len(ids)
            barcodes = _texts(group["barcodes"][()])
            shape = tuple(int(value) for value in group["shape"][()])
            data, indices, indptr = group["data"][()], group["indices"][()], group["indptr"][()]
    except (OSError, KeyError, ValueError) as error:
        ctx.fail("无法读取 10x 矩阵 %s：%s" % (label, cells.one_line(error)))
    genes, cell_count = shape
    if len(ids) != genes:
        ctx.fail("%s 的矩阵有 %d 个基因，而基因表有 %d 个，两者不一致" % (label, genes, len(ids)))
    if len(barcodes) != cell_count:
        ctx.fail("%s 的矩阵有 %d 个细胞，而条形码有 %d 个，两者不一致" % (label, cell_count, len(barcodes)))
    if len(indptr) != cell_count + 1 or len(data) != len(indices) or (len(indices) and indices.max() >= genes):
        ctx.fail("%s 的稀疏矩阵结构不完整" % label)
    matrix = sparse.csr_matrix((data.astype(np.float64), indices, indptr), shape=(cell_count, genes))
    matrix, ids, names = _keep_expression(matrix, ids, names, types)
    return Sample(name, matrix, barcodes, names, ids, label, os.path.dirname(path))


def read_h5ad(ctx, path, name):
    import anndata
    label = os.path.basename(path)
    try:
        adata = anndata.read_h5ad(path)
    except Exception as error:  # h5py and anndata raise many kinds
        ctx.fail("无法读取 %s：%s" % (label, cells.one_line(error)))
    matrix = adata.layers["counts"] if "counts" in adata.layers else adata.X
    if matrix is None:
        ctx.fail("%s 中没有计数矩阵" % label)
    matrix = sparse.csr_matrix(matrix, dtype=np.float64)
    gene_ids = list(adata.var["gene_ids"].astype(str)) if "gene_ids" in adata.var.columns else None
    spatial = np.asarray(adata.obsm["spatial"], dtype=np.float64) if "spatial" in adata.obsm else None
    obs = adata.obs.copy()
    return Sample(name, matrix, [str(value) for value in adata.obs_names], [str(value) for value in adata.var_names],
                  gene_ids, label, os.path.dirname(path), obs=obs, spatial=spatial)


def read_csv_matrix(ctx, path, name):
    import pandas
    label = os.path.basename(path)
    plain = path[:-3] if path.endswith(".gz") else path
    sep = "," if plain.endswith(".csv") else "\t"
    try:
        with _open(path) as handle:
            header = next(csv.reader(handle, delimiter=sep), [])
        frame = pandas.read_csv(path, sep=sep, index_col=0, dtype={0: str}, engine="c")
    except (OSError, UnicodeDecodeError, EOFError, ValueError) as error:
        ctx.fail("无法读取 %s：%s" % (label, cells.one_line(error)))
    barcodes = header[1:]
    if len(set(barcodes)) != len(barcodes):
        ctx.fail("%s 的表头中有重复的细胞名" % label)
    if frame.shape[1] != len(barcodes):
        ctx.fail("%s 的表头有 %d 个细胞，数据有 %d 列，两者不一致" % (label, len(barcodes), frame.shape[1]))
    try:
        values = frame.to_numpy(dtype=np.float64)
    except (TypeError, ValueError):
        ctx.fail("%s 中有不是数字的计数" % label)
    matrix = sparse.csr_matrix(values.T)
    return Sample(name, matrix, barcodes, [str(value) for value in frame.index], None, label, os.path.dirname(path))


# ----- finding the form ------------------------------------------------------

def _stem(path):
    base = os.path.basename(os.path.normpath(path))
    for suffix in CSV_SUFFIXES + H5AD_SUFFIXES + H5_SUFFIXES:
        if base.endswith(suffix):
            return base[:-len(suffix)]
    return base


def file_format(path):
    lower = path.lower()
    if lower.endswith(H5AD_SUFFIXES):
        return "h5ad"
    if lower.endswith(H5_SUFFIXES):
        return "10x_h5"
    if lower.endswith(CSV_SUFFIXES):
        return "csv"
    return None


def folder_sample(folder):
    """(format, path) of a folder that holds one sample, or None."""
    if is_10x_folder(folder):
        return "10x_mtx", folder
    inner = os.path.join(folder, RANGER_FOLDER)
    if os.path.isdir(inner) and is_10x_folder(inner):
        return "10x_mtx", inner
    if os.path.isfile(os.path.join(folder, RANGER_H5)):
        return "10x_h5", os.path.join(folder, RANGER_H5)
    return None


def read_one(ctx, form, path, name):
    readers = {"10x_mtx": read_10x_folder, "10x_h5": read_10x_h5, "h5ad": read_h5ad, "csv": read_csv_matrix}
    sample = readers[form](ctx, path, name)
    if form == "10x_mtx" and os.path.basename(os.path.normpath(path)) == RANGER_FOLDER:
        sample.folder = os.path.dirname(os.path.normpath(path))
    return sample


def matrix_path(ctx):
    """The file or folder the `matrix` setting names."""
    value = ctx.config.get("matrix") or ""
    what = "表达矩阵（设置项 matrix）"
    path = ctx.place(value, what)
    if os.path.isdir(path):
        return path
    return ctx.file(value, what)


def read_samples(ctx, sheet_samples):
    """The samples of the `matrix` setting, in the order read."""
    path = matrix_path(ctx)
    wanted = ctx.config.get("matrix_format") or "auto"
    label = os.path.basename(os.path.normpath(path))
    single_name = sheet_samples[0] if len(sheet_samples) == 1 else None
    if path.rstrip("/").endswith(".zarr"):
        ctx.fail("暂不能读取 SpatialData（.zarr）：%s；请提供 Space Ranger 目录、10x 目录或 .h5ad" % label)
    if os.path.isfile(path):
        form = file_format(path)
        if wanted != "auto":
            if wanted == "10x_mtx":
                ctx.fail("矩阵格式 10x_mtx 应为 10x 目录，而 %s 是文件" % label)
            form = wanted
        if form is None:
            ctx.fail("无法识别表达矩阵 %s 的格式（应为 10x 目录、.h5、.h5ad 或 CSV）" % label)
        return [read_one(ctx, form, path, single_name or _stem(path))]
    found = folder_sample(path)
    if found is not None:
        form, where = found
        if wanted not in ("auto", form):
            ctx.fail("矩阵格式 %s 与 %s 不符（该目录是 %s）" % (wanted, label, form))
        return [read_one(ctx, form, where, single_name or _stem(path))]
    if wanted not in ("auto", "10x_mtx", "10x_h5"):
        ctx.fail("矩阵格式 %s 应为文件，而 %s 是目录" % (wanted, label))
    samples = []
    for name in sorted(os.listdir(path)):
        inner = os.path.join(path, name)
        if name.startswith(".") or not os.path.isdir(inner):
            continue
        found = folder_sample(inner)
        if found is None:
            continue
        if wanted not in ("auto", found[0]):
            ctx.fail("矩阵格式 %s 与样本目录 %s 不符（该目录是 %s）" % (wanted, name, found[0]))
        samples.append(read_one(ctx, found[0], found[1], name))
    if not samples:
        ctx.fail("在 %s 中找不到表达矩阵（10x 目录、.h5、.h5ad 或 CSV，或每个样本一个 10x 子目录）" % label)
    return samples


# ----- the sample sheet ------------------------------------------------------

def read_sheet(ctx):
    """{sample: (condition, batch)} in the sheet's order, or None without a sheet."""
    value = ctx.config.get("sample_sheet") or ""
    if not value:
        return None
    path = ctx.file(value, "样本信息表（设置项 sample_sheet）")
    label = "样本信息表 %s" % os.path.basename(path)
    try:
        with open(path, encoding="utf-8-sig", newline="") as handle:
            rows = list(csv.reader(handle))
    except (OSError, UnicodeDecodeError) as error:
        ctx.fail("无法读取%s：%s" % (label, cells.one_line(error)))
    rows = [row for row in rows if any(cell.strip() for cell in row)]
    header = [cell.strip().lower() for cell in rows[0]] if rows else []
    for column in ("sample", "condition"):
        if column not in header:
            ctx.fail("%s缺少列 %s（应为 sample,condition[,batch]）" % (label, column))
    sheet = {}
    for number, row in enumerate(rows[1:], start=2):
        fields = dict(zip(header, (cell.strip() for cell in row)))
        sample = fields.get("sample", "")
        if not sample:
            ctx.fail("%s第 %d 行缺少样本名" % (label, number))
        if sample in sheet:
            ctx.fail("%s中样本 %s 出现了不止一次" % (label, sample))
        condition = fields.get("condition", "")
        if not condition:
            ctx.fail("%s第 %d 行（样本 %s）缺少 condition" % (label, number, sample))
        sheet[sample] = (condition, fields.get("batch", "") or sample)
    if not sheet:
        ctx.fail("%s中没有样本" % label)
    return sheet


# ----- checks and assembly ---------------------------------------------------

def check_counts(ctx, sample):
    matrix = sample.matrix
    if matrix.shape[0] == 0 or matrix.shape[1] == 0:
        ctx.fail("表达矩阵 %s 为空（%d 个细胞，%d 个基因）" % (sample.source, matrix.shape[0], matrix.shape[1]))
    data = matrix.data
    if not np.isfinite(data).all():
        ctx.fail("表达矩阵 %s 中有非有限的数值" % sample.source)
    if (data < 0).any():
        ctx.fail("表达矩阵 %s 中有负数，应为原始计数" % sample.source)
    if not np.array_equal(data, np.round(data)):
        ctx.fail("表达矩阵 %s 中有非整数，应为原始计数（而不是标准化后的值）" % sample.source)
    matrix.eliminate_zeros()
    if matrix.nnz == 0:
        ctx.fail("表达矩阵 %s 中没有任何计数" % sample.source)
    if len(set(sample.barcodes)) != len(sample.barcodes):
        ctx.fail("表达矩阵 %s 中有重复的细胞条形码" % sample.source)


def aligned(ctx, samples):
    """Every sample's counts over the first sample's genes (the same genes
    in another order are reordered; other genes are refused)."""
    first = samples[0]
    keys = first.gene_ids or first.genes
    for sample in samples[1:]:
        own = sample.gene_ids or sample.genes
        if own == keys:
            continue
        if sorted(own) != sorted(keys) or len(set(own)) != len(own):
            ctx.fail("样本 %s 的基因与样本 %s 不同，无法合并" % (sample.name, first.name))
        position = {key: index for index, key in enumerate(own)}
        order = [position[key] for key in keys]
        sample.matrix = sample.matrix[:, order]
    return first.genes, first.gene_ids


def unique_names(names):
    """Gene names made unique as the usual toolkit does: the second "X"
    becomes "X-1", the third "X-2"."""
    seen, result = {}, []
    taken = set(names)
    for name in names:
        if name not in seen:
            seen[name] = 0
            result.append(name)
            continue
        while True:
            seen[name] += 1
            candidate = "%s-%d" % (name, seen[name])
            if candidate not in taken:
                break
        taken.add(candidate)
        result.append(candidate)
    return result


def _read_positions(ctx, path):
    """{barcode: (x, y, extra obs)} of a tissue positions or coordinates file."""
    label = os.path.basename(path)
    lines = _lines(ctx, path)
    rows = list(csv.reader(lines))
    result = {}
    if label == COORDINATES:
        header = [cell.strip().lower() for cell in rows[0]] if rows else []
        for column in ("barcode", "x", "y"):
            if column not in header:
                ctx.fail("%s 缺少列 %s（应为 barcode,x,y）" % (label, column))
        at = {column: header.index(column) for column in ("barcode", "x", "y")}
        body = rows[1:]
        for number, row in enumerate(body, start=2):
            try:
                result[row[at["barcode"]]] = (float(row[at["x"]]), float(row[at["y"]]), {})
            except (IndexError, ValueError):
                ctx.fail("%s 第 %d 行的坐标无法读取" % (label, number))
        return result
    start = 1 if rows and rows[0] and rows[0][0].strip().lower() == "barcode" else 0
    for number, row in enumerate(rows[start:], start=start + 1):
        try:
            result[row[0]] = (float(row[5]), float(row[4]),
                              {"in_tissue": int(row[1]), "array_row": int(row[2]), "array_col": int(row[3])})
        except (IndexError, ValueError):
            ctx.fail("%s 第 %d 行无法读取（应为 barcode,in_tissue,array_row,array_col,y,x）" % (label, number))
    return result


def coordinates(ctx, sample):
    """(n x 2 coordinates, extra obs columns) of a spatial sample."""
    if sample.spatial is not None:
        spatial = np.asarray(sample.spatial, dtype=np.float64)
        if spatial.ndim != 2 or spatial.shape[0] != len(sample.barcodes) or spatial.shape[1] < 2:
            ctx.fail("%s 的 obsm[\"spatial\"] 形状不对" % sample.source)
        return spatial[:, :2], {}
    places = [sample.folder, os.path.dirname(os.path.normpath(sample.folder))]
    path = None
    for place in places:
        path = _first(os.path.join(place, "spatial"), POSITION_FILES) or _first(place, (COORDINATES,))
        if path:
            break
    if path is None:
        ctx.fail("样本 %s 没有空间坐标：需要 .h5ad 中的 obsm[\"spatial\"]，或矩阵旁的 spatial/tissue_positions.csv "
                 "或 coordinates.csv" % sample.name)
    positions = _read_positions(ctx, path)
    missing = [code for code in sample.barcodes if code not in positions]
    if missing:
        ctx.fail("%s 中缺少 %d 个条形码的坐标（如 %s）" % (os.path.basename(path), len(missing), missing[0]))
    spatial = np.array([positions[code][:2] for code in sample.barcodes], dtype=np.float64)
    extra_keys = sorted(set().union(*(positions[code][2].keys() for code in sample.barcodes)))
    extra = {key: [positions[code][2].get(key) for code in sample.barcodes] for key in extra_keys}
    return spatial, extra


def assemble(ctx, samples, sheet):
    import anndata
    import pandas
    for sample in samples:
        check_counts(ctx, sample)
    if sheet is not None:
        obs_samples = []
        for sample in samples:
            if sample.obs is not None and "sample" in sample.obs.columns:
                obs_samples.extend(str(value) for value in pandas.unique(sample.obs["sample"].astype(str)))
            else:
                obs_samples.append(sample.name)
        for name in sheet:
            if name not in obs_samples:
                ctx.fail("样本信息表中的样本 %s 不在表达矩阵中（矩阵中的样本：%s）" % (name, "、".join(obs_samples)))
        for name in obs_samples:
            if name not in sheet:
                ctx.fail("样本信息表中没有表达矩阵的样本 %s" % name)
    genes, gene_ids = aligned(ctx, samples)
    several = len(samples) > 1
    matrix = sparse.vstack([sample.matrix for sample in samples]).tocsr().astype(np.float32)
    obs_names, obs_sample, frames = [], [], []
    for sample in samples:
        if sample.obs is not None:
            frame = sample.obs.reset_index(drop=True)
            own = frame["sample"].astype(str).tolist() if "sample" in frame.columns else [sample.name] * len(frame)
        else:
            frame = pandas.DataFrame(index=range(len(sample.barcodes)))
            own = [sample.name] * len(sample.barcodes)
        obs_names.extend("%s_%s" % (sample.name, code) if several else code for code in sample.barcodes)
        obs_sample.extend(own)
        frames.append(frame)
    obs = pandas.concat(frames, ignore_index=True) if frames else pandas.DataFrame()
    obs.index = obs_names
    obs["sample"] = obs_sample
    if sheet is not None:
        obs["condition"] = [sheet[name][0] for name in obs_sample]
        obs["batch"] = [sheet[name][1] for name in obs_sample]
    elif "batch" not in obs.columns:
        obs["batch"] = obs_sample
    for column in ("sample", "condition", "batch"):
        if column in obs.columns:
            obs[column] = pandas.Categorical(obs[column].astype(str))
    var = pandas.DataFrame(index=unique_names(genes))
    if gene_ids is not None:
        var["gene_ids"] = gene_ids
    adata = anndata.AnnData(X=matrix, obs=obs, var=var)
    if ctx.workflow == "spatial":
        places, extras = [], {}
        for sample in samples:
            spatial, extra = coordinates(ctx, sample)
            places.append(spatial)
            for key, values in extra.items():
                extras.setdefault(key, []).append((sample, values))
        adata.obsm["spatial"] = np.vstack(places)
        for key, parts in extras.items():
            if len(parts) == len(samples):
                adata.obs[key] = np.concatenate([np.asarray(values) for _, values in parts])
    return adata


def run(ctx):
    cells.start(ctx)
    sheet = read_sheet(ctx)
    samples = read_samples(ctx, list(sheet) if sheet else [])
    adata = assemble(ctx, samples, sheet)
    cells.save(ctx, adata)
    totals = np.asarray(adata.X.sum(axis=1)).ravel()
    detected = np.diff(adata.X.indptr)
    spatial = ctx.workflow == "spatial"
    header = ["spot" if spatial else "cell", "sample", "condition", "batch", "total_counts", "n_genes"]
    columns = [adata.obs_names, adata.obs["sample"],
               adata.obs["condition"] if "condition" in adata.obs.columns else [""] * adata.n_obs,
               adata.obs["batch"], totals, detected]
    if spatial:
        header += ["x", "y"]
        columns += [adata.obsm["spatial"][:, 0], adata.obsm["spatial"][:, 1]]
    cells.write_table(os.path.join(ctx.out, "spots.tsv" if spatial else "cells.tsv"), header, zip(*columns))
    unit = "个位点" if spatial else "个细胞"
    lines = ["运行：%s（%s）" % (ctx.prefix, ctx.job_id), "",
             "表达矩阵：%s；%d %s，%d 个基因，%d 个样本（%s）。"
             % ("、".join(sample.source for sample in samples), adata.n_obs, unit, adata.n_vars,
                len(adata.obs["sample"].cat.categories), "、".join(str(name) for name in adata.obs["sample"].cat.categories)),
             "每%s计数中位数 %d，检测到的基因数中位数 %d。" % (unit[1:], int(np.median(totals)), int(np.median(detected)))]
    if sheet is not None:
        lines.append("样本分组：%s。" % "；".join("%s：%s（批次 %s）" % (name, condition, batch)
                                             for name, (condition, batch) in sheet.items()))
    ctx.write_report("整理空间矩阵" if spatial else "整理表达矩阵", lines)
