"""The preparation stage, both workflows: every form of one sample's matrix
(10x folders compressed or not, old and new gene files, a 10x .h5, an
.h5ad with the counts in X or in layers["counts"], CSV and tab-separated
text, Cell Ranger's output folder) gives the same AnnData; several samples'
folders give one AnnData with "<sample>_<barcode>" cells and the sheet's
condition and batch; spatial coordinates come from each of their files;
bad input is refused with one line naming what is wrong, leaving nothing.

The expected counts are read from the simulator's 10x files with scipy
alone. About 30 stage runs of a few CPU-seconds each (importing anndata)."""

import gzip
import os
import shutil

import numpy as np
import scipy.sparse as sparse

import cells_kit
from cells_kit import write

SIZES = {"cells": 240, "genes": 300, "samples": 2}


def copy_10x(source, target, compress=True, old_genes=False):
    """The 10x folder `source` again at `target`: plain text when not
    `compress`; with Cell Ranger 2's two-column genes.tsv when `old_genes`."""
    os.makedirs(target, exist_ok=True)
    for name in ("matrix.mtx.gz", "features.tsv.gz", "barcodes.tsv.gz"):
        with gzip.open(os.path.join(source, name), "rt") as handle:
            text = handle.read()
        if name.startswith("features") and old_genes:
            text = "".join("\t".join(line.split("\t")[:2]) + "\n" for line in text.splitlines())
            name = "genes.tsv.gz"
        out = name if compress else name[:-3]
        opener = gzip.open if compress else open
        with opener(os.path.join(target, out), "wt") as handle:
            handle.write(text)


class Prepare(cells_kit.Fixture):
    simulation = SIZES

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.s1 = cells_kit.read_10x(os.path.join(cls.input, "matrix", "s1"))
        cls.s2 = cells_kit.read_10x(os.path.join(cls.input, "matrix", "s2"))
        write(cls.input, "one.csv", "sample,condition,batch\ns1,control,b1\n")

    def forms(self):
        """(case, matrix setting, matrix_format) of one sample, s1, each
        written into the input folder."""
        matrix, ids, names, barcodes = self.s1
        source = os.path.join(self.input, "matrix", "s1")
        base = os.path.join(self.input, "forms")
        if not os.path.isdir(base):
            copy_10x(source, os.path.join(base, "plain"), compress=False)
            copy_10x(source, os.path.join(base, "v2"), old_genes=True)
            cells_kit.write_10x_h5(os.path.join(base, "s1.h5"), matrix, ids, names, barcodes)
            cells_kit.write_h5ad(os.path.join(base, "s1.h5ad"), matrix, names, barcodes)
            cells_kit.write_h5ad(os.path.join(base, "processed.h5ad"), matrix, names, barcodes, layers_counts=True)
            cells_kit.write_csv_matrix(os.path.join(base, "s1.csv"), matrix, names, barcodes)
            cells_kit.write_csv_matrix(os.path.join(base, "s1.tsv.gz"), matrix, names, barcodes, delimiter="\t")
            copy_10x(source, os.path.join(base, "outs", "filtered_feature_bc_matrix"))
            os.makedirs(os.path.join(base, "outs_h5"))
            cells_kit.write_10x_h5(os.path.join(base, "outs_h5", "filtered_feature_bc_matrix.h5"), matrix, ids,
                                   names, barcodes)
            os.makedirs(os.path.join(base, "one_sample"))
            copy_10x(source, os.path.join(base, "one_sample", "s1"))
        return [
            ("10x folder, compressed", "matrix/s1", "auto", True),
            ("10x folder, plain text", "forms/plain", "auto", True),
            ("10x folder, genes.tsv", "forms/v2", "auto", True),
            ("10x .h5", "forms/s1.h5", "auto", True),
            ("10x .h5, told", "forms/s1.h5", "10x_h5", True),
            ("h5ad, counts in X", "forms/s1.h5ad", "auto", False),
            ("h5ad, counts in layers", "forms/processed.h5ad", "h5ad", False),
            ("CSV", "forms/s1.csv", "auto", False),
            ("tab-separated, compressed", "forms/s1.tsv.gz", "csv", False),
            ("Cell Ranger output folder", "forms/outs", "auto", True),
            ("Cell Ranger output folder with .h5", "forms/outs_h5", "auto", True),
            ("a folder of one sample's folder", "forms/one_sample", "auto", True),
        ]

    # Every form of one sample gives the same counts, genes, cells and
    # sample columns, and cells.tsv says each cell's counts.
    def test_every_form_gives_the_same_anndata(self):
        matrix, ids, names, barcodes = self.s1
        for case, value, form, has_ids in self.forms():
            with self.subTest(case):
                self.fresh_workspace()
                folder = self.assertRuns("prepare", {"matrix": value, "matrix_format": form,
                                                     "sample_sheet": "one.csv"})
                adata = cells_kit.read_adata(folder)
                self.assertEqual(adata.X.dtype, np.float32)
                self.assertEqual(type(adata.X).__name__, "csr_matrix")
                self.assertEqual((adata.X != matrix).nnz, 0)
                self.assertEqual(list(adata.var_names), names)
                self.assertEqual(list(adata.obs_names), barcodes)
                self.assertEqual(set(adata.obs["sample"]), {"s1"})
                self.assertEqual(set(adata.obs["condition"]), {"control"})
                self.assertEqual(set(adata.obs["batch"]), {"b1"})
                if has_ids:
                    self.assertEqual(list(adata.var["gene_ids"]), ids)
                listed = cells_kit.table(os.path.join(folder, "cells.tsv"))
                self.assertEqual([row["cell"] for row in listed], barcodes)
                self.assertEqual([float(row["total_counts"]) for row in listed],
                                 np.asarray(matrix.sum(axis=1)).ravel().tolist())

    # Without a sheet one sample is named after its file or folder, and its
    # batch is the sample.
    def test_one_sample_without_a_sheet_takes_its_name(self):
        self.forms()
        for value, name in (("matrix/s1", "s1"), ("forms/s1.h5", "s1"), ("forms/s1.tsv.gz", "s1"),
                            ("forms/plain", "plain")):
            with self.subTest(value):
                self.fresh_workspace()
                adata = cells_kit.read_adata(self.assertRuns("prepare", {"matrix": value}))
                self.assertEqual(set(adata.obs["sample"]), {name})
                self.assertEqual(set(adata.obs["batch"]), {name})
                self.assertNotIn("condition", adata.obs.columns)

    # A repeated gene name gets "-1" as the usual toolkit gives it; features
    # other than gene expression (an antibody capture) are set aside.
    def test_repeated_genes_and_other_features(self):
        folder = os.path.join(self.input, "tiny")
        write(folder, "matrix.mtx", "%%MatrixMarket matrix coordinate integer general\n4 2 4\n"
              "1 1 3\n2 1 1\n3 2 5\n4 2 7\n")
        write(folder, "features.tsv", "g1\tACTB\tGene Expression\ng2\tACTB\tGene Expression\n"
              "g3\tCD3E\tGene Expression\nab1\tCD3\tAntibody Capture\n")
        write(folder, "barcodes.tsv", "AAA-1\nCCC-1\n")
        adata = cells_kit.read_adata(self.assertRuns("prepare", {"matrix": "tiny"}))
        self.assertEqual(list(adata.var_names), ["ACTB", "ACTB-1", "CD3E"])
        self.assertEqual(list(adata.var["gene_ids"]), ["g1", "g2", "g3"])
        self.assertEqual(adata.X.toarray().tolist(), [[3, 1, 0], [0, 0, 5]])

    # Samples' folders: the cells of each under "<sample>_<barcode>", the
    # sheet's condition and batch; genes listed in another order are put in
    # the first sample's order.
    def test_sample_folders_join_with_the_sheet(self):
        shuffled = os.path.join(self.input, "shuffled")
        if not os.path.isdir(shuffled):
            copy_10x(os.path.join(self.input, "matrix", "s1"), os.path.join(shuffled, "s1"))
            matrix, ids, names, barcodes = self.s2
            order = np.random.default_rng(1).permutation(len(ids))
            os.makedirs(os.path.join(shuffled, "s2"))
            cells_kit.write_10x_h5(os.path.join(shuffled, "s2", "filtered_feature_bc_matrix.h5"), matrix[:, order],
                                   [ids[i] for i in order], [names[i] for i in order], barcodes)
        for value in ("matrix", "shuffled"):
            with self.subTest(value):
                self.fresh_workspace()
                adata = cells_kit.read_adata(self.assertRuns("prepare", dict(cells_kit.PREPARE, matrix=value)))
                expected = [("s1", self.s1), ("s2", self.s2)]
                self.assertEqual(list(adata.obs_names),
                                 ["%s_%s" % (name, code) for name, data in expected for code in data[3]])
                stacked = sparse.vstack([self.s1[0], self.s2[0]])
                self.assertEqual((adata.X != stacked).nnz, 0)
                self.assertEqual(list(adata.var_names), self.s1[2])
                by_sample = dict(zip(adata.obs["sample"], zip(adata.obs["condition"], adata.obs["batch"])))
                self.assertEqual(by_sample, {"s1": ("control", "b1"), "s2": ("treated", "b1")})

    # Bad input: one line naming what is wrong, and no result.
    def test_refusals(self):
        base = os.path.join(self.input, "bad")
        source = os.path.join(self.input, "matrix", "s1")
        if not os.path.isdir(base):
            copy_10x(source, os.path.join(base, "short_barcodes"))
            with gzip.open(os.path.join(base, "short_barcodes", "barcodes.tsv.gz"), "rt") as handle:
                lines = handle.readlines()
            with gzip.open(os.path.join(base, "short_barcodes", "barcodes.tsv.gz"), "wt") as handle:
                handle.writelines(lines[:-1])
            copy_10x(source, os.path.join(base, "long_features"), compress=False)
            with open(os.path.join(base, "long_features", "features.tsv"), "a") as handle:
                handle.write("SIMGX\tEXTRA\tGene Expression\n")
            empty = os.path.join(base, "empty")
            os.makedirs(empty)
            with open(os.path.join(empty, "matrix.mtx"), "w") as handle:
                handle.write("%%MatrixMarket matrix coordinate integer general\n3 2 0\n")
            write(empty, "features.tsv", "g1\tA\tGene Expression\ng2\tB\tGene Expression\ng3\tC\tGene Expression\n")
            write(empty, "barcodes.tsv", "c1\nc2\n")
            write(base, "normalised.csv", "gene,c1,c2\nA,0.5,1.25\nB,2,0\n")
            write(base, "no_cells.csv", "gene\nA\nB\n")
            write(base, "unknown.csv", "sample,condition\ns1,control\ns2,treated\ns9,treated\n")
            write(base, "missing.csv", "sample,condition\ns1,control\n")
            write(base, "no_condition.csv", "sample,group\ns1,control\ns2,treated\n")
            write(base, "notes.dat", "not a matrix\n")
            os.makedirs(os.path.join(base, "nothing", "sub"))
        cases = [
            ("barcodes short of the matrix", {"matrix": "bad/short_barcodes"},
             "个细胞，而 barcodes.tsv.gz 有 %d 个条形码，两者不一致" % (len(self.s1[3]) - 1)),
            ("features beyond the matrix", {"matrix": "bad/long_features"},
             "个基因，而 features.tsv 有 %d 行，两者不一致" % (len(self.s1[1]) + 1)),
            ("a matrix without counts", {"matrix": "bad/empty"}, "表达矩阵 empty/matrix.mtx 中没有任何计数"),
            ("a matrix without cells", {"matrix": "bad/no_cells.csv"}, "表达矩阵 no_cells.csv 为空（0 个细胞"),
            ("normalised values", {"matrix": "bad/normalised.csv"}, "中有非整数，应为原始计数"),
            ("a sheet naming an unknown sample", {"matrix": "matrix", "sample_sheet": "bad/unknown.csv"},
             "样本信息表中的样本 s9 不在表达矩阵中"),
            ("a sheet leaving a sample out", {"matrix": "matrix", "sample_sheet": "bad/missing.csv"},
             "样本信息表中没有表达矩阵的样本 s2"),
            ("a sheet without condition", {"matrix": "matrix", "sample_sheet": "bad/no_condition.csv"},
             "缺少列 condition"),
            ("a missing sheet", {"matrix": "matrix", "sample_sheet": "bad/none.csv"}, "不存在：bad/none.csv"),
            ("an unknown file kind", {"matrix": "bad/notes.dat"}, "无法识别表达矩阵 notes.dat 的格式"),
            ("a folder without a matrix", {"matrix": "bad/nothing"}, "在 nothing 中找不到表达矩阵"),
            ("a folder named as a file format", {"matrix": "matrix/s1", "matrix_format": "h5ad"},
             "矩阵格式 h5ad 与 s1 不符"),
            ("a path out of the input folder", {"matrix": "../outside"}, "须为输入文件夹内的相对路径"),
            ("no matrix", {"matrix": ""}, "缺少必填设置：matrix"),
        ]
        for name, config, expected in cases:
            with self.subTest(name):
                self.fresh_workspace()
                self.assertRefused("prepare", config, expected)

    def fresh_workspace(self):
        shutil.rmtree(self.workspace)
        os.makedirs(self.workspace)


class SpatialPrepare(cells_kit.Fixture):
    kind = "spatial"
    simulation = {"grid": 12, "genes": 300, "samples": 2}

    # Coordinates from each of their files give the planted places; a
    # matrix without them is refused.
    def test_coordinates_from_every_form(self):
        matrix, ids, names, barcodes = cells_kit.read_10x(os.path.join(self.input, "matrix", "s1"))
        truth = {row["barcode"]: (row["x"], row["y"]) for row in self.truth["cells"] if row["sample"] == "s1"}
        expected = np.array([truth[code] for code in barcodes])
        base = os.path.join(self.input, "forms")
        source = os.path.join(self.input, "matrix", "s1")
        copy_10x(source, os.path.join(base, "listed"))
        os.makedirs(os.path.join(base, "listed", "spatial"))
        with open(os.path.join(source, "spatial", "tissue_positions.csv")) as handle:
            body = handle.readlines()[1:]
        write(base, "listed/spatial/tissue_positions_list.csv", "".join(body))
        copy_10x(source, os.path.join(base, "coordinates"))
        write(base, "coordinates/coordinates.csv", "barcode,x,y\n" + "".join(
            "%s,%r,%r\n" % (code, truth[code][0], truth[code][1]) for code in reversed(barcodes)))
        copy_10x(source, os.path.join(base, "ranger", "filtered_feature_bc_matrix"))
        shutil.copytree(os.path.join(source, "spatial"), os.path.join(base, "ranger", "spatial"))
        cells_kit.write_h5ad(os.path.join(base, "s1.h5ad"), matrix, names, barcodes, spatial=expected)
        copy_10x(source, os.path.join(base, "bare"))
        cases = [("Visium positions with a header", "matrix/s1"),
                 ("Visium positions without a header", "forms/listed"),
                 ("coordinates.csv", "forms/coordinates"),
                 ("Space Ranger output folder", "forms/ranger"),
                 ("h5ad", "forms/s1.h5ad")]
        for name, value in cases:
            with self.subTest(name):
                shutil.rmtree(self.workspace)
                os.makedirs(self.workspace)
                folder = self.assertRuns("prepare", {"matrix": value})
                adata = cells_kit.read_adata(folder)
                self.assertEqual(list(adata.obs_names), barcodes)
                self.assertEqual(adata.obsm["spatial"].dtype, np.float64)
                np.testing.assert_allclose(adata.obsm["spatial"], expected, atol=0.051)
                listed = cells_kit.table(os.path.join(folder, "spots.tsv"))
                self.assertEqual([float(row["x"]) for row in listed], adata.obsm["spatial"][:, 0].tolist())
        shutil.rmtree(self.workspace)
        os.makedirs(self.workspace)
        self.assertRefused("prepare", {"matrix": "forms/bare"}, "样本 bare 没有空间坐标")

    # Two sections: each keeps its own coordinates under "<sample>_<barcode>".
    def test_two_sections(self):
        adata = cells_kit.read_adata(self.assertRuns("prepare", cells_kit.PREPARE))
        truth = {row["obs_name"]: (row["x"], row["y"]) for row in self.truth["cells"]}
        np.testing.assert_allclose(adata.obsm["spatial"], [truth[name] for name in adata.obs_names], atol=0.051)
        self.assertEqual(set(adata.obs["sample"]), {"s1", "s2"})
        self.assertEqual(set(adata.obs["in_tissue"]), {1})


if __name__ == "__main__":
    import unittest
    unittest.main()
