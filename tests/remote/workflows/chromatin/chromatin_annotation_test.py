"""The chromatin workflows' annotation and enrichment stages, run through the
stage runner on small fixtures: annotation puts each region at its nearest
gene's TSS on the gene's strand and in the right class; enrichment finds the
term planted among the annotated genes; each refuses a missing or malformed
input with one line and leaves no result behind."""

import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import simulate  # noqa: E402
import stage_kit  # noqa: E402

# Genes: (id, name, chrom, strand, [(transcript, start, end)]), 1-based.
GENES = [
    ("gA", "ALPHA", "chr1", "+", [("tA1", 10001, 25000), ("tA2", 12001, 25000)]),
    ("gB", "BETA", "chr1", "-", [("tB1", 30001, 36000)]),
    ("gC", "GAMMA", "chr1", "+", [("tC1", 60001, 61000)]),
    ("gD", "DELTA", "chr2", "-", [("tD1", 5001, 9000)]),
    # No strand, so no TSS: left out, though it covers the region "far".
    ("gX", "NOSTRAND", "chr1", ".", [("tX1", 79901, 80400)]),
]

# Region (BED, 0-based) -> nearest gene, signed distance to its TSS, class.
REGIONS = [
    ("up_of_plus", "chr1", 9500, 9700, "gA", -301, "promoter"),
    ("body_of_plus", "chr1", 20000, 20200, "gA", 8000, "gene_body"),
    ("up_of_minus", "chr1", 36100, 36300, "gB", -101, "promoter"),
    ("body_of_minus", "chr1", 31000, 31200, "gB", 4800, "gene_body"),
    ("holds_tss", "chr1", 59950, 60050, "gC", 0, "promoter"),
    ("far", "chr1", 80000, 80200, "gC", 20000, "distal"),
    ("minus_other_chrom", "chr2", 9050, 9150, "gD", -51, "promoter"),
    ("no_genes_here", "chr3", 100, 300, "", "", "distal"),
]


def gtf_text(genes):
    lines = []
    for gene_id, name, chrom, strand, transcripts in genes:
        start = min(first for _, first, _ in transcripts)
        end = max(last for _, _, last in transcripts)
        attributes = 'gene_id "%s"; gene_name "%s";' % (gene_id, name)
        lines.append("\t".join([chrom, "test", "gene", str(start), str(end), ".", strand, ".", attributes]))
        for transcript, first, last in transcripts:
            more = '%s transcript_id "%s";' % (attributes, transcript)
            lines.append("\t".join([chrom, "test", "transcript", str(first), str(last), ".", strand, ".", more]))
            lines.append("\t".join([chrom, "test", "exon", str(first), str(min(last, first + 499)), ".", strand,
                                    ".", more]))
    return "\n".join(lines) + "\n"


def write(folder, name, text):
    path = os.path.join(folder, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(text)
    return path


def read_tsv(path):
    with open(path, encoding="utf-8") as handle:
        header = handle.readline().rstrip("\n").split("\t")
        return [dict(zip(header, line.rstrip("\n").split("\t"))) for line in handle]


# Enrichment: 40 genes along chr1; regions at the promoters of g1..g8; the
# planted term holds g1..g8 and two others, the other terms ten genes each
# of g11..g40.
MANY_GENES = [("g%d" % number, "NAME%d" % number, "chr1", "+" if number % 2 else "-",
               [("t%d" % number, number * 5000 + 1, number * 5000 + 2000)]) for number in range(1, 41)]


def tss(gene):
    _, _, _, strand, transcripts = gene
    return transcripts[0][1] if strand == "+" else transcripts[0][2]


def gene_sets(by_name=False):
    def name(number):
        return ("NAME%d" if by_name else "g%d") % number
    rows = ["%s\tT:planted\tplanted term" % name(number) for number in list(range(1, 9)) + [30, 31]]
    for term in range(3):
        rows += ["%s\tT:other%d\tother term %d" % (name(number), term, term)
                 for number in range(11 + term * 10, 21 + term * 10)]
    return "# gene\tterm\tname\n" + "\n".join(rows) + "\n"


class AnnotationTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="chromatin-annotation-")
        self.input = os.path.join(self.root, "input")
        self.workspace = os.path.join(self.root, "work")
        os.makedirs(self.input)
        os.makedirs(self.workspace)

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def run_ok(self, stage, config):
        status, said = stage_kit.run_stage(stage, self.input, self.workspace, config)
        self.assertEqual(status, 0, said)
        return os.path.join(self.workspace, stage)

    def test_regions_go_to_their_nearest_tss_on_the_gene_strand(self):
        write(self.input, "genes.gtf", gtf_text(GENES))
        write(self.input, "regions.bed", "".join("%s\t%d\t%d\t%s\n" % (chrom, start, end, name)
                                                 for name, chrom, start, end, _, _, _ in REGIONS))
        folder = self.run_ok("chipseq_annotation", {"regions": "regions.bed", "gtf": "genes.gtf"})
        rows = {row["region_id"]: row for row in read_tsv(os.path.join(folder, "annotated_regions.tsv"))}
        for name, _, _, _, gene, distance, kind in REGIONS:
            with self.subTest(region=name):
                self.assertEqual((rows[name]["gene_id"], rows[name]["distance_to_tss"], rows[name]["class"]),
                                 (gene, str(distance), kind))
        self.assertEqual(rows["up_of_minus"]["gene_name"], "BETA")
        with open(os.path.join(folder, "annotation_summary.pdf"), "rb") as handle:
            self.assertEqual(handle.read(5), b"%PDF-")
        self.assertGreater(os.path.getsize(os.path.join(folder, "annotation_summary.pdf")), 2000)

    def test_promoter_window_follows_the_settings(self):
        # 301 bp upstream of gA's TSS: a promoter with a 500 bp window, distal with 200 bp.
        write(self.input, "genes.gtf", gtf_text(GENES))
        write(self.input, "regions.bed", "chr1\t9500\t9700\tr\n")
        for upstream, kind in ((500, "promoter"), (200, "distal")):
            with self.subTest(upstream=upstream):
                folder = self.run_ok("atacseq_annotation", {"regions": "regions.bed", "gtf": "genes.gtf",
                                                            "tss_upstream": upstream, "tss_downstream": 0})
                self.assertEqual(read_tsv(os.path.join(folder, "annotated_regions.tsv"))[0]["class"], kind)

    def test_a_table_of_regions_keeps_its_own_columns(self):
        write(self.input, "genes.gtf", gtf_text(GENES))
        write(self.input, "diff.tsv", "region_id\tchrom\tstart\tend\tlog2FoldChange\tpadj\n"
                                      "peak_7\tchr2\t9050\t9150\t-2.5\t0.001\n")
        folder = self.run_ok("cutandrun_annotation", {"regions": "diff.tsv", "gtf": "genes.gtf"})
        row = read_tsv(os.path.join(folder, "annotated_regions.tsv"))[0]
        self.assertEqual((row["region_id"], row["gene_id"], row["log2FoldChange"], row["padj"]),
                         ("peak_7", "gD", "-2.5", "0.001"))

    def test_enrichment_finds_the_planted_term(self):
        write(self.input, "genes.gtf", gtf_text(MANY_GENES))
        write(self.input, "regions.bed", "".join(
            "chr1\t%d\t%d\tr%d\n" % (tss(gene) - 150, tss(gene) + 50, number)
            for number, gene in enumerate(MANY_GENES[:8], 1)))
        annotation = self.run_ok("atacseq_annotation", {"regions": "regions.bed", "gtf": "genes.gtf"})
        for by_name in (False, True):
            with self.subTest(by_name=by_name):
                write(self.input, "sets.tsv", gene_sets(by_name))
                # The cut-off bounds the listed terms: every term tested at 1.
                listed = {}
                for cutoff in (0.05, 1):
                    folder = self.run_ok("atacseq_enrich", {
                        "annotated_regions": os.path.join(annotation, "annotated_regions.tsv"),
                        "gene_sets": "sets.tsv", "pvalue_cutoff": cutoff})
                    listed[cutoff] = read_tsv(os.path.join(folder, "go_enrichment.tsv"))
                planted = listed[0.05][0]
                self.assertEqual([row["term_id"] for row in listed[0.05]], ["T:planted"])
                self.assertEqual((planted["overlap"], planted["universe"]), ("8", "38"))
                self.assertLess(float(planted["padj"]), 1e-4)
                self.assertEqual(sorted(row["term_id"] for row in listed[1]),
                                 ["T:other0", "T:other1", "T:other2", "T:planted"])

    def test_simulated_peaks_go_to_their_planted_genes(self):
        # The simulator's genome and truth (few reads: none are read here).
        truth = simulate.simulate(self.input, "atacseq", seed=88, pairs=200)
        folder = self.run_ok("atacseq_annotation", {"regions": "peaks.bed", "gtf": "genes.gtf"})
        rows = {row["region_id"]: row for row in read_tsv(os.path.join(folder, "annotated_regions.tsv"))}
        self.assertEqual(sorted(rows), sorted(peak["id"] for peak in truth["peaks"]))
        for peak in truth["peaks"]:
            with self.subTest(peak=peak["id"]):
                self.assertEqual((rows[peak["id"]]["gene_id"], rows[peak["id"]]["class"]),
                                 (peak["gene"], peak["class"]))
        # The peaks that open in the treated condition, tested on the simulated terms.
        opening = [peak for peak in truth["peaks"] if peak["kind"] == "up"]
        write(self.input, "opening.bed", "".join("%s\t%d\t%d\t%s\n" % (peak["chrom"], peak["start"], peak["end"],
                                                                        peak["id"]) for peak in opening))
        folder = self.run_ok("atacseq_annotation", {"regions": "opening.bed", "gtf": "genes.gtf"})
        folder = self.run_ok("atacseq_enrich", {
            "annotated_regions": os.path.join(folder, "annotated_regions.tsv"), "gene_sets": "gene_terms.tsv"})
        rows = read_tsv(os.path.join(folder, "go_enrichment.tsv"))
        self.assertEqual(rows[0]["term_id"], truth["planted_term"]["id"])
        self.assertLess(float(rows[0]["padj"]), 0.001)

    def test_refusals(self):
        gtf = gtf_text(GENES)
        regions = "chr1\t9500\t9700\tr\n"
        cases = [
            # name, files, stage suffix, settings, words of the refusal
            ("no regions", {"genes.gtf": gtf, "regions.bed": "# nothing\n\n"}, "annotation",
             {"regions": "regions.bed", "gtf": "genes.gtf"}, "区域文件 中没有区域"),
            ("a GTF without genes", {"genes.gtf": "chr1\tt\tCDS_region\t1\t10\t.\t+\t.\tnote \"x\";\n",
                                     "regions.bed": regions}, "annotation",
             {"regions": "regions.bed", "gtf": "genes.gtf"}, "没有基因"),
            ("a GTF whose genes have no strand", {"genes.gtf": gtf_text(GENES[-1:]), "regions.bed": regions},
             "annotation", {"regions": "regions.bed", "gtf": "genes.gtf"}, "没有基因"),
            ("a GTF that is no GTF", {"genes.gtf": "chr1 1 10 gene\n", "regions.bed": regions}, "annotation",
             {"regions": "regions.bed", "gtf": "genes.gtf"}, "不是 GTF 格式"),
            ("regions on other sequences", {"genes.gtf": gtf, "regions.bed": "1\t9500\t9700\tr\n"}, "annotation",
             {"regions": "regions.bed", "gtf": "genes.gtf"}, "同一套基因组序列名"),
            ("a region ending before it starts", {"genes.gtf": gtf, "regions.bed": "chr1\t900\t700\tr\n"},
             "annotation", {"regions": "regions.bed", "gtf": "genes.gtf"}, "起止位置无效"),
            ("a missing GTF", {"regions.bed": regions}, "annotation",
             {"regions": "regions.bed", "gtf": "genes.gtf"}, "不存在"),
            ("an empty gene->term file", {"annotated.tsv": "region_id\tgene_id\nr\tgA\n", "sets.tsv": ""},
             "enrich", {"annotated_regions": "annotated.tsv", "gene_sets": "sets.tsv"}, "为空"),
            ("a gene->term file of comments only", {"annotated.tsv": "region_id\tgene_id\nr\tgA\n",
                                                    "sets.tsv": "# gene\tterm\n"},
             "enrich", {"annotated_regions": "annotated.tsv", "gene_sets": "sets.tsv"}, "没有基因与条目的对应"),
            ("genes named otherwise", {"annotated.tsv": "region_id\tgene_id\tgene_name\nr\tgA\tALPHA\n",
                                       "sets.tsv": "ENSG1\tGO:1\n"},
             "enrich", {"annotated_regions": "annotated.tsv", "gene_sets": "sets.tsv"}, "没有交集"),
            ("a table that is no annotation", {"annotated.tsv": "a\tb\n1\t2\n", "sets.tsv": "gA\tGO:1\n"},
             "enrich", {"annotated_regions": "annotated.tsv", "gene_sets": "sets.tsv"}, "gene_id"),
            ("the old organism setting", {"annotated.tsv": "region_id\tgene_id\nr\tgA\n", "sets.tsv": "gA\tGO:1\n"},
             "enrich", {"annotated_regions": "annotated.tsv", "gene_sets": "sets.tsv",
                        "organism": "org.Hs.eg.db"}, "organism"),
        ]
        for name, files, suffix, settings, words in cases:
            with self.subTest(case=name):
                folder = tempfile.mkdtemp(dir=self.root)
                workspace = tempfile.mkdtemp(dir=self.root)
                for file_name, text in files.items():
                    write(folder, file_name, text)
                stage = "chipseq_%s" % suffix
                status, said = stage_kit.run_stage(stage, folder, workspace, settings)
                self.assertEqual(status, 2, said)
                lines = said.strip().splitlines()
                self.assertEqual(len(lines), 1, said)
                self.assertTrue(lines[0].startswith("错误："), said)
                self.assertIn(words, lines[0])
                self.assertEqual(stage_kit.leftovers(workspace, stage), [])


if __name__ == "__main__":
    unittest.main()
