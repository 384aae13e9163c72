"""The chromatin workflows' stage runner and their regions, count, sample QC,
differential and report stages on small hand-made fixtures (peak files,
BAMs written with samtools, count tables): the settings are checked against
the stage's schema; consensus regions follow min_samples and
merge_distance; featureCounts counts each fragment once per region and
leaves control libraries out; every refusal is one line "错误：..." with
exit status 2 and leaves no result folder or temporary sibling behind, and
an earlier result stays whole; the report escapes what it shows.

R runs only where a refusal comes from it; these take a few CPU-seconds."""

import csv
import json
import os
import shutil
import subprocess
import tempfile
import unittest

import stage_kit

READ = 50
CONTIG = 20000


def write(folder, name, text):
    path = os.path.join(folder, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(text)
    return path


def peak_line(chrom, start, end):
    return "%s\t%d\t%d\tpeak\t0\t.\t5\t10\t8\t%d\n" % (chrom, start, end, (end - start) // 2)


def make_bam(folder, name, fragments, contigs=(("chr1", CONTIG),), index=True):
    """A coordinate-sorted BAM of paired fragments (start, length) on the
    first contig, each read 50 bp; indexed unless told not to."""
    lines = ["@HD\tVN:1.6\tSO:coordinate"] + ["@SQ\tSN:%s\tLN:%d" % contig for contig in contigs]
    chrom = contigs[0][0]
    for number, (start, length) in enumerate(fragments):
        mate = start + length - READ
        lines.append("f%d\t99\t%s\t%d\t60\t%dM\t=\t%d\t%d\t*\t*" % (number, chrom, start + 1, READ, mate + 1, length))
        lines.append("f%d\t147\t%s\t%d\t60\t%dM\t=\t%d\t%d\t*\t*" % (number, chrom, mate + 1, READ, start + 1, -length))
    sam = write(folder, name + ".sam", "\n".join(lines) + "\n")
    bam = os.path.join(folder, name + ".bam")
    subprocess.run(["samtools", "sort", "-o", bam, sam], check=True, capture_output=True, timeout=120)
    os.remove(sam)
    if index:
        subprocess.run(["samtools", "index", bam], check=True, capture_output=True, timeout=120)
    return bam


def table(path, delimiter="\t"):
    with open(path, encoding="utf-8", newline="") as handle:
        return [row for row in csv.reader(handle, delimiter=delimiter) if row and not row[0].startswith("#")]


class Fixture(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="chromatin-stages-")
        self.input = os.path.join(self.root, "input")
        self.workspace = os.path.join(self.root, "workspace")
        os.makedirs(self.input)
        os.makedirs(self.workspace)

    def tearDown(self):
        shutil.rmtree(self.root)

    def run_stage(self, stage, config, config_text=None):
        return stage_kit.run_stage(stage, self.input, self.workspace, config, config_text)

    def assertRefused(self, stage, config, expected, config_text=None):
        code, said = self.run_stage(stage, config, config_text)
        self.assertEqual(code, 2, said)
        self.assertEqual(said.count("\n"), 1, said)
        self.assertTrue(said.startswith("错误："), said)
        self.assertIn(expected, said)
        self.assertEqual(stage_kit.leftovers(self.workspace, stage), [], "a failed stage left results")

    def assertRuns(self, stage, config):
        code, said = self.run_stage(stage, config)
        self.assertEqual(code, 0, said)
        self.assertEqual(stage_kit.leftovers(self.workspace, stage), [stage])
        return os.path.join(self.workspace, stage)


class RunnerTest(Fixture):
    # Settings outside the schema, of the wrong type or out of bounds, an
    # unreadable settings file and an unknown stage are refused by name.
    def test_refuses_settings_the_schema_does_not_allow(self):
        write(self.input, "a_peaks.bed", peak_line("chr1", 100, 200))
        cases = [
            ("unknown setting", "atacseq_regions", {"peak_files": ["a_peaks.bed"], "bogus": 1}, None,
             "设置项 bogus 不属于步骤 atacseq_regions"),
            ("text for an integer", "atacseq_regions", {"peak_files": ["a_peaks.bed"], "min_samples": "1"}, None,
             "设置项 min_samples 应为整数"),
            ("true for an integer", "chipseq_regions", {"peak_files": ["a_peaks.bed"], "min_samples": True}, None,
             "设置项 min_samples 应为整数"),
            ("below the minimum", "atacseq_regions", {"peak_files": ["a_peaks.bed"], "min_samples": 0}, None,
             "设置项 min_samples 不应小于 1"),
            ("outside the enum", "cutandrun_sample_qc", {"counts": "c.tsv", "samples": "s.csv",
                                                       "transform": "log"}, None, "设置项 transform 的取值"),
            ("above the maximum", "atacseq_differential", {"counts": "c.tsv", "sample_groups": "s.csv",
                                                          "control": "a", "treatment": "b", "padj_cutoff": 2},
             None, "设置项 padj_cutoff 不应大于 1"),
            ("missing required", "atacseq_count", {"peaks": "r.bed", "samples": ""}, None, "缺少必填设置：samples"),
            ("an unresolved earlier result", "atacseq_count", {"peaks": "@auto", "samples": "s.csv"}, None,
             "缺少必填设置：peaks"),
            ("malformed JSON", "atacseq_regions", None, "{\"min_samples\": ", "无法读取步骤设置文件"),
            ("not an object", "atacseq_regions", None, "[1, 2]", "步骤设置文件应为 JSON 对象"),
            ("no settings file", "atacseq_regions", None, None, "缺少步骤设置文件"),
            ("unknown stage", "atacseq_nothing", {}, None, "未知的步骤：atacseq_nothing"),
            ("another workflow's step", "rnaseq_de", {}, None, "未知的步骤：rnaseq_de"),
        ]
        for name, stage, config, text, expected in cases:
            with self.subTest(name):
                self.assertRefused(stage, config, expected, text)


class RegionsTest(Fixture):
    # Peaks within merge_distance join one region; a region stays when at
    # least min_samples libraries have a peak there; ids are the places.
    def test_consensus_follows_min_samples_and_merge_distance(self):
        write(self.input, "a_peaks.narrowPeak", peak_line("chr1", 100, 200) + peak_line("chr1", 1000, 1100)
              + peak_line("chr2", 50, 80))
        write(self.input, "b_peaks.narrowPeak", peak_line("chr1", 150, 260) + peak_line("chr1", 1120, 1200))
        write(self.input, "c_peaks.narrowPeak", peak_line("chr1", 5000, 5100) + peak_line("chr2", 60, 90))
        files = ["a_peaks.narrowPeak", "b_peaks.narrowPeak", "c_peaks.narrowPeak"]
        cases = [
            (1, 0, [("chr1", "100", "260", "chr1:101-260", "2"), ("chr1", "1000", "1100", "chr1:1001-1100", "1"),
                    ("chr1", "1120", "1200", "chr1:1121-1200", "1"), ("chr1", "5000", "5100", "chr1:5001-5100", "1"),
                    ("chr2", "50", "90", "chr2:51-90", "2")]),
            (2, 0, [("chr1", "100", "260", "chr1:101-260", "2"), ("chr2", "50", "90", "chr2:51-90", "2")]),
            (2, 20, [("chr1", "100", "260", "chr1:101-260", "2"), ("chr1", "1000", "1200", "chr1:1001-1200", "2"),
                     ("chr2", "50", "90", "chr2:51-90", "2")]),
            (3, 5000, [("chr1", "100", "5100", "chr1:101-5100", "3")]),
        ]
        for minimum, distance, expected in cases:
            with self.subTest(min_samples=minimum, merge_distance=distance):
                folder = self.assertRuns("atacseq_regions", {"peak_files": files, "min_samples": minimum,
                                                             "merge_distance": distance})
                self.assertEqual([tuple(row[:5]) for row in table(os.path.join(folder, "regions.bed"))], expected)

    # A failing run keeps the earlier result of the stage whole.
    def test_a_failed_rerun_keeps_the_earlier_result(self):
        write(self.input, "a.bed", "chr1\t10\t90\n")
        folder = self.assertRuns("atacseq_regions", {"peak_files": ["a.bed"], "min_samples": 1})
        with open(os.path.join(folder, "regions.bed"), encoding="utf-8") as handle:
            before = handle.read()
        code, said = self.run_stage("atacseq_regions", {"peak_files": ["a.bed"], "min_samples": 2})
        self.assertEqual(code, 2, said)
        self.assertEqual(stage_kit.leftovers(self.workspace, "atacseq_regions"), ["atacseq_regions"])
        with open(os.path.join(folder, "regions.bed"), encoding="utf-8") as handle:
            self.assertEqual(handle.read(), before)

    # Missing or malformed peaks are refused, each in one line.
    def test_refuses_missing_or_malformed_peaks(self):
        write(self.input, "a.bed", peak_line("chr1", 100, 200))
        write(self.input, "empty.bed", "track name=nothing\n")
        write(self.input, "words.bed", "chr1\tten\t200\n")
        write(self.input, "reversed.bed", "chr1\t300\t200\n")
        upstream = os.path.join(self.input, "up")
        write(upstream, "libraries.tsv", "library\tgroup\treplicate\tcontrol\tbam\tpeaks\tbigwig\n"
              "a_REP1\ta\t1\t\tbam/a_REP1.bam\t../a.bed\t\n")
        cases = [
            ("no peak files", {}, "没有峰文件"),
            ("a file without peaks", {"peak_files": ["a.bed", "empty.bed"], "min_samples": 1}, "峰文件中没有峰"),
            ("a position not a number", {"peak_files": ["words.bed"], "min_samples": 1}, "起止位置不是整数"),
            ("an empty interval", {"peak_files": ["reversed.bed"], "min_samples": 1}, "区间无效"),
            ("a missing file", {"peak_files": ["nothere.bed"], "min_samples": 1}, "峰文件不存在"),
            ("a path out of the input", {"peak_files": ["../outside.bed"], "min_samples": 1}, "输入文件夹内的相对路径"),
            ("more samples than files", {"peak_files": ["a.bed"], "min_samples": 2}, "最少样本数 2 大于峰文件的数目 1"),
            ("an upstream path out of its folder", {"upstream_results": "up", "min_samples": 1}, "结果目录内的相对路径"),
        ]
        for name, config, expected in cases:
            with self.subTest(name):
                self.assertRefused("atacseq_regions", config, expected)


class CountTest(Fixture):
    def setUp(self):
        super().setUp()
        # Regions A [1000, 1500) and B [5000, 5600): fragments inside A, inside
        # B, outside both; a fragment's two reads count once.
        write(self.input, "regions.bed", "chr1\t1000\t1500\tA\nchr1\t5000\t5600\tB\n")
        self.layout = {"ctl_REP1": (3, 1), "ctl_REP2": (4, 2), "trt_REP1": (1, 5), "trt_REP2": (2, 6),
                       "input_REP1": (7, 7)}
        bams = os.path.join(self.input, "up", "bam")
        os.makedirs(bams)
        for library, (in_a, in_b) in self.layout.items():
            fragments = [(1100 + 10 * n, 200) for n in range(in_a)] + [(5100 + 10 * n, 180) for n in range(in_b)]
            make_bam(bams, library, sorted(fragments + [(9000, 200)]))
        rows = ["library\tgroup\treplicate\tcontrol\tbam\tpeaks\tbigwig"]
        for library in self.layout:
            group, replicate = library.split("_REP")
            control = "" if group == "input" else "input_REP1"
            peaks = "" if group == "input" else "peaks/%s_peaks.narrowPeak" % library
            rows.append("\t".join([library, group, replicate, control, "bam/%s.bam" % library, peaks, ""]))
        write(self.input, "up/libraries.tsv", "\n".join(rows) + "\n")
        write(self.input, "design.csv", "sample_id,group\nctl_REP1,ctl\nctl_REP2,ctl\ntrt_REP1,trt\ntrt_REP2,trt\n")

    # Each library's fragments are counted once per region, the control
    # library left out, from the upstream's library table or from a pattern.
    def test_counts_fragments_per_region_and_library(self):
        expected = [["region_id", "ctl_REP1", "ctl_REP2", "trt_REP1", "trt_REP2"],
                    ["A", "3", "4", "1", "2"], ["B", "1", "2", "5", "6"]]
        for road, extra in (("libraries.tsv", {"upstream_results": "up"}),
                            ("pattern", {"bam_pattern": "up/bam/*_REP?.bam"})):
            with self.subTest(road):
                folder = self.assertRuns("chipseq_count", dict(peaks="regions.bed", samples="design.csv", **extra))
                self.assertEqual(table(os.path.join(folder, "counts.tsv")), expected)
                self.assertEqual(table(os.path.join(folder, "samples.csv"), ","),
                                 [["sample_id", "group"], ["ctl_REP1", "ctl"], ["ctl_REP2", "ctl"],
                                  ["trt_REP1", "trt"], ["trt_REP2", "trt"]])

    # A control library in the design is left out of the counts.
    def test_leaves_control_libraries_out(self):
        write(self.input, "with_input.csv", "sample_id,group\nctl_REP1,ctl\ninput_REP1,input\ntrt_REP1,trt\n")
        folder = self.assertRuns("chipseq_count", {"peaks": "regions.bed", "samples": "with_input.csv",
                                                   "upstream_results": "up"})
        self.assertEqual(table(os.path.join(folder, "counts.tsv"))[0], ["region_id", "ctl_REP1", "trt_REP1"])
        self.assertEqual(table(os.path.join(folder, "samples.csv"), ","),
                         [["sample_id", "group"], ["ctl_REP1", "ctl"], ["trt_REP1", "trt"]])

    # The upstream's own sample sheet serves as the design: library ids are
    # "<sample>_REP<replicate>", the rows other rows name as control are left out.
    def test_reads_the_upstream_sample_sheet(self):
        write(self.input, "samplesheet.csv", "sample,fastq_1,fastq_2,replicate,antibody,control,control_replicate\n"
              "ctl,c1_R1.fq.gz,c1_R2.fq.gz,1,H3K4me3,input,1\nctl,c2_R1.fq.gz,c2_R2.fq.gz,2,H3K4me3,input,1\n"
              "trt,t1_R1.fq.gz,t1_R2.fq.gz,1,H3K4me3,input,1\ninput,i_R1.fq.gz,i_R2.fq.gz,1,,,\n")
        folder = self.assertRuns("chipseq_count", {"peaks": "regions.bed", "samples": "samplesheet.csv",
                                                   "bam_pattern": "up/bam/*.bam"})
        self.assertEqual(table(os.path.join(folder, "counts.tsv"))[0], ["region_id", "ctl_REP1", "ctl_REP2", "trt_REP1"])

    # BAMs without index, on other contigs or not BAMs at all, unknown samples
    # and regions files without regions are refused in one line.
    def test_refuses_bad_bams_and_designs(self):
        bams = os.path.join(self.input, "other")
        make_bam(bams, "ctl_REP1", [(1100, 200)], index=False)
        make_bam(bams, "ctl_REP2", [(1100, 200)], contigs=(("chrX", CONTIG),))
        write(bams, "trt_REP1.bam", "not a bam")
        shutil.copy(os.path.join(self.input, "up", "bam", "ctl_REP1.bam.bai"), os.path.join(bams, "trt_REP1.bam.bai"))
        shutil.copy(os.path.join(self.input, "up", "bam", "ctl_REP1.bam.bai"), os.path.join(bams, "ctl_REP2.bam.bai"))
        write(self.input, "one.csv", "sample_id,group\nctl_REP1,ctl\n")
        write(self.input, "two.csv", "sample_id,group\nctl_REP2,ctl\n")
        write(self.input, "three.csv", "sample_id,group\ntrt_REP1,trt\n")
        write(self.input, "stranger.csv", "sample_id,group\nctl_REP1,ctl\nnobody_REP1,ctl\n")
        write(self.input, "odd.csv", "name,condition\nctl_REP1,ctl\n")
        write(self.input, "none.bed", "# no regions\n")
        outside = os.path.join(self.root, "outside")
        make_bam(outside, "ctl_REP1", [(1100, 200)])
        os.makedirs(os.path.join(self.input, "linked"))
        os.symlink(os.path.join(outside, "ctl_REP1.bam"), os.path.join(self.input, "linked", "ctl_REP1.bam"))
        cases = [
            ("a BAM without index", {"peaks": "regions.bed", "samples": "one.csv", "bam_pattern": "other/*.bam"},
             "BAM 缺少索引"),
            ("a BAM on other contigs", {"peaks": "regions.bed", "samples": "two.csv", "bam_pattern": "other/*.bam"},
             "BAM 中没有区域所在的序列 chr1"),
            ("not a BAM", {"peaks": "regions.bed", "samples": "three.csv", "bam_pattern": "other/*.bam"},
             "不是可读的 BAM 文件"),
            ("an unknown sample", {"peaks": "regions.bed", "samples": "stranger.csv", "upstream_results": "up"},
             "样本表中的样本 nobody_REP1 没有对应的 BAM"),
            ("an unknown sheet", {"peaks": "regions.bed", "samples": "odd.csv", "upstream_results": "up"},
             "样本表的格式无法识别"),
            ("a BAM linked from outside", {"peaks": "regions.bed", "samples": "one.csv",
                                           "bam_pattern": "linked/*.bam"}, "BAM 文件经链接指向输入文件夹之外"),
            ("no regions", {"peaks": "none.bed", "samples": "design.csv", "upstream_results": "up"}, "区域文件中没有区域"),
            ("no BAMs named", {"peaks": "regions.bed", "samples": "design.csv"}, "没有 BAM"),
            ("a pattern matching nothing", {"peaks": "regions.bed", "samples": "design.csv",
                                            "bam_pattern": "nothing/*.bam"}, "没有与 nothing/*.bam 匹配的 BAM"),
        ]
        for name, config, expected in cases:
            with self.subTest(name):
                self.assertRefused("chipseq_count", config, expected)


class DesignTest(Fixture):
    def setUp(self):
        super().setUp()
        rows = ["region_id\ta1\ta2\tb1\tb2\tc1"] + [
            "chr1:%d-%d\t%d\t%d\t%d\t%d\t%d" % (100 * n + 1, 100 * n + 50, 10 + n, 12 + n, 30 + 2 * n, 28 + n, 5 + n)
            for n in range(40)]
        write(self.input, "counts.tsv", "\n".join(rows) + "\n")
        write(self.input, "groups.csv", "sample_id,group\na1,a\na2,a\nb1,b\nb2,b\n")
        write(self.input, "single.csv", "sample_id,group\na1,a\nb1,b\nb2,b\n")
        write(self.input, "onegroup.csv", "sample_id,group\na1,a\na2,a\n")
        write(self.input, "stranger.csv", "sample_id,group\na1,a\na2,a\nb1,b\nzz,b\n")
        write(self.input, "badname.csv", "sample_id,group\na1,a b\n")

    # Designs the statistics cannot use are refused before R runs.
    def test_refuses_designs_the_statistics_cannot_use(self):
        differential = {"counts": "counts.tsv", "sample_groups": "groups.csv", "control": "a", "treatment": "b"}
        cases = [
            ("differential", dict(differential, sample_groups="stranger.csv"), "样本表中的样本 zz 不在计数表中"),
            ("differential", dict(differential, sample_groups="onegroup.csv"), "样本分组表只有一个分组"),
            ("differential", dict(differential, control="x"), "对照组 x 不在样本分组表中"),
            ("differential", dict(differential, treatment="a"), "对照组与处理组相同"),
            ("differential", dict(differential, sample_groups="single.csv"), "分组 a 只有 1 个样本"),
            ("differential", dict(differential, sample_groups="badname.csv"), "分组名称只能含"),
            ("differential", dict(differential, counts="missing.tsv"), "计数表不存在"),
            ("sample_qc", {"counts": "counts.tsv", "samples": "stranger.csv"}, "样本表中的样本 zz 不在计数表中"),
        ]
        for stage, config, expected in cases:
            with self.subTest(stage=stage, config=config):
                self.assertRefused("atacseq_" + stage, config, expected)


class ReportTest(Fixture):
    # The report shows the finished stages in the workflow's order with their
    # files linked, and escapes every text it shows.
    def test_gathers_finished_stages_and_escapes_texts(self):
        write(self.workspace, "cutandrun_count/report.md", "# 区域计数\n\n| 样本 | 计数 |\n|---|---|\n| <b>x</b> | 3 |\n")
        write(self.workspace, "cutandrun_count/counts.tsv", "region_id\tx\n")
        write(self.workspace, "cutandrun_regions/report.md", "# 一致区域\n\n- <script>alert(1)</script>\n")
        write(self.workspace, "cutandrun_regions/regions.bed", "chr1\t1\t2\tr\n")
        write(self.workspace, "atacseq_regions/report.md", "# 另一流程\n")
        folder = self.assertRuns("cutandrun_report", {"title": "<i>标题</i>"})
        with open(os.path.join(folder, "report.html"), encoding="utf-8") as handle:
            page = handle.read()
        self.assertIn("<h1>&lt;i&gt;标题&lt;/i&gt;</h1>", page)
        self.assertIn("<td>&lt;b&gt;x&lt;/b&gt;</td>", page)
        self.assertIn("<li>&lt;script&gt;alert(1)&lt;/script&gt;</li>", page)
        self.assertNotIn("<script", page)
        self.assertNotIn("另一流程", page)
        self.assertLess(page.index("<h2>一致区域</h2>"), page.index("<h2>区域计数</h2>"))
        self.assertIn('<a href="../cutandrun_count/counts.tsv">', page)

    # Without any finished stage there is nothing to report.
    def test_refuses_an_empty_run(self):
        self.assertRefused("chipseq_report", {}, "还没有本流程任何步骤的结果")


if __name__ == "__main__":
    unittest.main()
