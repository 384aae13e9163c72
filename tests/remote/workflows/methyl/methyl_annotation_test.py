"""The methylation workflow's annotation and enrichment stages on small
hand-made fixtures, through the stage runner: each DMR goes to its nearest
gene's TSS on the gene's strand with its class, keeping the DMR table's
difference and direction; the enrichment finds the term planted among the
DMRs' genes; bad input is refused with one line and nothing is left behind."""

import os
import tempfile
import unittest

from methyl_kit import Fixture, table, write
import stage_kit  # the chromatin tests' runner call, on methyl_kit's path

DMR_HEADER = "dmr_id\tchrom\tstart\tend\tlength\tn_cpg\tmean_control\tmean_treatment\tdiff\tarea_stat\tdirection\n"

# Genes: (id, name, chrom, strand, start, end), 1-based; one transcript each.
GENES = [
    ("gA", "ALPHA", "chr1", "+", 10001, 25000),
    ("gB", "BETA", "chr1", "-", 30001, 36000),
    ("gC", "GAMMA", "chr2", "+", 5001, 9000),
]

# DMR (0-based start) -> nearest gene, signed distance to its TSS, class.
DMRS = [
    ("DMR_1", "chr1", 9500, 9900, "hyper", "gA", -101, "promoter"),
    ("DMR_2", "chr1", 36100, 36400, "hypo", "gB", -101, "promoter"),
    ("DMR_3", "chr1", 20000, 20300, "hyper", "gA", 10000, "gene_body"),
    ("DMR_4", "chr2", 60000, 60500, "hypo", "gC", 55000, "distal"),
]


def gtf_text(genes):
    lines = []
    for gene_id, name, chrom, strand, start, end in genes:
        attributes = 'gene_id "%s"; gene_name "%s";' % (gene_id, name)
        lines.append("\t".join([chrom, "test", "gene", str(start), str(end), ".", strand, ".", attributes]))
        lines.append("\t".join([chrom, "test", "transcript", str(start), str(end), ".", strand, ".",
                                '%s transcript_id "%s.1";' % (attributes, gene_id)]))
    return "\n".join(lines) + "\n"


def dmr_table(dmrs):
    return DMR_HEADER + "".join(
        "%s\t%s\t%d\t%d\t%d\t5\t0.5\t%s\t%s\t12.5\t%s\n"
        % (name, chrom, start, end, end - start, "0.8" if kind == "hyper" else "0.2",
           "0.3" if kind == "hyper" else "-0.3", kind)
        for name, chrom, start, end, kind, _, _, _ in dmrs)


# Enrichment: 40 genes along chr1; DMRs at the promoters of g1..g8; the
# planted term holds g1..g8 and two others, three other terms ten genes each.
MANY_GENES = [("g%d" % number, "NAME%d" % number, "chr1", "+" if number % 2 else "-",
               number * 5000 + 1, number * 5000 + 2000) for number in range(1, 41)]
TERMS = "".join("g%d\tT:planted\tplanted term\n" % number for number in list(range(1, 9)) + [30, 31]) + "".join(
    "g%d\tT:other%d\tother term\n" % (number, term) for term in range(3) for number in range(11 + term * 10,
                                                                                            21 + term * 10))


class AnnotationTest(Fixture):
    def test_dmrs_go_to_their_nearest_tss_and_keep_their_direction(self):
        write(self.input, "genes.gtf", gtf_text(GENES))
        write(self.input, "dmr.tsv", dmr_table(DMRS))
        # The DMR stage's BED (direction in its seventh column) gives the same genes.
        write(self.input, "dmr.bed", "".join("%s\t%d\t%d\t%s\t300\t.\t%s\n" % (chrom, start, end, name, kind)
                                             for name, chrom, start, end, kind, _, _, _ in DMRS))
        for source in ("dmr.tsv", "dmr.bed"):
            with self.subTest(source=source):
                folder = self.assertRuns("methylseq_annotation", {"dmr": source, "gtf": "genes.gtf"})
                rows = {row["region_id"]: row for row in table(os.path.join(folder, "annotated_dmr.tsv"))}
                self.assertEqual(sorted(rows), [dmr[0] for dmr in DMRS])
                for name, _, start, _, kind, gene, distance, where in DMRS:
                    self.assertEqual((rows[name]["start"], rows[name]["gene_id"], rows[name]["distance_to_tss"],
                                      rows[name]["class"]), (str(start), gene, str(distance), where), name)
                    if source == "dmr.tsv":
                        self.assertEqual(rows[name]["direction"], kind)
                with open(os.path.join(folder, "annotation_summary.pdf"), "rb") as handle:
                    self.assertEqual(handle.read(5), b"%PDF-")

    def test_enrichment_finds_the_planted_term(self):
        write(self.input, "genes.gtf", gtf_text(MANY_GENES))
        dmrs = []
        for gene_id, _, chrom, strand, start, end in MANY_GENES[:8]:
            tss = start if strand == "+" else end
            dmrs.append((gene_id.replace("g", "DMR_"), chrom, tss - 200, tss + 100, "hyper", gene_id, 0, "promoter"))
        write(self.input, "dmr.tsv", dmr_table(dmrs))
        write(self.input, "sets.tsv", TERMS)
        annotation = self.assertRuns("methylseq_annotation", {"dmr": "dmr.tsv", "gtf": "genes.gtf"})
        folder = self.assertRuns("methylseq_enrich", {
            "annotated_dmr": os.path.join(annotation, "annotated_dmr.tsv"), "gene_sets": "sets.tsv"})
        rows = table(os.path.join(folder, "go_enrichment.tsv"))
        self.assertEqual([row["term_id"] for row in rows], ["T:planted"])
        self.assertEqual((rows[0]["overlap"], rows[0]["universe"]), ("8", "38"))
        self.assertLess(float(rows[0]["padj"]), 1e-4)

    def test_refusals(self):
        gtf = gtf_text(GENES)
        dmr = dmr_table(DMRS[:1])
        annotated = "region_id\tgene_id\tdirection\nDMR_1\tgA\thyper\n"
        cases = [
            # name, files, stage, settings, words of the refusal
            ("a DMR table without coordinates", {"genes.gtf": gtf, "dmr.tsv": "dmr_id\tdiff\nDMR_1\t0.3\n"},
             "methylseq_annotation", {"dmr": "dmr.tsv", "gtf": "genes.gtf"}, "chrom、start、end"),
            ("a DMR table without DMRs", {"genes.gtf": gtf, "dmr.tsv": DMR_HEADER}, "methylseq_annotation",
             {"dmr": "dmr.tsv", "gtf": "genes.gtf"}, "差异甲基化区域表 中没有区域"),
            ("DMRs on other sequences", {"genes.gtf": gtf, "dmr.tsv": dmr.replace("\tchr1\t", "\t1\t")},
             "methylseq_annotation", {"dmr": "dmr.tsv", "gtf": "genes.gtf"}, "同一套基因组序列名"),
            ("a missing GTF", {"dmr.tsv": dmr}, "methylseq_annotation", {"dmr": "dmr.tsv", "gtf": "genes.gtf"},
             "不存在"),
            ("no GTF given", {"dmr.tsv": dmr}, "methylseq_annotation", {"dmr": "dmr.tsv"}, "缺少必填设置：gtf"),
            ("no gene->term file", {"annotated.tsv": annotated}, "methylseq_enrich",
             {"annotated_dmr": "annotated.tsv"}, "缺少必填设置：gene_sets"),
            ("the organism setting it no longer has", {"annotated.tsv": annotated, "sets.tsv": "gA\tGO:1\n"},
             "methylseq_enrich", {"annotated_dmr": "annotated.tsv", "gene_sets": "sets.tsv",
                                  "organism": "org.Hs.eg.db"}, "设置项 organism 不属于步骤 methylseq_enrich"),
            ("a table that is no annotation", {"annotated.tsv": "a\tb\n1\t2\n", "sets.tsv": "gA\tGO:1\n"},
             "methylseq_enrich", {"annotated_dmr": "annotated.tsv", "gene_sets": "sets.tsv"}, "annotated_dmr.tsv"),
            ("genes named otherwise", {"annotated.tsv": annotated, "sets.tsv": "ENSG1\tGO:1\n"},
             "methylseq_enrich", {"annotated_dmr": "annotated.tsv", "gene_sets": "sets.tsv"}, "没有交集"),
        ]
        for name, files, stage, settings, words in cases:
            with self.subTest(case=name):
                folder = tempfile.mkdtemp(dir=self.root)
                workspace = tempfile.mkdtemp(dir=self.root)
                for file_name, text in files.items():
                    write(folder, file_name, text)
                status, said = stage_kit.run_stage(stage, folder, workspace, settings)
                self.assertEqual(status, 2, said)
                lines = said.strip().splitlines()
                self.assertEqual(len(lines), 1, said)
                self.assertTrue(lines[0].startswith("错误："), said)
                self.assertIn(words, lines[0])
                self.assertEqual(stage_kit.leftovers(workspace, stage), [])


if __name__ == "__main__":
    unittest.main()
