"""The profiling step with Kraken 2 on simulated reads of a known mixture,
against a tiny database of the simulated genomes: every species' share of a
sample's read pairs comes out within KRAKEN2_BOUND of the reads drawn from
it, and the reads of the genome outside the taxonomy stay unclassified; the
samples table counts what was profiled; fastp cleans the reads first; the
merged tables hold exactly the reports' reads (each taxon's own in
abundance.tsv, each species' clade in the species table). A
sample of two runs is profiled once with its runs joined (run merging) and
run by run without; single-end reads are classified as such, and pairs
merged by fastp as single reads."""

import gzip
import os
import shutil
import tempfile
import unittest

from profile_support import STAGE, Experiment, config, missing_tools, run_pipeline, table

# |estimated share - true share| of each species, as a fraction of a
# sample's fragments: the genomes share no k-mers, so Kraken 2 places nearly
# every read; the bound leaves room for reads with sequencing errors.
KRAKEN2_BOUND = 0.01
# What one run may cost on two processors.
CPU_SECONDS_MOST = 20


def report_rows(report):
    """taxonomy id -> (clade reads, direct reads, rank code) of a Kraken 2 report."""
    rows = {}
    with open(report, encoding="utf-8") as handle:
        for line in handle:
            fields = line.rstrip("\n").split("\t")
            rows[fields[4].strip()] = (int(fields[1]), int(fields[2]), fields[3].strip())
    return rows


def merged_columns(path):
    """taxonomy id -> {sample: value} of a merged table."""
    found = {}
    for row in table(path):
        found[row["taxonomy_id"]] = {key: float(value) for key, value in row.items()
                                     if key not in ("taxonomy_id", "name", "rank", "lineage")}
    return found


def species_reads(report):
    """taxonomy id -> clade reads of the species rows of a Kraken 2 report,
    and the unclassified and root rows' reads."""
    species, totals = {}, {}
    with open(report, encoding="utf-8") as handle:
        for line in handle:
            fields = line.rstrip("\n").split("\t")
            code, taxid = fields[3].strip(), fields[4].strip()
            if code == "S":
                species[taxid] = int(fields[1])
            elif taxid in ("0", "1"):
                totals[taxid] = int(fields[1])
    return species, totals


def split_runs(folder, sample):
    """The sample's reads as two sequencing runs (halves of each file), the
    sheet naming both: run_a and run_b."""
    sheet = os.path.join(folder, "samplesheet.csv")
    with open(sheet, encoding="utf-8") as handle:
        lines = handle.read().splitlines()
    rows = []
    for line in lines:
        if not line.startswith(sample + ","):
            rows.append(line)
            continue
        for part in ("a", "b"):
            rows.append("%s,run_%s,ILLUMINA,reads/%s_%s_R1.fastq.gz,reads/%s_%s_R2.fastq.gz," % (
                sample, part, sample, part, sample, part))
    for mate in ("R1", "R2"):
        path = os.path.join(folder, "reads", "%s_%s.fastq.gz" % (sample, mate))
        with gzip.open(path, "rt", encoding="ascii") as handle:
            records = handle.readlines()
        half = len(records) // 8 * 4
        for part, chunk in (("a", records[:half]), ("b", records[half:])):
            with gzip.open(os.path.join(folder, "reads", "%s_%s_%s.fastq.gz" % (sample, part, mate)), "wt",
                           encoding="ascii") as handle:
                handle.writelines(chunk)
        os.remove(path)
    with open(sheet, "w", encoding="utf-8") as handle:
        handle.write("\n".join(rows) + "\n")
    return half // 4


class Profile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = missing_tools()
        if missing:
            raise unittest.SkipTest("this machine lacks %s" % ", ".join(missing))
        cls.experiment = Experiment()
        cls.truth = cls.experiment.truth
        cls.root = tempfile.mkdtemp(prefix="mg-profile-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)
        cls.experiment.close()

    def run_case(self, name, settings, samples=None, prepare=None):
        data = self.experiment.input_folder(os.path.join(self.root, name), kraken2_db=self.experiment.kraken2_db,
                                            samples=samples)
        if prepare:
            prepare(data)
        workspace = os.path.join(self.root, name + "-ws")
        os.makedirs(workspace)
        done, cpu = run_pipeline(data, workspace, config(workspace, **settings))
        self.assertEqual(done.returncode, 0, done.stderr)
        print("%s: %.1f CPU-s" % (name, cpu))
        self.assertLess(cpu, CPU_SECONDS_MOST)
        return os.path.join(workspace, STAGE)

    def check_shares(self, report, truth_sample, fragments):
        species, totals = species_reads(report)
        self.assertEqual(totals.get("0", 0) + totals["1"], fragments)
        for taxid, drawn in truth_sample["species_reads"].items():
            with self.subTest(sample=truth_sample["sample"], taxid=taxid):
                self.assertLessEqual(abs(species.get(taxid, 0) / fragments - drawn / truth_sample["reads"]),
                                     KRAKEN2_BOUND)
        unknown = truth_sample["unknown_reads"] / truth_sample["reads"]
        self.assertLessEqual(abs(totals.get("0", 0) / fragments - unknown), KRAKEN2_BOUND)

    def test_the_mixture_of_every_sample(self):
        result = self.run_case("all", {"perform_shortread_qc": True})
        rows = table(os.path.join(result, "samples.tsv"))
        self.assertEqual([row["sample"] for row in rows], [s["sample"] for s in self.truth["samples"]])
        for row, sample in zip(rows, self.truth["samples"]):
            self.assertEqual((row["layout"], row["raw_reads"], row["reads"]),
                             ("paired", str(sample["reads"]), row["clean_reads"]))
            self.assertEqual(row["kraken2_report"], "profile/kraken2/%s.kraken2.report" % sample["sample"])
            self.check_shares(os.path.join(result, row["kraken2_report"]), sample, int(row["reads"]))
            self.assertTrue(os.path.isfile(os.path.join(result, "qc", "fastp", sample["sample"] + ".fastp.json")))
        with open(os.path.join(result, "report.html"), encoding="utf-8") as handle:
            page = handle.read()
        self.assertIn("Kraken 2：数据库 sim_kraken2", page)
        # the merged tables against the reports, read here on their own
        direct = merged_columns(os.path.join(result, "merged", "kraken2", "abundance.tsv"))
        species = merged_columns(os.path.join(result, "merged", "kraken2", "kraken2_species.tsv"))
        reports = {row["sample"]: report_rows(os.path.join(result, row["kraken2_report"])) for row in rows}
        self.assertEqual(sorted(direct), sorted({taxid for report in reports.values() for taxid in report}))
        self.assertEqual(sorted(species), sorted({taxid for report in reports.values()
                                                  for taxid, (_, _, code) in report.items() if code == "S"}))
        for sample, report in reports.items():
            for taxid, (clade, own, code) in report.items():
                self.assertEqual(direct[taxid][sample], own, (sample, taxid))
                if code == "S":
                    self.assertEqual(species[taxid][sample], clade, (sample, taxid))
        with open(os.path.join(result, "abundance.tsv"), encoding="utf-8") as first, \
                open(os.path.join(result, "merged", "kraken2", "abundance.tsv"), encoding="utf-8") as second:
            self.assertEqual(first.read(), second.read())

    def test_runs_joined_or_each_on_its_own(self):
        first = self.truth["samples"][0]
        name = first["sample"]
        split = {}
        for merging in (True, False):
            with self.subTest(perform_runmerging=merging):
                settings = {"perform_runmerging": merging, "save_runmerged_reads": merging or None}
                result = self.run_case("runs-%s" % merging, settings, samples=(name,),
                                       prepare=lambda d: split.setdefault(merging, split_runs(d, name)))
                rows = table(os.path.join(result, "samples.tsv"))
                if merging:
                    self.assertEqual([(r["sample"], r["run_accession"], r["reads"]) for r in rows],
                                     [(name, "run_a;run_b", str(first["reads"]))])
                    self.check_shares(os.path.join(result, rows[0]["kraken2_report"]), first, first["reads"])
                    for mate in (1, 2):
                        with gzip.open(os.path.join(result, "run_merging", "%s_%d.fastq.gz" % (name, mate)), "rt",
                                       encoding="ascii") as handle:
                            self.assertEqual(sum(1 for _ in handle), 4 * first["reads"])
                else:
                    half = split[merging]
                    self.assertEqual([(r["sample"], r["source_sample"], r["run_accession"], r["reads"]) for r in rows],
                                     [(name + "_run_a", name, "run_a", str(half)),
                                      (name + "_run_b", name, "run_b", str(first["reads"] - half))])

    def test_single_end_and_merged_pairs(self):
        first = self.truth["samples"][0]

        def single(folder):
            path = os.path.join(folder, "samplesheet.csv")
            with open(path, encoding="utf-8") as handle:
                text = handle.read()
            with open(path, "w", encoding="utf-8") as handle:
                handle.write(text.replace(first["fastq_2"], ""))

        for name, settings, prepare, layout, fragments in (
                ("single", {"run_profile_standardisation": False, "kraken2_save_reads": True}, single, "single",
                 first["reads"]),
                # the simulated fragments are longer than two reads: no pair
                # overlaps, so each mate stays a read of its own
                ("merged", {"perform_shortread_qc": True, "shortread_qc_mergepairs": True,
                            "save_analysis_ready_fastqs": True}, None, "merged", 2 * first["reads"])):
            with self.subTest(name):
                result = self.run_case(name, settings, samples=(first["sample"],), prepare=prepare)
                rows = table(os.path.join(result, "samples.tsv"))
                self.assertEqual((rows[0]["layout"], rows[0]["reads"]), (layout, str(fragments)))
                if settings.get("kraken2_save_reads"):
                    # Kraken 2's line for each read: classified or not, the read, its taxon
                    per_read = os.path.join(result, "profile", "kraken2", first["sample"] + ".kraken2.classifiedreads.txt")
                    with open(per_read, encoding="ascii") as handle:
                        assigned = [line.split("\t")[:3] for line in handle]
                    self.assertEqual(len(assigned), fragments)
                    self.assertEqual({code for code, _, _ in assigned}, {"C", "U"})
                if settings.get("save_analysis_ready_fastqs"):
                    # the reads Kraken 2 was given: fastp's merged and unmerged reads in one file
                    ready = os.path.join(result, "analysis_ready_fastqs", first["sample"] + ".fastq.gz")
                    with gzip.open(ready, "rt", encoding="ascii") as handle:
                        self.assertEqual(sum(1 for _ in handle), 4 * fragments)
                merging = settings.get("run_profile_standardisation", True)
                self.assertEqual([os.path.exists(os.path.join(result, made)) for made in ("abundance.tsv", "merged")],
                                 [merging, merging])
                species, _ = species_reads(os.path.join(result, rows[0]["kraken2_report"]))
                for taxid, drawn in first["species_reads"].items():
                    self.assertLessEqual(abs(species.get(taxid, 0) / fragments - drawn / first["reads"]),
                                         KRAKEN2_BOUND)


if __name__ == "__main__":
    unittest.main()
