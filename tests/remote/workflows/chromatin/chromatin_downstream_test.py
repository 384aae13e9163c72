"""The downstream road of a simulated ChIP-seq experiment (simulate.py: two
control and two treated libraries, an input control, 24 planted peaks of
which 6 open and 6 close by log2 2 in the treated condition), without the
upstream pipeline: the reads aligned with Bowtie 2 and samtools here, the
peak files each library's copy of the planted peaks with one peak missing
from one library and one stray peak of its own added.

Regions (min_samples 2) give exactly the planted peaks; the counts leave the
input library out; sample QC's first component parts the conditions; the
differential step (DESeq2, padj 0.05, log2FC = 0 tested) calls at least 11
of the 12 planted differential peaks, every called one with its
planted sign, and none of the 12 shared peaks; the report gathers the four
stages."""

import csv
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import stage_kit

sys.path.insert(0, stage_kit.HERE)
import simulate  # noqa: E402

PAIRS = 8000
SEED = 88
THREADS = "2"
# The planted differential peaks the step must call (of 12), with the right
# sign. At this depth (50 to 200 fragments a region) a threshold of 1 on
# |log2FC| tested leaves too little power for planted changes of 2 with
# replicate noise, so the road tests log2FC = 0: all 12 come out (adjusted p
# below 0.005), the shared peaks' least adjusted p is 0.16.
LEAST_CALLED = 11


def align(folder, library, index, bams):
    """The library's reads aligned and kept as an indexed, sorted BAM."""
    sam = os.path.join(bams, library + ".sam")
    subprocess.run(["bowtie2", "-p", THREADS, "--no-unal", "-X", "1000", "-x", index,
                    "-1", os.path.join(folder, library + "_R1.fastq.gz"),
                    "-2", os.path.join(folder, library + "_R2.fastq.gz"), "-S", sam],
                   check=True, capture_output=True, timeout=600)
    bam = os.path.join(bams, library + ".bam")
    subprocess.run(["samtools", "sort", "-@", "1", "-o", bam, sam], check=True, capture_output=True, timeout=600)
    subprocess.run(["samtools", "index", bam], check=True, capture_output=True, timeout=600)
    os.remove(sam)


def rows(path, delimiter="\t"):
    with open(path, encoding="utf-8", newline="") as handle:
        lines = [line for line in handle if not line.startswith("#")]
    return list(csv.DictReader(lines, delimiter=delimiter))


class DownstreamRoadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("bowtie2", "bowtie2-build", "samtools", "bedtools", "featureCounts", "Rscript"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest("%s is not installed" % tool)
        cls.root = tempfile.mkdtemp(prefix="chromatin-downstream-")
        cls.input = os.path.join(cls.root, "input")
        cls.workspace = os.path.join(cls.root, "workspace")
        os.makedirs(cls.workspace)
        cls.truth = simulate.simulate(cls.input, "chipseq", seed=SEED, pairs=PAIRS)
        index = os.path.join(cls.root, "genome")
        subprocess.run(["bowtie2-build", "--threads", THREADS, os.path.join(cls.input, "genome.fa"), index],
                       check=True, capture_output=True, timeout=600)
        upstream = os.path.join(cls.input, "upstream")
        for sub in ("bam", "peaks"):
            os.makedirs(os.path.join(upstream, sub))
        planted = cls.truth["peaks"]
        table = ["library\tgroup\treplicate\tcontrol\tbam\tpeaks\tbigwig"]
        targets = [entry for entry in cls.truth["libraries"] if not entry["is_control"]]
        for number, entry in enumerate(cls.truth["libraries"]):
            library = entry["library"]
            align(cls.input, library, index, os.path.join(upstream, "bam"))
            peaks = ""
            if not entry["is_control"]:
                peaks = "peaks/%s_peaks.narrowPeak" % library
                # One planted peak missing here, one stray peak only here.
                kept = [peak for index_, peak in enumerate(planted) if index_ != number]
                stray = {"chrom": "chrM", "start": 500 + 1000 * number, "end": 800 + 1000 * number}
                with open(os.path.join(upstream, peaks), "w", encoding="utf-8") as handle:
                    for peak in sorted(kept + [stray], key=lambda item: (item["chrom"], item["start"])):
                        handle.write("%s\t%d\t%d\tp\t100\t.\t4\t12\t10\t150\n"
                                     % (peak["chrom"], peak["start"], peak["end"]))
            table.append("\t".join([library, entry["sample"], str(entry["replicate"]),
                                    cls.truth["controls"].get(library) or "", "bam/%s.bam" % library, peaks, ""]))
        with open(os.path.join(upstream, "libraries.tsv"), "w", encoding="utf-8") as handle:
            handle.write("\n".join(table) + "\n")
        cls.targets = [entry["library"] for entry in targets]
        cls.said = {}

        def stage(suffix, config):
            name = "chipseq_" + suffix
            code, said = stage_kit.run_stage(name, cls.input, cls.workspace, config)
            cls.said[suffix] = (code, said)
            return os.path.join(cls.workspace, name)

        cls.regions = stage("regions", {"upstream_results": upstream, "min_samples": 2, "merge_distance": 0})
        cls.count = stage("count", {"peaks": os.path.join(cls.regions, "regions.bed"), "samples": "samplesheet.csv",
                                    "upstream_results": upstream, "bam_pattern": "", "paired_end": True,
                                    "strandedness": 0})
        counts = os.path.join(cls.count, "counts.tsv")
        cls.qc = stage("sample_qc", {"counts": counts, "samples": os.path.join(cls.count, "samples.csv"),
                                     "transform": "vst"})
        cls.differential = stage("differential", {"counts": counts, "sample_groups": "design.csv",
                                                  "control": "control", "treatment": "treated",
                                                  "padj_cutoff": 0.05, "lfc_cutoff": 0.0})
        cls.report = stage("report", {"title": "ChIP-seq 结合区域分析报告"})

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def assertStage(self, suffix):
        code, said = self.said[suffix]
        self.assertEqual(code, 0, said)

    def planted_region(self, regions, peak):
        """The one region that holds the planted peak."""
        holding = [region for region in regions if region["chrom"] == peak["chrom"]
                   and int(region["start"]) < peak["end"] and int(region["end"]) > peak["start"]]
        self.assertEqual(len(holding), 1, peak["id"])
        return holding[0]

    # min_samples 2 keeps each planted peak once (one library lacking it) and
    # drops the stray peaks each library has alone.
    def test_regions_are_the_planted_peaks(self):
        self.assertStage("regions")
        fields = ["chrom", "start", "end", "id", "libraries", "strand"]
        with open(os.path.join(self.regions, "regions.bed"), encoding="utf-8") as handle:
            regions = [dict(zip(fields, line.rstrip("\n").split("\t"))) for line in handle]
        self.assertEqual(len(regions), len(self.truth["peaks"]))
        for peak in self.truth["peaks"]:
            region = self.planted_region(regions, peak)
            self.assertEqual((int(region["start"]), int(region["end"])), (peak["start"], peak["end"]))

    # One column per target library; the input control is not counted.
    def test_counts_leave_the_input_out(self):
        self.assertStage("count")
        with open(os.path.join(self.count, "counts.tsv"), encoding="utf-8") as handle:
            self.assertEqual(handle.readline().rstrip("\n").split("\t"), ["region_id"] + self.targets)
        groups = {row["sample_id"]: row["group"] for row in rows(os.path.join(self.count, "samples.csv"), ",")}
        self.assertEqual(groups, {library: library.split("_REP")[0] for library in self.targets})

    # The conditions lie on opposite sides of the first principal component.
    def test_sample_qc_parts_the_conditions(self):
        self.assertStage("sample_qc")
        for name in ("sample_correlation.tsv", "pca.pdf", "sample_correlation.pdf"):
            self.assertGreater(os.path.getsize(os.path.join(self.qc, name)), 0, name)
        sides = {}
        for row in rows(os.path.join(self.qc, "pca.tsv")):
            sides.setdefault(row["group"], set()).add(float(row["PC1"]) > 0)
        self.assertEqual(sorted(map(len, sides.values())), [1, 1])
        self.assertNotEqual(sides["control"], sides["treated"])

    # The planted differential peaks come out with their planted sign (at
    # least LEAST_CALLED of 12 called, none with the wrong sign) and no shared
    # peak is called; the significant regions' BED is what the table calls.
    def test_differential_regions_have_the_planted_sign(self):
        self.assertStage("differential")
        path = os.path.join(self.differential, "differential_regions.tsv")
        with open(path, encoding="utf-8") as handle:
            self.assertIn("log2(treated / control)", handle.readline())
        table = rows(path)
        signs = {peak["id"]: peak["sign"] for peak in self.truth["differential"]}
        called, wrong, false = 0, [], []
        for peak in self.truth["peaks"]:
            region = self.planted_region(table, peak)
            if not region["regulation"]:
                continue
            if peak["id"] not in signs:
                false.append(peak["id"])
                continue
            called += 1
            if (region["regulation"] == "up") != (signs[peak["id"]] > 0) or \
                    (float(region["log2FoldChange"]) > 0) != (signs[peak["id"]] > 0):
                wrong.append(peak["id"])
        self.assertEqual(wrong, [])
        self.assertEqual(false, [])
        self.assertGreaterEqual(called, LEAST_CALLED)
        with open(os.path.join(self.differential, "regions.bed"), encoding="utf-8") as handle:
            significant = sorted(line.split("\t")[3] for line in handle)
        self.assertEqual(significant, sorted(row["region_id"] for row in table if row["regulation"]))

    # The report names every stage that ran, with its results linked.
    def test_report_gathers_the_stages(self):
        self.assertStage("report")
        with open(os.path.join(self.report, "report.html"), encoding="utf-8") as handle:
            page = handle.read()
        for stage in ("regions", "count", "sample_qc", "differential"):
            self.assertIn('href="../chipseq_%s/' % stage, page)
        self.assertIn("ChIP-seq 结合区域分析报告", page)


if __name__ == "__main__":
    unittest.main()
