"""The preparation stage on Kraken 2's own reports of the simulated reads:
every form the profiles can come in (the reports' folder, the merge stage's
table, a plain CSV of the species, MetaPhlAn profiles and MetaPhlAn's merged
table of the same shares) gives the same table; its species and genus
counts are the reports' clade reads (read here line by line), its relative
abundances the truth's mixture; reads that reach no taxon of the rank are no
row; the prevalence filter keeps exactly the taxa present in enough
samples; bad tables and sheets are refused in one line with nothing left."""

import os

import mg_kit
import simulate


def report_clades(path):
    with open(path) as handle:
        return {int(line.split("\t")[4]): int(line.split("\t")[1]) for line in handle if line.strip()}


def csv_table(path, header, rows, delimiter=","):
    with open(path, "w") as handle:
        handle.write(delimiter.join(header) + "\n")
        for row in rows:
            handle.write(delimiter.join(str(value) for value in row) + "\n")
    return path


class Prepare(mg_kit.Fixture):
    kind = "reads"
    simulation = mg_kit.SMALL_READS
    kraken2 = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.samples = [s["sample"] for s in cls.truth["samples"]]
        cls.nodes = {node["taxid"]: node for node in cls.truth["taxonomy"]}
        cls.clades = [report_clades(os.path.join(cls.input, "profile", "kraken2", "%s.kraken2.report" % sample))
                      for sample in cls.samples]
        # The same species counts in the other forms: a CSV of the species,
        # MetaPhlAn profiles of the species' shares of the classified reads,
        # and MetaPhlAn's merged table of them.
        species = sorted(taxid for taxid, node in cls.nodes.items() if node["rank"] == "species")
        csv_table(os.path.join(cls.input, "species.csv"), ["taxon"] + cls.samples,
                  [[cls.nodes[taxid]["name"]] + [clade.get(taxid, 0) for clade in cls.clades] for taxid in species])
        merged_rows = {}
        os.makedirs(os.path.join(cls.input, "mpa"))
        for sample, clade in zip(cls.samples, cls.clades):
            total = sum(clade.get(taxid, 0) for taxid in species)
            path = simulate.write_metaphlan_profile(os.path.join(cls.input, "mpa", "%s.metaphlan.tsv" % sample),
                                                    cls.truth["taxonomy"],
                                                    {taxid: clade.get(taxid, 0) / total for taxid in species}, sample)
            with open(path) as handle:
                for line in handle:
                    if not line.startswith("#"):
                        fields = line.rstrip("\n").split("\t")
                        merged_rows.setdefault(fields[0], {})[sample] = fields[2]
        with open(os.path.join(cls.input, "merged_metaphlan.txt"), "w") as handle:
            handle.write("#mpa_vJun23_CHOCOPhlAnSGB_202307\nclade_name\t%s\n" % "\t".join(cls.samples))
            for clade_name, values in merged_rows.items():
                handle.write("\t".join([clade_name] + [values.get(s, "0.0") for s in cls.samples]) + "\n")

    def expected(self, rank):
        """name -> clade reads per sample of the taxa at `rank`, from the reports."""
        return {self.nodes[taxid]["name"]: [float(clade.get(taxid, 0)) for clade in self.clades]
                for taxid in self.nodes if self.nodes[taxid]["rank"] == rank
                and any(clade.get(taxid, 0) for clade in self.clades)}

    def prepared(self, folder):
        names, samples, counts = mg_kit.matrix(os.path.join(folder, "abundance.tsv"))
        _, relative_samples, relative = mg_kit.matrix(os.path.join(folder, "relative_abundance.tsv"))
        self.assertEqual(samples, self.samples)
        self.assertEqual(relative_samples, self.samples)
        return counts, relative

    def assertRelative(self, relative, counts, places=5):
        self.assertEqual(sorted(relative), sorted(counts))
        for index, _ in enumerate(self.samples):
            total = sum(values[index] for values in counts.values())
            for name, values in counts.items():
                self.assertAlmostEqual(relative[name][index], values[index] / total, places=places, msg=name)

    # Every form gives the same table: counts where counts were given,
    # relative abundances alike (MetaPhlAn writes 5 decimals of percent).
    def test_every_input_form_gives_the_same_table(self):
        cases = [
            ("the reports of a profile result", None, "species", {"profiles": self.input}, True),
            ("a folder of reports", None, "genus", {"profiles": "profile/kraken2"}, True),
            ("the merge stage's table", ("merge", {"input": "profile", "profiler": "kraken2"}), "species", {}, True),
            ("the merge stage's table at genus", ("merge", {"input": "profile", "profiler": "kraken2"}), "genus", {},
             True),
            ("a plain CSV of the species", None, "species", {"profiles": "species.csv"}, True),
            ("MetaPhlAn profiles", None, "species", {"profiles": "mpa"}, False),
            ("MetaPhlAn profiles at genus", None, "genus", {"profiles": "mpa"}, False),
            ("MetaPhlAn's merged table", None, "genus", {"profiles": "merged_metaphlan.txt"}, False),
        ]
        for name, before, rank, settings, counts in cases:
            with self.subTest(name):
                self.setUp()
                steps = ([before] if before else []) + [
                    ("prepare", dict(settings, metadata="metadata.csv", rank=rank, min_prevalence=0.0))]
                folder = self.chain(steps)[-1]
                got, relative = self.prepared(folder)
                expected = self.expected(rank)
                if counts:
                    self.assertEqual(got, expected)
                self.assertRelative(relative, expected)
                lineages = {row["taxon"]: row for row in mg_kit.table(os.path.join(folder, "lineage.tsv"))}
                self.assertEqual(sorted(lineages), sorted(expected))
                for taxon, row in lineages.items():
                    self.assertEqual(row["rank"], rank)
                    if not name.startswith("a plain"):
                        self.assertTrue(row["lineage"].startswith("k__Bacteria|p__"))
                        self.assertTrue(row["lineage"].endswith("|%s__%s" % (rank[0], taxon)))
                self.tearDown()

    # The relative abundances are the simulated mixture: each species' share
    # of the reads drawn from the known genomes, within 1 % (Kraken 2 places
    # nearly every read of these random genomes), and the unclassified reads
    # of the unknown genome are no row.
    def test_relative_abundance_is_the_planted_mixture(self):
        out = self.assertRuns("prepare", {"profiles": "profile/kraken2", "metadata": "metadata.csv",
                                          "min_prevalence": 0.0})
        _, relative = self.prepared(out)
        self.assertNotIn("unclassified", relative)
        for index, sample in enumerate(self.truth["samples"]):
            total = sum(sample["species_reads"].values())
            for taxid, reads in sample["species_reads"].items():
                self.assertAlmostEqual(relative[self.nodes[int(taxid)]["name"]][index], reads / total, delta=0.01)

    def test_metadata_is_the_sheets_rows_for_the_tables_samples(self):
        sheet = mg_kit.write(self.input, "sheet.tsv", "sample_id\tbatch\tgroup\n" + "".join(
            "%s\tb%d\t%s\n" % (s["sample"], index % 2, s["group"]) for index, s in
            enumerate(reversed(self.truth["samples"]))) + "EXTRA\tb0\tcontrol\n")
        out = self.assertRuns("prepare", {"profiles": "species.csv", "metadata": "sheet.tsv"})
        rows = mg_kit.table(os.path.join(out, "metadata.tsv"))
        self.assertEqual([list(row) for row in rows[:1]], [["sample", "group", "batch"]])
        self.assertEqual([(row["sample"], row["group"]) for row in rows],
                         [(s["sample"], s["group"]) for s in self.truth["samples"]])
        os.remove(sheet)

    # A taxon present in k of the 8 samples stays exactly when k / 8 is at
    # least min_prevalence; a taxon absent everywhere never stays, and an
    # "unclassified" row is no taxon.
    def test_prevalence_filter(self):
        rows = [["Common one"] + [5] * 8, ["In two"] + [3, 0, 4, 0, 0, 0, 0, 0], ["In one"] + [0] * 7 + [9],
                ["Nowhere"] + [0] * 8, ["Unclassified"] + [50] * 8]
        csv_table(os.path.join(self.input, "prevalence.tsv"), ["taxon"] + self.samples, rows, "\t")
        cases = [(0.0, ["Common one", "In two", "In one"]), (0.125, ["Common one", "In two", "In one"]),
                 (0.2, ["Common one", "In two"]), (0.25, ["Common one", "In two"]), (0.3, ["Common one"]),
                 (1.0, ["Common one"])]
        for least, kept in cases:
            with self.subTest(least):
                out = self.assertRuns("prepare", {"profiles": "prevalence.tsv", "metadata": "metadata.csv",
                                                  "min_prevalence": least})
                counts, relative = self.prepared(out)
                self.assertEqual(sorted(counts), sorted(kept))
                self.assertRelative(relative, counts)
                self.tearDown()
                self.setUp()

    def test_refusals(self):
        header = "taxon\t" + "\t".join(self.samples) + "\n"
        row = "\t".join(["1"] * len(self.samples)) + "\n"
        files = {
            "empty.tsv": header,
            "no_samples.tsv": "taxon\nA\n",
            "twice_taxon.tsv": header + "A\t" + row + "A\t" + row,
            "twice_sample.tsv": "taxon\tC1\tC1\nA\t1\t2\n",
            "negative.tsv": header + "A\t" + row.replace("1", "-3", 1),
            "text.tsv": header + "A\t" + row.replace("1", "many", 1),
            "bad_lineage.tsv": "taxonomy_id\tname\trank\tlineage\tC1\n5\tA\tspecies\tBacteria;A\t3\n",
            "rank_only.tsv": "taxonomy_id\tname\trank\tC1\n5\tA\tspecies\t3\n",
            "zero.tsv": header + "A\t" + "\t".join(["0"] * len(self.samples)) + "\n",
            "no_group.csv": "sample,condition\n" + "".join("%s,x\n" % s for s in self.samples),
            "no_sample.csv": "name,group\n" + "".join("%s,x\n" % s for s in self.samples),
            "missing.csv": "sample,group\n" + "".join("%s,x\n" % s for s in self.samples[1:]),
            "blank_group.csv": "sample,group\n" + "".join("%s,%s\n" % (s, "" if i == 2 else "x")
                                                          for i, s in enumerate(self.samples)),
            "repeated.csv": "sample,group\n" + "".join("%s,x\n" % s for s in self.samples + self.samples[:1]),
        }
        for name, text in files.items():
            mg_kit.write(self.input, "bad/" + name, text)
        os.makedirs(os.path.join(self.input, "bad", "nothing"), exist_ok=True)
        table = "species.csv"
        cases = [
            ("an empty table", "bad/empty.tsv", "metadata.csv", "分类结果表 empty.tsv 中没有物种行"),
            ("no sample column", "bad/no_samples.tsv", "metadata.csv", "分类结果表 no_samples.tsv 中没有样本列"),
            ("a taxon twice", "bad/twice_taxon.tsv", "metadata.csv", "分类结果表 twice_taxon.tsv 中物种重复：A"),
            ("a sample twice", "bad/twice_sample.tsv", "metadata.csv", "分类结果表 twice_sample.tsv 中样本重复：C1"),
            ("a negative value", "bad/negative.tsv", "metadata.csv",
             "分类结果表 negative.tsv 第 2 行（A）样本 C1 的值为负数：-3"),
            ("a value of text", "bad/text.tsv", "metadata.csv",
             "分类结果表 text.tsv 第 2 行（A）样本 C1 的值“many”不是数字"),
            ("a lineage of another form", "bad/bad_lineage.tsv", "metadata.csv",
             "分类结果表 bad_lineage.tsv 第 2 行的 lineage 不是“k__…|p__…|…”的形式：Bacteria;A"),
            ("ranks without lineages", "bad/rank_only.tsv", "metadata.csv",
             "分类结果表 rank_only.tsv 有 rank 列但没有 lineage 列，无法汇总到 species"),
            ("nothing left", "bad/zero.tsv", "metadata.csv", "按最低出现比例 0.1 过滤后没有类群（species 一级共 1 个）"),
            ("a folder of no profiles", "bad/nothing", "metadata.csv", "分类结果 bad/nothing 中没有 Kraken 2 报告"),
            ("no such table", "nowhere.tsv", "metadata.csv", "分类结果（设置项 profiles）不存在：nowhere.tsv"),
            ("no group column", table, "bad/no_group.csv", "样本信息表 no_group.csv 缺少分组列 group（现有列：sample、condition）"),
            ("no sample column", table, "bad/no_sample.csv", "样本信息表 no_sample.csv 缺少 sample 列（现有列：name、group）"),
            ("a sample the sheet lacks", table, "bad/missing.csv", "样本信息表 missing.csv 中没有丰度表的样本：C1"),
            ("a sample without a group", table, "bad/blank_group.csv",
             "样本信息表 blank_group.csv 中样本没有分组：%s" % self.samples[2]),
            ("a sample twice in the sheet", table, "bad/repeated.csv", "样本信息表 repeated.csv 中样本重复：C1"),
            ("a rank not offered", table, "metadata.csv", "设置项 rank 的取值 \"strain\" 无效"),
        ]
        for name, profiles, metadata, expected in cases:
            with self.subTest(name):
                settings = {"profiles": profiles, "metadata": metadata}
                if name == "a rank not offered":
                    settings["rank"] = "strain"
                self.assertRefused("prepare", settings, expected)
