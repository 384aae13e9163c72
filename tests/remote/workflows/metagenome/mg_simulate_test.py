"""The metagenome simulator gives what the other tests measure against: read
back from its files (not through any stage), each sample's reads come from
the species its truth says in the numbers it says, the unknown genome's
reads match no species, the planted taxa change by their fold between the
groups, the genomes have their GC and length, the taxonomy files give each
species its lineage, Kraken 2 on the database built from them places the
reads as the truth does, the table simulator's counts hold its planted
changes, and the same seed gives the same bytes."""

import gzip
import hashlib
import math
import os
import shutil
import tempfile
import unittest

import numpy as np

import mg_kit
import simulate

K = 21


def fasta(path):
    with open(path) as handle:
        return "".join(line.strip() for line in handle if not line.startswith(">"))


def fastq(path):
    with gzip.open(path, "rt") as handle:
        lines = handle.read().splitlines()
    return lines[1::4]


def kmer_owner(genomes):
    """Each 21-mer of the genomes (both strands) -> the taxid owning it;
    k-mers two genomes share are left out."""
    owner = {}
    for taxid, sequence in genomes.items():
        for strand in (sequence, simulate.revcomp(sequence)):
            for start in range(len(strand) - K + 1):
                kmer = strand[start:start + K]
                owner[kmer] = taxid if owner.get(kmer, taxid) == taxid else None
    return owner


def place(read, owner):
    """The taxid most of the read's k-mers belong to (0 for none)."""
    votes = {}
    for start in range(len(read) - K + 1):
        taxid = owner.get(read[start:start + K])
        if taxid:
            votes[taxid] = votes.get(taxid, 0) + 1
    return max(votes, key=votes.get) if votes else 0


def digest(folder):
    result = hashlib.sha256()
    for base, folders, files in os.walk(folder):
        folders.sort()
        for name in sorted(files):
            with open(os.path.join(base, name), "rb") as handle:
                result.update(os.path.relpath(os.path.join(base, name), folder).encode() + handle.read())
    return result.hexdigest()


class ReadsTruth(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="metagenome-simulate-")
        cls.folder = os.path.join(cls.root, "a")
        cls.truth = simulate.simulate(cls.folder, **mg_kit.SMALL_READS)
        cls.genomes = {g["taxid"]: fasta(os.path.join(cls.folder, g["file"])) for g in cls.truth["genomes"]}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    # Every read of every sample, placed by its k-mers on the genomes, comes
    # from the species the truth counts it under (reads with an error still
    # hold most of their k-mers); the unknown genome's reads match none.
    def test_reads_come_from_the_truths_species(self):
        owner = kmer_owner(self.genomes)
        for sample in self.truth["samples"]:
            with self.subTest(sample["sample"]):
                placed = {}
                for read in fastq(os.path.join(self.folder, sample["fastq_1"])):
                    taxid = place(read, owner)
                    placed[taxid] = placed.get(taxid, 0) + 1
                expected = {int(taxid): count for taxid, count in sample["species_reads"].items() if count}
                expected[0] = sample["unknown_reads"]
                self.assertEqual(placed, expected)
                mates = fastq(os.path.join(self.folder, sample["fastq_2"]))
                self.assertEqual(len(mates), sample["reads"])

    # Mates face each other over a fragment: read 2 reverse-complemented lies
    # downstream of read 1 on the same genome strand, a fragment's length on
    # (300 ± 30: within 150 to 450).
    def test_mates_face_each_other(self):
        sample = self.truth["samples"][0]
        firsts = fastq(os.path.join(self.folder, sample["fastq_1"]))[:50]
        seconds = fastq(os.path.join(self.folder, sample["fastq_2"]))[:50]
        genome_text = "|".join(list(self.genomes.values()) + [fasta(os.path.join(self.folder, "unknown.fa"))])
        both = genome_text + "|" + simulate.revcomp(genome_text)
        spans = []
        for first, second in zip(firsts, seconds):
            start, end = both.find(first), both.find(simulate.revcomp(second))
            if start >= 0 and end >= 0:
                spans.append(end + len(second) - start)
        self.assertGreater(len(spans), 40)  # the rest hold a simulated error
        self.assertTrue(all(150 <= span <= 450 for span in spans), spans)

    # The planted species change by their fold between the groups against
    # the shift the others share (their median: the planted changes move
    # every other species' share a little), measured on the reads' counts
    # among the species, geometric means over each group's samples; the
    # sample noise (sd 0.15 in log) and the counting keep it within a factor
    # 1.5, and the others within 1.6 of the shift.
    def test_planted_changes(self):
        planted = {p["taxid"]: p["fold"] for p in self.truth["planted"]}
        logs = {group: {} for group in self.truth["groups"]}
        for sample in self.truth["samples"]:
            total = sum(sample["species_reads"].values())
            for taxid, count in sample["species_reads"].items():
                logs[sample["group"]].setdefault(int(taxid), []).append(math.log(max(count, 1) / total))
        change = {g["taxid"]: np.mean(logs["treated"][g["taxid"]]) - np.mean(logs["control"][g["taxid"]])
                  for g in self.truth["genomes"]}
        shift = np.median([value for taxid, value in change.items() if taxid not in planted])
        for genome in self.truth["genomes"]:
            taxid = genome["taxid"]
            with self.subTest(genome["name"]):
                expected = math.log(planted.get(taxid, 1.0))
                self.assertLess(abs(change[taxid] - shift - expected), math.log(1.5 if taxid in planted else 1.6))

    def test_genomes_have_their_gc_and_length(self):
        gcs = []
        for genome in self.truth["genomes"]:
            sequence = self.genomes[genome["taxid"]]
            gc = (sequence.count("G") + sequence.count("C")) / len(sequence)
            gcs.append(gc)
            with self.subTest(genome["name"]):
                self.assertEqual(len(sequence), genome["length"])
                self.assertTrue(20000 <= genome["length"] <= 50000)
                self.assertAlmostEqual(gc, genome["gc"], delta=0.01)
        self.assertEqual(len(set(round(gc, 2) for gc in gcs)), len(gcs))

    # names.dmp and nodes.dmp, read as NCBI's layout, give each species the
    # lineage of the truth's taxonomy, every rank present once.
    def test_taxonomy_files(self):
        def fields(name):
            with open(os.path.join(self.folder, "taxonomy", name)) as handle:
                return [line.rstrip("\n").rstrip("|").rstrip("\t").split("\t|\t") for line in handle]
        names = {int(row[0]): row[1] for row in fields("names.dmp") if row[3] == "scientific name"}
        nodes = {int(row[0]): (int(row[1]), row[2]) for row in fields("nodes.dmp")}
        for genome in self.truth["genomes"]:
            chain, taxid = [], genome["taxid"]
            while taxid != 1:
                parent, rank = nodes[taxid]
                chain.append((rank, names[taxid]))
                taxid = parent
            with self.subTest(genome["name"]):
                self.assertEqual([rank for rank, _ in chain],
                                 ["species", "genus", "family", "order", "class", "phylum", "superkingdom"])
                self.assertEqual(chain[0][1], genome["name"])
                self.assertEqual(chain[1][1], genome["name"].split(" ")[0])

    # The database built from the library places each sample's pairs as the
    # truth counts them: at most 1 % of a species' reads elsewhere.
    def test_kraken2_database_places_the_reads(self):
        db = simulate.build_kraken2_db(self.folder, os.path.join(self.root, "kraken2_db"))
        reports = mg_kit.kraken2_profiles(self.folder, self.truth, os.path.join(self.root, "reports"), db)
        for sample, report in zip(self.truth["samples"], reports):
            with open(report) as handle:
                direct = {int(line.split("\t")[4]): int(line.split("\t")[2]) for line in handle}
            with self.subTest(sample["sample"]):
                for taxid, count in sample["species_reads"].items():
                    self.assertLessEqual(abs(direct.get(int(taxid), 0) - count), max(2, 0.01 * count), taxid)
                self.assertLessEqual(abs(direct.get(0, 0) - sample["unknown_reads"]), 2)

    def test_same_seed_same_bytes(self):
        again = os.path.join(self.root, "again")
        other = os.path.join(self.root, "other")
        simulate.simulate(again, **mg_kit.SMALL_READS)
        simulate.simulate(other, seed=92, **mg_kit.SMALL_READS)
        self.assertEqual(digest(again), digest(self.folder))
        self.assertNotEqual(digest(other), digest(self.folder))


class TableTruth(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="metagenome-table-")
        cls.folder = os.path.join(cls.root, "a")
        cls.truth = simulate.simulate_table(cls.folder, **mg_kit.SMALL_TABLE)
        cls.taxa, cls.samples, cls.values = mg_kit.matrix(os.path.join(cls.folder, "abundance.tsv"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def test_counts_and_depths(self):
        self.assertEqual(self.taxa, self.truth["taxa"])
        self.assertEqual(self.samples, [s["sample"] for s in self.truth["samples"]])
        counts = np.array([self.values[taxon] for taxon in self.taxa])
        self.assertTrue(np.all(counts == np.round(counts)) and np.all(counts >= 0))
        self.assertEqual(list(counts.sum(axis=0)), [s["depth"] for s in self.truth["samples"]])
        groups = dict(mg_kit.table(os.path.join(self.folder, "metadata.csv"), ",")[i].values()
                      for i in range(len(self.samples)))
        self.assertEqual(groups, {s["sample"]: s["group"] for s in self.truth["samples"]})

    # Each group's mean proportion follows its truth, and the planted taxa
    # move by their planted log2 ratio (the truth's, after each group was
    # made to sum to 1): within 1.0 for six samples of 20,000 reads and
    # overdispersion 500, where the other taxa of at least 0.5 % stay within
    # 1.5 of theirs.
    def test_group_proportions_and_planted_changes(self):
        counts = np.array([self.values[taxon] for taxon in self.taxa])
        shares = counts / counts.sum(axis=0)
        group = np.array([s["group"] for s in self.truth["samples"]])
        means = {name: shares[:, group == name].mean(axis=1) for name in self.truth["groups"]}
        for name in self.truth["groups"]:
            truth = np.array(self.truth["proportions"][name])
            self.assertGreater(np.corrcoef(means[name], truth)[0, 1], 0.95)
        observed = np.log2((means["treated"] + 1e-6) / (means["control"] + 1e-6))
        planted = {p["taxon"]: p["log2fc"] for p in self.truth["planted"]}
        control = self.truth["proportions"]["control"]
        for index, taxon in enumerate(self.taxa):
            with self.subTest(taxon):
                expected = self.truth["log2_ratio"][taxon]
                if taxon in planted:
                    self.assertLess(abs(observed[index] - expected), 1.0)
                    # the planted fold, less the shift of every share it caused
                    self.assertLess(abs(expected - planted[taxon]), 0.5)
                elif control[index] > 5e-3:
                    self.assertLess(abs(observed[index] - expected), 1.5)

    def test_lineages_name_each_taxon(self):
        rows = mg_kit.table(os.path.join(self.folder, "lineage.tsv"))
        self.assertEqual([row["taxon"] for row in rows], self.taxa)
        for row in rows:
            self.assertTrue(row["lineage"].startswith("k__Bacteria|p__"))
            self.assertTrue(row["lineage"].endswith("|s__" + row["taxon"]))

    def test_same_seed_same_bytes(self):
        again = os.path.join(self.root, "again")
        simulate.simulate_table(again, **mg_kit.SMALL_TABLE)
        self.assertEqual(digest(again), digest(self.folder))


class ProfilerFiles(unittest.TestCase):
    # The report writer's clade reads are the sums of the direct reads below
    # each taxon; a taxon without reads in its clade has no line.
    def test_kraken2_report_sums_clades(self):
        nodes = simulate.taxonomy()
        direct = {2001: 10, 2002: 5, 1001: 2, 2005: 7}
        with tempfile.TemporaryDirectory() as folder:
            path = simulate.write_kraken2_report(os.path.join(folder, "s.kraken2.report"), nodes, direct, 4)
            with open(path) as handle:
                rows = [line.rstrip("\n").split("\t") for line in handle]
        by_id = {int(row[4]): row for row in rows}
        self.assertEqual(rows[0][3:6], ["U", "0", "unclassified"])
        self.assertEqual(int(by_id[1001][1]), 17)  # the genus: its own 2 and its species' 15
        self.assertEqual(int(by_id[1][1]), 24)
        self.assertEqual(int(by_id[2][1]), 24)
        self.assertNotIn(2003, by_id)  # no reads, no line
        self.assertEqual(by_id[2001][5], "              Alphagena prima")

    def test_metaphlan_profile_sums_clades(self):
        nodes = simulate.taxonomy()
        with tempfile.TemporaryDirectory() as folder:
            path = simulate.write_metaphlan_profile(os.path.join(folder, "s.metaphlan.tsv"), nodes,
                                                    {2001: 0.25, 2002: 0.25, 2005: 0.5})
            with open(path) as handle:
                rows = [line.rstrip("\n").split("\t") for line in handle if not line.startswith("#")]
        by_clade = {row[0]: float(row[2]) for row in rows}
        self.assertEqual(by_clade["k__Bacteria"], 100.0)
        self.assertEqual(by_clade["k__Bacteria|p__Simulatiota|c__Simulatia|o__Simulatales|f__Simulataceae"
                                  "|g__Alphagena"], 50.0)
        self.assertIn("k__Bacteria|p__Synthetota|c__Synthetia|o__Synthetales|f__Synthetaceae|g__Gammagena"
                      "|s__Gammagena_prima", by_clade)


if __name__ == "__main__":
    unittest.main()
