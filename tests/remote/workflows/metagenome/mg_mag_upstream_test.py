"""The assembly and binning pipeline on reads of four small genomes of
distinct composition, at coverages that differ from sample to sample:
MEGAHIT co-assembles the group, the coverages are the planted ones, every
genome comes back as a bin of its own, the bins' markers are found, the
quality stage reads the result folder, and bad settings or sheets are
refused with one line before anything runs."""

import os
import shutil
import tempfile
import unittest

import mag_sim
import mg_kit
import stage_kit

PIPELINE = os.path.join(stage_kit.BUNDLE_SOURCE, "zelqa_upstream", "mag_pipeline.py")
STAGE = "metagenome_mag"
TOOLS = ("fastp", "megahit", "bowtie2", "samtools", "prodigal", "hmmsearch", "hmmbuild")
# A bin is a genome's when at least this share of its length (by contigs)
# comes from it, and holds it when at least this share of the genome's
# length is in it.
PURITY = 0.9
COMPLETENESS = 0.8
# A contig's mean depth in a sample against the planted coverage (reads
# drawn at random, trimmed ends of the contigs less covered).
DEPTH_TOLERANCE = 0.25
# MEGAHIT's k list cut short for 100 bp reads and a quick test.
SETTINGS = {"input": "samplesheet.csv", "coassemble_group": True, "megahit_options": "--k-list 21,41,61,81",
            "run_binqc": True, "marker_hmms": "markers.hmm"}


def catalog_settings(**given):
    settings = dict(mg_kit.catalog_steps()[STAGE]["configDefaults"], **SETTINGS)
    settings.update(given)
    return {key: value for key, value in settings.items() if value is not None}


def run_pipeline(input_dir, workspace, settings):
    os.makedirs(workspace, exist_ok=True)
    config = os.path.join(os.path.dirname(os.path.abspath(workspace)), ".config-mag.json")
    return stage_kit.run_upstream(PIPELINE, STAGE, input_dir, workspace, settings, config)


@unittest.skipUnless(all(shutil.which(tool) for tool in TOOLS), "a tool of the assembly road is not installed")
class MagUpstream(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="metagenome-mag-")
        cls.input = os.path.join(cls.root, "input")
        os.makedirs(cls.input)
        cls.truth = mag_sim.simulate(cls.input)
        cls.genomes = {name: mag_sim.read_fasta(os.path.join(cls.input, "genomes", name + ".fa"))[0][1]
                       for name in cls.truth["genomes"]}
        cls.workspace = os.path.join(cls.root, "run")
        cls.done, cls.cpu = run_pipeline(cls.input, cls.workspace, catalog_settings())
        cls.result = os.path.join(cls.workspace, STAGE)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def setUp(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)

    def bins(self):
        """bin -> [(contig, sequence)] of the result's bins."""
        folder = os.path.join(self.result, "bins")
        return {name[:-3]: mag_sim.read_fasta(os.path.join(folder, name)) for name in sorted(os.listdir(folder))}

    def test_each_genome_comes_back_as_a_bin(self):
        print("pipeline CPU seconds: %.1f" % self.cpu)
        origin = mag_sim.Origin(self.genomes.items())
        found = {}
        for name, contigs in self.bins().items():
            length = {}
            for contig, sequence in contigs:
                source = origin.of(sequence)
                length[source] = length.get(source, 0) + len(sequence)
            genome = max(length, key=length.get)
            purity = length[genome] / sum(length.values())
            completeness = length[genome] / len(self.genomes[genome])
            if purity >= PURITY and completeness >= COMPLETENESS:
                self.assertNotIn(genome, found, "two bins hold %s" % genome)
                found[genome] = name
        self.assertEqual(sorted(found), sorted(self.genomes), found)
        quality = {row["bin"]: row for row in mg_kit.table(os.path.join(self.result, "mag_quality.tsv"))}
        for genome, name in found.items():
            self.assertEqual((float(quality[name]["completeness"]), float(quality[name]["contamination"])),
                             (100.0, 0.0), genome)
        # each contig of a bin is listed with it, and the bin's FASTA holds them
        listed = {}
        for row in mg_kit.table(os.path.join(self.result, "contig_bins.tsv")):
            listed.setdefault(row["bin"], []).append(row["contig"])
        self.assertEqual({name: sorted(c for c, _ in contigs) for name, contigs in self.bins().items()},
                         {name: sorted(contigs) for name, contigs in listed.items()})

    def test_depths_are_the_planted_coverages(self):
        origin = mag_sim.Origin(self.genomes.items())
        contigs = dict(mag_sim.read_fasta_gz(os.path.join(self.result, "assemblies",
                                                          "MEGAHIT-group-g1.contigs.fa.gz")))
        rows = mg_kit.table(os.path.join(self.result, "assemblies", "MEGAHIT-group-g1.depth.tsv"))
        checked = set()
        for row in rows:
            if int(row["length"]) < 10000:
                continue
            genome = origin.of(contigs[row["contig"]])
            for index, sample in enumerate(mag_sim.SAMPLES):
                planted = mag_sim.COVERAGE[genome][index]
                self.assertLess(abs(float(row[sample]) - planted), DEPTH_TOLERANCE * planted,
                                (row["contig"], genome, sample))
            checked.add(genome)
        self.assertEqual(sorted(checked), sorted(self.genomes))

    def test_the_quality_stage_reads_the_result(self):
        workspace = tempfile.mkdtemp(prefix="workspace-", dir=self.root)
        code, said = mg_kit.run_stage("metagenome_mag_quality", self.input, workspace,
                                      {"mag_results": self.result, "marker_hmms": "markers.hmm"})
        self.assertEqual(code, 0, said)
        staged = mg_kit.table(os.path.join(workspace, "metagenome_mag_quality", "mag_quality.tsv"))
        self.assertEqual(staged, mg_kit.table(os.path.join(self.result, "mag_quality.tsv")))

    def test_bad_settings_and_sheets_are_refused(self):
        sheet = "sample,group,short_reads_1,short_reads_2,long_reads\n"
        r1, r2 = "reads/s1_R1.fastq", "reads/s1_R2.fastq"
        sheets = {
            "long.csv": sheet + "s1,g1,%s,%s,reads/s1_R1.fastq\n" % (r1, r2),
            "nogroup.csv": "sample,short_reads_1,short_reads_2\ns1,%s,%s\n" % (r1, r2),
            "same.csv": sheet + "s1,g1,%s,%s,\n" % (r1, r1),
            "outside.csv": sheet + "s1,g1,../%s,%s,\n" % (r1, r2),
        }
        for name, text in sheets.items():
            mg_kit.write(self.input, name, text)
        # ten read pairs: nothing to assemble
        for mate in (1, 2):
            with open(os.path.join(self.input, "reads", "s1_R%d.fastq" % mate), encoding="ascii") as handle:
                mg_kit.write(self.input, "reads/few_R%d.fastq" % mate, "".join(handle.readline() for _ in range(40)))
        mg_kit.write(self.input, "few.csv", sheet + "s1,g1,reads/few_R1.fastq,reads/few_R2.fastq,\n")
        cases = [
            ({"skip_spades": False}, "skip_spades"),
            ({"skip_metabat2": False}, "MetaBAT2"),
            ({"clip_tool": "adapterremoval"}, "clip_tool=adapterremoval"),
            ({"binqc_tool": "busco"}, "binqc_tool=busco"),
            ({"marker_hmms": None}, "marker_hmms"),
            ({"host_fasta": "genomes/gA.fa"}, "host_fasta"),
            ({"gtdb_db": "gtdb"}, "gtdb_db"),
            ({"skip_megahit": True}, "skip_megahit"),
            ({"skip_concoct": True}, "skip_concoct"),
            ({"megahit_options": "--k-list 21,41 -o elsewhere"}, "-o"),
            ({"megahit_options": "--k-list 21;touch x"}, "不允许"),
            ({"megahit_options": "-oelsewhere"}, "-oelsewhere"),
            ({"megahit_options": "--out-d elsewhere"}, "--out-d"),
            ({"input": "long.csv"}, "long_reads"),
            ({"input": "nogroup.csv"}, "group"),
            ({"input": "same.csv"}, "同一个文件"),
            ({"input": "outside.csv"}, "short_reads_1"),
            ({"input": "few.csv"}, "没有组装出任何重叠群"),
        ]
        for given, expected in cases:
            with self.subTest(given=given):
                workspace = tempfile.mkdtemp(prefix="refused-", dir=self.root)
                done, _ = run_pipeline(self.input, workspace, catalog_settings(**given))
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(done.stderr.count("\n"), 1, done.stderr)
                self.assertTrue(done.stderr.startswith("错误："), done.stderr)
                self.assertIn(expected, done.stderr)
                self.assertEqual(os.listdir(workspace), [])


if __name__ == "__main__":
    unittest.main()
