"""The merge stage on Kraken 2's own reports of the simulated reads and on
MetaPhlAn profiles of known shares: each rank's table holds, for every
taxon of that rank, the clade reads the reports give it (read here line by
line, the rank taken from the simulated taxonomy) or the percent the
profile gives it; abundance.tsv holds what each taxon holds itself, which
summed along the lineages gives the same clades and each sample's reads;
the older entry (cli/run_omics.py) gives the same result; what cannot be
merged is refused in one line with nothing left."""

import json
import os
import shutil
import subprocess
import sys

import mg_kit
import simulate

RANKS = ("phylum", "class", "order", "family", "genus", "species")


def report_clades(path):
    """taxonomy id -> clade reads of a Kraken 2 report."""
    with open(path) as handle:
        return {int(line.split("\t")[4]): int(line.split("\t")[1]) for line in handle if line.strip()}


def standard_table(path):
    """taxonomy_id -> (name, rank, lineage, [values]) and the samples."""
    rows = mg_kit.table(path)
    samples = [name for name in rows[0] if name not in ("taxonomy_id", "name", "rank", "lineage")]
    return {row["taxonomy_id"]: (row["name"], row["rank"], row["lineage"], [float(row[s]) for s in samples])
            for row in rows}, samples


class KrakenMerge(mg_kit.Fixture):
    kind = "reads"
    simulation = mg_kit.SMALL_READS
    kraken2 = True

    def setUp(self):
        super().setUp()
        self.ranks = {node["taxid"]: node["rank"] for node in self.truth["taxonomy"]}
        self.samples = [s["sample"] for s in self.truth["samples"]]
        self.clades = [report_clades(os.path.join(self.input, "profile", "kraken2", "%s.kraken2.report" % sample))
                       for sample in self.samples]

    def test_rank_tables_are_the_reports_clade_reads(self):
        # The profile result folder, as the runner hands it: an absolute path.
        out = self.assertRuns("merge", {"input": self.input, "profiler": "kraken2"})
        for rank in RANKS:
            with self.subTest(rank):
                merged, samples = standard_table(os.path.join(out, "kraken2_%s.tsv" % rank))
                self.assertEqual(samples, self.samples)
                expected = {str(taxid): [float(clade.get(taxid, 0)) for clade in self.clades]
                            for taxid in set().union(*self.clades) if self.ranks.get(taxid) == rank}
                self.assertEqual({taxid: values for taxid, (_, _, _, values) in merged.items()}, expected)
                for taxid, (name, row_rank, lineage, _) in merged.items():
                    self.assertEqual(row_rank, rank)
                    self.assertTrue(lineage.startswith("k__Bacteria|p__"))
                    self.assertTrue(lineage.endswith("|%s__%s" % (rank[0], name)))

    # What each taxon holds itself, summed over a clade along the lineages,
    # is the clade's reads; summed over every row, each sample's reads, the
    # unclassified included as taxonomy id 0.
    def test_abundance_holds_each_taxons_own_reads(self):
        out = self.assertRuns("merge", {"input": "profile/kraken2", "profiler": "kraken2"})
        merged, samples = standard_table(os.path.join(out, "abundance.tsv"))
        self.assertEqual(samples, self.samples)
        for index, sample in enumerate(self.truth["samples"]):
            with self.subTest(sample["sample"]):
                self.assertEqual(sum(values[index] for _, _, _, values in merged.values()), sample["reads"])
                self.assertEqual(merged["0"][3][index], self.clades[index].get(0, 0))
                for taxid, (name, _, lineage, _) in merged.items():
                    if not lineage:
                        continue
                    below = sum(values[index] for _, _, other, values in merged.values()
                                if other == lineage or other.startswith(lineage + "|"))
                    self.assertEqual(below, self.clades[index][int(taxid)], name)

    # The older entry runs the same stage into the same folder.
    def test_the_older_entry_gives_the_same_result(self):
        settings = {"input": "profile", "profiler": "kraken2"}
        direct = self.assertRuns("merge", settings)
        entry_workspace = os.path.join(self.workspace, "entry")
        os.makedirs(entry_workspace)
        config = mg_kit.write(entry_workspace, ".settings.json", json.dumps(settings))
        done = subprocess.run([sys.executable, "-B", os.path.join(mg_kit.bundle(), "cli", "run_omics.py"),
                               "--stage", "metagenome_merge", "--input-dir", self.input, "--workspace",
                               entry_workspace, "--config-file", config, "--prefix", "test", "--job-id", "job-1"],
                              capture_output=True, text=True, timeout=mg_kit.TOOL_TIMEOUT)
        self.assertEqual(done.returncode, 0, done.stderr)
        through = os.path.join(entry_workspace, "metagenome_merge")
        self.assertEqual(sorted(os.listdir(through)), sorted(os.listdir(direct)))
        for name in os.listdir(direct):
            if name.endswith(".tsv"):
                with open(os.path.join(direct, name)) as first, open(os.path.join(through, name)) as second:
                    self.assertEqual(first.read(), second.read(), name)

    def test_refusals(self):
        mg_kit.write(self.input, "broken/X1.kraken2.report", "12.5\t10\t10\tS\n")
        reports = os.path.join(self.input, "profile", "kraken2")
        os.makedirs(os.path.join(self.input, "twice"))
        shutil.copyfile(os.path.join(reports, "C1.kraken2.report"), os.path.join(self.input, "twice", "X1.kraken2.report"))
        shutil.copyfile(os.path.join(reports, "C2.kraken2.report"), os.path.join(self.input, "twice", "X1.kreport"))
        mg_kit.write(self.input, "empty/readme.txt", "nothing here\n")
        cases = [
            ("a profiler this step cannot merge", {"input": "profile", "profiler": "bracken"},
             "设置项 profiler 的取值 \"bracken\" 无效"),
            ("no folder", {"input": "nowhere", "profiler": "kraken2"}, "分类结果目录（设置项 input）不存在：nowhere"),
            ("a folder of no reports", {"input": "empty", "profiler": "kraken2"},
             "分类结果目录 empty 中没有Kraken 2 报告"),
            ("no MetaPhlAn profiles", {"input": "profile/kraken2", "profiler": "metaphlan"},
             "中没有MetaPhlAn 谱"),
            ("a line of another form", {"input": "broken", "profiler": "kraken2"},
             "Kraken 2 报告 X1.kraken2.report 第 1 行不是 Kraken 2 报告的格式（应为 6 或 8 列，实为 4 列）"),
            ("two reports of one sample", {"input": "twice", "profiler": "kraken2"}, "同一样本有多个Kraken 2 报告：X1"),
            ("a path out of the input folder", {"input": "../..", "profiler": "kraken2"}, "须为输入文件夹内的相对路径"),
        ]
        for name, settings, expected in cases:
            with self.subTest(name):
                self.assertRefused("merge", settings, expected)
        for folder in ("broken", "twice", "empty"):
            shutil.rmtree(os.path.join(self.input, folder))


class MetaphlanMerge(mg_kit.Fixture):
    kind = "table"

    def test_rank_tables_are_the_profiles_clades(self):
        nodes = simulate.taxonomy()
        shares = {"S1": {2001: 0.5, 2002: 0.25, 2005: 0.25}, "S2": {2003: 0.6, 2008: 0.4}}
        os.makedirs(os.path.join(self.input, "mpa"), exist_ok=True)
        for sample, values in shares.items():
            simulate.write_metaphlan_profile(os.path.join(self.input, "mpa", "%s.metaphlan.tsv" % sample), nodes,
                                             values, sample)
        out = self.assertRuns("merge", {"input": "mpa", "profiler": "metaphlan"})
        species, samples = standard_table(os.path.join(out, "metaphlan_species.tsv"))
        self.assertEqual(samples, ["S1", "S2"])
        by_name = {name: values for name, _, _, values in species.values()}
        self.assertEqual(by_name, {"Alphagena prima": [50.0, 0.0], "Alphagena secunda": [25.0, 0.0],
                                   "Gammagena prima": [25.0, 0.0], "Betagena prima": [0.0, 60.0],
                                   "Deltagena secunda": [0.0, 40.0]})
        self.assertEqual(sorted(species), ["2001", "2002", "2003", "2005", "2008"])
        phyla, _ = standard_table(os.path.join(out, "metaphlan_phylum.tsv"))
        self.assertEqual({name: values for name, _, _, values in phyla.values()},
                         {"Simulatiota": [75.0, 60.0], "Synthetota": [25.0, 40.0]})
        # What each clade holds itself: the species their percent, the levels
        # above nothing.
        merged, _ = standard_table(os.path.join(out, "abundance.tsv"))
        self.assertEqual(sum(sum(values) for _, _, _, values in merged.values()), 200.0)
        self.assertEqual(merged["1001"][3], [0.0, 0.0])
