"""The profiling step with MetaPhlAn 4 beside Kraken 2, against a tiny
MetaPhlAn database of the simulated genomes' markers: each species'
relative abundance comes out within METAPHLAN_BOUND of its share of the
cells (reads drawn from a genome over the genome's length, as MetaPhlAn
estimates from marker coverage), the Bowtie 2 hits are kept, the options
the databases sheet gives reach MetaPhlAn, the samples table counts the
reads it read, and the merged species table holds the profile's values."""

import bz2
import os
import shutil
import tempfile
import unittest

from profile_support import STAGE, Experiment, config, missing_tools, run_pipeline, table

# |estimated - true| relative abundance of each species (a fraction): the
# markers cover the genomes, so the estimate is a coverage average over a
# few thousand reads (on the simulator's eight samples the worst species is
# off by 0.016, the planted one of this sample).
METAPHLAN_BOUND = 0.02
# What the run of one sample may cost on two processors (MetaPhlAn itself
# takes about 7 CPU-seconds a sample, most of it starting up and reading
# the reads in Python).
CPU_SECONDS_MOST = 15
# A treated sample: the planted taxa at their changed abundance.
SAMPLES = ("T1",)


def species_abundance(profile):
    """taxonomy id -> relative abundance (a fraction) of a profile's species
    rows, and its comment lines."""
    found, comments = {}, []
    with open(profile, encoding="utf-8") as handle:
        for line in handle:
            if line.startswith("#"):
                comments.append(line.rstrip("\n"))
                continue
            clade, ids, value = line.rstrip("\n").split("\t")[:3]
            if clade.split("|")[-1].startswith("s__"):
                found[ids.split("|")[-1]] = float(value) / 100
    return found, comments


class MetaPhlAn(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = missing_tools()
        if missing:
            raise unittest.SkipTest("this machine lacks %s" % ", ".join(missing))
        cls.experiment = Experiment()
        cls.root = tempfile.mkdtemp(prefix="mg-profile-metaphlan-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)
        cls.experiment.close()

    def test_the_mixture_by_markers(self):
        experiment = self.experiment
        data = experiment.input_folder(os.path.join(self.root, "data"), kraken2_db=experiment.kraken2_db,
                                       metaphlan_db=experiment.metaphlan_db, samples=SAMPLES,
                                       db_params={"metaphlan": "--stat_q 0.1"})
        workspace = os.path.join(self.root, "ws")
        os.makedirs(workspace)
        done, cpu = run_pipeline(data, workspace, config(workspace, run_metaphlan=True))
        self.assertEqual(done.returncode, 0, done.stderr)
        print("kraken2 and metaphlan: %.1f CPU-s" % cpu)
        self.assertLess(cpu, CPU_SECONDS_MOST)
        result = os.path.join(workspace, STAGE)
        rows = {row["sample"]: row for row in table(os.path.join(result, "samples.tsv"))}
        lengths = {str(g["taxid"]): g["length"] for g in experiment.truth["genomes"]}
        for truth in experiment.truth["samples"]:
            name = truth["sample"]
            if name not in SAMPLES:
                continue
            with self.subTest(sample=name):
                row = rows[name]
                # MetaPhlAn reads each mate of a pair as a read
                self.assertEqual(row["metaphlan_reads"], str(2 * truth["reads"]))
                found, comments = species_abundance(os.path.join(result, row["metaphlan_profile"]))
                self.assertIn("#SampleID\t%s" % name, comments)
                self.assertIn("--stat_q 0.1", comments[1])
                cells = {taxid: reads / lengths[taxid] for taxid, reads in truth["species_reads"].items()}
                total = sum(cells.values())
                for taxid, value in cells.items():
                    self.assertLessEqual(abs(found.get(taxid, 0.0) - value / total), METAPHLAN_BOUND, taxid)
                hits_file = os.path.join(result, "profile", "metaphlan", name + ".bowtie2out.txt.bz2")
                with bz2.open(hits_file, "rt") as handle:
                    hits = handle.read().splitlines()
                self.assertIn("#nreads\t%d" % (2 * truth["reads"]), hits)
                self.assertTrue(os.path.isfile(os.path.join(result, row["kraken2_report"])))
                merged = {entry["taxonomy_id"]: float(entry[name]) / 100 for entry in
                          table(os.path.join(result, "merged", "metaphlan", "metaphlan_species.tsv"))}
                self.assertEqual(sorted(merged), sorted(found))
                for taxid, value in found.items():
                    self.assertAlmostEqual(merged[taxid], value, places=6)


if __name__ == "__main__":
    unittest.main()
