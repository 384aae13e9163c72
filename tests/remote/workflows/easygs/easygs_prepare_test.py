"""The preparation of genotypes and phenotypes, run for real with plink2 on
simulated genotypes: the filters drop exactly the planted bad markers, the
dosage matrix holds each marker's minor-allele count with missing calls set
to the marker mean, VCF and PLINK inputs give the same matrix, individuals
are aligned, and bad input is refused with one line."""

import os
import shutil
import tempfile
import unittest

import numpy as np

import gs_kit
import simulate

SETTINGS = {"genotype": "genotypes.vcf.gz", "phenotype": "phenotypes.csv"}


def setUpModule():
    global FOLDER, SIM, PLANTED, RESULT
    FOLDER = tempfile.mkdtemp(prefix="easygs-prepare-")
    SIM = simulate.simulate(n=120, blocks=10, block_size=20, unphenotyped=20)
    PLANTED = gs_kit.write_inputs(os.path.join(FOLDER, "input"), SIM)
    RESULT = gs_kit.ran(gs_kit.PREPARE, os.path.join(FOLDER, "input"), os.path.join(FOLDER, "vcf"), SETTINGS)


def tearDownModule():
    shutil.rmtree(FOLDER, ignore_errors=True)


class PrepareTest(unittest.TestCase):
    def test_filters_drop_exactly_the_planted_bad_markers(self):
        _, markers, _ = gs_kit.matrix(RESULT)
        self.assertEqual(markers, SIM["markers"])
        counts = gs_kit.summary(os.path.join(RESULT, "prepare_summary.tsv"))
        self.assertEqual((counts["markers_removed_missing"], counts["markers_removed_maf"],
                          counts["markers_not_biallelic_snp"], counts["markers_kept"]),
                         (str(len(PLANTED["missing"])), str(len(PLANTED["rare"])),
                          str(len(PLANTED["indel"]) + len(PLANTED["multiallelic"])), str(len(SIM["markers"]))))

    def test_matrix_counts_the_minor_allele_and_fills_missing_calls_with_the_marker_mean(self):
        ids, _, values = gs_kit.matrix(RESULT)
        self.assertEqual(ids, SIM["ids"])
        genotypes = SIM["genotypes"].astype(float)
        missing = SIM["missing"]
        observed = np.where(missing, np.nan, genotypes)
        # The simulation's dosage counts the ALT allele (G); the matrix counts the minor one, and at a
        # frequency of one half the allele first in the alphabet (the REF, A).
        minor_is_alt = np.nanmean(observed, axis=0) < 1.0
        expected = np.where(minor_is_alt, observed, 2.0 - observed)
        means = np.nanmean(expected, axis=0)
        expected = np.where(missing, means[None, :], expected)
        self.assertTrue(missing.any())
        np.testing.assert_allclose(values, expected, atol=1e-5)
        counts = gs_kit.summary(os.path.join(RESULT, "prepare_summary.tsv"))
        self.assertEqual(int(counts["missing_calls_imputed"]), int(missing.sum()))

    def test_individuals_are_aligned_and_the_dropped_ones_counted(self):
        rows = gs_kit.table(os.path.join(RESULT, "phenotypes.tsv"))
        phenotyped = [name for i, name in enumerate(SIM["ids"]) if i not in SIM["unphenotyped"]]
        self.assertEqual([row["id"] for row in rows], phenotyped)
        for row in rows[:5]:
            # The value as the phenotype table gives it, every digit kept.
            self.assertEqual(float(row["yield"]), float("%.6f" % SIM["phenotype"][SIM["ids"].index(row["id"])]))
        counts = gs_kit.summary(os.path.join(RESULT, "prepare_summary.tsv"))
        self.assertEqual((counts["individuals_shared"], counts["phenotype_only_dropped"],
                          counts["genotype_only_predicted"]),
                         (str(len(phenotyped)), str(SIM["strangers"]), str(len(SIM["unphenotyped"]))))

    def test_vcf_and_plink_inputs_give_the_same_matrix(self):
        _, markers, values = gs_kit.matrix(RESULT)
        folder = os.path.join(FOLDER, "input")
        shutil.copy(os.path.join(folder, "phenotypes.csv"), os.path.join(folder, "phenotypes.tsv"))
        with open(os.path.join(folder, "phenotypes.tsv"), encoding="utf-8") as handle:
            text = handle.read().replace(",", "\t")
        with open(os.path.join(folder, "phenotypes.tsv"), "w", encoding="utf-8") as handle:
            handle.write(text)
        with simulate.gzip.open(os.path.join(folder, "genotypes.vcf.gz"), "rt") as source, \
                open(os.path.join(folder, "plain.vcf"), "w") as target:
            target.write(source.read())
        cases = [("vcf", "plain.vcf", "phenotypes.tsv"),
                 ("bed", gs_kit.plink_copy(folder, "genotypes.vcf.gz", "plink", "bed"), "phenotypes.csv"),
                 ("ped", gs_kit.plink_copy(folder, "genotypes.vcf.gz", "plink", "ped"), "phenotypes.csv")]
        for name, genotype, phenotype in cases:
            with self.subTest(name):
                result = gs_kit.ran(gs_kit.PREPARE, folder, os.path.join(FOLDER, name),
                                    {"genotype": genotype, "phenotype": phenotype})
                ids, other_markers, other = gs_kit.matrix(result)
                self.assertEqual((ids, other_markers), (SIM["ids"], markers))
                np.testing.assert_allclose(other, values, atol=1e-9)
                self.assertEqual(gs_kit.table(os.path.join(result, "phenotypes.tsv")),
                                 gs_kit.table(os.path.join(RESULT, "phenotypes.tsv")))

    def test_ids_holding_underscores_stay_whole(self):
        # plink2 names its columns "FID_IID"; the ids come from its sample list instead.
        sim = simulate.simulate(n=30, blocks=2, block_size=10, unphenotyped=0, strangers=0)
        sim["ids"] = ["line_%d" % (i + 1) for i in range(30)]
        folder = os.path.join(FOLDER, "underscores")
        gs_kit.write_inputs(folder, sim)
        genotype = gs_kit.plink_copy(folder, "genotypes.vcf.gz", "families", "bed")
        families = os.path.join(folder, "families.fam")
        with open(families, encoding="utf-8") as handle:
            rows = [line.split() for line in handle]
        with open(families, "w", encoding="utf-8") as handle:
            handle.writelines(" ".join(["family_%d" % (i % 3)] + row[1:]) + "\n" for i, row in enumerate(rows))
        result = gs_kit.ran(gs_kit.PREPARE, folder, os.path.join(FOLDER, "underscores-run"),
                            {"genotype": genotype, "phenotype": "phenotypes.csv", "maf": 0.0})
        self.assertEqual(gs_kit.matrix(result)[0], sim["ids"])
        self.assertEqual([row["id"] for row in gs_kit.table(os.path.join(result, "phenotypes.tsv"))], sim["ids"])


class RefusalTest(unittest.TestCase):
    def test_bad_input_is_refused_with_one_line(self):
        folder = os.path.join(FOLDER, "input")

        def write(name, text):
            with open(os.path.join(folder, name), "w", encoding="utf-8") as handle:
                handle.write(text)

        write("others.csv", "id,yield\nx1,1\nx2,2\n")
        write("words.csv", "id,yield\nind001,tall\n")
        write("twice.csv", "id,yield\nind001,1\nind001,2\n")
        write("genotypes.txt", "not genotypes\n")
        write("lonely.bed", "a .bed without its .bim and .fam")
        cases = [
            ({"phenotype": "others.csv"}, "没有共同的个体"),
            ({"phenotype": "words.csv"}, "性状 yield 的取值不是数字"),
            ({"phenotype": "twice.csv"}, "个体编号重复：ind001"),
            ({"genotype": "genotypes.txt"}, "基因型文件应为 VCF"),
            ({"genotype": "lonely.bed"}, "PLINK 文件 .bim不存在"),
            ({"genotype": "../genotypes.vcf.gz"}, "须为输入文件夹内的相对路径"),
            ({"max_missing": 0.0, "maf": 0.5}, "过滤后没有剩下标记"),
            ({"maf": 0.6}, "设置项 maf 不应大于 0.5"),
        ]
        for number, (change, expected) in enumerate(cases):
            with self.subTest(expected):
                workspace = os.path.join(FOLDER, "refused-%d" % number)
                code, said = gs_kit.run_stage(gs_kit.PREPARE, folder, workspace, dict(SETTINGS, **change))
                self.assertEqual(code, 2, said)
                self.assertEqual(len(said.strip().splitlines()), 1, said)
                self.assertTrue(said.startswith("错误：") and expected in said, said)
                self.assertEqual(gs_kit.leftovers(workspace, gs_kit.PREPARE), [])


if __name__ == "__main__":
    unittest.main()
