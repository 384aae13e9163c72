"""The figures and the report of both workflows on the simulator's spots:
the plots stage draws the UMAP and, for spatial, the spots at their places
by a column and the named genes on the tissue; for single-cell a dot plot
of each group's top markers (or the named genes); every PDF opens as one
and has a PNG of a real size beside it. The report stage gathers every
finished step in the run's order, shows the PNGs and links the results.
Settings naming what the data does not hold are refused by name."""

import os
import struct
import unittest

import cells_kit
from spatial_support import Simulated


def png_size(path):
    with open(path, "rb") as handle:
        head = handle.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


class PlotsReportTest(Simulated):
    def assertFigures(self, folder, names):
        for name in names:
            with open(os.path.join(folder, name + ".pdf"), "rb") as handle:
                self.assertEqual(handle.read(5), b"%PDF-", name)
            width, height = png_size(os.path.join(folder, name + ".png"))
            self.assertGreaterEqual(min(width, height), 200, name)

    def markers_file(self):
        """markers.tsv as the marker stage writes it: each domain's planted
        markers ranked 1, 2, … and, ranked below them, a gene of another group."""
        lines = ["group\trank\tgene\tscore\tlogfoldchange\tpvalue\tpadj\tpct_in\tpct_out"]
        for domain, kind in self.truth["domains"].items():
            genes = self.truth["markers"][kind][:3] + [self.truth["patterned_genes"][0]]
            lines += ["%s\t%d\t%s\t1\t1\t0\t0\t1\t0" % (domain, rank, gene) for rank, gene in
                      reversed(list(enumerate(genes, 1)))]
        return cells_kit.write(self.workspace, "markers.tsv", "\n".join(lines) + "\n")

    def test_spatial_figures_and_report(self):
        graph = self.neighbours()
        domains = self.assertRuns("domains", {"adata": graph})
        gene = self.truth["patterned_genes"][0]
        plots = self.assertRuns("plots", {"adata": os.path.join(domains, "adata.h5ad"), "color_key": "domain",
                                          "genes": [gene]})
        self.assertFigures(plots, ["spatial_clusters", "umap_clusters", "spatial_genes"])
        report = self.assertRuns("report", {"title": "空间 & 报告"})
        with open(os.path.join(report, "report.html"), encoding="utf-8") as handle:
            page = handle.read()
        self.assertIn("<h1>空间 &amp; 报告</h1>", page)
        order = [page.index("<h2>%s</h2>" % title) for title in ("空间邻域图", "空间区域识别", "图表")]
        self.assertEqual(order, sorted(order))
        for name in ("spatial_clusters", "umap_clusters", "spatial_genes"):
            self.assertIn('<img src="../spatial_plots/%s.png"' % name, page)
            self.assertIn('<a href="../spatial_plots/%s.pdf">' % name, page)
        self.assertIn('<a href="../spatial_domains/domains.tsv">', page)
        steps = [row["step"] for row in cells_kit.table(os.path.join(report, "steps.tsv"))]
        self.assertEqual(steps, ["spatial_neighbors", "spatial_domains", "spatial_plots"])

    def test_singlecell_figures_and_report(self):
        markers = self.markers_file()
        # The groups in the column's order (sorted), each one's first three markers.
        top = [gene for domain in sorted(self.truth["domains"])
               for gene in self.truth["markers"][self.truth["domains"][domain]][:3]]
        patterned = self.truth["patterned_genes"]
        cases = [("top markers of each group", {"markers": markers}, ["marker_dotplot", "umap_clusters"],
                  "12 个基因（标志基因表每组前 3 个）在 domain 各组中的表达比例与平均表达：%s" % "、".join(top)),
                 ("named genes", {"markers": markers, "genes": patterned},
                  ["marker_dotplot", "umap_clusters", "umap_genes"],
                  "3 个基因（设置项 genes）在 domain 各组中的表达比例与平均表达：%s" % "、".join(patterned))]
        for name, config, figures, said in cases:
            with self.subTest(name):
                folder = os.path.join(self.workspace, "singlecell_plots")
                code, text = cells_kit.run_stage("singlecell_plots", self.input, self.workspace,
                                                 dict(config, adata=self.INPUT, groupby="domain"))
                self.assertEqual(code, 0, text)
                self.assertFigures(folder, figures)
                with open(os.path.join(folder, "report.md"), encoding="utf-8") as handle:
                    self.assertIn(said, handle.read())
        code, text = cells_kit.run_stage("singlecell_report", self.input, self.workspace, {})
        self.assertEqual(code, 0, text)
        with open(os.path.join(self.workspace, "singlecell_report", "report.html"), encoding="utf-8") as handle:
            page = handle.read()
        self.assertIn("<h1>单细胞分析报告</h1>", page)
        self.assertIn('<img src="../singlecell_plots/marker_dotplot.png"', page)
        self.assertNotIn("spatial_", page)

    def test_refusals(self):
        markers = self.markers_file()
        no_umap = self.adata.copy()
        del no_umap.obsm["X_umap"]
        no_umap.write_h5ad(os.path.join(self.workspace, "no_umap.h5ad"))
        cases = [("spatial", {"adata": self.INPUT, "color_key": "leiden"}, "color_key 指定的列 leiden"),
                 ("spatial", {"adata": self.INPUT, "color_key": "domain", "genes": ["NOT_A_GENE"]}, "NOT_A_GENE"),
                 ("spatial", {"adata": os.path.join(self.workspace, "no_umap.h5ad"), "color_key": "domain"},
                  "没有 X_umap"),
                 ("singlecell", {"adata": self.INPUT, "groupby": "domain"}, "markers"),
                 ("singlecell", {"adata": self.INPUT, "groupby": "sample", "markers": markers},
                  "groupby 指定的列 sample")]
        for workflow, config, words in cases:
            with self.subTest(words):
                code, said = cells_kit.run_stage(workflow + "_plots", self.input, self.workspace, config)
                self.assertEqual(code, 2, said)
                self.assertEqual(said.count("\n"), 1, said)
                self.assertIn(words, said)
                self.assertEqual(cells_kit.leftovers(self.workspace, workflow + "_plots"), [])


if __name__ == "__main__":
    unittest.main()
