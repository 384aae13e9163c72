"""The methylation workflow's report stage through the stage runner: it
gathers the upstream result (its libraries, QC tables and QC page) and the
finished methylation stages in the workflow's order, escapes what it shows,
leaves other workflows' stages out, and refuses a run with nothing to report."""

import os
import unittest

from methyl_kit import Fixture, table, write
import stage_kit  # the chromatin tests' runner call, on methyl_kit's path

LIBRARIES = ("library\tgroup\tbam\tcpg\tchg\tchh\n"
             "ctl_1\tcontrol\tbam/ctl_1.bam\tmethylation/ctl_1.CpG.cov.gz\t\t\n"
             "trt_1\t<b>treated</b>\tbam/trt_1.bam\tmethylation/trt_1.CpG.cov.gz\t\t\n")


class ReportTest(Fixture):
    def test_gathers_the_upstream_and_the_finished_stages_in_order(self):
        write(self.workspace, "methylseq_upstream/libraries.tsv", LIBRARIES)
        write(self.workspace, "methylseq_upstream/qc/alignment_summary.tsv",
              "library\treads\tconversion\nctl_1\t1000\t0.995\n")
        write(self.workspace, "methylseq_upstream/report.html", "<html></html>\n")
        write(self.workspace, "methylseq_dmr/report.md", "# 差异甲基化\n\n- DMR：<i>2</i> 个\n")
        write(self.workspace, "methylseq_dmr/dmr.tsv", "dmr_id\n")
        write(self.workspace, "methylseq_coverage_qc/report.md", "# 覆盖度质控\n\n| 样本 | 位点 |\n|---|---|\n| ctl_1 | 9 |\n")
        write(self.workspace, "methylseq_coverage_qc/coverage_summary.tsv", "sample\n")
        # Neither another workflow's stage nor an unfinished one (no report.md) shows.
        write(self.workspace, "atacseq_regions/report.md", "# 另一流程\n")
        write(self.workspace, "methylseq_enrich/go_enrichment.tsv", "term_id\n")
        status, said = stage_kit.run_stage("methylseq_report", self.input, self.workspace, {"title": "甲基化 & 报告"})
        self.assertEqual(status, 0, said)
        folder = os.path.join(self.workspace, "methylseq_report")
        with open(os.path.join(folder, "report.html"), encoding="utf-8") as handle:
            page = handle.read()
        self.assertIn("<h1>甲基化 &amp; 报告</h1>", page)
        order = [page.index(text) for text in ("<h2>上游流程</h2>", "<h2>覆盖度质控</h2>", "<h2>差异甲基化</h2>")]
        self.assertEqual(order, sorted(order))
        self.assertIn("<td>trt_1</td><td>&lt;b&gt;treated&lt;/b&gt;</td>", page)
        self.assertIn("<td>ctl_1</td><td>1000</td><td>0.995</td>", page)
        self.assertIn('<a href="../methylseq_upstream/report.html">', page)
        self.assertIn('<a href="../methylseq_dmr/dmr.tsv">', page)
        self.assertIn("<li>DMR：&lt;i&gt;2&lt;/i&gt; 个</li>", page)
        self.assertNotIn("另一流程", page)
        self.assertNotIn("methylseq_enrich", page)
        self.assertEqual([row["step"] for row in table(os.path.join(folder, "steps.tsv"))],
                         ["methylseq_upstream", "methylseq_coverage_qc", "methylseq_dmr"])

    def test_refuses_a_run_with_nothing_to_report(self):
        write(self.workspace, "atacseq_regions/report.md", "# 另一流程\n")
        status, said = stage_kit.run_stage("methylseq_report", self.input, self.workspace, {})
        self.assertEqual(status, 2, said)
        self.assertEqual(said.count("\n"), 1, said)
        self.assertIn("还没有本流程任何步骤的结果", said)
        self.assertEqual(stage_kit.leftovers(self.workspace, "methylseq_report"), [])


if __name__ == "__main__":
    unittest.main()
