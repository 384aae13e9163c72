"""The chromatin workflows' coverage stage, run through the stage runner with
deepTools on small BAMs written by the test: reads pile up 500 bp downstream
of each gene's TSS (on the gene's strand) and at the regions, so the profiles
peak there; the figures are PDF; bigWigs come from bamCoverage when the
upstream folder has only BAMs, or from its libraries.tsv; missing inputs are refused with one
line and no result."""

import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import stage_kit  # noqa: E402

CHROMS = (("chr1", 30000), ("chr2", 20000))
# Genes (1-based TSS) on both strands; the signal sits 500 bp downstream.
GENES = (("gP1", "chr1", "+", 5001), ("gM1", "chr1", "-", 16000), ("gP2", "chr2", "+", 4001),
         ("gM2", "chr2", "-", 15000))
DOWNSTREAM = 500
FLANK = 2000
LIBRARIES = ("A_REP1", "B_REP1")


def peak_centres():
    centres = [(chrom, tss + DOWNSTREAM if strand == "+" else tss - DOWNSTREAM)
               for _, chrom, strand, tss in GENES]
    return centres + [("chr1", 25000), ("chr2", 9500)]


def sam_text(seed):
    rng = random.Random(seed)
    lines = ["@HD\tVN:1.6\tSO:unsorted"] + ["@SQ\tSN:%s\tLN:%d" % pair for pair in CHROMS]
    fragments = []
    for chrom, centre in peak_centres():
        fragments += [(chrom, centre + rng.randrange(-60, 60) - 75, 150) for _ in range(80)]
    for _ in range(300):
        chrom, length = rng.choice(CHROMS)
        fragments.append((chrom, rng.randrange(100, length - 400), rng.randrange(120, 250)))
    for number, (chrom, start, size) in enumerate(fragments):
        mate = start + size - 50
        name = "f%d" % number
        lines.append("\t".join([name, "99", chrom, str(start + 1), "60", "50M", "=", str(mate + 1), str(size),
                                "A" * 50, "I" * 50]))
        lines.append("\t".join([name, "147", chrom, str(mate + 1), "60", "50M", "=", str(start + 1), str(-size),
                                "A" * 50, "I" * 50]))
    return "\n".join(lines) + "\n"


def bam(folder, library, seed, index=True):
    sam = os.path.join(folder, library + ".sam")
    with open(sam, "w") as handle:
        handle.write(sam_text(seed))
    path = os.path.join(folder, library + ".bam")
    subprocess.run(["samtools", "sort", "-o", path, sam], check=True, stderr=subprocess.DEVNULL)
    os.remove(sam)
    if index:
        subprocess.run(["samtools", "index", path], check=True)
    return path


def gtf_text():
    lines = []
    for gene, chrom, strand, tss in GENES:
        start, end = (tss, tss + 3000) if strand == "+" else (tss - 3000, tss)
        lines.append("\t".join([chrom, "t", "exon", str(start), str(end), ".", strand, ".",
                                'gene_id "%s"; transcript_id "%s.1";' % (gene, gene)]))
    return "\n".join(lines) + "\n"


def regions_text():
    return "".join("%s\t%d\t%d\tp%d\n" % (chrom, centre - 100, centre + 100, number)
                   for number, (chrom, centre) in enumerate(peak_centres()))


def upstream_folder(root, bigwigs):
    """An upstream result folder with libraries.tsv: the BAMs in `bigwigs`'
    folder (library -> bigWig path), or placeholders when it is None."""
    folder = tempfile.mkdtemp(dir=root)
    os.makedirs(os.path.join(folder, "bam"))
    os.makedirs(os.path.join(folder, "bigwig"))
    rows = ["library\tgroup\treplicate\tcontrol\tbam\tpeaks\tbigwig"]
    for library in LIBRARIES:
        target = os.path.join(folder, "bigwig", library + ".bw")
        if bigwigs is None:
            for path in (target, os.path.join(folder, "bam", library + ".bam"),
                         os.path.join(folder, "bam", library + ".bam.bai")):
                with open(path, "w") as handle:
                    handle.write("placeholder\n")
        else:
            shutil.copy(bigwigs[library], target)
        rows.append("%s\t%s\t1\t\tbam/%s.bam\t\tbigwig/%s.bw" % (library, library[0], library, library))
    with open(os.path.join(folder, "libraries.tsv"), "w") as handle:
        handle.write("\n".join(rows) + "\n")
    return folder


def profiles(path):
    """set -> [(position, {library: mean})] of coverage_matrix.tsv."""
    with open(path, encoding="utf-8") as handle:
        header = handle.readline().rstrip("\n").split("\t")
        table = {}
        for line in handle:
            fields = line.rstrip("\n").split("\t")
            table.setdefault(fields[0], []).append(
                (float(fields[1]), {name: float(value) for name, value in zip(header[2:], fields[2:])}))
    return header[2:], table


class CoverageTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="chromatin-coverage-")
        self.input = os.path.join(self.root, "input")
        self.workspace = os.path.join(self.root, "work")
        os.makedirs(self.input)
        with open(os.path.join(self.input, "genes.gtf"), "w") as handle:
            handle.write(gtf_text())
        with open(os.path.join(self.input, "regions.bed"), "w") as handle:
            handle.write(regions_text())

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def check_figures_and_profiles(self, folder):
        for name in ("coverage_profile.pdf", "coverage_heatmap.pdf"):
            with open(os.path.join(folder, name), "rb") as handle:
                self.assertEqual(handle.read(5), b"%PDF-", name)
            self.assertGreater(os.path.getsize(os.path.join(folder, name)), 5000, name)
        libraries, table = profiles(os.path.join(folder, "coverage_matrix.tsv"))
        self.assertEqual(libraries, list(LIBRARIES))
        self.assertEqual(sorted(table), ["TSS", "regions"])
        # Regions: the centre well above either flank's end; TSS: the signal
        # 500 bp downstream on the gene's strand, not upstream.
        for library in LIBRARIES:
            with self.subTest(library=library):
                regions = table["regions"]
                centre = max(regions, key=lambda row: -abs(row[0]))[1][library]
                self.assertGreater(centre, 5 * regions[0][1][library])
                self.assertGreater(centre, 5 * regions[-1][1][library])
                tss = table["TSS"]
                summit = max(tss, key=lambda row: row[1][library])[0]
                self.assertLess(abs(summit - DOWNSTREAM), 150)
                self.assertEqual(tss[0][0], -FLANK + 40)

    def test_profiles_from_bams_alone_then_from_the_upstream_bigwigs(self):
        # A folder of indexed BAMs: the stage makes the bigWigs itself.
        folder = os.path.join(self.root, "bams")
        os.makedirs(folder)
        for seed, library in enumerate(LIBRARIES):
            bam(folder, library, seed)
        status, said = stage_kit.run_stage("atacseq_coverage", self.input, self.workspace, {
            "upstream_results": folder, "regions": "regions.bed", "gtf": "genes.gtf", "flank": FLANK})
        self.assertEqual(status, 0, said)
        result = os.path.join(self.workspace, "atacseq_coverage")
        self.check_figures_and_profiles(result)
        made = os.path.join(result, "bigwig")
        self.assertEqual(sorted(os.listdir(made)), ["A_REP1.bw", "B_REP1.bw"])
        # An upstream result with those bigWigs: read as they are, none made.
        upstream = upstream_folder(self.root, {library: os.path.join(made, library + ".bw")
                                               for library in LIBRARIES})
        status, said = stage_kit.run_stage("chipseq_coverage", self.input, self.workspace, {
            "upstream_results": upstream, "regions": "regions.bed", "gtf": "genes.gtf", "flank": FLANK})
        self.assertEqual(status, 0, said)
        result = os.path.join(self.workspace, "chipseq_coverage")
        self.check_figures_and_profiles(result)
        self.assertFalse(os.path.exists(os.path.join(result, "bigwig")))

    def test_refusals(self):
        def no_bigwig(folder):
            os.remove(os.path.join(folder, "bigwig", "B_REP1.bw"))

        def no_index(folder):
            os.remove(os.path.join(folder, "bam", "A_REP1.bam.bai"))
            with open(os.path.join(folder, "libraries.tsv")) as handle:
                text = handle.read()
            with open(os.path.join(folder, "libraries.tsv"), "w") as handle:
                handle.write(text.replace("bigwig/A_REP1.bw", ""))

        def nothing(folder):
            for name in os.listdir(folder):
                shutil.rmtree(os.path.join(folder, name)) if os.path.isdir(os.path.join(folder, name)) \
                    else os.remove(os.path.join(folder, name))

        def dashed(folder):
            nothing(folder)
            for name in ("--help.bam", "--help.bam.bai"):
                with open(os.path.join(folder, name), "w") as handle:
                    handle.write("placeholder\n")

        cases = [
            # name, change to the upstream folder, settings, words of the refusal
            ("a bigWig missing", no_bigwig, {}, "B_REP1 的 bigWig 文件不存在"),
            ("a BAM without index", no_index, {}, "A_REP1 的 BAM 文件没有索引"),
            ("an empty upstream folder", nothing, {}, "没有 libraries.tsv，也没有 bigWig 或 BAM"),
            ("a BAM named like an option", dashed, {}, "文库名称只能含字母"),
            ("neither regions nor genes", None, {"regions": "", "gtf": ""}, "请提供区域文件或基因注释"),
            ("no regions in the file", None, {"regions": "empty.bed"}, "区域文件 中没有区域"),
            ("a GTF without genes", None, {"gtf": "empty.gtf"}, "没有基因"),
            ("flanks too short", None, {"flank": 20}, "两侧长度至少为 50 bp"),
        ]
        with open(os.path.join(self.input, "empty.bed"), "w") as handle:
            handle.write("browser hide all\n")
        with open(os.path.join(self.input, "empty.gtf"), "w") as handle:
            handle.write("#!genome-build test\nchr1\tt\tCDS_region\t1\t10\t.\t+\t.\tx \"y\";\n")
        template = upstream_folder(self.root, None)
        for name, change, settings, words in cases:
            with self.subTest(case=name):
                folder = tempfile.mkdtemp(dir=self.root)
                shutil.rmtree(folder)
                shutil.copytree(template, folder)
                if change:
                    change(folder)
                workspace = tempfile.mkdtemp(dir=self.root)
                config = {"upstream_results": folder, "regions": "regions.bed", "gtf": "genes.gtf"}
                config.update(settings)
                status, said = stage_kit.run_stage("cutandrun_coverage", self.input, workspace, config)
                self.assertEqual(status, 2, said)
                lines = said.strip().splitlines()
                self.assertEqual(len(lines), 1, said)
                self.assertTrue(lines[0].startswith("错误："), said)
                self.assertIn(words, lines[0])
                self.assertEqual(stage_kit.leftovers(workspace, "cutandrun_coverage"), [])


if __name__ == "__main__":
    unittest.main()
